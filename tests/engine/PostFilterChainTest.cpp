/*
 * Checks how PostFilterChain clamps its settings, and the steady-state gain of its high-pass and
 * low-pass stages, measured by driving sine waves through processFrame.
 */
#include "engine/PostFilterChain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

using namespace tolv;

constexpr double kPi = 3.14159265358979323846;

double steadyGain(PostFilterChain& chain, double frequency, double sampleRate)
{
    // Runs 96000 frames (two seconds at 48 kHz) and takes the peak only after frame 48000, once
    // the transient has settled. Both channels get the same sine, and only the left channel is
    // measured.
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
    // The HPF cutoff is held within 10 to 18000 Hz.
    for (Case c : {Case{5.0, 10.0}, Case{30000.0, 18000.0}, Case{1000.0, 1000.0}})
    {
        chain.setHpfCutoffHz(c.requested);
        EXPECT_EQ(chain.hpfCutoffHz(), c.stored);
    }
    // Q is held within 0.1 to 10, and any non-finite Q falls back to 1/sqrt(2).
    for (Case c :
         {Case{0.0, 0.1}, Case{50.0, 10.0}, Case{std::numeric_limits<double>::infinity(), 0.7071067811865476},
          Case{std::nan(""), 0.7071067811865476}})
    {
        chain.setLpfQ(c.requested);
        EXPECT_EQ(chain.lpfQ(), c.stored);
    }
    chain.prepare(32000.0);
    chain.setLpfCutoffHz(18000.0);
    // The rate lowers the LPF ceiling: at 32 kHz the requested 18000 Hz is held to 14400 Hz, which
    // is 0.45 of the rate.
    EXPECT_EQ(chain.lpfCutoffHz(), 14400.0);
}

TEST(PostFilterChain, EngagedFiltersHaveTheirFourthOrderSlopes)
{
    PostFilterChain chain;
    chain.prepare(48000.0);
    chain.setHpfCutoffHz(1000.0);
    // Butterworth sections squared: -6 dB at the corner, -48 dB an octave... down.
    EXPECT_NEAR(steadyGain(chain, 1000.0, 48000.0), 0.5, 0.01);
    EXPECT_LT(steadyGain(chain, 250.0, 48000.0), 0.005);
    EXPECT_NEAR(steadyGain(chain, 10000.0, 48000.0), 1.0, 0.01);

    // The HPF drops to its 10 Hz floor, so only the low-pass shapes these readings.
    chain.setHpfCutoffHz(10.0);
    chain.setLpfCutoffHz(2000.0);
    EXPECT_NEAR(steadyGain(chain, 2000.0, 48000.0), 0.5, 0.01);
    EXPECT_NEAR(steadyGain(chain, 200.0, 48000.0), 1.0, 0.01);
}

} // namespace
