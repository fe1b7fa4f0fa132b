#include "engine/tape/CoreTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{

using namespace tolv;

constexpr double kSampleRate = 48000.0;
constexpr std::uint32_t kFrames = 96000;
constexpr std::uint32_t kGuard = 64;
constexpr double kCrossfadeSeconds = 0.01;
constexpr double kCrossfadeFrames = kSampleRate * kCrossfadeSeconds;

// A loop buffer with NaN guard bands on both sides: any read or write outside
// the buffer shows up as a NaN in the output or a changed guard.
struct GuardedBuffer
{
    GuardedBuffer()
        : left(kFrames + 2 * kGuard, std::numeric_limits<double>::quiet_NaN()),
          right(kFrames + 2 * kGuard, std::numeric_limits<double>::quiet_NaN())
    {
    }
    double* l() { return left.data() + kGuard; }
    double* r() { return right.data() + kGuard; }
    bool guardsIntact() const
    {
        for (std::uint32_t i = 0; i < kGuard; ++i)
        {
            for (const auto* channel : {&left, &right})
            {
                if (!std::isnan((*channel)[i]) || !std::isnan((*channel)[kGuard + kFrames + i]))
                    return false;
            }
        }
        return true;
    }
    std::vector<double> left, right;
};

// How fast the output may change over the next frame, from the heads as they
// stand before it: each sounding head's read moves by its rate along the
// content and its gain by its fade step, and a released head's ramp by its
// step.
struct FrameMotion
{
    // Sum over the sounding heads of |rate| x the most gain it can reach.
    double rateTimesGain = 0.0;
    // Sum over the sounding heads of their fade increments.
    double fadeSteps = 0.0;
    double releaseStep = 0.0;

    static FrameMotion of(const ReadWriteHead& head)
    {
        FrameMotion motion;
        for (std::uint32_t i = 0; i < ReadWriteHead::kHeadCount; ++i)
        {
            const SubHead& sub = head.subHead(i);
            if (sub.state() == HeadState::Stopped || !head.isAudible())
                continue;
            const double gainReach = std::min(1.0, sub.equalPowerGain() + kGainSlope * sub.fadeIncrement());
            motion.rateTimesGain += std::fabs(sub.playbackRate()) * gainReach;
            motion.fadeSteps += sub.fadeIncrement();
        }
        const StereoPair release = head.releaseRampStep();
        motion.releaseStep = std::max(std::fabs(release[0]), std::fabs(release[1]));
        return motion;
    }

    // Steepest slope of the equal-power gain over the fade value: pi/2 x 1.5.
    static constexpr double kGainSlope = 0.75 * M_PI;
};

// Drives a transport with random block sizes, cuts, rate changes and
// reversals, stops, starts and record toggles. Cuts land anywhere in the loop,
// right at its seam too, at any spacing: bursts of one-frame blocks put many
// within one crossfade.
class RandomSession
{
public:
    // Recording is with keep 1, write 0 and the keep filter off, which must
    // leave the tape bit for bit as it was: the keep filter's lag would
    // otherwise leave small steps in the tape where passes begin, and those
    // are not the heads' doing.
    RandomSession(std::uint32_t seed, GuardedBuffer& buffer, std::uint32_t loopStart, std::uint32_t loopEnd)
        : random(seed), loopStart(loopStart), loopEnd(loopEnd)
    {
        transport.initialize(kSampleRate, buffer.l(), buffer.r(), kFrames, loopStart, loopEnd,
                             kCrossfadeSeconds);
    }

    // check(left, right, phase before the frame, whether one head sounded
    // alone at full level, the frame's writes, the motion before the frame
    // that came before).
    template <typename FrameCheck> void run(int blocks, FrameCheck&& check)
    {
        std::vector<double> inL(512, 0.0), inR(512, 0.0), outL(512), outR(512);
        FrameMotion previousMotion;
        int burst = 0;
        for (int block = 0; block < blocks; ++block)
        {
            applyRandomOperation(burst > 0);
            if (burst == 0 && uniform(0.0, 1.0) < 0.05)
                burst = static_cast<int>(uniform(2, 40));
            std::uint32_t frames = static_cast<std::uint32_t>(uniform(1, 512));
            if (burst > 0)
            {
                --burst;
                frames = static_cast<std::uint32_t>(uniform(1, 24));
            }
            // Frame by frame so the check sees the head before each frame.
            for (std::uint32_t i = 0; i < frames; ++i)
            {
                const ReadWriteHead& head = transport.readWriteHead();
                const bool singleHeadAtUnity =
                    head.activeHeadState() == HeadState::Playing && head.onlyActiveHeadSounds();
                const double phase = head.activeHeadPhase();
                const FrameMotion motion = FrameMotion::of(head);
                CoreTransport::ProcessContext context;
                context.inputLeft = &inL[i];
                context.inputRight = &inR[i];
                context.outputLeft = &outL[i];
                context.outputRight = &outR[i];
                context.numFrames = 1;
                context.bufferKeepGain = 1.0;
                context.inputWriteGain = 0.0;
                context.bufferKeepFilterCutoffHz = 0.0;
                transport.processBlock(context);
                check(outL[i], outR[i], phase, singleHeadAtUnity, transport.lastWriteActivitySnapshot(),
                      previousMotion);
                if (::testing::Test::HasFatalFailure())
                    return;
                previousMotion = motion;
            }
        }
    }

