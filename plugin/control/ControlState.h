#pragma once

#include "ParameterId.h"

#include "engine/core/VoiceHandle.h"
#include "plugin/snapshots/GlobalUiSnapshot.h"

#include <cstdint>
#include <optional>

namespace tolv
{

// One loop's settings: the block that presets, imports and the control state
// share. Defaults are those of a new loop.
struct ImportLoopParams
{
    double pan = 0.0;
    // -160 dB or below is silence; silence is stored as -160, never as -inf.
    double volumeDb = 0.0;
    double inputWriteGain = 1.0;
    double bufferKeepGain = 1.0;
    double bufferKeepFilterCutoffHz = 0.0;
    double loopStartSeconds = 0.0;
    double loopLengthSeconds = 60.0;
    double playbackRate = 1.0;
    double fadeTimeSeconds = 0.1;
    double sendBus1 = 0.0;
    double tapeBias = 0.0;
    double tapePregain = 0.0;
    double tapeBassFrequency = 65.40639132514966;
    double tapeBassBoost = 0.0;
    double tapeBassQ = 0.7071067811865476;
    std::int32_t tapeStopMode = 0;
    double postLowpassFrequencyHz = 18000.0;
    double postLowpassQ = 0.7071067811865476;
    double postHighpassFrequencyHz = 10.0;
    double postHighpassQ = 0.7071067811865476;
    double noteAttackSeconds = 2.0;
    double noteDecaySeconds = 0.05;
    double noteSustainLevel = 1.0;
    double noteReleaseSeconds = 2.0;
    double noteStartPercent = 0.0;
    double resetEverySeconds = 0.0;
    double resetToPercent = 0.0;
    std::int32_t midiChannelMode = 0;
    std::int32_t noteMode = 0;
    std::int32_t recordMode = 0;
    double inputLivePercent = 100.0;
    bool dawSyncEnabled = false;
    // Element n - 1: percentage of loop number n's output fed into this loop.
    double loopInputPercentByLoopNumber[control::kMaxLoops] = {};
};

inline constexpr double kLoopVolumeSilentFloorDb = -160.0;
inline constexpr double kLoopVolumeMaxDb = 12.0;
// At or below this a stored volume means silence.
inline constexpr double kLoopVolumeSilenceThresholdDb = -159.999999999;

// A volume as it may be stored: finite, silence as the floor.
double storableLoopVolumeDb(double db);

enum class LoopWindowMode : std::int32_t
{
    Leave = 0,
    StartKeepingLength = 1,
    Length = 2,
    StartAndLength = 3,
};

constexpr bool windowModeSetsStart(LoopWindowMode mode)
{
    return mode == LoopWindowMode::StartKeepingLength || mode == LoopWindowMode::StartAndLength;
}

constexpr bool windowModeSetsLength(LoopWindowMode mode)
{
    return mode == LoopWindowMode::Length || mode == LoopWindowMode::StartAndLength;
}

// One LFO of one parameter.
struct ControlLfoSlot
{
    bool enabled = false;
    bool initialized = false;
    double min = 0.0;
    double max = 1.0;
    double period = 2.0;
    double phase = 0.0;
};

struct LfoValue
{
    double value = 0.0;
    double offset = 0.0;
};

// The slot's value at t seconds (a sine between min and max).
LfoValue evaluateLfoValue(const ControlLfoSlot& slot, double t);

struct RuntimeLoopControlState : ImportLoopParams
{
    bool windowLengthPending = false;
    bool windowStartPending = false;
    bool applyPending = false;
    ControlLfoSlot lfos[control::kLoopParameterCount];

    const ImportLoopParams& params() const { return *this; }
    ImportLoopParams& params() { return *this; }
};

// A state with default LFOs, the values of params and nothing pending.
RuntimeLoopControlState runtimeControlStateFromParams(const ImportLoopParams& params);

// Bit i is set when loop parameter i is continuous and its LFO is enabled:
// the slots an LFO pass has to look at.
std::uint64_t enabledLoopLfoMask(const RuntimeLoopControlState& state);

// The global settings; an empty field leaves the engine's value as it is.
struct RuntimeGlobalSettings
{
    std::optional<double> inputDb, dryDb, wetDb;
    std::optional<std::uint8_t> lengthQuantizeMode;
    std::optional<std::uint8_t> rateScaleMode;
    std::optional<double> lengthQuantizeBpm;
    std::optional<double> reverbPredelayMs;
    std::optional<double> reverbInputAmountPercent;
    std::optional<double> reverbInputLowpassHz, reverbInputHighpassHz, reverbDampingHz, reverbModFrequencyHz;
    std::optional<double> reverbModDepthMs;
    std::optional<double> reverbShimmerPercent;
    std::optional<bool> recordChainEnabled, autoTruncationEnabled;
    std::optional<double> recordThresholdDb;
};

// Every field alike, set or not (a NaN differs from itself).
bool sameGlobalSettings(const RuntimeGlobalSettings& a, const RuntimeGlobalSettings& b);

struct RuntimeGlobalControlState : RuntimeGlobalSettings
{
    bool applyPending = false;
    ControlLfoSlot lfos[control::kParameterCount];
};

// Bit id - kLoopParameterCount is set when global parameter id is continuous
// and its LFO is enabled: the slots an LFO pass has to look at.
std::uint32_t enabledGlobalLfoMask(const RuntimeGlobalControlState& state);

// Every field set from the snapshot (the runtime starts from the global defaults).
RuntimeGlobalControlState runtimeGlobalStateFromSnapshot(const GlobalUiSnapshot& snapshot);
// The set fields, for the global snapshot.
RuntimeGlobalUiState runtimeGlobalUiStateFrom(const RuntimeGlobalControlState& state);

} // namespace tolv
