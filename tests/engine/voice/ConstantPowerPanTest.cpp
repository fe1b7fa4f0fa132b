#include "engine/voice/ConstantPowerPan.h"

#include <gtest/gtest.h>

#include <cmath>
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
    std::vector<double> left(pans.size());
    std::vector<double> right(pans.size());
    constantPowerPanGainsInto(pans.data(), left.data(), right.data(), static_cast<std::uint32_t>(pans.size()));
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

} // namespace
