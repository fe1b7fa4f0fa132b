/*
 * Checks that the four- and eight-lane builds of expLanes give bit-for-bit the two-lane generic
 * result over 40000 arguments, edge cases included. Each wide width is its own parameterised test
 * and is skipped when the build or the CPU lacks it.
 */
#include "dsp/LaneMath.h"
#include "dsp/Avx512ExpSteps.h"
#include "dsp/LaneWidth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{

using namespace tolv;

using ExpSpan = void (*)(const double* in, double* out, size_t count);

// Steps by the lane count, so count must be a multiple of it; the 40000 arguments divide by 8.
// memcpy moves the lanes without needing aligned arrays.
template <typename V, typename Steps>
__attribute__((always_inline)) inline void expSpan(const double* in, double* out, size_t count)
{
    for (size_t i = 0; i < count; i += sizeof(V) / sizeof(double))
    {
        V x;
        std::memcpy(&x, in + i, sizeof x);
        x = expLanes<V, Steps>(x);
        std::memcpy(out + i, &x, sizeof x);
    }
}

// The reference the wider widths are compared against.
void expTwo(const double* in, double* out, size_t count)
{
    expSpan<Lanes2, GenericExpSteps>(in, out, count);
}

#if defined(TOLV_WIDE_LANES)
// The widths as the tape stage compiles them.
__attribute__((target("avx2"))) void expFour(const double* in, double* out, size_t count)
{
    // The target attribute lets this one function use AVX2 without building the whole test for it.
    expSpan<Lanes4, GenericExpSteps>(in, out, count);
}

__attribute__((target("avx512f"))) void expEight(const double* in, double* out, size_t count)
{
    // The eight-lane width uses its own step type, so this also checks Avx512ExpSteps against the
    // generic steps.
    expSpan<Lanes8, Avx512ExpSteps>(in, out, count);
}
#endif

// Random arguments over the whole range and the edges: the clamp at ±700
// (just inside and outside), NaN, the infinities, zeros, subnormals, and
// points where the step count turns over.
std::vector<double> arguments()
{
    // The fixed edge values come first and are kept whatever the random part holds.
    std::vector<double> values = {700.0,
                                  -700.0,
                                  699.9999999999999,
                                  -699.9999999999999,
                                  700.0000000000001,
                                  -700.0000000000001,
                                  1e300,
                                  -1e300,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  0.0,
                                  -0.0,
                                  4e-320,
                                  -4e-320,
                                  0.005415212348111709, // ln 2 / 128
                                  -0.005415212348111709,
                                  0.6931471805599453,
                                  -0.6931471805599453};
    // A fixed seed gives the same arguments on every run and machine.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> wide(-720.0, 720.0);
    std::uniform_real_distribution<double> narrow(-3.0, 3.0);
    // Alternates between the wide and the narrow range until there are 40000 values.
    while (values.size() < 40000)
        values.push_back(values.size() % 2 == 0 ? wide(rng) : narrow(rng));
    return values;
}

// One test per wide width, skipped where the CPU (or a build without the wide
// paths) lacks it, so that a reader sees what was not checked.
class LaneMathWidth : public ::testing::TestWithParam<LaneWidth>
{
};

TEST_P(LaneMathWidth, GivesTheBitsOfTwoLanes)
{
    const LaneWidth width = GetParam();
    const char* name = width == LaneWidth::Four ? "four" : "eight";
    // Stays null in builds without the wide paths, which then skip the test.
    ExpSpan span = nullptr;
#if defined(TOLV_WIDE_LANES)
    span = width == LaneWidth::Four ? expFour : expEight;
#endif
    if (span == nullptr || !canRunLaneWidth(width))
        GTEST_SKIP() << name << " lanes: not available on this CPU or in this build";
    const std::vector<double> in = arguments();
    std::vector<double> expected(in.size());
    // The two-lane result is taken as the expected one.
    expTwo(in.data(), expected.data(), in.size());
    std::vector<double> out(in.size());
    span(in.data(), out.data(), in.size());
    // memcmp compares bits, so NaNs must match in sign and payload and -0 must match -0. With ==,
    // any NaN would fail and ±0 would always pass.
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(std::memcmp(&out[i], &expected[i], sizeof(double)), 0)
            << name << " lanes at e^" << in[i] << ": " << out[i] << " instead of " << expected[i];
}

// Names the two instances FourLanes and EightLanes in test output.
INSTANTIATE_TEST_SUITE_P(LaneMath, LaneMathWidth, ::testing::Values(LaneWidth::Four, LaneWidth::Eight),
                         [](const ::testing::TestParamInfo<LaneWidth>& info)
                         { return info.param == LaneWidth::Four ? "FourLanes" : "EightLanes"; });

} // namespace
