// Queries, cuts and region changes of loops.

#include "engine/facade/Engine.h"

#include "engine/tape/LoopPositionMath.h"
#include "engine/core/ParameterRanges.h"
#include "engine/facade/VoiceRegistry.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

// Copies the voice's and loopEditing's current state into publishedLoops[id], the record the
// published readers below load. The region prefers the boundaries committed in loopEditing and
// falls back to the voice's own loop frames when that lookup fails; the reference is the voice's
// span, or the region if it gives none.
void Engine::publishLoopState(VoiceId id)
{
    const Voice& voice = voices[id];
    PublishedLoopState state;
    state.playbackEnabled = voice.isPlaybackEnabled();
    state.recordEnabled = voice.isRecordEnabled();
    state.bufferFrames = voice.bufferFrames();
    const auto committed = loopEditing->getLoopBoundaries(id);
    state.region = committed.status.ok()
                       ? FrameSpan{committed.value.loopStartFrame, committed.value.loopEndFrame}
                       : FrameSpan{voice.loopStartFrame(), voice.loopEndFrame()};
    state.reference = voice.referenceSpanOr(state.region);
    state.basePlaybackRate = voice.basePlaybackRate();
    state.activePlaybackRate = voice.activeHeadPlaybackRate();
    state.activePositionSeconds = voice.activeHeadPositionSeconds();
    state.panCurrent = voice.postPanCurrent();
    state.panTarget = voice.postPanTarget();
    state.outputGainCurrent = voice.postOutputGainCurrent();
    state.outputGainTarget = voice.postOutputGainTarget();
    state.phaseQuantizationIntervalSeconds = phaseQuantizationIntervalSeconds[id];
    state.phaseOffsetSeconds = phaseOffsetSeconds[id];
    // Only two snapshots fit here, the transport heads; publishNoteHeads copies those after them
    // into a separate record.
    voice.getPlayheadSnapshots(state.transportHeads, 2);
    publishedLoops[id].store(state);
    // The spans stamp advances, with a release store, only when storeIfChanged reports a change,
    // so a caller comparing stamps rereads spans only after region or reference moved.
    if (publishedSpans[id].storeIfChanged({state.region, state.reference}))
        loopSpansStamps[id].store(nextSpansStamp(), std::memory_order_release);
    publishNoteHeads(id);
}

void Engine::publishNoteHeads(VoiceId id)
{
    const std::uint32_t sounding = voices[id].noteHeads().soundingCount();
    // Skipped when no note head sounds now and none was published last time; when the count falls
    // to zero, one more call still publishes an empty list, and later calls return early.
    if (sounding == 0 && publishedNoteHeadCounts[id] == 0)
        return;
    PlayheadSnapshot all[Voice::kMaxPlayheadSnapshots];
    const std::uint32_t written = voices[id].getPlayheadSnapshots(all, Voice::kMaxPlayheadSnapshots);
    PublishedNoteHeads notes;
    // The first two snapshots are the transport heads: with 5 written, 3 note heads are copied
    // from positions 2 to 4; with 2 or fewer, none.
    notes.count = written > 2 ? written - 2 : 0;
    std::copy(all + 2, all + 2 + notes.count, notes.heads);
    publishedNoteHeads[id].store(notes);
    // The count kept here is what the early return above compares against.
    publishedNoteHeadCounts[id] = notes.count;
}

Status Engine::readPublished(VoiceHandle handle, PublishedLoopState& state) const
{
    // Loaded from the published copy, not the live voice; the state is left untouched when the
    // handle is refused.
    const Status checked = checkHandle(handle);
    if (checked.ok())
        state = publishedLoops[handle.id].load();
    return checked;
}

Status Engine::readPublishedSpans(VoiceHandle handle, PublishedLoopSpans& spans) const
{
    const Status checked = checkHandle(handle);
    if (checked.ok())
        spans = publishedSpans[handle.id].load();
    return checked;
}

