#include "dsp/StereoTapeStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{

using namespace tolv;

struct Settings
{
    double pregain;
    double bias;
    double boostDb;
    double frequencyHz;
    double q;
};

// A session of blocks of awkward lengths through one stage: a loud, moving
// signal with now and then a value from the edges. 350 drives the first
// saturator's exp to its limit of 700; beyond, NaN and the infinities are
// clamped; zeros of both signs and subnormals pass through. Returns every
// output sample and the follower after each block.
std::vector<double> runSession(LaneWidth width, const Settings& settings, unsigned seed)
{
    constexpr double kEdges[] = {350.0,
                                 -350.0,
                                 700.0,
                                 -700.0,
                                 1e300,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 0.0,
                                 -0.0,
                                 4e-320};
    constexpr unsigned kBlockLengths[] = {0, 1, 3, 4, 5, 7, 8, 9, 63, 64, 65, 256, 301};

    StereoTapeStage stage;
    stage.setLaneWidth(width);
    stage.setTapePregain(settings.pregain);
    stage.setTapeBias(settings.bias);
    stage.setTapeBassBoost(settings.boostDb);
    stage.setTapeBassFrequency(settings.frequencyHz);
    stage.setTapeBassQ(settings.q);

    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> output;
    double phase = 0.0;
    for (int block = 0; block < 40; ++block)
    {
        const unsigned length = kBlockLengths[rng() % std::size(kBlockLengths)];
        std::vector<double> left(length), right(length);
        for (unsigned i = 0; i < length; ++i)
        {
            phase += 0.01 + 0.05 * unit(rng);
            left[i] = 2.0 * std::sin(phase) + 0.1 * (unit(rng) - 0.5);
            right[i] = 0.5 * std::cos(3.0 * phase);
            if (unit(rng) < 0.03)
                left[i] = kEdges[rng() % std::size(kEdges)];
            if (unit(rng) < 0.03)
                right[i] = kEdges[rng() % std::size(kEdges)];
        }
        stage.processBlock(left.data(), right.data(), length);
        for (unsigned i = 0; i < length; ++i)
        {
            output.push_back(left[i]);
            output.push_back(right[i]);
        }
        output.push_back(stage.getFollowerValue());
        // The edges leave the states at NaN for good; start over now and
        // then so that finite values follow them too.
        if (block % 10 == 9)
            stage.reset();
    }
    return output;
}

const char* widthName(LaneWidth width)
{
    switch (width)
    {
    case LaneWidth::Two:
        return "two lanes (SSE2 or generic)";
    case LaneWidth::Four:
        return "four lanes (AVX2)";
    case LaneWidth::Eight:
        return "eight lanes (AVX-512)";
    }
    return "?";
}

TEST(StereoTapeStageLaneWidth, StagesRunTheWidestWidthTheCpuHas)
{
    EXPECT_TRUE(canRunLaneWidth(LaneWidth::Two));
    EXPECT_TRUE(canRunLaneWidth(widestLaneWidth()));
    StereoTapeStage stage;
    EXPECT_EQ(stage.getLaneWidth(), widestLaneWidth());
    std::printf("tape stage blocks run with %s\n", widthName(stage.getLaneWidth()));
    RecordProperty("lane_width", widthName(stage.getLaneWidth()));
}

// The wide paths are compiled for other instruction sets and pipeline the
// frames differently: they must still give the two-lane path's bits. One
// test per wide width, skipped where the CPU lacks it.
class StereoTapeStageWideWidth : public ::testing::TestWithParam<LaneWidth>
{
};

TEST_P(StereoTapeStageWideWidth, GivesTheBitsOfTwoLanes)
{
    const LaneWidth width = GetParam();
    if (!canRunLaneWidth(width))
        GTEST_SKIP() << widthName(width) << ": not available on this CPU";
    const Settings cases[] = {
        {1.5, 0.3, 3.0, 110.0, 0.7071}, // the engine's
        {1.0, 0.0, 0.0, 110.0, 0.7071}, // defaults: no shelf
        {16.0, -2.0, 24.0, 261.0, 4.0}, // every setting at an end
        {0.1, 2.0, 0.5, 33.0, 0.25},
    };
    for (unsigned c = 0; c < std::size(cases); ++c)
    {
        const std::vector<double> expected = runSession(LaneWidth::Two, cases[c], 17 + c);
        const std::vector<double> actual = runSession(width, cases[c], 17 + c);
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < actual.size(); ++i)
            ASSERT_EQ(std::memcmp(&actual[i], &expected[i], sizeof(double)), 0)
                << widthName(width) << ", case " << c << ", value " << i << ": " << actual[i]
                << " instead of " << expected[i];
    }
}

INSTANTIATE_TEST_SUITE_P(StereoTapeStageLaneWidth, StereoTapeStageWideWidth,
                         ::testing::Values(LaneWidth::Four, LaneWidth::Eight),
                         [](const ::testing::TestParamInfo<LaneWidth>& info)
                         { return info.param == LaneWidth::Four ? "FourLanes" : "EightLanes"; });

} // namespace
