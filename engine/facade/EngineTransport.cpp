// Transport operations, scheduled commands and their dispatch at the start of a block.

#include "engine/facade/Engine.h"

#include "engine/facade/Scheduler.h"
#include "engine/facade/VoiceRegistry.h"

#include <cmath>

namespace tolv
{

// Stores, under this voice id's registry handle, both the sample position and the voice's
// displayed head position in seconds.
void Engine::storeSavedPosition(VoiceId id, std::uint64_t sample)
{
    const Result<VoiceHandle> handle = registry->getHandleForVoiceId(id);
    registry->setSavedPosition(handle.value, sample, voices[id].displayHeadPositionSeconds());
}

// Stopping stores the position at timeline, the first sample of the block in progress. Starting
// stores nothing.
void Engine::setVoicePlayback(VoiceId id, bool enabled)
{
    voices[id].setPlaybackEnabled(enabled);
    if (!enabled)
        storeSavedPosition(id, timeline);
}

// The play button cycles through three cases. A stopped voice starts playing. A voice that is
// recording stops recording but keeps playing. A voice that is only playing stops.
void Engine::pressPlayVoice(VoiceId id)
{
    Voice& voice = voices[id];
    if (!voice.isPlaybackEnabled())
        setVoicePlayback(id, true);
    else if (voice.isRecordEnabled())
        voice.setRecordEnabled(false);
    else
        setVoicePlayback(id, false);
}

// The record button has three cases. While recording, it stops recording and makes sure playback
// runs. When stopped, it starts playback and then arms recording. When already playing, it only
// arms recording.
void Engine::pressRecordVoice(VoiceId id)
{
    Voice& voice = voices[id];
    if (voice.isRecordEnabled())
    {
        voice.setRecordEnabled(false);
        setVoicePlayback(id, true);
    }
    else if (!voice.isPlaybackEnabled())
    {
        setVoicePlayback(id, true);
        voice.setRecordEnabled(true);
    }
    else
        voice.setRecordEnabled(true);
}

Status Engine::commandLoop(VoiceHandle handle, LoopCommand command)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    const VoiceId id = handle.id;
    switch (command)
    {
    case LoopCommand::PressPlay:
        pressPlayVoice(id);
        return {};
    case LoopCommand::PressRecord:
        pressRecordVoice(id);
        return {};
    case LoopCommand::Play:
        setVoicePlayback(id, true);
        return {};
    case LoopCommand::Stop:
        setVoicePlayback(id, false);
        return {};
    case LoopCommand::Record:
        // Record also turns playback on first, matching pressRecord on a stopped voice.
        setVoicePlayback(id, true);
        voices[id].setRecordEnabled(true);
        return {};
    case LoopCommand::StopRecording:
        voices[id].setRecordEnabled(false);
        return {};
    }
    // A value outside the listed enumerators falls out of the switch and is refused.
    return makeStatus(StatusCode::InvalidArgument);
}

Status Engine::pressPlay(VoiceHandle handle)
{
    return commandLoop(handle, LoopCommand::PressPlay);
}

Status Engine::pressRecord(VoiceHandle handle)
{
    return commandLoop(handle, LoopCommand::PressRecord);
}

Status Engine::setPlaybackEnabled(VoiceHandle handle, bool enabled)
{
    const Status checked = checkHandle(handle);
    if (checked.ok())
        setVoicePlayback(handle.id, enabled);
    return checked;
}

Status Engine::setRecordEnabled(VoiceHandle handle, bool enabled)
{
    return withVoice(handle, [enabled](Voice& voice) { voice.setRecordEnabled(enabled); });
}

Status Engine::setLoopEnabled(VoiceHandle handle, bool enabled)
{
    return withVoice(handle, [enabled](Voice& voice) { voice.setLoopEnabled(enabled); });
}

Status Engine::setRecordMode(VoiceHandle handle, RecordMode mode)
{
    return withVoice(handle, [mode](Voice& voice) { voice.setRecordMode(mode); });
}

Status Engine::setRecordOnceSpanFrames(VoiceHandle handle, std::uint64_t frames)
{
    return withVoice(handle, [frames](Voice& voice) { return voice.setRecordOnceSpanFrames(frames); });
}