// Built from the last published state, apart from the position, which is the registry's saved
// position. Frames become seconds by the engine rate: a region of 48000 to 96000 at 48000 Hz is
// 1.0 to 2.0 s, loop length 1.0 s. On a refused handle only status is set.
Engine::LoopSnapshot Engine::getLoopSnapshot(VoiceHandle handle) const
{
    LoopSnapshot snapshot;
    PublishedLoopState state;
    const Status checked = readPublished(handle, state);
    snapshot.status = checked.code;
    if (!checked.ok())
        return snapshot;

    const double rate = config.sampleRate;
    const double position = registry->getSavedPosition(handle).positionSeconds;
    const double regionStart = state.region.start / rate;
    const double regionEnd = state.region.end / rate;
    snapshot.playbackEnabled = state.playbackEnabled;
    snapshot.recordEnabled = state.recordEnabled;
    snapshot.positionSeconds = position;
    snapshot.loopLengthSeconds = state.region.length() / rate;
    snapshot.bufferLengthSeconds = state.bufferFrames / rate;
    // The position is placed within the loop region here and within the reference span on the next
    // line.
    snapshot.normalizedPosition = normalizedPositionInRange(position, regionStart, regionEnd);
    snapshot.referenceStartSeconds = state.reference.start / rate;
    snapshot.referenceEndSeconds = state.reference.end / rate;
    snapshot.normalizedRecordedPosition =
        fractionOfRange(position, snapshot.referenceStartSeconds, snapshot.referenceEndSeconds);
    snapshot.basePlaybackRate = state.basePlaybackRate;
    snapshot.activePlaybackRate = state.activePlaybackRate;
    snapshot.panCurrent = state.panCurrent;
    snapshot.panTarget = state.panTarget;
    // Gains are published as amplitudes and reported here in decibels, current and target.
    snapshot.volumeDbCurrent = gainToDecibels(state.outputGainCurrent);
    snapshot.volumeDbTarget = gainToDecibels(state.outputGainTarget);
    return snapshot;
}

Engine::LoopPlayheads Engine::getLoopPlayheads(VoiceHandle handle) const
{
    LoopPlayheads playheads;
    PublishedLoopState state;
    playheads.status = readPublished(handle, state);
    if (!playheads.status.ok())
        return playheads;
    // The two transport heads come first, then the note heads; each comes from its own published
    // record, loaded separately.
    playheads.heads.assign(std::begin(state.transportHeads), std::end(state.transportHeads));
    const PublishedNoteHeads notes = publishedNoteHeads[handle.id].load();
    playheads.heads.insert(playheads.heads.end(), notes.heads, notes.heads + notes.count);
    return playheads;
}

Result<double> Engine::getPosition(VoiceHandle handle) const
{
    // Same as getSavedPosition.
    return getSavedPosition(handle);
}

Result<double> Engine::getSavedPosition(VoiceHandle handle) const
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return {checked, 0.0};
    return {checked, registry->getSavedPosition(handle).positionSeconds};
}

Result<double> Engine::getActivePosition(VoiceHandle handle) const
{
    PublishedLoopState state;
    const Status checked = readPublished(handle, state);
    // The head's position as of the last publish, read as 0.0 with the error on a refused handle.
    return {checked, checked.ok() ? state.activePositionSeconds : 0.0};
}

Engine::LoopSpans Engine::getLoopSpans(VoiceHandle handle) const
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return {checked};
    // The stamp before the spans: spans changed in between show as a new stamp next time.
    const std::uint64_t stamp = getSpansStamp(handle);
    const PublishedLoopSpans state = publishedSpans[handle.id].load();
    const double rate = config.sampleRate;
    // Reference start and end are in seconds; the region contributes only its length.
    return {checked, state.reference.start / rate, state.reference.end / rate, state.region.length() / rate,
            stamp};
}

Result<double> Engine::getLoopLength(VoiceHandle handle) const
{
    PublishedLoopSpans state;
    const Status checked = readPublishedSpans(handle, state);
    return {checked, checked.ok() ? state.region.length() / config.sampleRate : 0.0};
}

Engine::LoopBoundaries Engine::getLoopBoundaries(VoiceHandle handle) const
{
    PublishedLoopSpans state;
    const Status checked = readPublishedSpans(handle, state);
    if (!checked.ok())
        return {checked, 0.0, 0.0};
    return {checked, state.region.start / config.sampleRate, state.region.end / config.sampleRate};
}

