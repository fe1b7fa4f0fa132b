#pragma once

#include "dsp/StereoPair.h"
#include "engine/core/LinearSmoother.h"

namespace tolv
{

// Stereo multimode filter: a trapezoidal state-variable filter per channel
// whose four outputs and the dry input are mixed with smoothed levels. At
// the default mix (dry 1, filters 0) it is an exact bypass.
class StereoSvfStage
{
public:
    // One filter's state and last outputs; T is double for one channel or
    // StereoPair for both.
    template <typename T> struct SvfChannelState
    {
        T previousInput{};
        T state1{};
        T state2{};
        T lowpass{};
        T bandpass{};
        T highpass{};
        T bandreject{};
    };
    using SvfChannel = SvfChannelState<double>;

    StereoSvfStage();

    void prepare(double newSampleRate);
    void reset();

    void setDryMix(double value);
    void setLowpassMix(double value);
    void setBandpassMix(double value);
    void setHighpassMix(double value);
    void setBandrejectMix(double value);
    void setCutoffHz(double hz);
    void setResonance(double value);
    void setControlSlewTime(double seconds);

    double getDryMix() const { return dryMix; }
    double getLowpassMix() const { return lowpassMix; }
    double getBandpassMix() const { return bandpassMix; }
    double getHighpassMix() const { return highpassMix; }
    double getBandrejectMix() const { return bandrejectMix; }
    double getCutoffHz() const { return cutoffHz; }
    double getResonance() const { return resonance; }
    // In bypass with every smoother settled: a frame is a plain copy and
    // changes no state.
    bool isRestingInBypass() const { return restingInBypass; }

    static double clamp(double value, double min, double max);

    void updateCoefficients(double newCutoffHz, double damping);
    void processSample(double left, double right, double& outLeft, double& outRight)
    {
        // At rest in bypass, stepping the settled smoothers would change nothing.
        if (restingInBypass)
        {
            outLeft = left;
            outRight = right;
            return;
        }
        processUnrestedSample(left, right, outLeft, outRight);
    }
    void processBlock(const double* left, const double* right, double* outLeft, double* outRight,
                      unsigned count);
    // One filter step; returns the low-pass output.
    template <typename T> T processOne(SvfChannelState<T>& channel, T input) const
    {
        const T v = channel.previousInput + input - 2.0 * channel.state2;
        const T bp = channel.state1 + a1 * v - a2 * channel.state1;
        const T lp = channel.state2 + a3 * v + a4 * channel.state1;
        channel.state1 = bp;
        channel.state2 = lp;
        channel.previousInput = input;
        channel.bandpass = bp;
        channel.lowpass = lp;
        channel.bandreject = input - coefficientDamping * bp;
        channel.highpass = channel.bandreject - lp;
        return lp;
    }

private:
    // Clamps a mix to [0, 1], stores it and ramps its smoother there.
    void setMix(double& stored, LinearSmoother& smoother, double value);
    void processUnrestedSample(double left, double right, double& outLeft, double& outRight);
    double maxCutoffHz() const;
    void applySlewTime();
    bool anySmootherRamping() const;

    double sampleRate = 48000.0;
    double coefficientCutoffHz = 1000.0;
    double coefficientDamping = 1.0;
    double currentDry = 1.0;
    double currentLowpass = 0.0;
    double currentBandpass = 0.0;
    double currentHighpass = 0.0;
    double currentBandreject = 0.0;
    double controlSlewSeconds = 0.0;
    double g = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double a3 = 0.0;
    double a4 = 0.0;
    SvfChannelState<StereoPair> channels;
    LinearSmoother drySmoother{1.0};
    LinearSmoother lowpassSmoother{0.0};
    LinearSmoother bandpassSmoother{0.0};
    LinearSmoother highpassSmoother{0.0};
    LinearSmoother bandrejectSmoother{0.0};
    LinearSmoother cutoffSmoother{1000.0};
    LinearSmoother resonanceSmoother{1.0};
    double dryMix = 1.0;
    double lowpassMix = 0.0;
    double bandpassMix = 0.0;
    double highpassMix = 0.0;
    double bandrejectMix = 0.0;
    double cutoffHz = 1000.0;
    double resonance = 1.0;
    // In bypass with every smoother settled: the frame is a plain copy.
    bool restingInBypass = true;
};

} // namespace tolv