Status Engine::noteOn(VoiceHandle handle, std::uint8_t note, std::uint8_t velocity)
{
    return withVoice(handle, [note, velocity](Voice& voice) { return voice.noteOn(note, velocity); });
}

Status Engine::noteOff(VoiceHandle handle, std::uint8_t note)
{
    return withVoice(handle, [note](Voice& voice) { return voice.noteOff(note); });
}

// ---- scheduled commands ----

Status Engine::scheduleCommand(const ScheduledCommand& command)
{
    // A full scheduler queue is reported as QueueOverflow; nothing else is checked here.
    return makeStatus(scheduler->scheduleCommand(command) ? StatusCode::Ok : StatusCode::QueueOverflow);
}

// Only initialization is checked here. The voice id is checked when the command falls due, in
// dispatchScheduledCommand.
Status Engine::enqueueScheduledCommand(const ScheduledCommand& command)
{
    const Status ready = requireInitialized();
    return ready.ok() ? scheduleCommand(command) : ready;
}

Status Engine::scheduleEnable(VoiceHandle handle, ScheduledCommandType type, bool enabled,
                              std::uint64_t sampleTime)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    ScheduledCommand command;
    command.type = type;
    command.voiceId = handle.id;
    command.sampleTime = sampleTime;
    // The flag travels in value as 1.0 or 0.0 and is read back through enableFlag() at dispatch.
    command.value = enabled ? 1.0 : 0.0;
    return scheduleCommand(command);
}

Status Engine::scheduleSetPlaybackEnabled(VoiceHandle handle, bool enabled, std::uint64_t sampleTime)
{
    return scheduleEnable(handle, ScheduledCommandType::SetPlaybackEnabled, enabled, sampleTime);
}

Status Engine::scheduleSetRecordEnabled(VoiceHandle handle, bool enabled, std::uint64_t sampleTime)
{
    return scheduleEnable(handle, ScheduledCommandType::SetRecordEnabled, enabled, sampleTime);
}

Status Engine::scheduleCutToPositionAndRate(VoiceHandle handle, std::uint64_t sampleTime,
                                            double positionSeconds, double rate)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    // Refused now rather than ignored when it falls due.
    if (!std::isfinite(positionSeconds) || !std::isfinite(rate))
        return makeStatus(StatusCode::InvalidArgument);
    return makeStatus(scheduler->scheduleCutCommand(handle.id, sampleTime, positionSeconds, rate)
                          ? StatusCode::Ok
                          : StatusCode::QueueOverflow);
}

// Only the seconds are stored. applyLoopBoundaries converts and checks them again when the command
// falls due, against the buffer the voice has then.
Status Engine::scheduleSetLoopBoundaries(VoiceHandle handle, std::uint64_t sampleTime, double startSeconds,
                                         double endSeconds)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    // A region that would fail when it falls due would cost that whole block.
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    const Status region = boundaryFrames(handle.id, startSeconds, endSeconds, start, end);
    if (!region.ok())
        return region;
    ScheduledCommand command;
    command.type = ScheduledCommandType::SetLoopBoundaries;
    command.voiceId = handle.id;
    command.sampleTime = sampleTime;
    command.startSeconds = startSeconds;
    command.endSeconds = endSeconds;
    return scheduleCommand(command);
}

// Converts both times to frames and requires start < end <= the voice's bufferFrames. Example: an
// end frame equal to bufferFrames passes, and one frame more fails. start and end are written only
// on success.
Status Engine::boundaryFrames(VoiceId id, double startSeconds, double endSeconds, std::uint32_t& start,
                              std::uint32_t& end) const
{
    long long startFrame = 0;
    long long endFrame = 0;
    if (!secondsToFrames(startSeconds, startFrame) || !secondsToFrames(endSeconds, endFrame) ||
        startFrame >= endFrame || endFrame > static_cast<long long>(voices[id].bufferFrames()))
        return makeStatus(StatusCode::InvalidArgument);
    start = static_cast<std::uint32_t>(startFrame);
    end = static_cast<std::uint32_t>(endFrame);
    return {};
}

// ---- deferred loop edits ----

