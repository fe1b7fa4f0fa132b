/*
 * Computes constant-power pan gains, either one at a time through the C library's cos and sin, or
 * per frame over a block through a Taylor polynomial for sine that uses only multiplies and adds.
 * The block entry point chooses between an AVX2-targeted copy of the same loop and the portable
 * copy, so both run identical arithmetic. The left gain is taken as sin(pi/2 - theta), which
 * equals cos(theta), so one polynomial serves both channels.
 */
#include "engine/voice/ConstantPowerPan.h"

#include "dsp/LaneWidth.h"

#include <cmath>

namespace tolv
{

namespace
{
constexpr double kQuarterPi = 0.78539816339744830962;
constexpr double kHalfPi = 1.57079632679489661923;

// Taylor terms of sin up to x^23: below 2e-18 beyond them on [0, pi/2].
constexpr int kSineTerms = 12;

struct SineCoefficients
{
    double c[kSineTerms];
};

// Builds c[n] = (-1)^n / (2n+1)! by dividing each term by the next two factors: c[0] = 1, then
// c[1] = -1/(2*3) = -1/6, then c[2] = 1/(6*4*5) = 1/120.
constexpr SineCoefficients makeSineCoefficients()
{
    SineCoefficients s{};
    double term = 1.0;
    for (int n = 0; n < kSineTerms; ++n)
    {
        s.c[n] = term;
        term = -term / static_cast<double>((2 * n + 2) * (2 * n + 3));
    }
    return s;
}

constexpr SineCoefficients kSine = makeSineCoefficients();

// Horner's rule in x^2 from the highest coefficient down, then one multiply by x, gives the odd
// series x - x^3/6 + x^5/120 and so on; x = 0 gives exactly 0.
inline double sineOnQuarterTurn(double x)
{
    const double x2 = x * x;
    double sum = kSine.c[kSineTerms - 1];
    for (int n = kSineTerms - 2; n >= 0; --n)
        sum = sum * x2 + kSine.c[n];
    return x * sum;
}

// Multiplies and adds only (no fused ones): every vector width gives the
// same bits.
inline __attribute__((always_inline)) void panLoop(const double* pans, const double* gains, const double* left,
                                                   const double* right, double* outLeft, double* outRight,
                                                   std::uint32_t count)
{
    for (std::uint32_t j = 0; j < count; ++j)
    {
        // Pan -1 gives theta 0, so left is sin(pi/2) and right sin(0); pan 1 gives pi/2, the
        // reverse; pan 0 gives pi/4 for both channels.
        const double theta = (pans[j] + 1.0) * kQuarterPi;
        outLeft[j] = left[j] * (sineOnQuarterTurn(kHalfPi - theta) * gains[j]);
        outRight[j] = right[j] * (sineOnQuarterTurn(theta) * gains[j]);
    }
}

#if defined(TOLV_WIDE_LANES)
__attribute__((target("avx2"))) void panFour(const double* pans, const double* gains, const double* left,
                                             const double* right, double* outLeft, double* outRight,
                                             std::uint32_t count)
{
    panLoop(pans, gains, left, right, outLeft, outRight, count);
}

// Read once at start-up; until then the portable path runs.
const bool kPanFour = canRunLaneWidth(LaneWidth::Four);
#endif
} // namespace

PanGains constantPowerPanGains(double pan)
{
    const double theta = (pan + 1.0) * kQuarterPi;
    return {std::cos(theta), std::sin(theta)};
}

void constantPowerPanInto(const double* pans, const double* gains, const double* left, const double* right,
                          double* outLeft, double* outRight, std::uint32_t count)
{
#if defined(TOLV_WIDE_LANES)
    // The flag is checked on every call; without TOLV_WIDE_LANES defined only the portable loop is
    // built.
    if (kPanFour)
    {
        panFour(pans, gains, left, right, outLeft, outRight, count);
        return;
    }
#endif
    constantPowerPanPortableInto(pans, gains, left, right, outLeft, outRight, count);
}

void constantPowerPanPortableInto(const double* pans, const double* gains, const double* left, const double* right,
                                  double* outLeft, double* outRight, std::uint32_t count)
{
    panLoop(pans, gains, left, right, outLeft, outRight, count);
}

} // namespace tolv
