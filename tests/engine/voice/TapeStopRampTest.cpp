/*
 * Tests TapeStopRamp. The first test checks that a glide moves the speed factor exponentially
 * along a smoothstep curve and ends exactly on its target. The second checks that zero-length
 * ramps, a zero sample rate, and targets out of range or not a number are clamped or jumped.
 */
#include "engine/voice/TapeStopRamp.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

using namespace tolv;

TEST(TapeStopRamp, GlidesExponentiallyWithSmoothstepTimingAndLandsOnTarget)
{
    TapeStopRamp ramp;
    ramp.rampTo(TapeStopRamp::kMinFactor, 1.0, 48000.0);
    // The expected curve is exp(logDelta * s), so the glide starts from a factor of 1.
    const double logDelta = std::log(TapeStopRamp::kMinFactor);
    for (int k = 0; k < 48000; ++k)
    {
        ASSERT_TRUE(ramp.isRamping()) << k;
        const double factor = ramp.advance();
        // The last step must land exactly on the target, not merely near it.
        if (k == 47999)
        {
            EXPECT_EQ(factor, TapeStopRamp::kMinFactor);
            break;
        }
        const double c = k / 48000.0;
        // Smoothstep of c is c²(3 - 2c); at c = 0.5 it is 0.5, which puts the factor at the
        // geometric mean of the ends.
        const double expected = std::exp(logDelta * c * c * (3.0 - 2.0 * c));
        ASSERT_NEAR(factor, expected, 1e-9 * expected) << k;
    }
    EXPECT_FALSE(ramp.isRamping());
    EXPECT_EQ(ramp.advance(), TapeStopRamp::kMinFactor);
    // Half way through, the speed is the geometric mean of the ends.
    ramp.rampTo(1.0, 1.0, 100.0);
    for (int k = 0; k < 50; ++k)
        ramp.advance();
    // After 50 of 100 frames, the next advance returns the value at c = 0.5, that is kMinFactor ·
    // exp(-0.5 · log kMinFactor) = sqrt(kMinFactor).
    EXPECT_NEAR(ramp.advance(), std::sqrt(TapeStopRamp::kMinFactor), 1e-12);
}

TEST(TapeStopRamp, ZeroLengthJumpsAndTargetsAreClamped)
{
    TapeStopRamp ramp;
    ramp.rampTo(TapeStopRamp::kMinFactor, 0.0, 48000.0);
    EXPECT_FALSE(ramp.isRamping());
    EXPECT_EQ(ramp.currentFactor(), TapeStopRamp::kMinFactor);
    // A target of 5 at sample rate 0 leaves the factor at 1.0 at once: the target is held to 1 and
    // the ramp does not run over time.
    ramp.rampTo(5.0, 1.0, 0.0);
    EXPECT_EQ(ramp.currentFactor(), 1.0);
    // Zero and NaN both end on kMinFactor, the lowest factor allowed.
    ramp.jumpTo(0.0);
    EXPECT_EQ(ramp.currentFactor(), TapeStopRamp::kMinFactor);
    ramp.jumpTo(std::nan(""));
    EXPECT_EQ(ramp.currentFactor(), TapeStopRamp::kMinFactor);
}

} // namespace
