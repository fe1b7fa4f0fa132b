#include "GlobalUiSnapshot.h"
#include "LoopUiSnapshot.h"

#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace tolv
{

void copyParamsIntoSnapshot(LoopUiSnapshot& s, const ImportLoopParams& p)
{
    s.pan = p.pan;
    s.volumeDb = storableLoopVolumeDb(p.volumeDb);
    s.inputWriteGain = p.inputWriteGain;
    s.bufferKeepGain = p.bufferKeepGain;
    s.bufferKeepFilterCutoffHz = p.bufferKeepFilterCutoffHz;
    s.loopStartSeconds = p.loopStartSeconds;
    s.loopLengthSeconds = p.loopLengthSeconds;
    s.playbackRate = p.playbackRate;
    s.fadeTimeSeconds = p.fadeTimeSeconds;
    s.sendBus1 = p.sendBus1;
    s.tapeBias = p.tapeBias;
    s.tapePregain = p.tapePregain;
    s.tapeBassFrequency = p.tapeBassFrequency;
    s.tapeBassBoost = p.tapeBassBoost;
    s.tapeBassQ = p.tapeBassQ;
    s.tapeStopMode = std::clamp(p.tapeStopMode, 0, 3);
    s.postLowpassFrequencyHz = p.postLowpassFrequencyHz;
    s.postLowpassQ = p.postLowpassQ;
    s.postHighpassFrequencyHz = p.postHighpassFrequencyHz;
    s.postHighpassQ = p.postHighpassQ;
    s.noteAttackSeconds = p.noteAttackSeconds;
    s.noteDecaySeconds = p.noteDecaySeconds;
    s.noteSustainLevel = p.noteSustainLevel;
    s.noteReleaseSeconds = p.noteReleaseSeconds;
    s.noteStartPercent = p.noteStartPercent;
    s.resetEverySeconds = p.resetEverySeconds;
    s.resetToPercent = p.resetToPercent;
    s.midiChannelMode = std::clamp(p.midiChannelMode, 0, 17);
    s.noteMode = std::clamp(p.noteMode, 0, 1);
    s.recordMode = std::clamp(p.recordMode, 0, 1);
    s.inputLivePercent = std::clamp(p.inputLivePercent, 0.0, 100.0);
    s.dawSyncEnabled = p.dawSyncEnabled;
    std::copy(std::begin(p.loopInputPercentByLoopNumber), std::end(p.loopInputPercentByLoopNumber),
              std::begin(s.loopInputPercentByLoopNumber));
}

LoopUiSnapshot makeLoopUiSnapshotFromImport(const ImportLoopParams& params)
{
    LoopUiSnapshot snapshot;
    copyParamsIntoSnapshot(snapshot, params);
    return snapshot;
}

ImportLoopParams importLoopParamsFromSnapshot(const LoopUiSnapshot& s)
{
    ImportLoopParams p;
    p.pan = s.pan;
    p.volumeDb = s.volumeDb;
    p.inputWriteGain = s.inputWriteGain;
    p.bufferKeepGain = s.bufferKeepGain;
    p.bufferKeepFilterCutoffHz = s.bufferKeepFilterCutoffHz;
    p.loopStartSeconds = s.loopStartSeconds;
    p.loopLengthSeconds = s.loopLengthSeconds;
    p.playbackRate = s.playbackRate;
    p.fadeTimeSeconds = s.fadeTimeSeconds;
    p.sendBus1 = s.sendBus1;
    p.tapeBias = s.tapeBias;
    p.tapePregain = s.tapePregain;
    p.tapeBassFrequency = s.tapeBassFrequency;
    p.tapeBassBoost = s.tapeBassBoost;
    p.tapeBassQ = s.tapeBassQ;
    p.tapeStopMode = s.tapeStopMode;
    p.postLowpassFrequencyHz = s.postLowpassFrequencyHz;
    p.postLowpassQ = s.postLowpassQ;
    p.postHighpassFrequencyHz = s.postHighpassFrequencyHz;
    p.postHighpassQ = s.postHighpassQ;
    p.noteAttackSeconds = s.noteAttackSeconds;
    p.noteDecaySeconds = s.noteDecaySeconds;
    p.noteSustainLevel = s.noteSustainLevel;
    p.noteReleaseSeconds = s.noteReleaseSeconds;
    p.noteStartPercent = s.noteStartPercent;
    p.resetEverySeconds = s.resetEverySeconds;
    p.resetToPercent = s.resetToPercent;
    p.midiChannelMode = s.midiChannelMode;
    p.noteMode = s.noteMode;
    p.recordMode = s.recordMode;
    p.inputLivePercent = s.inputLivePercent;
    p.dawSyncEnabled = s.dawSyncEnabled;
    std::copy(std::begin(s.loopInputPercentByLoopNumber), std::end(s.loopInputPercentByLoopNumber),
              std::begin(p.loopInputPercentByLoopNumber));
    return p;
}

void applyRuntimeLoopUiState(LoopUiSnapshot& s, const RuntimeLoopUiState& u)
{
    auto set = [](auto& field, const auto& value) {
        if (value)
            field = *value;
    };
    set(s.pan, u.pan);
    set(s.panRampSeconds, u.panRampSeconds);
    if (u.volumeDb)
        s.volumeDb = storableLoopVolumeDb(*u.volumeDb);
    set(s.volumeRampSeconds, u.volumeRampSeconds);
    set(s.inputWriteGain, u.inputWriteGain);
    set(s.bufferKeepGain, u.bufferKeepGain);
    if (u.bufferKeepFilterCutoffHz)
        s.bufferKeepFilterCutoffHz = clampRecordKeepFilterCutoffHz(*u.bufferKeepFilterCutoffHz);
    set(s.loopStartSeconds, u.loopStartSeconds);
    set(s.loopLengthSeconds, u.loopLengthSeconds);
    set(s.playbackRate, u.playbackRate);
    set(s.fadeTimeSeconds, u.fadeTimeSeconds);
    set(s.sendBus1, u.sendBus1);
    set(s.tapeBias, u.tapeBias);
    set(s.tapePregain, u.tapePregain);
    set(s.tapeBassFrequency, u.tapeBassFrequency);
    set(s.tapeBassBoost, u.tapeBassBoost);
    set(s.tapeBassQ, u.tapeBassQ);
    if (u.tapeStopMode)
        s.tapeStopMode = std::clamp(*u.tapeStopMode, 0, 3);
    set(s.postLowpassFrequencyHz, u.postLowpassFrequencyHz);
    set(s.postLowpassQ, u.postLowpassQ);
    set(s.postHighpassFrequencyHz, u.postHighpassFrequencyHz);
    set(s.postHighpassQ, u.postHighpassQ);
    set(s.noteAttackSeconds, u.noteAttackSeconds);
    set(s.noteDecaySeconds, u.noteDecaySeconds);
    set(s.noteSustainLevel, u.noteSustainLevel);
    set(s.noteReleaseSeconds, u.noteReleaseSeconds);
    set(s.noteStartPercent, u.noteStartPercent);
    set(s.resetEverySeconds, u.resetEverySeconds);
    set(s.resetToPercent, u.resetToPercent);
    if (u.midiChannelMode)
        s.midiChannelMode = std::clamp(*u.midiChannelMode, 0, 17);
    if (u.noteMode)
        s.noteMode = std::clamp(*u.noteMode, 0, 1);
    if (u.recordMode)
        s.recordMode = std::clamp(*u.recordMode, 0, 1);
    if (u.inputLivePercent)
        s.inputLivePercent = std::clamp(*u.inputLivePercent, 0.0, 100.0);
    set(s.dawSyncEnabled, u.dawSyncEnabled);
}

void applyRuntimeGlobalUiState(GlobalUiSnapshot& s, const RuntimeGlobalUiState& u)
{
    auto set = [](auto& field, const auto& value) {
        if (value)
            field = *value;
    };
    set(s.inputDb, u.inputDb);
    set(s.dryDb, u.dryDb);
    set(s.wetDb, u.wetDb);
    set(s.lengthQuantizeMode, u.lengthQuantizeMode);
    set(s.rateScaleMode, u.rateScaleMode);
    if (u.quantizeBpm)
        s.quantizeBpm = std::nearbyint(std::clamp(*u.quantizeBpm, 1.0, 300.0));
    set(s.reverbPredelayMs, u.reverbPredelayMs);
    set(s.reverbInputAmountPercent, u.reverbInputAmountPercent);
    set(s.reverbInputLowpassHz, u.reverbInputLowpassHz);
    set(s.reverbInputHighpassHz, u.reverbInputHighpassHz);
    set(s.reverbDampingHz, u.reverbDampingHz);
    set(s.reverbModFrequencyHz, u.reverbModFrequencyHz);
    set(s.reverbModDepthMs, u.reverbModDepthMs);
    set(s.reverbShimmerPercent, u.reverbShimmerPercent);
    set(s.recordChainEnabled, u.recordChainEnabled);
    set(s.autoTruncationEnabled, u.autoTruncationEnabled);
    if (u.recordThresholdDb)
        s.recordThresholdDb = std::clamp(*u.recordThresholdDb, kRecordThresholdMinDb, kRecordThresholdMaxDb);
}

} // namespace tolv
