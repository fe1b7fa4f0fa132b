#include "engine/tape/CoreTransport.h"
#include "engine/core/ParameterRanges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

using namespace tolv;

constexpr double kSampleRate = 48000.0;

// The transport's write path written out frame by frame from its parts: the
// anti-alias filter, the write resampler and the keep filter, a cursor that
// re-anchors behind the head when it drifts more than 2 frames or turns, and
// a keep filter that restarts wherever the written index jumps, except over
// the loop seam once the path has gone round the loop. The transport must
// write exactly this however it groups frames.
class WriteModel
{
public:
    WriteModel(double* left, double* right, std::uint32_t frames) : left(left), right(right), frames(frames)
    {
        antiAlias.prepare(kSampleRate);
        keepFilter.prepare(kSampleRate);
    }

    // A new recording starts with the resampler aligned on its first input.
    void startRecording() { resampler.reset(); }

    // What the transport does once per block it records in.
    void beginBlock(double playbackRate, double keep, double write, double cutoff)
    {
        absoluteRate = std::fabs(playbackRate);
        keepGain = clampGainControl(keep);
        writeGain = clampGainControl(write);
        keepFilterBypassed = isRecordKeepFilterBypassed(cutoff);
        if (keepGain > 0.0 && !keepFilterBypassed)
            keepFilter.setCutoff(cutoff);
        antiAlias.updateCutoffForRate(absoluteRate);
        resampler.setStep(absoluteRate);
    }

    void setRegion(bool looping, std::uint32_t start, std::uint32_t end)
    {
        isLoop = looping && end > start;
        regionStart = isLoop ? start : 0.0;
        regionLength = isLoop ? end - start : frames;
    }

    // One input frame behind a head at phase moving at rate.
    void writeFrame(StereoPair input, double phase, double rate)
    {
        const WriteResampler::Frames out = resampler.processFrame(antiAlias.process(input));
        if (out.count == 0)
            return;
        const double direction = rate >= 0.0 ? 1.0 : -1.0;
        double target = phase - 8.0 * direction;
        if (isLoop)
            target = wrap(target);
        double distance = std::fmod(target - cursor, regionLength);
        if (distance > 0.5 * regionLength)
            distance -= regionLength;
        else if (distance <= -0.5 * regionLength)
            distance += regionLength;
        if (!cursorValid || std::fabs(distance) > 2.0 || direction != cursorDirection)
        {
            cursor = target;
            cursorDirection = direction;
            cursorValid = true;
        }
        for (int j = 0; j < out.count; ++j)
        {
            cursor = wrap(cursor);
            const auto index = std::min(static_cast<std::uint32_t>(cursor), frames - 1);
            written.push_back(index);
            if (!continuesPath(index, direction))
            {
                keepFilter.reset();
                pathWrites = 0;
            }
            ++pathWrites;
            lastIndex = index;
            const StereoPair old = makeStereoPair(left[index], right[index]);
            StereoPair mixed = writeGain * out.sample(j);
            if (keepGain > 0.0)
            {
                StereoPair kept = old;
                if (keepFilterBypassed)
                    keepFilter.bypassWith(old);
                else
                    kept = keepFilter.process(old);
                mixed += keepGain * kept;
            }
            left[index] = mixed[0];
            right[index] = mixed[1];
            cursor += direction;
        }
    }

    std::vector<std::uint32_t> written;

private:
    bool continuesPath(std::int64_t index, double direction) const
    {
        if (index == lastIndex + static_cast<std::int64_t>(direction))
            return true;
        const auto first = static_cast<std::int64_t>(regionStart);
        const auto last = static_cast<std::int64_t>(regionStart + regionLength) - 1;
        const bool seam =
            direction > 0.0 ? lastIndex == last && index == first : lastIndex == first && index == last;
        return isLoop && seam && pathWrites >= regionLength;
    }

