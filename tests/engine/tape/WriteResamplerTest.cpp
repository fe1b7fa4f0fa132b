/*
 * Checks that the stereo WriteResampler gives each channel, bit for bit, what a plain one-channel
 * resampler gives it, across a run of steps that includes zero, fractional, unit and large ones.
 * ChannelReference keeps the last four inputs in a ring and a fractional position. On each input
 * frame it adds the step to that position, and each whole unit crossed yields one output,
 * interpolated by SubHead::hermite4Point3rdOrder at a position derived from the leftover fraction.
 * The second test checks that once the resampler reports it has settled at unit step, its
 * processSettledUnitStep shortcut gives the same samples as the reference.
 */
#include "engine/tape/WriteResampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{

using namespace tolv;

// The resampler of one channel written out plainly: a four-sample ring, the
// fraction and the step. The stereo resampler must give each channel exactly
// what this gives it.
class ChannelReference
{
public:
    void setStep(double absoluteRate)
    {
        step = absoluteRate;
        // Steps at or below 1e-12 get an inverse of zero rather than a huge value or a division by
        // zero; processFrame passes such steps straight through anyway.
        inverseStep = absoluteRate <= 1e-12 ? 0.0 : 1.0 / absoluteRate;
    }

    std::vector<double> processFrame(double x)
    {
        ring[index] = x;
        // After the write, index points at the oldest slot, so at(0) below reads ring[(index + 3)
        // % 4], the sample just written.
        index = (index + 1) % 4;
        // count saturates at 4 and tells whether the ring holds four real inputs yet; until it
        // does, outputs repeat the raw input.
        count = std::min(count + 1, 4);
        auto at = [this](int k) { return ring[(index + 3 - k) % 4]; }; // k = 0 is the newest
        // At unit step the shortcut applies only with no leftover fraction; with step 1 and
        // fraction 0.25 the code interpolates instead.
        if (step <= 1e-12 || (step == 1.0 && fraction == 0.0))
            return {x};
        const double acc = fraction + step;
        // n is the number of outputs due this frame, for example fraction 0.5 and step 0.73 give
        // acc 1.23 and n 1, leaving fraction 0.23.
        const int n = static_cast<int>(acc);
        // No output due: the fraction keeps accumulating, so step 0.25 yields one output every
        // fourth input frame.
        if (n < 1)
        {
            fraction = acc;
            return {};
        }
        // The accumulated position reaches 1 after (1 - fraction) / step of this frame, for
        // example fraction 0.5 and step 1.5 give tStart 1/3.
        const double tStart = (1.0 - fraction) * inverseStep;
        std::vector<double> out;
        if (step > 1.0)
        {
            // Outputs are spaced by inverseStep, so step 4 from fraction 0 gives n 4 at 0.25, 0.5,
            // 0.75 and 1.0. At most 8 are emitted, but the fraction below still drops all n.
            for (int j = 0; j < std::min(n, 8); ++j)
                out.push_back(count < 4 ? x
                                        : SubHead::hermite4Point3rdOrder(at(3), at(2), at(1), at(0),
                                                                         tStart + j * inverseStep));
        }
        else
        {
            // For steps at or below 1, acc stays below 2, so n is 1. When tStart falls within 1e-9
            // of either end, the raw input is emitted instead of the interpolation.
            const bool atKnot = std::fabs(tStart) <= 1e-9 || std::fabs(tStart - 1.0) <= 1e-9;
            out.push_back(
                count < 4 || atKnot ? x : SubHead::hermite4Point3rdOrder(at(3), at(2), at(1), at(0), tStart));
        }
        // Only the part below one carries over, keeping fraction in [0, 1).
        fraction = acc - n;
        return out;
    }

private:
    double ring[4] = {0.0, 0.0, 0.0, 0.0};
    int index = 0;
    int count = 0;
    double fraction = 0.0;
    double step = 1.0;
    double inverseStep = 1.0;
};

