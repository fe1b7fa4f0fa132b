/*
 * Checks the loop-position helpers: reducing a position into a region as a fraction in [0, 1),
 * unreduced fractions of a span, gain to decibels with a floor, and phase quantisation.
 */
#include "engine/tape/LoopPositionMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

using namespace tolv;

TEST(LoopPositionMath, NormalisedPositionIsReducedIntoTheUnitInterval)
{
    // Region [48000, 96000) at 48 kHz is [1 s, 2 s).
    EXPECT_DOUBLE_EQ(normalizedPositionInRange(2.5, 1.0, 2.0), 0.5);
    // A position below the region wraps as well: (0.5 - 1) / 1 = -0.5 comes out as 0.5.
    EXPECT_DOUBLE_EQ(normalizedPositionInRange(0.5, 1.0, 2.0), 0.5);
    EXPECT_DOUBLE_EQ(normalizedPositionInRange(1.0, 1.0, 2.0), 0.0);
    EXPECT_DOUBLE_EQ(normalizedPositionInRange(120000.0, 48000.0, 96000.0), 0.5);
    // An empty region (2, 2) and a reversed one (2, 1) both give exactly 0.
    EXPECT_EQ(normalizedPositionInRange(1.5, 2.0, 2.0), 0.0);
    EXPECT_EQ(normalizedPositionInRange(1.5, 2.0, 1.0), 0.0);

    // Tiny negatives such as -1e-20 must land strictly below 1.0, not on it.
    for (double value : {-1e-20, -1e-17, -3.0, 5.0, 0.999999999999})
    {
        const double reduced = wrapToUnitInterval(value);
        EXPECT_GE(reduced, 0.0) << value;
        EXPECT_LT(reduced, 1.0) << value;
    }
    // Non-finite input gives 0 rather than propagating.
    EXPECT_EQ(wrapToUnitInterval(std::numeric_limits<double>::quiet_NaN()), 0.0);
    EXPECT_EQ(wrapToUnitInterval(std::numeric_limits<double>::infinity()), 0.0);
}

TEST(LoopPositionMath, FractionsOfTheRecordedSpanAreNotReduced)
{
    EXPECT_DOUBLE_EQ(fractionOfRange(2.5, 0.0, 4.0), 0.625);
    // Past the end the fraction goes above 1 (5 / 4 = 1.25) instead of wrapping.
    EXPECT_DOUBLE_EQ(fractionOfRange(5.0, 0.0, 4.0), 1.25);
    EXPECT_EQ(fractionOfRange(5.0, 4.0, 4.0), 0.0);

    const SpanFractions fractions = regionFractionsOfSpan({48000, 96000}, {0, 192000});
    EXPECT_TRUE(fractions.status.ok());
    EXPECT_DOUBLE_EQ(fractions.start, 0.25);
    EXPECT_DOUBLE_EQ(fractions.end, 0.5);

    // An empty span reports InvalidState and falls back to the whole range 0 to 1.
    const SpanFractions empty = regionFractionsOfSpan({48000, 96000}, {1000, 1000});
    EXPECT_EQ(empty.status.code, StatusCode::InvalidState);
    EXPECT_EQ(empty.start, 0.0);
    EXPECT_EQ(empty.end, 1.0);
}

TEST(LoopPositionMath, VolumeInDecibelsBottomsOutAtMinus160)
{
    EXPECT_EQ(gainToDecibels(1.0), 0.0);
    EXPECT_NEAR(gainToDecibels(0.5), -6.0206, 1e-4);
    // 20 * log10(3.98107...) is 12 dB.
    EXPECT_NEAR(gainToDecibels(3.9810717055349722), 12.0, 1e-12);
    EXPECT_EQ(gainToDecibels(0.0), -160.0);
    EXPECT_EQ(gainToDecibels(-1.0), -160.0);
}

TEST(LoopPositionMath, QuantisedPhaseRoundsHalvesAwayFromZero)
{
    EXPECT_DOUBLE_EQ(quantizePhase(1.36, 0.5, 0.1), 1.6);
    // A zero or negative second argument leaves the phase as it was.
    EXPECT_EQ(quantizePhase(1.36, 0.0, 0.1), 1.36);
    EXPECT_EQ(quantizePhase(1.36, -0.5, 0.1), 1.36);
    EXPECT_DOUBLE_EQ(quantizePhase(0.25, 0.5, 0.0), 0.5);
    EXPECT_DOUBLE_EQ(quantizePhase(-0.25, 0.5, 0.0), -0.5);
    EXPECT_DOUBLE_EQ(quantizePhase(0.2, 0.5, 0.0), 0.0);
}

} // namespace
