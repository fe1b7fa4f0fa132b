#include "engine/tape/AntiAliasFilter.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kButterworthDamping = 1.4142135623730951; // sqrt(2): Q = 1/sqrt(2)
constexpr double kCoefficientTolerance = 0.5;              // Hz
} // namespace

void AntiAliasFilter::prepare(double rate)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;
    reset();
    cutoffHz = 0.0;
    const double cutoff = 0.48 * sampleRate;
    if (std::fabs(cutoff) >= kCoefficientTolerance)
        applyCutoff(cutoff);
}

void AntiAliasFilter::reset()
{
    previousInput = StereoPair{};
    state1 = StereoPair{};
    state2 = StereoPair{};
}

double AntiAliasFilter::processOneLp(int channel, double x)
{
    const double a = previousInput[channel] + x - 2.0 * state2[channel];
    const double y = state2[channel] + g3 * a + g4 * state1[channel];
    state1[channel] = state1[channel] + g1 * a - g2 * state1[channel];
    state2[channel] = y;
    previousInput[channel] = x;
    return y;
}

void AntiAliasFilter::applyCutoff(double cutoff)
{
    cutoffHz = cutoff;
    const double g = std::tan(kPi * cutoff / sampleRate);
    g1 = g / (1.0 + g * (g + kButterworthDamping));
    g2 = 2.0 * (g + kButterworthDamping) * g1;
    g3 = g * g1;
    g4 = 2.0 * g1;
}

void AntiAliasFilter::setCutoff(double cutoff)
{
    cutoff = std::clamp(cutoff, 20.0, 0.48 * sampleRate);
    if (std::fabs(cutoff - cutoffHz) >= kCoefficientTolerance)
        applyCutoff(cutoff);
}

void AntiAliasFilter::updateCutoffForRate(double absoluteRate)
{
    double cutoff = 0.5 * sampleRate / std::max(absoluteRate, 1e-6);
    cutoff = std::min(std::max(cutoff, 20.0), 0.48 * sampleRate);
    if (std::fabs(cutoff - cutoffHz) >= kCoefficientTolerance)
        applyCutoff(cutoff);
}

} // namespace tolv
