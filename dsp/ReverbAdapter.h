#pragma once

#include "dsp/FVerbDSP.h"
#include "engine/core/Status.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tolv
{

// The engine's view of the plate: doubles in and out, the float processor
// inside, and four of its settings fixed to the values the instrument is
// voiced with (decay, tail density and both input diffusions).
class ReverbAdapter
{
public:
    static constexpr double kDefaultPredelayMs = 150.0;
    static constexpr double kFixedDecayPercent = 82.0;
    static constexpr double kFixedTailDensityPercent = 80.0;
    static constexpr double kFixedInputDiffusion1Percent = 70.0;
    static constexpr double kFixedInputDiffusion2Percent = 75.0;

    // Allocates; not for the audio thread.
    void prepare(double sampleRate, std::uint32_t maxBlockSize);
    void ensureCapacity(std::uint32_t frames);
    void reset();

    // Each value is clamped to the control's range; NaN is refused.
    Status setPredelayMs(double ms);
    Status setInputAmountPercent(double percent);
    Status setInputLowpassCutoffHz(double hz);
    Status setInputHighpassCutoffHz(double hz);
    Status setDampingHz(double hz);
    Status setModulatorFrequencyHz(double hz);
    Status setModulatorDepthMs(double ms);
    Status setDecay(double percent);
    Status setTailDensity(double percent);
    Status setInputDiffusion1(double percent);
    Status setInputDiffusion2(double percent);

    static double clampPercent(double percent);

    // Does nothing before prepare, for 0 frames or for a null buffer. Blocks
    // longer than the prepared size run in pieces. Non-finite input samples
    // count as silence.
    void processBlock(const double* inLeft, const double* inRight, double* outLeft, double* outRight,
                      std::uint32_t frames);

    bool isPrepared() const { return reverb != nullptr && capacity > 0; }
    // Null before prepare.
    const FVerbDSP* processor() const { return reverb.get(); }

private:
    Status setControl(FVerbDSP::Control control, double value);

    std::unique_ptr<FVerbDSP> reverb;
    std::vector<float> scratchInLeft;
    std::vector<float> scratchInRight;
    std::vector<float> scratchOutLeft;
    std::vector<float> scratchOutRight;
    std::uint32_t capacity = 0;
};

} // namespace tolv
