/*
 * Tests PostFilterChain, a stereo high-pass followed by a low-pass. It covers how cutoffs and Q
 * are clamped, the fourth-order slopes measured with sine tones, and that processBlock gives the
 * same bits as processFrame through parameter changes. steadyGain runs a sine through a chain and
 * returns the peak of the left output once transients have settled.
 */
#include "engine/voice/PostFilterChain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

using namespace tolv;

constexpr double kPi = 3.14159265358979323846;

// Filter state carries over from earlier calls on the same chain; the first 48000 of the 96000
// frames are skipped so the reading is steady.
double steadyGain(PostFilterChain& chain, double frequency, double sampleRate)
{
    double peak = 0.0;
    for (int i = 0; i < 96000; ++i)
    {
        double left = std::sin(2.0 * kPi * frequency * i / sampleRate);
        double right = left;
        chain.processFrame(left, right);
        if (i > 48000)
            peak = std::max(peak, std::fabs(left));
    }
    return peak;
}

TEST(PostFilterChain, ClampsCutoffAndQ)
{
    PostFilterChain chain;
    chain.prepare(48000.0);
    struct Case
    {
        double requested;
        double stored;
    };
    for (Case c : {Case{5.0, 10.0}, Case{30000.0, 18000.0}, Case{1000.0, 1000.0}})
    {
        chain.setHpfCutoffHz(c.requested);
        // The high-pass cutoff is held to 10 Hz at the low end and 18000 Hz at the high end.
        EXPECT_EQ(chain.hpfCutoffHz(), c.stored);
    }
    for (Case c :
         {Case{0.0, 0.1}, Case{50.0, 10.0}, Case{std::numeric_limits<double>::infinity(), 0.7071067811865476},
          Case{std::nan(""), 0.7071067811865476}})
    {
        // Q is held to 0.1 through 10; infinite and NaN requests both end at 0.7071067811865476, 1
        // / sqrt(2).
        chain.setLpfQ(c.requested);
        EXPECT_EQ(chain.lpfQ(), c.stored);
    }
    chain.prepare(32000.0);
    chain.setLpfCutoffHz(18000.0);
    // At 32 kHz an 18000 Hz low-pass request is stored as 14400, which is 0.45 of the rate.
    EXPECT_EQ(chain.lpfCutoffHz(), 14400.0);
}

TEST(PostFilterChain, EngagedFiltersHaveTheirFourthOrderSlopes)
{
    PostFilterChain chain;
    chain.prepare(48000.0);
    chain.setHpfCutoffHz(1000.0);
    // Butterworth sections squared: -6 dB at the corner, -48 dB an octave... down.
    EXPECT_NEAR(steadyGain(chain, 1000.0, 48000.0), 0.5, 0.01);
    // Two octaves below the corner, at 24 dB per octave, is about -48 dB, a gain near 0.004.
    EXPECT_LT(steadyGain(chain, 250.0, 48000.0), 0.005);
    EXPECT_NEAR(steadyGain(chain, 10000.0, 48000.0), 1.0, 0.01);

    // Back to the 10 Hz floor, so only the low-pass shapes the next readings.
    chain.setHpfCutoffHz(10.0);
    chain.setLpfCutoffHz(2000.0);
    EXPECT_NEAR(steadyGain(chain, 2000.0, 48000.0), 0.5, 0.01);
    EXPECT_NEAR(steadyGain(chain, 200.0, 48000.0), 1.0, 0.01);
}

// A block carries only the first section's input history and each section's
// output history; frame by frame every history is kept. Both must give the
// same samples through engaging, retuning and bypassing either filter.
TEST(PostFilterChain, BlockMatchesFrameByFrame)
{
    struct Step
    {
        double hpfHz, lpfHz, q;
    };
    const Step steps[] = {
        {120.0, 18000.0, 0.7071067811865476}, {120.0, 3000.0, 0.7071067811865476}, {300.0, 2500.0, 2.0},
        {10.0, 2500.0, 0.7071067811865476},   {10.0, 18000.0, 0.7071067811865476}, {40.0, 12000.0, 0.5}};
    PostFilterChain byFrame;
    PostFilterChain byBlock;
    byFrame.prepare(48000.0);
    byBlock.prepare(48000.0);
    int t = 0;
    for (const Step& step : steps)
    {
        for (PostFilterChain* chain : {&byFrame, &byBlock})
        {
            chain->setHpfCutoffHz(step.hpfHz);
            chain->setLpfCutoffHz(step.lpfHz);
            // Q is set only when a filter is moved off its end value (10 Hz high-pass, 18000 Hz
            // low-pass), so bypassed filters keep the Q they had.
            if (step.hpfHz != 10.0)
                chain->setHpfQ(step.q);
            if (step.lpfHz != 18000.0)
                chain->setLpfQ(step.q);
        }
        // t runs on across blocks and steps, so the input stays continuous through each parameter
        // change.
        for (int block = 0; block < 5; ++block, t += 100)
        {
            double left[100];
            double right[100];
            for (int i = 0; i < 100; ++i)
            {
                left[i] = std::sin(0.05 * (t + i)) + 0.3 * std::sin(1.9 * (t + i));
                right[i] = std::cos(0.031 * (t + i));
            }
            double expectedLeft[100];
            double expectedRight[100];
            for (int i = 0; i < 100; ++i)
            {
                expectedLeft[i] = left[i];
                expectedRight[i] = right[i];
                byFrame.processFrame(expectedLeft[i], expectedRight[i]);
            }
            // processBlock works in place; left and right now hold its output.
            byBlock.processBlock(left, right, 100);
            for (int i = 0; i < 100; ++i)
            {
                ASSERT_EQ(left[i], expectedLeft[i]) << t + i;
                ASSERT_EQ(right[i], expectedRight[i]) << t + i;
            }
        }
    }
}

} // namespace
