// A loop's settings read and applied as one record.

#include "engine/facade/Engine.h"

#include "engine/core/ParameterRanges.h"

namespace tolv
{

// Gains and pan are read as the voice's targets, not their smoothed current values; main input and
// sends come from their own getters with their status dropped, since the handle was checked here.
// A refused handle returns its status with a default LoopSettings.
Result<Engine::LoopSettings> Engine::getLoopSettings(VoiceHandle handle) const
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return {checked, {}};
    const Voice& voice = voices[handle.id];
    LoopSettings s;
    s.playbackEnabled = voice.isPlaybackEnabled();
    s.playbackRate = voice.playbackRate();
    s.mainInput = getMainInputGain(handle).value;
    s.inputWriteGain = voice.inputWriteGainTarget();
    s.bufferKeepGain = voice.bufferKeepGainTarget();
    s.bufferKeepFilterCutoffHz = voice.bufferKeepFilterCutoffHz();
    s.crossfadeTimeSeconds = voice.getCrossfadeTimeSeconds();
    s.postRollDurationSeconds = voice.getPostRollDurationSeconds();
    s.tapeStopMode = voice.tapeStopMode();
    s.notePlayback = voice.notePlaybackParams();
    s.pan = voice.postPanTarget();
    s.postGain = voice.postOutputGainTarget();
    s.highpassCutoffHz = voice.getPostHpfCutoffHz();
    s.highpassQ = voice.getPostHpfQ();
    s.lowpassCutoffHz = voice.getPostLpfCutoffHz();
    s.lowpassQ = voice.getPostLpfQ();
    // Send gains come from the effects bus's record, not from the voice.
    s.sends = getSendBusInternal(handle).value;
    const StereoTapeStage& tape = voice.tapeStage();
    s.tapeBias = tape.getTapeBias();
    s.tapePregain = tape.getTapePregain();
    s.tapeBassFrequency = tape.getTapeBassFrequency();
    s.tapeBassBoost = tape.getTapeBassBoost();
    s.tapeBassQ = tape.getTapeBassQ();
    return {checked, s};
}

// No handle check of its own: each setter checks it, so a refused handle yields the first setter's
// error. Every setter in the braced list runs, left to right, before any status is looked at, so
// one refused value does not stop the rest from being applied.
Status Engine::applyLoopSettings(VoiceHandle handle, const LoopSettings& s)
{
    const Status steps[] = {
        setPlaybackRate(handle, s.playbackRate),
        setMainInputGain(handle, s.mainInput.left, s.mainInput.right),
        setInputWriteGain(handle, s.inputWriteGain),
        setBufferKeepGain(handle, s.bufferKeepGain),
        setBufferKeepFilterCutoffHz(handle, s.bufferKeepFilterCutoffHz),
        setCrossfadeTimeSeconds(handle, s.crossfadeTimeSeconds),
        setPostRollDurationSeconds(handle, s.postRollDurationSeconds),
        setTapeStopMode(handle, s.tapeStopMode),
        setNotePlaybackParams(handle, s.notePlayback),
        setPostPanPosition(handle, s.pan),
        setPostOutputGain(handle, s.postGain),
        setPostHighpassCutoffHz(handle, s.highpassCutoffHz),
        setPostHighpassQ(handle, s.highpassQ),
        setPostLowpassCutoffHz(handle, s.lowpassCutoffHz),
        setPostLowpassQ(handle, s.lowpassQ),
        setSendBus1(handle, s.sends.bus1),
        setSendBus2(handle, s.sends.bus2),
        setSendBus3(handle, s.sends.bus3),
        setTapeBias(handle, s.tapeBias),
        setTapePregain(handle, s.tapePregain),
        setTapeBassFrequency(handle, s.tapeBassFrequency),
        setTapeBassBoost(handle, s.tapeBassBoost),
        setTapeBassQ(handle, s.tapeBassQ),
        setPlaybackEnabled(handle, s.playbackEnabled),
    };
    // Only the first failure in list order is returned; later ones are dropped. playbackEnabled is
    // listed last, so playback changes after every other value is set.
    for (const Status& status : steps)
        if (!status.ok())
            return status;
    return {};
}

} // namespace tolv
