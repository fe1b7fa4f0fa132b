#pragma once

#include "dsp/StereoPair.h"

namespace tolv
{

// Stereo 2-pole Butterworth low-pass that band-limits the recording input
// before it is resampled onto a head moving faster than one frame per frame.
// Unity gain at DC.
class AntiAliasFilter
{
public:
    void prepare(double sampleRate);
    void reset();
    void setCutoff(double cutoffHz);
    // Nyquist of the head's speed: 0.5 * rate / |playback rate|.
    void updateCutoffForRate(double absoluteRate);
    // Both channels in one step; each lane does what processOneLp does.
    StereoPair process(StereoPair x)
    {
        const StereoPair a = previousInput + x - 2.0 * state2;
        const StereoPair y = state2 + g3 * a + g4 * state1;
        state1 = state1 + g1 * a - g2 * state1;
        state2 = y;
        previousInput = x;
        return y;
    }
    double processOneLp(int channel, double x);
    void processSample(double left, double right, double& outLeft, double& outRight)
    {
        const StereoPair y = process(makeStereoPair(left, right));
        outLeft = y[0];
        outRight = y[1];
    }

    double cutoff() const { return cutoffHz; }

private:
    void applyCutoff(double cutoff);

    // Left in lane 0, right in lane 1.
    StereoPair previousInput{};
    StereoPair state1{};
    StereoPair state2{};
    double g1 = 0.0;
    double g2 = 0.0;
    double g3 = 0.0;
    double g4 = 0.0;
    double sampleRate = 48000.0;
    double cutoffHz = 0.0;
};

} // namespace tolv