Engine::LoopBoundaries Engine::getLoopBoundariesNormalizedToRecordedSpan(VoiceHandle handle) const
{
    PublishedLoopSpans state;
    const Status checked = readPublishedSpans(handle, state);
    // Falls back to the whole span, 0 to 1, on a refused handle; otherwise regionFractionsOfSpan
    // decides both the fractions and the status.
    if (!checked.ok())
        return {checked, 0.0, 1.0};
    const SpanFractions fractions = regionFractionsOfSpan(state.region, state.reference);
    return {fractions.status, fractions.start, fractions.end};
}

Result<std::uint64_t> Engine::getLoopWrapCount(VoiceHandle handle) const
{
    const Status checked = checkHandle(handle);
    // Read from the live voice rather than the published state.
    return {checked, checked.ok() ? voices[handle.id].wrapCount() : 0u};
}

Result<bool> Engine::getPlaybackEnabled(VoiceHandle handle) const
{
    const Status checked = checkHandle(handle);
    return {checked, checked.ok() && voices[handle.id].isPlaybackEnabled()};
}

Result<bool> Engine::getRecordEnabled(VoiceHandle handle) const
{
    const Status checked = checkHandle(handle);
    return {checked, checked.ok() && voices[handle.id].isRecordEnabled()};
}

Status Engine::setPhaseQuantizationInterval(VoiceHandle handle, double seconds)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    if (std::isnan(seconds))
        return makeStatus(StatusCode::InvalidArgument);
    // NaN is refused, other values clamped; republished at once so getQuantizedPhase uses the new
    // interval.
    phaseQuantizationIntervalSeconds[handle.id] = clampPhaseQuantizationIntervalSeconds(seconds);
    publishLoopState(handle.id);
    return {};
}

Status Engine::setPhaseOffsetSeconds(VoiceHandle handle, double seconds)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    // Unclamped, but a NaN would make every quantised phase NaN.
    if (!std::isfinite(seconds))
        return makeStatus(StatusCode::InvalidArgument);
    phaseOffsetSeconds[handle.id] = seconds;
    // Republished so the offset reaches the published state.
    publishLoopState(handle.id);
    return {};
}

Result<double> Engine::getQuantizedPhase(VoiceHandle handle) const
{
    PublishedLoopState state;
    const Status checked = readPublished(handle, state);
    if (!checked.ok())
        return {checked, 0.0};
    // Position, interval and offset all come from one published record, so they belong to the same
    // publish.
    return {checked, quantizePhase(state.activePositionSeconds, state.phaseQuantizationIntervalSeconds,
                                   state.phaseOffsetSeconds)};
}

Status Engine::cutToPositionSeconds(VoiceHandle handle, double seconds)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    // Checked before the heads move: a refused position changes nothing.
    if (!std::isfinite(seconds))
        return makeStatus(StatusCode::InvalidArgument);
    Voice& voice = voices[handle.id];
    // The cut keeps the active head's current rate, and the saved position becomes the requested
    // seconds as given.
    voice.cutToPositionAndRate(seconds, voice.activeHeadPlaybackRate());
    return registry->setSavedPosition(handle, timeline, seconds);
}

Status Engine::cutToNormalizedPosition(VoiceHandle handle, double fraction)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    Voice& voice = voices[handle.id];
    // The voice checks the fraction itself; the saved position is then read back from the active
    // head, so it is where the voice actually moved.
    const Status cut = voice.cutToNormalizedPosition(fraction);
    if (!cut.ok())
        return cut;
    return registry->setSavedPosition(handle, timeline, voice.activeHeadPositionSeconds());
}

Status Engine::cutToNormalizedRecordedPosition(VoiceHandle handle, double fraction)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    if (!std::isfinite(fraction))
        return makeStatus(StatusCode::InvalidArgument);
    const auto committed = loopEditing->getLoopBoundaries(handle.id);
    if (!committed.status.ok())
        return committed.status;
    Voice& voice = voices[handle.id];
    const FrameSpan reference =
        voice.referenceSpanOr({committed.value.loopStartFrame, committed.value.loopEndFrame});
    // An empty span has no positions to cut to and is refused as InvalidState.
    if (reference.isEmpty())
        return makeStatus(StatusCode::InvalidState);
    // The fraction is clamped to 0..1 and scaled over the reference span, else the committed
    // boundaries: reference 48000 to 144000 at 48000 Hz with fraction 0.25 gives (48000 + 96000 *
    // 0.25) / 48000 = 1.5 s.
    const double target =
        (reference.start + reference.length() * std::clamp(fraction, 0.0, 1.0)) / config.sampleRate;
    voice.cutToPositionAndRate(target, voice.activeHeadPlaybackRate());
    return registry->setSavedPosition(handle, timeline, target);
}

