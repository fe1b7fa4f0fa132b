#include "engine/voice/ConstantPowerPan.h"

#include "dsp/LaneWidth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{

using namespace tolv;

// The polynomial gains of a moving pan against the library's, over the whole
// range: two units in the last place at most, the hard sides exact.
TEST(ConstantPowerPan, PolynomialGainsStayWithinRoundingOfTheLibrary)
{
    std::vector<double> pans;
    for (int i = 0; i <= 20000; ++i)
        pans.push_back(-1.0 + i / 10000.0);
    for (double pan : {-0.999999999, -1e-17, 1e-300, 0.3, 0.7071, 0.9999999999})
        pans.push_back(pan);
    // Unit input and unit gain: what goes out is the pan gain itself.
    const std::vector<double> ones(pans.size(), 1.0);
    std::vector<double> left(pans.size());
    std::vector<double> right(pans.size());
    constantPowerPanInto(pans.data(), ones.data(), ones.data(), ones.data(), left.data(), right.data(),
                         static_cast<std::uint32_t>(pans.size()));
    constexpr double kTwoUnits = 2.0 * 2.220446049250313e-16;
    for (std::size_t i = 0; i < pans.size(); ++i)
    {
        const PanGains exact = constantPowerPanGains(pans[i]);
        ASSERT_NEAR(left[i], exact.left, kTwoUnits) << pans[i];
        ASSERT_NEAR(right[i], exact.right, kTwoUnits) << pans[i];
        ASSERT_GE(left[i], 0.0) << pans[i];
        ASSERT_GE(right[i], 0.0) << pans[i];
    }
    EXPECT_EQ(left.front(), 1.0);
    EXPECT_EQ(right.front(), 0.0);
    EXPECT_EQ(left[20000], 0.0);
    EXPECT_EQ(right[20000], 1.0);
}

// The AVX2 path the voice picks at start-up against the portable one, bit for
// bit: held pans (the ends and the centre among them) and ramps of lengths
// that leave every remainder after the vector width, under a moving gain.
TEST(ConstantPowerPan, WideLanesGiveThePortableBits)
{
    if (!canRunLaneWidth(LaneWidth::Four))
        GTEST_SKIP() << "no AVX2 on this CPU";
    struct Run
    {
        const char* name;
        double from;
        double to;
        std::uint32_t count;
    };
    const Run runs[] = {
        {"left end held", -1.0, -1.0, 7},     {"centre held", 0.0, 0.0, 8},
        {"right end held", 1.0, 1.0, 9},      {"one frame", 0.25, 0.25, 1},
        {"full sweep", -1.0, 1.0, 256},       {"sweep back", 1.0, -1.0, 255},
        {"across the centre", -0.01, 0.01, 5}, {"tiny steps", 0.3, 0.3 + 1e-12, 6},
        {"near the left end", -1.0, -0.999, 3}, {"near the right end", 0.999, 1.0, 2},
    };
    for (const Run& run : runs)
    {
        const std::uint32_t n = run.count;
        std::vector<double> pans(n), gains(n), left(n), right(n);
        for (std::uint32_t i = 0; i < n; ++i)
        {
            pans[i] = n == 1 ? run.from : run.from + (run.to - run.from) * i / (n - 1);
            gains[i] = 0.3 + 0.001 * i;
            left[i] = std::sin(0.1 * i);
            right[i] = std::cos(0.37 * i);
        }
        std::vector<double> outLeft(n), outRight(n), portableLeft(n), portableRight(n);
        constantPowerPanInto(pans.data(), gains.data(), left.data(), right.data(), outLeft.data(), outRight.data(), n);
        constantPowerPanPortableInto(pans.data(), gains.data(), left.data(), right.data(), portableLeft.data(),
                                     portableRight.data(), n);
        EXPECT_EQ(std::memcmp(outLeft.data(), portableLeft.data(), n * sizeof(double)), 0) << run.name;
        EXPECT_EQ(std::memcmp(outRight.data(), portableRight.data(), n * sizeof(double)), 0) << run.name;
    }
}

} // namespace
