#pragma once

#include "plugin/control/ControlState.h"

#include <cstdint>
#include <optional>

namespace tolv
{

// A loop's settings as they stand now, with the ramps MIDI changes use.
struct LoopUiSnapshot
{
    double pan = 0.0;
    double panRampSeconds = 0.05;
    double volumeDb = 0.0;
    double volumeRampSeconds = 0.05;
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
    double loopInputPercentByLoopNumber[control::kMaxLoops] = {};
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

inline constexpr double kDefaultRampSeconds = 0.05;

// Ramps 0.05 s; the integer modes and input live clamped to their ranges.
LoopUiSnapshot makeLoopUiSnapshotFromImport(const ImportLoopParams& params);
ImportLoopParams importLoopParamsFromSnapshot(const LoopUiSnapshot& snapshot);
// Every field of the params (ramps kept), clamped as makeLoopUiSnapshotFromImport does.
void copyParamsIntoSnapshot(LoopUiSnapshot& snapshot, const ImportLoopParams& params);
// Writes every set field with its clamp.
void applyRuntimeLoopUiState(LoopUiSnapshot& snapshot, const RuntimeLoopUiState& state);

} // namespace tolv