    double wrap(double position) const
    {
        double offset = std::fmod(position - regionStart, regionLength);
        if (offset < 0.0)
            offset += regionLength;
        if (offset >= regionLength)
            offset = 0.0;
        return regionStart + offset;
    }

    double* left;
    double* right;
    std::uint32_t frames;
    AntiAliasFilter antiAlias;
    WriteResampler resampler;
    BufferKeepFilter keepFilter;
    double absoluteRate = 1.0;
    double keepGain = 1.0;
    double writeGain = 0.0;
    bool keepFilterBypassed = true;
    bool isLoop = true;
    double regionStart = 0.0;
    double regionLength = 1.0;
    double cursor = 0.0;
    double cursorDirection = 1.0;
    bool cursorValid = false;
    std::int64_t lastIndex = -1;
    double pathWrites = 0.0;
};

// Random sessions at rates drawn from the given ones, with positions just
// below powers of two (where stepping a fine fraction by whole frames starts
// to round), loop regions down to a few frames, loop seams, stale cursors
// from earlier recordings and resampler fractions left by other rates.
void expectSessionsWriteWhatTheModelWrites(const std::vector<double>& rates)
{
    constexpr std::uint32_t kFrames = 5000;
    const double cutoffs[] = {0.0, 2000.0, 300.0};
    const auto rateCount = static_cast<std::uint32_t>(rates.size());
    for (std::uint32_t seed = 1; seed <= 12; ++seed)
    {
        std::mt19937 random(seed);
        auto uniform = [&](double lo, double hi)
        { return std::uniform_real_distribution<double>(lo, hi)(random); };
        auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };

        std::vector<double> left(kFrames), right(kFrames);
        for (std::uint32_t i = 0; i < kFrames; ++i)
        {
            left[i] = 0.4 * std::sin(i * 0.021);
            right[i] = 0.3 * std::cos(i * 0.013);
        }
        std::vector<double> modelLeft = left, modelRight = right;
        CoreTransport transport;
        transport.initialize(kSampleRate, left.data(), right.data(), kFrames, 0, kFrames, 0.0);
        WriteModel model(modelLeft.data(), modelRight.data(), kFrames);
        model.setRegion(true, 0, kFrames);

        auto setRecording = [&](bool enabled)
        {
            if (enabled && !transport.isRecordEnabled())
                model.startRecording();
            transport.setRecordEnabled(enabled);
        };
        double rate = 1.0;
        double keep = 0.8, write = 0.5, cutoff = 2000.0;
        std::uint64_t t = 0;
        std::uint64_t steadyFrames = 0;
        for (int block = 0; block < 600; ++block)
        {
            switch (pick(12))
            {
            case 0:
            case 1:
            {
                // Mostly near 1024, 2048 or 4096 with the finest fraction there
                // is: one just below a whole frame makes the cursor round up
                // onto the next frame where it crosses the power of two.
                const double power = std::ldexp(1.0, 10 + static_cast<int>(pick(3)));
                const double near =
                    pick(2) == 0 ? uniform(-12.0, 12.0) : static_cast<double>(pick(25)) - 12.0;
                const double target =
                    pick(3) == 0 ? uniform(0.0, kFrames) : std::nextafter(power + near, 0.0);
                rate = rates[pick(rateCount)];
                transport.cutToPositionAndRate(target, rate);
                break;
            }
            case 2:
                rate = rates[pick(rateCount)];
                transport.setPlaybackRate(rate);
                break;
            case 3:
                setRecording(!transport.isRecordEnabled());
                break;
            case 4:
            {
                const std::uint32_t start = pick(kFrames - 40);
                const std::uint32_t end = pick(2) == 0 ? kFrames : start + 20 + pick(kFrames - start - 20);
                transport.setLoopRegion(start, end);
                break;
            }
            case 5:
                keep = pick(3) == 0 ? 0.0 : uniform(0.0, 1.0);
                write = uniform(0.0, 1.0);
                cutoff = cutoffs[pick(3)];
                break;
            case 6:
                transport.setLoopEnabled(pick(4) != 0);
                break;
            default:
                break;
            }
            if (!transport.isLoopEnabled() && pick(3) == 0)
                transport.setLoopEnabled(true);
            if (pick(2) == 0)
                setRecording(true);
            // A head that ran off the end of the buffer with looping off starts again.
            if (!transport.readWriteHead().isAudible())
                transport.setPlaybackEnabled(true);
            model.setRegion(transport.isLoopEnabled(), transport.loopStart(), transport.loopEnd());

            // Steady stretches as one block each, the frames between them one by one.
            const std::uint32_t wanted = 1 + pick(300);
            const std::uint32_t steady = transport.readWriteHead().steadyFramesAvailable(wanted);
            const std::uint32_t frames = steady > 0 ? steady : 1;
            std::vector<double> inL(frames), inR(frames), outL(frames), outR(frames);
            for (std::uint32_t i = 0; i < frames; ++i)
            {
                inL[i] = 0.5 * std::sin((t + i) * 0.05);
                inR[i] = 0.5 * std::sin((t + i) * 0.031);
            }
            double phase = transport.activeHeadPhase();
            const double headRate = transport.activeHeadRate();
            const bool recording = transport.isRecordEnabled();
            if (recording)
                model.beginBlock(transport.currentPlaybackRate(), keep, write, cutoff);

            CoreTransport::ProcessContext context;
            context.inputLeft = inL.data();
            context.inputRight = inR.data();
            context.outputLeft = outL.data();
            context.outputRight = outR.data();
            context.numFrames = frames;
            context.bufferKeepGain = keep;
            context.inputWriteGain = write;
            context.bufferKeepFilterCutoffHz = cutoff;
            model.written.clear();
            for (std::uint32_t i = 0; i < frames; ++i)
            {
                if (steady > 0)
                {
                    // A lone head at full level reads before its frame's write.
                    const StereoPair read =
                        SubHead::readHermiteStereoAt(phase, modelLeft.data(), modelRight.data(), kFrames);
                    outL[i] = read[0];
                    outR[i] = read[1];
                }
                if (recording)
                    model.writeFrame(makeStereoPair(inL[i], inR[i]), phase, headRate);
                phase += headRate;
            }
            const std::vector<double> expectedLeft = outL;
            const std::vector<double> expectedRight = outR;
            transport.processBlock(context);

            const auto& activity = transport.lastWriteActivitySnapshot();
            ASSERT_EQ(std::vector<std::uint32_t>(activity.indices, activity.indices + activity.count),
                      model.written)
                << "seed " << seed << " block " << block;
            ASSERT_EQ(left, modelLeft) << "seed " << seed << " block " << block;
            ASSERT_EQ(right, modelRight) << "seed " << seed << " block " << block;
            if (steady > 0)
            {
                ASSERT_EQ(outL, expectedLeft) << "seed " << seed << " block " << block;
                ASSERT_EQ(outR, expectedRight) << "seed " << seed << " block " << block;
                ASSERT_EQ(transport.activeHeadPhase(), phase) << "seed " << seed << " block " << block;
                steadyFrames += frames;
            }
            t += frames;
        }
        EXPECT_GT(steadyFrames, 20000u) << "seed " << seed;
    }
}

// Mostly rate 1 and -1, where the transport writes whole runs at once.
TEST(TransportWriteModel, UnitRateRunsWriteWhatTheFrameByFrameModelWrites)
{
    expectSessionsWriteWhatTheModelWrites({1.0, -1.0, 1.0, -1.0, 1.0, 0.73, 1.5, -0.5});
}

// Other rates, where each frame writes up to eight frames or none, and a
// cursor held well inside the region skips the general steps.
TEST(TransportWriteModel, VarispeedRunsWriteWhatTheFrameByFrameModelWrites)
{
    expectSessionsWriteWhatTheModelWrites({0.73, -1.5, 1.25, -0.5, 3.7, -4.0, 0.1, -1.0});
}

} // namespace
