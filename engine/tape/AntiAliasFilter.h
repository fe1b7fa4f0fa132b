#pragma once

#include "dsp/StereoPair.h"

namespace tolv
{

// Band-limits the recording input below the Nyquist of what the head writes.
// A head moving at |rate| < 1 squeezes each input frame into less than one
// buffer frame, so it samples the input at |rate| times the sample rate and
// everything above half of that would fold back. A 5th-order elliptic
// low-pass: within 0.1 dB up to about 0.55 of the band edge, at least 54 dB
// down from the edge on. A steeper slope than a few Butterworth poles could
// give for the same cost, and only the band edge moves with the rate.
//
// At and above the input's Nyquist (|rate| >= 1, where nothing folds) it is
// the identity. As the rate falls through 1 its band edge comes down from
// the Nyquist, where every section tends to the identity, so the filter
// engages with no step. Stereo; unity gain at DC.
class AntiAliasFilter
{
public:
    void prepare(double sampleRate);
    void reset();
    // Band edge (the start of the stop band) at cutoffHz, at least 20 Hz;
    // transparent from the Nyquist up. Coefficients are recomputed only when
    // the edge moves by a noticeable fraction of itself.
    void setCutoff(double cutoffHz);
    // Band edge at the Nyquist of a head moving at absoluteRate.
    void updateCutoffForRate(double absoluteRate);

    bool isTransparent() const { return transparent; }
    double cutoff() const { return cutoffHz; }

    // Both channels in one step.
    StereoPair process(StereoPair x)
    {
        if (transparent)
            return x;
        if (engaging)
            settleOn(x);
        // Trapezoidal integrators, whose states stay meaningful while the
        // coefficients move under them.
        const StereoPair v = firstOrder.gain * (x - firstOrderState);
        StereoPair y = v + firstOrderState;
        firstOrderState = y + v;
        for (int i = 0; i < kSections; ++i)
        {
            const Section& c = sections[i];
            SectionState& s = sectionStates[i];
            const StereoPair v3 = y - s.low;
            const StereoPair band = c.a1 * s.band + c.a2 * v3;
            const StereoPair low = s.low + c.a2 * s.band + c.a3 * v3;
            s.band = 2.0 * band - s.band;
            s.low = 2.0 * low - s.low;
            // The stop-band zero: the high-pass part scaled in.
            y = c.inputMix * y - c.bandMix * band + c.lowMix * low;
        }
        return y;
    }
    void processSample(double left, double right, double& outLeft, double& outRight)
    {
        const StereoPair y = process(makeStereoPair(left, right));
        outLeft = y[0];
        outRight = y[1];
    }

private:
    static constexpr int kSections = 2;

    void applyCutoff(double cutoff);
    // The identity's state is its input: the filter takes up from there, so
    // that its output starts where the unfiltered input was.
    void settleOn(StereoPair x);

    struct FirstOrder
    {
        double gain = 0.0;
    };
    // A state-variable section with its low-pass, band-pass and input mixed
    // to place a stop-band zero.
    struct Section
    {
        double a1 = 0.0;
        double a2 = 0.0;
        double a3 = 0.0;
        double inputMix = 0.0;
        double bandMix = 0.0;
        double lowMix = 0.0;
    };
    struct SectionState
    {
        StereoPair band{};
        StereoPair low{};
    };

    FirstOrder firstOrder;
    Section sections[kSections];
    // Left in lane 0, right in lane 1.
    StereoPair firstOrderState{};
    SectionState sectionStates[kSections];
    double sampleRate = 48000.0;
    double cutoffHz = 24000.0;
    bool transparent = true;
    bool engaging = false;
};

} // namespace tolv
