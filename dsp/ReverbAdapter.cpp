/*
 * Wraps an FVerbDSP instance for double-precision stereo blocks: each sample is converted to float
 * into scratch buffers, the DSP runs on them, and the result is copied back as double. prepare
 * creates the instance once, initialises it at the given rate and sets the fixed decay, density
 * and diffusion values. Each setter forwards one control and returns InvalidState until an
 * instance exists. Percent controls are clamped to 0 to 100 here, while the other values pass
 * through unchanged.
 */
#include "dsp/ReverbAdapter.h"

#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

namespace
{

constexpr ParameterRange kPercentRange{0.0, 100.0};

// One NaN or infinity would circulate in the tank for good; such a sample
// (or one beyond the float range) enters as silence.
float finiteFloat(double x)
{
    const auto f = static_cast<float>(x);
    return std::isfinite(f) ? f : 0.0f;
}

} // namespace

double ReverbAdapter::clampPercent(double percent)
{
    return clampToRange(percent, kPercentRange);
}

void ReverbAdapter::prepare(double sampleRate, std::uint32_t maxBlockSize)
{
    // The instance is created only on the first prepare; later calls re-initialise the same
    // instance.
    if (!reverb)
        reverb = createFVerbDSP();
    // Capping the rate at 1e9 keeps the conversion to int in range; a non-positive or NaN rate
    // becomes 48000.
    const int rate = sampleRate > 0.0 ? static_cast<int>(std::min(sampleRate, 1.0e9)) : 48000;
    reverb->init(rate);
    setPredelayMs(kDefaultPredelayMs);
    setDecay(kFixedDecayPercent);
    setTailDensity(kFixedTailDensityPercent);
    setInputDiffusion1(kFixedInputDiffusion1Percent);
    setInputDiffusion2(kFixedInputDiffusion2Percent);
    // At least one frame, so the chunk size in processBlock is never 0 and its loop always
    // advances.
    ensureCapacity(std::max<std::uint32_t>(1, maxBlockSize));
}

void ReverbAdapter::ensureCapacity(std::uint32_t frames)
{
    if (frames <= capacity)
        return;
    for (auto* scratch : {&scratchInLeft, &scratchInRight, &scratchOutLeft, &scratchOutRight})
        scratch->assign(frames, 0.0f);
    capacity = frames;
}

void ReverbAdapter::reset()
{
    // Before the first prepare there is nothing to clear.
    if (reverb)
        reverb->instanceClear();
}

Status ReverbAdapter::setControl(FVerbDSP::Control control, double value)
{
    if (!reverb)
        return makeStatus(StatusCode::InvalidState);
    return reverb->setControl(control, static_cast<float>(value));
}

Status ReverbAdapter::setPredelayMs(double ms)
{
    return setControl(FVerbDSP::Control::Predelay, ms);
}

Status ReverbAdapter::setInputAmountPercent(double percent)
{
    return setControl(FVerbDSP::Control::InputAmount, clampPercent(percent));
}

Status ReverbAdapter::setInputLowpassCutoffHz(double hz)
{
    return setControl(FVerbDSP::Control::InputLowpass, hz);
}

Status ReverbAdapter::setInputHighpassCutoffHz(double hz)
{
    return setControl(FVerbDSP::Control::InputHighpass, hz);
}

Status ReverbAdapter::setDampingHz(double hz)
{
    return setControl(FVerbDSP::Control::Damping, hz);
}

Status ReverbAdapter::setModulatorFrequencyHz(double hz)
{
    return setControl(FVerbDSP::Control::ModulatorFrequency, hz);
}

Status ReverbAdapter::setModulatorDepthMs(double ms)
{
    return setControl(FVerbDSP::Control::ModulatorDepth, ms);
}

Status ReverbAdapter::setDecay(double percent)
{
    return setControl(FVerbDSP::Control::Decay, clampPercent(percent));
}

Status ReverbAdapter::setTailDensity(double percent)
{
    return setControl(FVerbDSP::Control::TailDensity, clampPercent(percent));
}

Status ReverbAdapter::setInputDiffusion1(double percent)
{
    return setControl(FVerbDSP::Control::InputDiffusion1, clampPercent(percent));
}

Status ReverbAdapter::setInputDiffusion2(double percent)
{
    return setControl(FVerbDSP::Control::InputDiffusion2, clampPercent(percent));
}

void ReverbAdapter::processBlock(const double* inLeft, const double* inRight, double* outLeft,
                                 double* outRight, std::uint32_t frames)
{
    // Zero frames or any null buffer leaves the outputs unwritten.
    if (frames == 0 || !isPrepared() || !inLeft || !inRight || !outLeft || !outRight)
        return;

    const float* inputs[2] = {scratchInLeft.data(), scratchInRight.data()};
    float* outputs[2] = {scratchOutLeft.data(), scratchOutRight.data()};
    for (std::uint32_t done = 0; done < frames;)
    {
        // Blocks longer than the scratch buffers run in chunks: with a capacity of 256, 600 frames
        // run as 256, 256 and 88.
        const std::uint32_t n = std::min(capacity, frames - done);
        for (std::uint32_t i = 0; i < n; ++i)
        {
            scratchInLeft[i] = finiteFloat(inLeft[done + i]);
            scratchInRight[i] = finiteFloat(inRight[done + i]);
        }
        reverb->compute(static_cast<int>(n), inputs, outputs);
        for (std::uint32_t i = 0; i < n; ++i)
        {
            outLeft[done + i] = scratchOutLeft[i];
            outRight[done + i] = scratchOutRight[i];
        }
        done += n;
    }
}

} // namespace tolv
