#pragma once

#include "engine/LinearSmoother.h"

namespace tolv
{

// Stereo multimode filter: a trapezoidal state-variable filter per channel
// whose four outputs and the dry input are mixed with smoothed levels. At
// the default mix (dry 1, filters 0) it is an exact bypass.
class StereoSvfStage
{
public:
    struct SvfChannel
    {
        double previousInput = 0.0;
        double state1 = 0.0;
        double state2 = 0.0;
        double lowpass = 0.0;
        double bandpass = 0.0;
        double highpass = 0.0;
        double bandreject = 0.0;
    };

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

    static double clamp(double value, double min, double max);

    void updateCoefficients(double newCutoffHz, double damping);
    void processSample(double left, double right, double& outLeft, double& outRight);
    void processBlock(const double* left, const double* right, double* outLeft, double* outRight,
                      unsigned count);
    double processOne(SvfChannel& channel, double input) const;

private:
    double maxCutoffHz() const;
    void applySlewTime();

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
    SvfChannel channels[2];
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
};

} // namespace tolv
