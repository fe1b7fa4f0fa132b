// Loop export and loading: structural, message thread only.

#include "engine/facade/Engine.h"
#include "engine/facade/Scheduler.h"

#include "engine/files/LoopExport.h"
#include "engine/facade/VoiceRegistry.h"

namespace tolv
{

// Returns checkHandle's failure with a default-constructed snapshot; otherwise the snapshot for
// the handle's voice comes straight from loopEditing.
Result<LoopEditing::ExportSnapshot> Engine::captureLoopExport(VoiceHandle handle) const
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return {checked, {}};
    return loopEditing->captureExportSnapshot(handle.id);
}

// Checks run in order: engine initialised, both paths non-empty, then the handle inside
// captureLoopExport, so an uninitialised engine reports that before a bad path or handle.
Status Engine::exportLoopSnapshot(VoiceHandle handle, const std::string& wavPath,
                                  const std::string& jsonPath) const
{
    const Status ready = requireInitialized();
    if (!ready.ok())
        return ready;
    if (wavPath.empty() || jsonPath.empty())
        return makeStatus(StatusCode::InvalidArgument);
    const Result<LoopEditing::ExportSnapshot> snapshot = captureLoopExport(handle);
    if (!snapshot.status.ok())
        return snapshot.status;
    // voices[handle.id] is read only after captureLoopExport has accepted the handle;
    // loopExportSourceSampleRate derives the source rate from the engine rate and the voice's base
    // playback rate.
    const double rate = config.sampleRate;
    return writeLoopExportFiles(wavPath, jsonPath, snapshot.value, rate,
                                loopExportSourceSampleRate(rate, voices[handle.id].basePlaybackRate()));
}

Status Engine::writeStereoPcmWav(const std::string& path, const std::vector<double>& left,
                                 const std::vector<double>& right, double sampleRateHz)
{
    // Qualified with tolv:: so the call reaches the namespace-level writer; an unqualified name
    // here would find this member first and call itself.
    return tolv::writeStereoPcmWav(path, left, right, sampleRateHz);
}

Status Engine::writeLoopExportMetadataJson(const std::string& path,
                                           const LoopEditing::ExportSnapshot& snapshot, double sampleRateHz,
                                           double sourceSampleRateHz)
{
    return tolv::writeLoopExportMetadataJson(path, snapshot, sampleRateHz, sourceSampleRateHz);
}

// Shared by loadLoopAudio and loadLoopDump, which check the handle and publish the loop state
// themselves; this function does neither. Each step after the load runs only while the previous
// one succeeded, and a failure from loadAudioData returns with record and playback already
// switched off.
Status Engine::loadVoiceAudio(VoiceHandle handle, const LoopAudioData& audio, FrameSpan loop)
{
    Voice& voice = voices[handle.id];
    // Checked against the voice's buffer size before record, playback or the buffer are touched.
    const Status valid = validateLoopAudio(audio, voice.bufferFrames());
    if (!valid.ok())
        return valid;

    voice.setRecordEnabled(false);
    setVoicePlayback(handle.id, false);
    voice.setLoopEnabled(true);
    const Status loaded = voice.loadAudioData(audio.left, audio.right, audio.frames);
    if (!loaded.ok())
        return loaded;
    const double rate = config.sampleRate;
    // basePlaybackRateForSource derives the base rate from the audio's own sample rate and the
    // engine rate.
    voice.setBasePlaybackRate(basePlaybackRateForSource(audio.sourceSampleRateHz, rate));
    // The audio brings its own region: a region still pending for the old
    // audio, or a whole-audio one before the narrower one, would count the
    // frames outside it as newly opened and clear them.
    const VoiceId id = handle.id;
    // Only this voice's pending SetLoopBoundaries commands are dropped; other voices and other
    // command types stay queued.
    scheduler->discardCommands(timeline, [id](const ScheduledCommand& command) {
        return command.voiceId == id && command.type == ScheduledCommandType::SetLoopBoundaries;
    });
    // The region goes to loopEditing in frames and to the scheduler in seconds, frames divided by
    // the engine rate: loop.start 48000 at 48000 Hz is scheduled at 1.0 s.
    Status status = loopEditing->setLoopRegion(handle.id, loop.start, loop.end);
    if (status.ok())
        status = scheduleSetLoopBoundaries(handle, timeline, loop.start / rate, loop.end / rate);
    // The recorded bounds start out as the whole loaded audio; loadLoopDump narrows them
    // afterwards.
    if (status.ok())
        status = loopEditing->setRecordedBounds(handle.id, 0, audio.frames);
    if (status.ok())
        status = registry->setSavedPosition(handle, timeline, loop.start / rate);
    return status;
}

Status Engine::loadLoopAudio(VoiceHandle handle, const LoopAudioData& audio)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    // The loop region spans the whole audio, frames 0 to audio.frames. State is published even on
    // failure, so readers see whatever the partial load changed.
    const Status status = loadVoiceAudio(handle, audio, {0, audio.frames});
    publishLoopState(handle.id);
    return status;
}

Status Engine::widenRecordedSpanOverMaterial(VoiceHandle handle)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    Voice& voice = voices[handle.id];
    // The voice widens its own span first, and loopEditing is then given the voice's resulting
    // frames so both hold the same recorded bounds.
    voice.widenRecordedSpanOverMaterial();
    return loopEditing->setRecordedBounds(handle.id, voice.recordedStartFrame(), voice.recordedEndFrame());
}

Status Engine::setLoopWriteJournal(VoiceHandle handle, BufferWriteJournal* journal)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    // The same journal pointer goes to the voice and to loopEditing.
    voices[handle.id].setWriteJournal(journal);
    loopEditing->setWriteJournal(handle.id, journal);
    return {};
}

Status Engine::loadLoopDump(VoiceHandle handle, const LoopDumpData& dump)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    // validateLoopDump turns the dump into a plan holding the audio, the loop region and the
    // recorded span.
    const Result<LoopDumpPlan> plan = validateLoopDump(dump);
    if (!plan.status.ok())
        return plan.status;
    // Refused before anything changes: the audio would not fit the buffer.
    const Status fits = validateLoopAudio(plan.value.audio, voices[handle.id].bufferFrames());
    if (!fits.ok())
        return fits;

    // This sets the recorded bounds to the whole audio; the two steps below replace them with the
    // dump's span in the voice and in loopEditing.
    Status status = loadVoiceAudio(handle, plan.value.audio, plan.value.loop);
    // The voice keeps the dump's span too: the engine copies the voice's span
    // into the record after every block, and a later export must still show
    // the dump's pre-roll and post-roll.
    const FrameSpan recorded = plan.value.recorded;
    if (status.ok())
        status = voices[handle.id].setRecordedSpan(recorded.start, recorded.end);
    if (status.ok())
        status = loopEditing->setRecordedBounds(handle.id, recorded.start, recorded.end);
    publishLoopState(handle.id);
    return status;
}

} // namespace tolv
