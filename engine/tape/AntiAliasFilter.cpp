#include "engine/tape/AntiAliasFilter.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kMinimumCutoffHz = 20.0;
// A band edge moving by less than this fraction of itself keeps the
// coefficients: a tape-stop ramp retunes every few frames, not every frame,
// in steps too small to hear.
constexpr double kRetuneFraction = 1.0 / 512.0;

// The analog prototype (0.1 dB pass-band ripple, 54 dB stop band), scaled so
// that its stop band starts at 1: a real pole and two pole pairs, each pair
// with the stop-band zero nearest to it.
constexpr double kRealPole = 0.33276603272922634;
struct PrototypeSection
{
    double poleFrequency;
    double poleQ;
    double zeroFrequency;
};
constexpr PrototypeSection kPrototype[] = {
    {0.4674786437226601, 0.9957584523602689, 1.6074401286530118},
    {0.5942117699839665, 4.074444739775783, 1.043008115201672},
};
} // namespace

void AntiAliasFilter::prepare(double rate)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;
    cutoffHz = 0.5 * sampleRate;
    transparent = true;
    engaging = false;
    reset();
}

void AntiAliasFilter::reset()
{
    firstOrderState = StereoPair{};
    for (SectionState& state : sectionStates)
        state = SectionState{};
    engaging = !transparent;
}

void AntiAliasFilter::settleOn(StereoPair x)
{
    // At rest on a constant input every stage passes it with no band-pass part.
    firstOrderState = x;
    for (SectionState& state : sectionStates)
        state = {StereoPair{}, x};
    engaging = false;
}

void AntiAliasFilter::setCutoff(double cutoff)
{
    if (!(cutoff < 0.5 * sampleRate))
    {
        transparent = true;
        engaging = false;
        cutoffHz = 0.5 * sampleRate;
        return;
    }
    cutoff = std::max(cutoff, kMinimumCutoffHz);
    if (transparent || std::fabs(cutoff - cutoffHz) >= kRetuneFraction * cutoffHz)
        applyCutoff(cutoff);
}

void AntiAliasFilter::updateCutoffForRate(double absoluteRate)
{
    setCutoff(0.5 * sampleRate * absoluteRate);
}

// Bilinear transform of the prototype with its band edge prewarped onto
// cutoff. Each section has unity gain at DC and tends to the identity as the
// edge nears the Nyquist.
void AntiAliasFilter::applyCutoff(double cutoff)
{
    if (transparent)
        engaging = true;
    transparent = false;
    cutoffHz = cutoff;
    const double g = std::tan(kPi * cutoff / sampleRate);

    const double pole = g * kRealPole;
    firstOrder.gain = pole / (1.0 + pole);

    for (int i = 0; i < kSections; ++i)
    {
        const PrototypeSection& p = kPrototype[i];
        const double w = g * p.poleFrequency;
        const double damping = 1.0 / p.poleQ;
        Section& s = sections[i];
        s.a1 = 1.0 / (1.0 + w * (w + damping));
        s.a2 = w * s.a1;
        s.a3 = w * s.a2;
        // Unity at DC, (zero / pole frequency)^2 times the high-pass part.
        const double ratio = p.poleFrequency / p.zeroFrequency;
        const double highMix = ratio * ratio;
        s.inputMix = highMix;
        s.bandMix = highMix * damping;
        s.lowMix = 1.0 - highMix;
    }
}

} // namespace tolv
