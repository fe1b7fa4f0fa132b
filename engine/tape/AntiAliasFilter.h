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
        // coefficients move under them; written as state updates so that
        // each state depends on the last through one multiply and add.
        StereoPair y = firstOrder.input * x + firstOrder.state * firstOrderState;
        firstOrderState = firstOrder.feedback * firstOrderState + firstOrder.drive * x;
        for (int i = 0; i < kSections; ++i)
        {
            const Section& c = sections[i];
            SectionState& s = sectionStates[i];
            const StereoPair in = y;
            y = c.outBand * s.band + c.outLow * s.low + c.outInput * in;
            const StereoPair band = c.bandFromBand * s.band + c.bandFromLow * s.low + c.bandFromInput * in;
            s.low = c.lowFromBand * s.band + c.lowFromLow * s.low + c.lowFromInput * in;
            s.band = band;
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

    // Coefficients hold the same value in both lanes: multiplying by them
    // then needs no broadcast from a scalar on every frame.
    //
    // A one-pole trapezoidal low-pass: output and next state from its
    // state and input.
    struct FirstOrder
    {
        StereoPair input{};
        StereoPair state{};
        StereoPair feedback{};
        StereoPair drive{};
    };
    // A state-variable section (band-pass and low-pass integrator states)
    // whose output mixes its input, band-pass and low-pass to place a
    // stop-band zero.
    struct Section
    {
        StereoPair outBand{};
        StereoPair outLow{};
        StereoPair outInput{};
        StereoPair bandFromBand{};
        StereoPair bandFromLow{};
        StereoPair bandFromInput{};
        StereoPair lowFromBand{};
        StereoPair lowFromLow{};
        StereoPair lowFromInput{};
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