// Both references and the stereo resampler get each new step at the same frame, so their fractions
// stay in lockstep across step changes. The step list includes 0 (pass-through) and 8.5 (more than
// eight outputs due on some frames).
TEST(WriteResampler, EachChannelGetsWhatAOneChannelResamplerGives)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> sample(-1.0, 1.0);
    const double steps[] = {1.0, 0.73, 1.5, 4.0, 0.25, 1.0, 2.0, 0.0, 3.3, 1.0 / 3.0, 1.0, 8.5};
    WriteResampler stereo;
    ChannelReference left;
    ChannelReference right;
    int frame = 0;
    for (const double step : steps)
    {
        stereo.setStep(step);
        left.setStep(step);
        right.setStep(step);
        for (int i = 0; i < 200; ++i, ++frame)
        {
            const double l = sample(random);
            const double r = sample(random);
            // Both references always see the same steps, so they give equal output counts and only
            // the left one's size is compared.
            const WriteResampler::Frames frames = stereo.processFrame(makeStereoPair(l, r));
            const std::vector<double> expectedLeft = left.processFrame(l);
            const std::vector<double> expectedRight = right.processFrame(r);
            ASSERT_EQ(static_cast<std::size_t>(frames.count), expectedLeft.size()) << "frame " << frame;
            for (int j = 0; j < frames.count; ++j)
            {
                ASSERT_EQ(frames.sample(j)[0], expectedLeft[j]) << "frame " << frame << " sample " << j;
                ASSERT_EQ(frames.sample(j)[1], expectedRight[j]) << "frame " << frame << " sample " << j;
            }
        }
    }
    // 12 steps of 200 frames make 2400.
    EXPECT_GT(frame, 2000);
}

// Back at step 1 after other steps the resampler may still interpolate, at a
// fraction that first rounds onto the coarser grid of fraction + 1. Once
// settled, its shortcut gives each channel what the plain resampler gives.
TEST(WriteResampler, SettledUnitStepGivesWhatAOneChannelResamplerGives)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<double> sample(-1.0, 1.0);
    const double stepsBefore[] = {1.0, 0.73, 1.0 / 3.0, 1.5, 0.25, 2.0, 0.9};
    int settledFrames = 0;
    for (const double before : stepsBefore)
    {
        // Fresh objects per earlier step, so each run starts from an empty ring and zero fraction.
        WriteResampler stereo;
        ChannelReference left;
        ChannelReference right;
        for (const double step : {before, 1.0})
        {
            stereo.setStep(step);
            left.setStep(step);
            right.setStep(step);
            for (int i = 0; i < 37; ++i)
            {
                const double l = sample(random);
                const double r = sample(random);
                const std::vector<double> expectedLeft = left.processFrame(l);
                const std::vector<double> expectedRight = right.processFrame(r);
                // The shortcut is used only while the resampler reports it is settled; otherwise
                // the general path is checked. The references run on every frame either way, so
                // their state keeps pace.
                if (step == 1.0 && stereo.isSettledAtUnitStep())
                {
                    const StereoPair settled =
                        stereo.processSettledUnitStep(makeStereoPair(l, r), stereo.settledPoint());
                    ASSERT_EQ(expectedLeft.size(), 1u);
                    ASSERT_EQ(settled[0], expectedLeft[0]) << "after step " << before << ", frame " << i;
                    ASSERT_EQ(settled[1], expectedRight[0]) << "after step " << before << ", frame " << i;
                    ++settledFrames;
                    continue;
                }
                const WriteResampler::Frames frames = stereo.processFrame(makeStereoPair(l, r));
                ASSERT_EQ(static_cast<std::size_t>(frames.count), expectedLeft.size());
                for (int j = 0; j < frames.count; ++j)
                {
                    ASSERT_EQ(frames.sample(j)[0], expectedLeft[j]);
                    ASSERT_EQ(frames.sample(j)[1], expectedRight[j]);
                }
            }
        }
        // Settled from the second frame at step 1 at the latest.
        EXPECT_GE(settledFrames, 35);
        // Reset so the next earlier step is counted on its own.
        settledFrames = 0;
    }
}

} // namespace
