/*
 * Mixes a trapezoidal state-variable filter's outputs with the dry signal, for both channels at
 * once. Every setter clamps its value and retargets a linear smoother. Each unrested sample steps
 * all seven smoothers and runs one StereoPair filter step, recomputing coefficients only when the
 * smoothed cutoff or damping has moved. While dry is 1, every filter level is 0 and no smoother
 * ramps, restingInBypass lets samples and blocks pass as copies; any setter clears it.
 */
#include "dsp/StereoSvfStage.h"

#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kMinCutoffHz = 20.0;
constexpr double kMaxCutoffHz = 18000.0;
// Caps cutoff at 40% of the rate, keeping tan(pi * fc / fs) finite: 17640 Hz at 44.1 kHz, and
// 18000 Hz from 45 kHz up.
constexpr double kMaxCutoffFractionOfRate = 0.4;
constexpr double kBypassDryThreshold = 0.999999999;
constexpr double kBypassMixThreshold = 1e-9;
constexpr double kCoefficientTolerance = 1e-12;
} // namespace

StereoSvfStage::StereoSvfStage()
{
    updateCoefficients(coefficientCutoffHz, coefficientDamping);
}

double StereoSvfStage::clamp(double value, double min, double max)
{
    return std::min(std::max(value, min), max);
}

double StereoSvfStage::maxCutoffHz() const
{
    return std::min(kMaxCutoffHz, kMaxCutoffFractionOfRate * sampleRate);
}

void StereoSvfStage::prepare(double newSampleRate)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    applySlewTime();
    // Re-clamps the stored cutoff against the new rate's limit; the ramp times were reapplied
    // first because they depend on the rate.
    setCutoffHz(cutoffHz);
    // Coefficients follow the smoothed values, not the targets, matching what the next unrested
    // sample would compute.
    updateCoefficients(cutoffSmoother.current(), resonanceSmoother.current());
    reset();
}

void StereoSvfStage::reset()
{
    channels = SvfChannelState<StereoPair>{};
}

void StereoSvfStage::setMix(double& stored, LinearSmoother& smoother, double value)
{
    stored = clamp(value, 0.0, 1.0);
    // Any change leaves bypass, so the next sample steps the smoothers and rechecks the mix.
    restingInBypass = false;
    smoother.setTarget(stored);
}

void StereoSvfStage::setDryMix(double value)
{
    setMix(dryMix, drySmoother, value);
}

void StereoSvfStage::setLowpassMix(double value)
{
    setMix(lowpassMix, lowpassSmoother, value);
}

void StereoSvfStage::setBandpassMix(double value)
{
    setMix(bandpassMix, bandpassSmoother, value);
}

void StereoSvfStage::setHighpassMix(double value)
{
    setMix(highpassMix, highpassSmoother, value);
}

void StereoSvfStage::setBandrejectMix(double value)
{
    setMix(bandrejectMix, bandrejectSmoother, value);
}

void StereoSvfStage::setCutoffHz(double hz)
{
    cutoffHz = clamp(hz, kMinCutoffHz, maxCutoffHz());
    restingInBypass = false;
    cutoffSmoother.setTarget(cutoffHz);
}

void StereoSvfStage::setResonance(double value)
{
    resonance = clampFilterResonance(value);
    restingInBypass = false;
    resonanceSmoother.setTarget(resonance);
}

void StereoSvfStage::setControlSlewTime(double seconds)
{
    controlSlewSeconds = seconds < 0.0 ? 0.0 : seconds;
    applySlewTime();
}

void StereoSvfStage::applySlewTime()
{
    restingInBypass = false;
    for (LinearSmoother* smoother : {&drySmoother, &lowpassSmoother, &bandpassSmoother, &highpassSmoother,
                                     &bandrejectSmoother, &cutoffSmoother, &resonanceSmoother})
        smoother->setRampTimeSeconds(controlSlewSeconds, sampleRate);
}

void StereoSvfStage::updateCoefficients(double newCutoffHz, double damping)
{
    coefficientCutoffHz = newCutoffHz;
    coefficientDamping = damping;
    // At 1000 Hz and 48 kHz, g is tan(0.0654), about 0.0655; a1 to a4 are the per-sample weights
    // processOne uses.
    g = std::tan(kPi * newCutoffHz / sampleRate);
    a1 = g / (1.0 + g * (g + damping));
    a2 = 2.0 * (g + damping) * a1;
    a3 = g * a1;
    a4 = 2.0 * a1;
}

bool StereoSvfStage::anySmootherRamping() const
{
    return drySmoother.isRamping() || lowpassSmoother.isRamping() || bandpassSmoother.isRamping() ||
           highpassSmoother.isRamping() || bandrejectSmoother.isRamping() || cutoffSmoother.isRamping() ||
           resonanceSmoother.isRamping();
}

void StereoSvfStage::processUnrestedSample(double left, double right, double& outLeft, double& outRight)
{
    // All smoothers step on every unrested sample, bypass included, so their ramps keep advancing.
    currentDry = drySmoother.step();
    currentLowpass = lowpassSmoother.step();
    currentBandpass = bandpassSmoother.step();
    currentHighpass = highpassSmoother.step();
    currentBandreject = bandrejectSmoother.step();
    const double cutoff = cutoffSmoother.step();
    const double damping = resonanceSmoother.step();

    if (currentDry >= kBypassDryThreshold && currentLowpass <= kBypassMixThreshold &&
        currentBandpass <= kBypassMixThreshold && currentHighpass <= kBypassMixThreshold &&
        currentBandreject <= kBypassMixThreshold)
    {
        // Bypass becomes resting only once no ramp is left, so a mix still settling is rechecked
        // on the next sample.
        restingInBypass = !anySmootherRamping();
        outLeft = left;
        outRight = right;
        return;
    }

    // Recomputing only on a change skips the tan while cutoff and resonance hold still.
    if (std::fabs(cutoff - coefficientCutoffHz) > kCoefficientTolerance ||
        std::fabs(damping - coefficientDamping) > kCoefficientTolerance)
        updateCoefficients(cutoff, damping);

    const StereoPair input = makeStereoPair(left, right);
    processOne(channels, input);
    const StereoPair out = currentDry * input + currentLowpass * channels.lowpass +
                           currentBandpass * channels.bandpass + currentHighpass * channels.highpass +
                           currentBandreject * channels.bandreject;
    outLeft = out[0];
    outRight = out[1];
}

void StereoSvfStage::processBlock(const double* left, const double* right, double* outLeft, double* outRight,
                                  unsigned count)
{
    if (restingInBypass)
    {
        // In-place buffers need no copy.
        if (outLeft != left)
            std::copy(left, left + count, outLeft);
        if (outRight != right)
            std::copy(right, right + count, outRight);
        return;
    }
    // A block can settle into bypass partway through; processSample then copies the remaining
    // frames.
    for (unsigned i = 0; i < count; ++i)
        processSample(left[i], right[i], outLeft[i], outRight[i]);
}

} // namespace tolv
