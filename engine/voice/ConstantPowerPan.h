#pragma once

#include <cstdint>

namespace tolv
{

// Constant-power pan: the left gain is cos and the right gain sin of
// (pan + 1) pi/4, for pan positions in [-1, 1].
struct PanGains
{
    double left;
    double right;
};

// The C library's cos and sin.
PanGains constantPowerPanGains(double pan);

// A moving pan needs new gains on every frame: these come from a polynomial
// with no call per frame, within two units in the last place of
// constantPowerPanGains, and exactly 1 and 0 at the two ends. Frame j goes
// out as left[j] * (pan gain * gains[j]), four frames at a time where the CPU
// has AVX2.
void constantPowerPanInto(const double* pans, const double* gains, const double* left, const double* right,
                          double* outLeft, double* outRight, std::uint32_t count);
// The same bits with the vector width every x86-64 has.
void constantPowerPanPortableInto(const double* pans, const double* gains, const double* left, const double* right,
                                  double* outLeft, double* outRight, std::uint32_t count);

} // namespace tolv
