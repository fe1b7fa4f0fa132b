/*
 * Builds loop snapshots from import params and applies partial runtime updates to loop and global
 * snapshots, clamping some fields as they are written. A loop's volume goes through
 * storableLoopVolumeDb and its integer modes and input live are held in range on both paths. The
 * runtime loop path also clamps the keep-filter cutoff. Global updates round and clamp the bpm and
 * clamp the record threshold, and store every other field as given.
 */
#include "GlobalUiSnapshot.h"
#include "LoopUiSnapshot.h"

#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>

namespace tolv
{
namespace
{
// A partial update writes only the fields it carries.
template <typename Field, typename Update>
void set(Field& field, const Update& value)
{
    // Only an empty optional is skipped; a set value of zero or false is still written, so pan set
    // to 0.0 stores 0.0.
    if (value)
        field = *value;
}
} // namespace

void clampForLoopSnapshot(ImportLoopParams& p)
{
    p.volumeDb = storableLoopVolumeDb(p.volumeDb);
    p.tapeStopMode = std::clamp(p.tapeStopMode, 0, 3);
    // For example, 20 becomes 17 and -1 becomes 0.
    p.midiChannelMode = std::clamp(p.midiChannelMode, 0, 17);
    p.noteMode = std::clamp(p.noteMode, 0, 1);
    p.recordMode = std::clamp(p.recordMode, 0, 1);
    p.inputLivePercent = std::clamp(p.inputLivePercent, 0.0, 100.0);
}

void copyParamsIntoSnapshot(LoopUiSnapshot& s, const ImportLoopParams& p)
{
    // Assigning through the base-class reference overwrites only the ImportLoopParams part, so
    // panRampSeconds and volumeRampSeconds keep the values they had.
    ImportLoopParams& stored = s;
    stored = p;
    clampForLoopSnapshot(stored);
}

LoopUiSnapshot makeLoopUiSnapshotFromImport(const ImportLoopParams& params)
{
    // A fresh snapshot starts its two ramps at kDefaultRampSeconds before the params are copied
    // in.
    LoopUiSnapshot snapshot;
    copyParamsIntoSnapshot(snapshot, params);
    return snapshot;
}

ImportLoopParams importLoopParamsFromSnapshot(const LoopUiSnapshot& snapshot)
{
    // Returning the base class slices off the two ramp fields.
    return snapshot;
}

void applyRuntimeLoopUiState(LoopUiSnapshot& s, const RuntimeLoopUiState& u)
{
    set(s.pan, u.pan);
    set(s.panRampSeconds, u.panRampSeconds);
    // Volume goes through the same storableLoopVolumeDb used for imports, rather than being stored
    // raw.
    if (u.volumeDb)
        s.volumeDb = storableLoopVolumeDb(*u.volumeDb);
    set(s.volumeRampSeconds, u.volumeRampSeconds);
    set(s.inputWriteGain, u.inputWriteGain);
    set(s.bufferKeepGain, u.bufferKeepGain);
    // This runtime path clamps the keep-filter cutoff; clampForLoopSnapshot doesn't touch it.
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
