#pragma once

#include "plugin/control/ControlState.h"

#include <cstdint>
#include <optional>

namespace tolv
{

inline constexpr double kDefaultRampSeconds = 0.05;

// A loop's settings as they stand now, with the ramps MIDI changes use. The
// integer modes and input live are kept within their ranges.
struct LoopUiSnapshot : ImportLoopParams
{
    double panRampSeconds = kDefaultRampSeconds;
    double volumeRampSeconds = kDefaultRampSeconds;
};

// Some fields of a loop snapshot at once.
struct RuntimeLoopUiState
{
    std::optional<double> pan, panRampSeconds, volumeDb, volumeRampSeconds, inputWriteGain, bufferKeepGain,
        bufferKeepFilterCutoffHz, loopStartSeconds, loopLengthSeconds, playbackRate, fadeTimeSeconds, sendBus1,
        tapeBias, tapePregain, tapeBassFrequency, tapeBassBoost, tapeBassQ;
    std::optional<std::int32_t> tapeStopMode;
    std::optional<double> postLowpassFrequencyHz, postLowpassQ, postHighpassFrequencyHz, postHighpassQ,
        noteAttackSeconds, noteDecaySeconds, noteSustainLevel, noteReleaseSeconds, noteStartPercent,
        resetEverySeconds, resetToPercent;
    std::optional<std::int32_t> midiChannelMode, noteMode, recordMode;
    std::optional<double> inputLivePercent;
    std::optional<bool> dawSyncEnabled;
};

// Ramps 0.05 s; the integer modes and input live clamped to their ranges.
LoopUiSnapshot makeLoopUiSnapshotFromImport(const ImportLoopParams& params);
ImportLoopParams importLoopParamsFromSnapshot(const LoopUiSnapshot& snapshot);
// Every field of the params (ramps kept), clamped as makeLoopUiSnapshotFromImport does.
void copyParamsIntoSnapshot(LoopUiSnapshot& snapshot, const ImportLoopParams& params);
// The clamps of copyParamsIntoSnapshot, in place.
void clampForLoopSnapshot(ImportLoopParams& params);
// Writes every set field with its clamp.
void applyRuntimeLoopUiState(LoopUiSnapshot& snapshot, const RuntimeLoopUiState& state);

} // namespace tolv
