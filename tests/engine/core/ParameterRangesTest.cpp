/*
 * Checks the parameter clamps. In-range values pass unchanged, out-of-range values go to the
 * nearest limit, and NaN passes through the ordinary clamps. The record-keep filter cutoff maps
 * non-positive and non-finite input to 0, which means bypassed.
 */
#include "engine/core/ParameterRanges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

using namespace tolv;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ParameterRanges, ClampToRangeKeepsInsideAndLimitsOutside)
{
    EXPECT_EQ(clampPlaybackRate(-7.0), -4.0);
    EXPECT_EQ(clampPlaybackRate(4.0), 4.0);
    EXPECT_EQ(clampPlaybackRate(0.73), 0.73);
    EXPECT_EQ(clampPostRollDurationSeconds(25.0), 20.0);
    EXPECT_EQ(clampTapeBassFrequencyHz(20.0), 32.70319566257483);
    EXPECT_EQ(clampTapeBassFrequencyHz(1000.0), 261.6255653005986);
    EXPECT_EQ(clampTapeBassQ(0.0), 0.25);
    EXPECT_EQ(clampNoteResetEverySeconds(61.0), 60.0);
}

TEST(ParameterRanges, NaNPassesThroughOrderedClamp)
{
    // A clamp built on ordered comparisons lets NaN through, because every comparison with NaN is
    // false.
    EXPECT_TRUE(std::isnan(clampGainControl(kNaN)));
    EXPECT_TRUE(std::isnan(clampPlaybackRate(kNaN)));
}

TEST(ParameterRanges, RecordKeepFilterCutoffTreatsNonPositiveAndNonFiniteAsOff)
{
    struct Case
    {
        double input;
        double expected;
    };
    // Positive finite cutoffs are held within 20 to 20000 Hz; every other input gives 0.
    const Case cases[] = {{0.0, 0.0},   {-5.0, 0.0}, {kNaN, 0.0},        {kInf, 0.0},
                          {-kInf, 0.0}, {5.0, 20.0}, {30000.0, 20000.0}, {1000.0, 1000.0}};
    for (const auto& c : cases)
        EXPECT_EQ(clampRecordKeepFilterCutoffHz(c.input), c.expected) << "input " << c.input;

    EXPECT_TRUE(isRecordKeepFilterBypassed(0.0));
    EXPECT_TRUE(isRecordKeepFilterBypassed(kNaN));
    EXPECT_TRUE(isRecordKeepFilterBypassed(kInf));
    EXPECT_TRUE(isRecordKeepFilterBypassed(-1.0));
    EXPECT_FALSE(isRecordKeepFilterBypassed(20.0));
    // Any positive value, however tiny, engages the filter, even though it clamps up to 20 Hz.
    EXPECT_FALSE(isRecordKeepFilterBypassed(1e-9));
}

} // namespace