Status Engine::setLoopBoundaries(VoiceHandle handle, double startSeconds, double endSeconds)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    // Written as negated comparisons so NaN in either bound fails and is refused; only start >= 0
    // and start < end are checked here.
    if (!(startSeconds < endSeconds) || !(startSeconds >= 0.0))
        return makeStatus(StatusCode::InvalidArgument);
    return scheduleSetLoopBoundaries(handle, timeline, startSeconds, endSeconds);
}

Status Engine::setLoopLength(VoiceHandle handle, double seconds)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    long long lengthFrames = 0;
    if (!(seconds > 0.0) || !secondsToFrames(seconds, lengthFrames) || lengthFrames == 0)
        return makeStatus(StatusCode::InvalidArgument);
    const Voice& voice = voices[handle.id];
    // The length is laid from the voice's current loop start, not from the committed boundaries,
    // and an end past the buffer is refused.
    const long long end = static_cast<long long>(voice.loopStartFrame()) + lengthFrames;
    if (end > static_cast<long long>(voice.bufferFrames()))
        return makeStatus(StatusCode::InvalidArgument);
    const double rate = config.sampleRate;
    return scheduleSetLoopBoundaries(handle, timeline, voice.loopStartFrame() / rate, end / rate);
}

Status Engine::setLoopStartKeepingLength(VoiceHandle handle, double seconds)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    if (!(seconds >= 0.0))
        return makeStatus(StatusCode::InvalidArgument);
    const Voice& voice = voices[handle.id];
    const FrameSpan region{voice.loopStartFrame(), voice.loopEndFrame()};
    // An empty region, or one longer than the buffer, leaves nothing to move.
    if (region.isEmpty() || region.length() > voice.bufferFrames())
        return makeStatus(StatusCode::InvalidState);
    const double latest = static_cast<double>(voice.bufferFrames() - region.length());
    // The start is rounded to a frame and capped so the region still fits: buffer 480000, length
    // 96000 gives latest 384000, so 9 s at 48000 Hz (432000) becomes 384000 and the region runs 8
    // to 10 s.
    const double start = std::min(std::round(seconds * config.sampleRate), latest);
    const double rate = config.sampleRate;
    return scheduleSetLoopBoundaries(handle, timeline, start / rate, (start + region.length()) / rate);
}

Status Engine::setLoopBoundariesFromNormalizedRecordedStartStop(VoiceHandle handle, double startFraction,
                                                                double endFraction)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    if (!std::isfinite(startFraction) || !std::isfinite(endFraction))
        return makeStatus(StatusCode::InvalidArgument);
    startFraction = std::clamp(startFraction, 0.0, 1.0);
    endFraction = std::clamp(endFraction, 0.0, 1.0);
    // Clamping can make both ends equal, as 1.2 and 1.5 both becoming 1, which this refuses.
    if (!(startFraction < endFraction))
        return makeStatus(StatusCode::InvalidArgument);
    const Voice& voice = voices[handle.id];
    // Unlike cutToNormalizedRecordedPosition, the fallback is the voice's own loop frames, not
    // loopEditing's committed boundaries.
    const FrameSpan reference = voice.referenceSpanOr({voice.loopStartFrame(), voice.loopEndFrame()});
    if (reference.isEmpty())
        return makeStatus(StatusCode::InvalidState);
    const double rate = config.sampleRate;
    // Fractions 0.25 and 0.75 over a reference of 0 to 96000 at 48000 Hz schedule 0.5 s to 1.5 s.
    return scheduleSetLoopBoundaries(handle, timeline,
                                     (reference.start + reference.length() * startFraction) / rate,
                                     (reference.start + reference.length() * endFraction) / rate);
}

} // namespace tolv
