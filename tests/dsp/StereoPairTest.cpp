/*
 * Checks expStereoPair lane by lane against std::exp across ±699 to within 4 epsilon relative
 * error. It also checks that huge and NaN arguments are clamped to finite values.
 */
#include "dsp/StereoPair.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

using namespace tolv;

TEST(StereoPair, ExpIsWithinAFewUlpOfTheLibrary)
{
    double worst = 0.0;
    for (int i = -699000; i <= 699000; i += 7)
    {
        // The small i % 13 offset keeps the arguments from being only whole thousandths.
        const double x = i * 1e-3 + 1e-7 * (i % 13);
        const StereoPair e = expStereoPair(makeStereoPair(x, -x));
        worst = std::max(worst, std::fabs(e[0] / std::exp(x) - 1.0));
        worst = std::max(worst, std::fabs(e[1] / std::exp(-x) - 1.0));
    }
    EXPECT_LT(worst, 4.0 * std::numeric_limits<double>::epsilon());
}

TEST(StereoPair, ExpClampsFarArgumentsAndNaN)
{
    const StereoPair big = expStereoPair(makeStereoPair(1e6, -1e6));
    EXPECT_EQ(big[0], expStereoPair(makeStereoPair(700.0, 0.0))[0]);
    EXPECT_TRUE(std::isfinite(big[0]));
    EXPECT_GT(big[1], 0.0);
    EXPECT_LT(big[1], 1e-300);
    // NaN gives the same value as -1e6, the lower clamp.
    EXPECT_EQ(expStereoPair(makeStereoPair(std::nan(""), 0.0))[0], big[1]);
    EXPECT_EQ(expStereoPair(makeStereoPair(0.0, 1.0))[0], 1.0);
}

} // namespace
