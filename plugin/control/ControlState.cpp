/*
 * Normalises stored loop volumes, evaluates LFO slots as sines, builds a loop's runtime state from
 * its settings, works out which LFO slots are live as bitmasks, and copies and compares the global
 * settings across the snapshot, control-state and UI types. The masks let an LFO pass skip slots
 * that are disabled or belong to non-continuous parameters.
 */
#include "ControlState.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tolv
{

double storableLoopVolumeDb(double db)
{
    // std::clamp passes a NaN through unchanged, so it is caught first and stored as 0 dB; -inf
    // clamps to the -160 floor.
    if (std::isnan(db))
        return 0.0;
    return std::clamp(db, kLoopVolumeSilentFloorDb, kLoopVolumeMaxDb);
}

LfoValue evaluateLfoValue(const ControlLfoSlot& slot, double t)
{
    if (!slot.initialized)
        return {};
    // min and max may come in either order: min 2, max 0 gives lo 0, hi 2, center 1, half 1.
    const double lo = std::min(slot.min, slot.max);
    const double hi = std::max(slot.min, slot.max);
    const double center = 0.5 * (lo + hi);
    const double half = 0.5 * (hi - lo);
    // Also catches a NaN span, since NaN > 0 is false; a flat slot yields its center with zero
    // offset.
    if (!(half > 0.0))
        return {center, 0.0};
    constexpr double kTwoPi = 6.283185307179586;
    // The period is floored at 1 ms so the division never blows up. With period 2, phase 0 and t
    // 0.5 the sine is 1, so the value is hi.
    const double offset = half * std::sin(kTwoPi * t / std::max(slot.period, 0.001) + slot.phase);
    return {center + offset, offset};
}

RuntimeLoopControlState runtimeControlStateFromParams(const ImportLoopParams& params)
{
    RuntimeLoopControlState state;
    state.params() = params;
    // Only the volume is normalised; the LFO slots and pending flags keep their defaults.
    state.volumeDb = storableLoopVolumeDb(params.volumeDb);
    return state;
}

std::uint64_t enabledLoopLfoMask(const RuntimeLoopControlState& state)
{
    std::uint64_t mask = 0;
    for (int id = 0; id < control::kLoopParameterCount; ++id)
        if (state.lfos[id].enabled && control::controlParameterIsContinuous(id))
            mask |= std::uint64_t{1} << id;
    return mask;
}

std::uint32_t enabledGlobalLfoMask(const RuntimeGlobalControlState& state)
{
    static_assert(control::kParameterCount - control::kLoopParameterCount <= 32,
                  "one bit per global parameter");
    std::uint32_t mask = 0;
    for (int id = control::kLoopParameterCount; id < control::kParameterCount; ++id)
        if (state.lfos[id].enabled && control::controlParameterIsContinuous(id))
            mask |= std::uint32_t{1} << (id - control::kLoopParameterCount);
    return mask;
}

namespace
{
// The global types name every field alike but the tempo, which the control
// state calls lengthQuantizeBpm: the callers copy that one themselves.
template <typename From, typename To>
void copyGlobalFieldsButTempo(const From& s, To& state)
{
    state.inputDb = s.inputDb;
    state.dryDb = s.dryDb;
    state.wetDb = s.wetDb;
    state.lengthQuantizeMode = s.lengthQuantizeMode;
    state.rateScaleMode = s.rateScaleMode;
    state.reverbPredelayMs = s.reverbPredelayMs;
    state.reverbInputAmountPercent = s.reverbInputAmountPercent;
    state.reverbInputLowpassHz = s.reverbInputLowpassHz;
    state.reverbInputHighpassHz = s.reverbInputHighpassHz;
    state.reverbDampingHz = s.reverbDampingHz;
    state.reverbModFrequencyHz = s.reverbModFrequencyHz;
    state.reverbModDepthMs = s.reverbModDepthMs;
    state.reverbShimmerPercent = s.reverbShimmerPercent;
    state.recordChainEnabled = s.recordChainEnabled;
    state.autoTruncationEnabled = s.autoTruncationEnabled;
    state.recordThresholdDb = s.recordThresholdDb;
}
} // namespace

namespace
{
auto globalSettingFields(const RuntimeGlobalSettings& s)
{
    // A tuple of references compares field by field: two empty optionals match, set against empty
    // differs, and a NaN never matches.
    return std::tie(s.inputDb, s.dryDb, s.wetDb, s.lengthQuantizeMode, s.rateScaleMode, s.lengthQuantizeBpm,
                    s.reverbPredelayMs, s.reverbInputAmountPercent, s.reverbInputLowpassHz,
                    s.reverbInputHighpassHz, s.reverbDampingHz, s.reverbModFrequencyHz, s.reverbModDepthMs,
                    s.reverbShimmerPercent, s.recordChainEnabled, s.autoTruncationEnabled,
                    s.recordThresholdDb);
}
} // namespace

bool sameGlobalSettings(const RuntimeGlobalSettings& a, const RuntimeGlobalSettings& b)
{
    return globalSettingFields(a) == globalSettingFields(b);
}

RuntimeGlobalControlState runtimeGlobalStateFromSnapshot(const GlobalUiSnapshot& s)
{
    RuntimeGlobalControlState state;
    copyGlobalFieldsButTempo(s, state);
    // The snapshot's quantizeBpm is the state's lengthQuantizeBpm, so it is copied by hand.
    state.lengthQuantizeBpm = s.quantizeBpm;
    return state;
}

RuntimeGlobalUiState runtimeGlobalUiStateFrom(const RuntimeGlobalControlState& s)
{
    RuntimeGlobalUiState state;
    copyGlobalFieldsButTempo(s, state);
    state.quantizeBpm = s.lengthQuantizeBpm;
    return state;
}

} // namespace tolv
