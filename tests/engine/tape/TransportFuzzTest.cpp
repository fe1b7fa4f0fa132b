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

// Drives a transport with random block sizes, cuts, rate changes, stops,
// starts and record toggles. Cuts are made only while one head sounds, to
// targets at least a crossfade away from the loop boundaries, and the
// direction is kept during crossfades: a second discontinuity during a
// crossfade must take over the fading head, which no two-head design can do
// silently.
class RandomSession
{
public:
    // Content-preserving sessions record with keep 1, write 0 and the keep
    // filter off, which must leave the tape bit for bit as it was.
    RandomSession(std::uint32_t seed, GuardedBuffer& buffer, std::uint32_t loopStart, std::uint32_t loopEnd,
                  bool contentPreserving)
        : random(seed), loopStart(loopStart), loopEnd(loopEnd), contentPreserving(contentPreserving)
    {
        transport.initialize(kSampleRate, buffer.l(), buffer.r(), kFrames, loopStart, loopEnd,
                             kCrossfadeSeconds);
    }

    template <typename FrameCheck> void run(int blocks, FrameCheck&& check)
    {
        std::vector<double> inL(512, 0.0), inR(512, 0.0), outL(512), outR(512);
        std::vector<double> phases(512);
        for (int block = 0; block < blocks; ++block)
        {
            applyRandomOperation();
            const auto frames = static_cast<std::uint32_t>(uniform(1, 512));
            // Frame by frame so the check sees the head before each frame.
            for (std::uint32_t i = 0; i < frames; ++i)
            {
                const ReadWriteHead& head = transport.readWriteHead();
                const bool singleHeadAtUnity = head.activeHeadState() == HeadState::Playing &&
                                               head.inactiveHeadState() == HeadState::Stopped;
                const double phase = head.activeHeadPhase();
                CoreTransport::ProcessContext context;
                context.inputLeft = &inL[i];
                context.inputRight = &inR[i];
                context.outputLeft = &outL[i];
                context.outputRight = &outR[i];
                context.numFrames = 1;
                context.bufferKeepGain = 1.0;
                context.inputWriteGain = writeGain;
                context.bufferKeepFilterCutoffHz = keepCutoff;
                transport.processBlock(context);
                check(outL[i], outR[i], phase, singleHeadAtUnity, transport.lastWriteActivitySnapshot());
                if (::testing::Test::HasFatalFailure())
                    return;
            }
        }
    }

    CoreTransport transport;

private:
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); }

    void applyRandomOperation()
    {
        const ReadWriteHead& head = transport.readWriteHead();
        const double pick = uniform(0.0, 1.0);
        if (pick < 0.25)
        {
            if (head.inactiveHeadState() == HeadState::Stopped)
            {
                const double margin = kCrossfadeFrames + 64.0;
                transport.cutToPositionAndRate(uniform(loopStart + margin, loopEnd - margin),
                                               head.activeHeadRate());
            }
        }
        else if (pick < 0.5)
        {
            double rate = uniform(0.0, 1.0) < 0.1 ? 0.0 : uniform(-4.0, 4.0);
            // Reversing during a crossfade right at the seam needs a third
            // head; keep the direction until the crossfade is over.
            const bool crossfading = head.inactiveHeadState() != HeadState::Stopped;
            if (crossfading && (rate < 0.0) != (head.activeHeadRate() < 0.0))
                rate = -rate;
            transport.setPlaybackRate(rate);
        }
        else if (pick < 0.6)
        {
            transport.setPlaybackEnabled(!head.isPlaybackRequested());
        }
        else if (pick < 0.8)
        {
            transport.setRecordEnabled(!transport.isRecordEnabled());
            if (!contentPreserving)
            {
                writeGain = uniform(0.0, 1e-4);
                keepCutoff = uniform(0.0, 1.0) < 0.5 ? 0.0 : uniform(2000.0, 20000.0);
            }
        }
    }

    std::mt19937 random;
    std::uint32_t loopStart;
    std::uint32_t loopEnd;
    bool contentPreserving;
    double writeGain = 0.0;
    double keepCutoff = 0.0;
};

TEST(TransportFuzz, NoClicksAndNothingOutsideTheBuffer)
{
    for (std::uint32_t seed = 1; seed <= 4; ++seed)
    {
        GuardedBuffer buffer;
        // Ten whole periods of a slow sine: the buffer wraps seamlessly.
        for (std::uint32_t i = 0; i < kFrames; ++i)
            buffer.l()[i] = buffer.r()[i] = 0.5 * std::sin(2.0 * M_PI * i / 9600.0);
        std::mt19937 random(seed);
        const auto loopStart = static_cast<std::uint32_t>(random() % 20000);
        const auto loopEnd = loopStart + 8000 + static_cast<std::uint32_t>(random() % 60000);

        RandomSession session(seed, buffer, loopStart, loopEnd, false);
        // Content slope at rate 4 plus two heads' equal-power gain slopes.
        const double contentSlope = 0.5 * 2.0 * M_PI / 9600.0 * 4.0;
        const double gainSlope = 1.5 * M_PI / 2.0 * 4.0 / kCrossfadeFrames;
        const double allowedJump = 1.2 * (contentSlope + 2.0 * 0.75 * gainSlope);
        double previous = std::numeric_limits<double>::quiet_NaN();
        double largestJump = 0.0;
        session.run(3000,
                    [&](double left, double right, double, bool, const WriteActivitySnapshot& writes)
                    {
                        ASSERT_TRUE(std::isfinite(left) && std::isfinite(right));
                        // The transport starts out playing at full level: the first frame has no predecessor.
                        const double jump = std::isnan(previous) ? 0.0 : std::fabs(left - previous);
                        previous = left;
                        largestJump = std::max(largestJump, jump);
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
        RandomSession session(seed, buffer, 20000, 70000, true);
        std::uint64_t checked = 0;
        session.run(
            2000,
            [&](double left, double right, double phase, bool singleHeadAtUnity, const WriteActivitySnapshot&)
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