Status Engine::scheduleExtendLoop(VoiceHandle handle, std::uint64_t sampleTime, std::uint32_t frames,
                                  LoopEditing::InsufficientSourcePolicy policy)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    // loopEditing stores the request and queues its own scheduler command for sampleTime.
    return loopEditing->scheduleExtendLoop(handle.id, sampleTime, frames, policy);
}

Status Engine::scheduleCopyLoop(VoiceHandle source, VoiceHandle target, std::uint64_t sampleTime)
{
    Status checked = checkHandle(source);
    if (checked.ok())
        checked = checkHandle(target);
    if (!checked.ok())
        return checked;
    return loopEditing->scheduleCopyLoop(source.id, target.id, sampleTime);
}

// Before initialization, InvalidState is returned in the result and loopEditing is not touched.
LoopEditing::JobResult Engine::processNextPendingLoopEditingJob()
{
    if (!initialized)
    {
        LoopEditing::JobResult result;
        result.status = makeStatus(StatusCode::InvalidState);
        return result;
    }
    return loopEditing->processNextPendingJob();
}

Result<std::size_t> Engine::pendingLoopEditingJobCount() const
{
    const Status ready = requireInitialized();
    if (!ready.ok())
        return {ready, 0};
    return {ready, loopEditing->pendingJobCount()};
}

// ---- dispatch, at the start of a block ----

void Engine::executeScheduledCommand(const ScheduledCommand& command, std::uint32_t frameOffset, void* user)
{
    // A static bridge for the scheduler's plain callback. user is the Engine that processBlock
    // passed as this.
    auto* engine = static_cast<Engine*>(user);
    engine->setCommandDispatchStatus(engine->dispatchScheduledCommand(command, frameOffset));
}

// Keeps only the first failure in a block. Later statuses, good or bad, are dropped.
void Engine::setCommandDispatchStatus(Status status)
{
    if (commandDispatchStatus.ok())
        commandDispatchStatus = status;
}

// Extend and copy commands go to loopEditing before the voice check, because it matches them to
// its own requests. Other types need an active voice id in range. Otherwise they return
// InvalidVoiceId, which makes processBlock stop the block. Types with no case here succeed without
// effect.
Status Engine::dispatchScheduledCommand(const ScheduledCommand& command, std::uint32_t frameOffset)
{
    if (command.type == ScheduledCommandType::ExtendLoop || command.type == ScheduledCommandType::CopyLoop)
        return loopEditing->executeScheduledCommand(command, frameOffset);
    const VoiceId id = command.voiceId;
    if (id >= config.maxVoices || !voiceActive[id])
        return makeStatus(StatusCode::InvalidVoiceId);
    switch (command.type)
    {
    case ScheduledCommandType::SetPlaybackEnabled:
        setVoicePlayback(id, command.enableFlag());
        return {};
    case ScheduledCommandType::SetRecordEnabled:
        voices[id].setRecordEnabled(command.enableFlag());
        return {};
    case ScheduledCommandType::CutToPositionAndRate:
        voices[id].cutToPositionAndRate(command.positionSeconds, command.rate);
        return {};
    case ScheduledCommandType::SetLoopBoundaries:
        return applyLoopBoundaries(command, frameOffset);
    default:
        return {};
    }
}

// The region goes to the voice first and then into loopEditing, so both hold the same frames.
// loopEditing clears frames newly exposed outside the old loop and recorded region.
Status Engine::applyLoopBoundaries(const ScheduledCommand& command, std::uint32_t frameOffset)
{
    const VoiceId id = command.voiceId;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    Status status = boundaryFrames(id, command.startSeconds, command.endSeconds, start, end);
    if (status.ok())
        status = voices[id].setLoopBoundariesFrames(start, end);
    if (status.ok())
        status = loopEditing->setLoopBoundaries(id, start, end);
    if (!status.ok())
        return status;
    EventRecord applied;
    applied.type = EventType::LoopBoundariesApplied;
    applied.voiceId = id;
    applied.frameOffset = frameOffset;
    // timelineSample is absolute: the block's start sample plus the offset into the block.
    applied.timelineSample = timeline + frameOffset;
    // The boundaries are in place; an event ring nobody reads must not cost
    // the block its audio. The drop is counted with the ring's other drops.
    scheduler->emitEvent(applied);
    return {};
}

} // namespace tolv