    CoreTransport transport;

private:
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); }

    double randomRate() { return uniform(0.0, 1.0) < 0.1 ? 0.0 : uniform(-4.0, 4.0); }

    double randomCutTarget()
    {
        const double pick = uniform(0.0, 1.0);
        // Just before the seam, so that the new head wraps while fading in.
        if (pick < 0.2)
            return loopEnd - uniform(0.0, 2.0 * kCrossfadeFrames);
        if (pick < 0.3)
            return loopStart + uniform(0.0, 2.0 * kCrossfadeFrames);
        return uniform(loopStart, loopEnd);
    }

    void applyRandomOperation(bool inBurst)
    {
        const ReadWriteHead& head = transport.readWriteHead();
        const double pick = uniform(0.0, 1.0);
        if (pick < (inBurst ? 0.6 : 0.3))
        {
            const double rate = uniform(0.0, 1.0) < 0.2 ? randomRate() : head.activeHeadRate();
            transport.cutToPositionAndRate(randomCutTarget(), rate);
        }
        else if (pick < 0.5)
        {
            transport.setPlaybackRate(uniform(0.0, 1.0) < 0.3 ? -head.activeHeadRate() : randomRate());
        }
        else if (pick < 0.6)
        {
            transport.setPlaybackEnabled(!head.isPlaybackRequested());
        }
        else if (pick < 0.8)
        {
            transport.setRecordEnabled(!transport.isRecordEnabled());
        }
    }

    std::mt19937 random;
    std::uint32_t loopStart;
    std::uint32_t loopEnd;
};

TEST(TransportFuzz, NoClicksAndNothingOutsideTheBuffer)
{
    for (std::uint32_t seed = 1; seed <= 6; ++seed)
    {
        GuardedBuffer buffer;
        // Ten whole periods of a slow sine: the buffer wraps seamlessly.
        constexpr double kAmplitude = 0.5;
        constexpr double kRadiansPerFrame = 2.0 * M_PI / 9600.0;
        for (std::uint32_t i = 0; i < kFrames; ++i)
            buffer.l()[i] = buffer.r()[i] = kAmplitude * std::sin(kRadiansPerFrame * i);
        std::mt19937 random(seed);
        const auto loopStart = static_cast<std::uint32_t>(random() % 20000);
        const auto loopEnd = loopStart + 8000 + static_cast<std::uint32_t>(random() % 60000);

        RandomSession session(seed, buffer, loopStart, loopEnd);
        double previous = std::numeric_limits<double>::quiet_NaN();
        double largestJump = 0.0;
        session.run(4000,
                    [&](double left, double right, double, bool, const WriteActivitySnapshot& writes,
                        const FrameMotion& motion)
                    {
                        ASSERT_TRUE(std::isfinite(left) && std::isfinite(right));
                        // The transport starts out playing at full level: the first frame has no predecessor.
                        const double jump = std::isnan(previous) ? 0.0 : std::fabs(left - previous);
                        previous = left;
                        largestJump = std::max(largestJump, jump);
                        // Each head's content moves by at most amplitude x
                        // slope x rate, its gain by the gain slope x step.
                        const double allowedJump =
                            1.05 * (kAmplitude * (kRadiansPerFrame * motion.rateTimesGain +
                                                  FrameMotion::kGainSlope * motion.fadeSteps) +
                                    motion.releaseStep) +
                            1e-12;
                        ASSERT_LE(jump, allowedJump) << "seed " << seed;
                        for (std::uint32_t w = 0; w < writes.count; ++w)
                            ASSERT_TRUE(writes.indices[w] >= loopStart && writes.indices[w] < loopEnd)
                                << writes.indices[w];
                    });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(buffer.guardsIntact()) << "seed " << seed;
        EXPECT_GT(largestJump, 0.0);
    }
}

TEST(TransportFuzz, SteadyHeadReadsExactlyWhereItIs)
{
    // Left holds the frame index: a lone head at unity outputs its own phase
    // (cubic interpolation is exact on a straight line). The loop sits well
    // inside the buffer so no tap wraps around the buffer's ends.
    for (std::uint32_t seed = 11; seed <= 13; ++seed)
    {
        GuardedBuffer buffer;
        for (std::uint32_t i = 0; i < kFrames; ++i)
        {
            buffer.l()[i] = i;
            buffer.r()[i] = -static_cast<double>(i);
        }
        RandomSession session(seed, buffer, 20000, 70000);
        std::uint64_t checked = 0;
        session.run(2000,
                    [&](double left, double right, double phase, bool singleHeadAtUnity,
                        const WriteActivitySnapshot&, const FrameMotion&)
                    {
                        if (!singleHeadAtUnity)
                            return;
                        ASSERT_NEAR(left, phase, 1e-6) << "seed " << seed;
                        ASSERT_NEAR(right, -phase, 1e-6) << "seed " << seed;
                        ++checked;
                    });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_GT(checked, 10000u);
        EXPECT_TRUE(buffer.guardsIntact());
    }
}

} // namespace
