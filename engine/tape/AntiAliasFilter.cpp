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

StereoPair lanes(double value)
{
    return makeStereoPair(value, value);
}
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

    // One pole: v = G (x - s), y = v + s, s' = y + v.
    const double pole = g * kRealPole;
    const double gain = pole / (1.0 + pole);
    firstOrder = {lanes(gain), lanes(1.0 - gain), lanes(1.0 - 2.0 * gain), lanes(2.0 * gain)};

    for (int i = 0; i < kSections; ++i)
    {
        // The state-variable step: with v3 = x - low, band = a1 band + a2 v3
        // and low = low + a2 band + a3 v3, each state then becoming
        // 2 * value - state. The output low + (pole / zero frequency)^2 * high,
        // with high = x - damping band - low, places the zero and keeps unity
        // gain at DC. Both are folded into one update per state and output.
        const PrototypeSection& p = kPrototype[i];
        const double w = g * p.poleFrequency;
        const double damping = 1.0 / p.poleQ;
        const double a1 = 1.0 / (1.0 + w * (w + damping));
        const double a2 = w * a1;
        const double a3 = w * a2;
        const double ratio = p.poleFrequency / p.zeroFrequency;
        const double highMix = ratio * ratio;
        const double bandMix = -highMix * damping;
        const double lowMix = 1.0 - highMix;
        Section& s = sections[i];
        s.outBand = lanes(bandMix * a1 + lowMix * a2);
        s.outLow = lanes(-bandMix * a2 + lowMix * (1.0 - a3));
        s.outInput = lanes(highMix + bandMix * a2 + lowMix * a3);
        s.bandFromBand = lanes(2.0 * a1 - 1.0);
        s.bandFromLow = lanes(-2.0 * a2);
        s.bandFromInput = lanes(2.0 * a2);
        s.lowFromBand = lanes(2.0 * a2);
        s.lowFromLow = lanes(1.0 - 2.0 * a3);
        s.lowFromInput = lanes(2.0 * a3);
    }
}

} // namespace tolv
