/*
 * Keeps the plugin's loops in step across four places: the engine's loop voices, the slot list
 * that owns each loop's sample vectors, the UI snapshot store and the optional control state. It
 * creates loops on zeroed or supplied buffers, duplicates them, replaces them with imported audio,
 * rebuilds them from a preset and removes them. Each slot keeps the vectors whose data pointers
 * were handed to the engine, so a slot's buffers are replaced only after the engine loop built on
 * them is destroyed or recreated. The public operations refuse to act until setEngineState reports
 * the engine ready, and each change to the list ends in sortAndPublishLoopOrder.
 */
#include "LoopCollection.h"

#include "plugin/control/GlobalControls.h"

#include "engine/core/DebugSwitch.h"
#include "engine/files/LoopLoad.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <limits>
#include <new>

namespace tolv
{
namespace
{
// Length given to a new loop when no length is requested; createLoopWithBuffers clamps it to the
// buffer, so a 2 s buffer still gets a 2 s loop.
constexpr double kDefaultLoopSeconds = 60.0;
// Crossfade set on every new loop and on a loop rebuilt after a failed import.
constexpr double kLoopCrossfadeSeconds = 0.1;
// Post-roll set on each loop this code creates through createLoopWithBuffers or as an import
// replacement.
constexpr double kLoopPostRollSeconds = 0.1;

// A new loop's engine settings before its buffers and window: the standard
// crossfade, the live input at unity, and the note envelope a fresh
// loop plays with.
Engine::LoopConfiguration newLoopConfiguration()
{
    // Other fields keep their defaults; callers fill the buffers, frame count and window before
    // calling createLoop.
    Engine::LoopConfiguration configuration;
    configuration.crossfadeTimeSeconds = kLoopCrossfadeSeconds;
    configuration.mainInputGainLeft = 1.0;
    configuration.mainInputGainRight = 1.0;
    configuration.notePlayback.attackSeconds = 2.0;
    configuration.notePlayback.decaySeconds = 0.05;
    configuration.notePlayback.sustainLevel = 1.0;
    configuration.notePlayback.releaseSeconds = 2.0;
    configuration.notePlayback.startMode = Voice::NoteStartMode::Playhead;
    return configuration;
}

// Fixed-point text for log lines; the 64-byte buffer bounds the output, and snprintf cuts off
// anything longer.
std::string formatFixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Two zeroed buffers, or the reason they could not be had.
bool allocateZeroed(std::size_t frames, std::vector<double>& left, std::vector<double>& right, std::string& error)
{
    // assign can throw when the vectors grow, so the failure is caught here and turned into an
    // error string instead of escaping to the caller.
    try
    {
        left.assign(frames, 0.0);
        right.assign(frames, 0.0);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        error = "buffer-allocation-bad_alloc";
    }
    catch (const std::exception& e)
    {
        error = std::string("buffer-allocation-exception(") + e.what() + ")";
    }
    catch (...)
    {
        error = "buffer-allocation-unknown-exception";
    }
    // Both vectors are emptied on failure, so a caller never receives one filled channel and one
    // empty one.
    left = {};
    right = {};
    return false;
}

// The numeric status code goes into the user-facing text, since only the code is known at this
// point.
std::string rejectedAudioText(StatusCode code)
{
    return "Engine rejected imported audio (status code " + std::to_string(static_cast<int>(code)) + ")";
}

// The switch is read once, on first use, and cached for the rest of the process.
bool debugDuplicateEnabled()
{
    static const bool enabled = readDebugSwitch("TOLV_DEBUG_DUPLICATE");
    return enabled;
}
} // namespace

LoopCollection::LoopCollection(Engine& e, UiSnapshotStore& s) : engine(e), snapshots(s)
{
}

void LoopCollection::setEngineState(bool initialised, double sampleRate)
{
    // A non-positive rate falls back to 48000, so later divisions by rate never divide by zero;
    // for example, setEngineState(true, 0.0) stores 48000.
    const double newRate = sampleRate > 0.0 ? sampleRate : 48000.0;
    // The second argument is true only when neither readiness nor the rate changed since the last
    // call, so the funnel can tell a repeat report from a real change.
    funnel.setEngineState(initialised, initialised == engineReady && newRate == rate);
    engineReady = initialised;
    rate = newRate;
}

void LoopCollection::releaseNotes(VoiceHandle loop)
{
    if (hooks.releaseNotesForLoop)
        hooks.releaseNotesForLoop(loop);
}

void LoopCollection::log(const std::string& line) const
{
    if (hooks.log)
        hooks.log(line);
}

void LoopCollection::sortAndPublishLoopOrder()
{
    // Sorting first means the published order and any listener see slots by loop number, not by
    // creation order.
    list.sortByLoopNumber();
    list.publishMonomeLoopOrderSnapshotFromLoops();
    funnel.routingChanged();
    if (hooks.loopListChanged)
        hooks.loopListChanged();
}

// ---- creation and removal ----

std::optional<std::uint8_t> LoopCollection::checkedLoopNumber(std::optional<std::uint8_t> requested,
                                                              std::string& error) const
{
    if (requested.has_value())
    {
        // Accepted numbers run from 1 to kMaxLoops inclusive; 0 is rejected.
        if (*requested < 1 || *requested > control::kMaxLoops)
        {
            error = "invalid-loop-number";
            return std::nullopt;
        }
        if (isLoopNumberInUse(*requested))
        {
            error = "loop-number-in-use";
            return std::nullopt;
        }
        return requested;
    }
    // With no number requested the next free one is used; an empty result sets the error and is
    // passed back empty, so callers only need to test has_value.
    const auto next = nextAvailableLoopNumber();
    if (!next.has_value())
        error = "no-free-loop-number";
    return next;
}

LoopCollection::CreatedLoop LoopCollection::createLoopWithBufferFrames(std::uint32_t frames,
                                                                       std::optional<double> lengthSeconds,
                                                                       std::optional<double> startSeconds,
                                                                       std::optional<std::uint8_t> loopNumber)
{
    CreatedLoop result;
    // Readiness, frame count and loop number are checked before the allocation, so a refused
    // request never allocates a large buffer.
    if (!engineReady)
    {
        result.error = "engine-not-ready";
        return result;
    }
    if (frames == 0)
    {
        result.error = "required-frames-zero";
        return result;
    }
    if (!checkedLoopNumber(loopNumber, result.error).has_value())
        return result;
    std::vector<double> left;
    std::vector<double> right;
    if (!allocateZeroed(frames, left, right, result.error))
        return result;
    // The number is checked again inside createLoopWithBuffers; when none was requested, the next
    // free number is chosen there.
    return createLoopWithBuffers(std::move(left), std::move(right), lengthSeconds, startSeconds, loopNumber);
}

LoopCollection::CreatedLoop LoopCollection::createLoopWithBuffers(std::vector<double>&& left,
                                                                  std::vector<double>&& right,
                                                                  std::optional<double> lengthSeconds,
                                                                  std::optional<double> startSeconds,
                                                                  std::optional<std::uint8_t> loopNumber)
{
    CreatedLoop result;
    const auto number = checkedLoopNumber(loopNumber, result.error);
    if (!number.has_value())
        return result;
    // The shorter channel sets the frame count, so a mismatched pair never lets the engine read
    // past either vector.
    const auto frames = static_cast<std::uint32_t>(std::min(left.size(), right.size()));
    // The length is at least one frame, and 60 s when none is given; at 48000 Hz with a
    // 96000-frame buffer, a requested 0.5 s gives 24000 frames, and no request gives 2,880,000
    // clamped to 96000.
    const double length = lengthSeconds.has_value() ? std::max(*lengthSeconds, 1.0 / rate) : kDefaultLoopSeconds;
    const auto lengthFrames = static_cast<std::uint32_t>(
        std::clamp<long long>(std::llround(length * rate), 1, static_cast<long long>(frames)));
    std::uint32_t startFrames = 0;
    // The start is clamped so the window ends inside the buffer: with 96000 frames and a
    // 24000-frame length, a 1.9 s start (91200) becomes 72000, i.e. 1.5 s.
    if (startSeconds.has_value())
        startFrames = static_cast<std::uint32_t>(std::clamp<long long>(
            std::llround(*startSeconds * rate), 0, static_cast<long long>(frames - lengthFrames)));

    Engine::LoopConfiguration configuration = newLoopConfiguration();
    configuration.bufferLeft = left.data();
    configuration.bufferRight = right.data();
    configuration.bufferFrames = frames;
    // The window is handed over as whole frames converted back to seconds, so the engine gets
    // exactly the clamped values.
    configuration.loopLengthSeconds = lengthFrames / rate;
    configuration.loopStartSeconds = startFrames / rate;
    const auto created = engine.createLoop(configuration);
    if (!created.status.ok())
    {
        const auto code = created.status.code;
        result.error = std::string("engine.createLoop status=") + presetStatusCodeToString(code) + " (" +
                       std::to_string(static_cast<int>(code)) + ")";
        return result;
    }
    // A failed createLoop returns above before this point, so the vectors are still owned by the
    // caller and nothing was published.
    engine.setPostRollDurationSeconds(created.value, kLoopPostRollSeconds);

    ImportLoopParams params;
    // The UI stores the requested (unclamped) length, while the engine received the clamped one.
    params.loopLengthSeconds = length;
    params.loopStartSeconds = configuration.loopStartSeconds;
    // Only the first loop in an empty collection gets MIDI channel mode 1; later loops get 0 and
    // take the DAW sync setting of the last slot in the list.
    params.midiChannelMode = list.slots().empty() ? 1 : 0;
    if (!list.slots().empty())
        if (const LoopUiSnapshot* last = snapshots.loopSnapshot(list.slots().back().handle))
            params.dawSyncEnabled = last->dawSyncEnabled;
    snapshots.storeLoopSnapshot(created.value, makeLoopUiSnapshotFromImport(params));
    if (control != nullptr)
        control->initializeRuntimeLoopControlState(created.value, params);

    LoopSlot slot;
    slot.handle = created.value;
    slot.loopNumber = *number;
    slot.bufferLeft = std::move(left);
    slot.bufferRight = std::move(right);
    slot.midiChannelMode = params.midiChannelMode;
    // The slot takes ownership of the vectors whose data pointers the engine now holds; moving a
    // vector keeps its storage, so those pointers stay valid.
    list.slots().push_back(std::move(slot));
    sortAndPublishLoopOrder();
    rebuildAllLoopInputRoutingFromControlState();
    result.handle = created.value;
    return result;
}

bool LoopCollection::removeLoop(VoiceHandle loop)
{
    // Notes are released before the engine loop is destroyed; if destruction fails, nothing else
    // is touched and the slot stays in the list.
    releaseNotes(loop);
    if (!engine.destroyLoop(loop).ok())
        return false;
    snapshots.clearLoopSnapshot(loop);
    if (control != nullptr)
        control->clearRuntimeLoopControlState(loop);
    list.remove(loop);
    sortAndPublishLoopOrder();
    return true;
}

bool LoopCollection::deleteLoop(VoiceHandle loop)
{
    // The routing rebuild is done here rather than in removeLoop, so callers that remove several
    // loops can rebuild once at the end.
    if (!engineReady || findLoopSlot(loop) == nullptr)
        return false;
    const bool removed = removeLoop(loop);
    if (removed)
        rebuildAllLoopInputRoutingFromControlState();
    return removed;
}

void LoopCollection::removeAllLoops()
{
    // Engine destroy results are not checked here; every slot is dropped from the list regardless.
    for (const auto& slot : list.slots())
    {
        releaseNotes(slot.handle);
        engine.destroyLoop(slot.handle);
        snapshots.clearLoopSnapshot(slot.handle);
        if (control != nullptr)
            control->clearRuntimeLoopControlState(slot.handle);
    }
    list.slots().clear();
    sortAndPublishLoopOrder();
}

// ---- duplication ----

std::optional<VoiceHandle> LoopCollection::duplicateLoop(VoiceHandle source, std::string& error)
{
    // A missing source and an engine that is not ready both report loop-not-found.
    const LoopSlot* original = findLoopSlot(source);
    if (!engineReady || original == nullptr)
    {
        error = "loop-not-found";
        return std::nullopt;
    }
    // Only the frames both channels have are copied, matching the count createLoopWithBuffers will
    // use.
    const std::size_t frames = std::min(original->bufferLeft.size(), original->bufferRight.size());
    if (frames == 0)
    {
        error = "loop-buffer-empty";
        return std::nullopt;
    }
    // Refused before the copy of the source's memory is made.
    if (!nextAvailableLoopNumber().has_value())
    {
        error = "no-free-loop-number";
        return std::nullopt;
    }
    std::vector<double> left;
    std::vector<double> right;
    try
    {
        // Copying the source's memory may throw; only bad_alloc is turned into an error here.
        left.assign(original->bufferLeft.begin(), original->bufferLeft.begin() + static_cast<long>(frames));
        right.assign(original->bufferRight.begin(), original->bufferRight.begin() + static_cast<long>(frames));
    }
    catch (const std::bad_alloc&)
    {
        error = "buffer-allocation-bad_alloc";
        return std::nullopt;
    }

    ImportLoopParams settings;
    if (const LoopUiSnapshot* snapshot = snapshots.loopSnapshot(source))
        settings = importLoopParamsFromSnapshot(*snapshot);
    // The source's playback state and window are read before the copy is created, so the new loop
    // cannot change what is read.
    const Engine::LoopSnapshot state = engine.getLoopSnapshot(source);
    const Engine::LoopBoundaries window = engine.getLoopBoundaries(source);
    // The source rate comes from the buffer's frame count over its length in seconds: 96000 frames
    // over 2.0 s gives 48000; if the snapshot fails or the length is zero, the engine rate is
    // used.
    const double sourceRate = state.status == StatusCode::Ok && state.bufferLengthSeconds > 0.0
                                  ? static_cast<double>(frames) / state.bufferLengthSeconds
                                  : rate;

    // The copy is made the new loop's own buffer, so the dump below loads it in place.
    const double* copiedLeft = left.data();
    const double* copiedRight = right.data();
    // Empty options make the copy take the default length, the first free loop number and a zero
    // start; the real window comes from the dump and the settings below.
    auto created = createLoopWithBuffers(std::move(left), std::move(right), {}, {}, {});
    if (!created.handle.has_value())
    {
        error = created.error;
        return std::nullopt;
    }
    const VoiceHandle copy = *created.handle;

    // Converts the source's seconds to frames of the copied buffer, clamped to 0..frames.
    auto toFrame = [&](double seconds) {
        return static_cast<std::uint32_t>(
            std::clamp<long long>(std::llround(seconds * sourceRate), 0, static_cast<long long>(frames)));
    };
    Engine::LoopDumpData dump;
    dump.left = copiedLeft;
    dump.right = copiedRight;
    dump.frames = static_cast<std::uint32_t>(frames);
    dump.loopStartFrame = toFrame(window.startSeconds);
    // The end is kept at least one frame after the start, so a zero-length window still gives the
    // engine a valid span.
    dump.loopEndFrame = std::max(toFrame(window.endSeconds), dump.loopStartFrame + 1);
    // The window always lies inside the span the dump carries.
    dump.recordedStartFrame = std::min(toFrame(state.referenceStartSeconds), dump.loopStartFrame);
    dump.recordedEndFrame = std::max(toFrame(state.referenceEndSeconds), dump.loopEndFrame);
    // Both rates are rounded and clamped to 1..UINT32_MAX; the source rate scales by the base
    // playback rate, so 0.5 at 48000 Hz gives 24000.
    dump.sampleRateHz = static_cast<std::uint32_t>(std::clamp(std::llround(sourceRate), 1LL, 4294967295LL));
    dump.sourceSampleRateHz = static_cast<std::uint32_t>(
        std::clamp(std::llround(state.basePlaybackRate * sourceRate), 1LL, 4294967295LL));
    const Status loaded = engine.loadLoopDump(copy, dump);

    // The copy gets the source's window from the engine, not from the UI snapshot; a span shorter
    // than kMinLoopLengthSeconds is raised to that minimum.
    settings.loopStartSeconds = window.startSeconds;
    const double span = window.endSeconds - window.startSeconds;
    settings.loopLengthSeconds = span > kMinLoopLengthSeconds ? span : kMinLoopLengthSeconds;
    applyLoopCommandBatch(copy, {settings, LoopWindowMode::StartAndLength, true}, nullptr);
    if (control != nullptr)
        control->intents().setRuntimeLoopControlState(copy, runtimeControlStateFromParams(settings));
    rebuildAllLoopInputRoutingFromControlState();
    // The playhead is moved to the source's position before play or record starts, so the copy
    // resumes where the source was.
    engine.cutToPositionSeconds(copy, state.positionSeconds);

    if (state.playbackEnabled)
        engine.commandLoop(copy, Engine::LoopCommand::Play);
    // Recording goes through the host hook when one is set, so the surrounding recording logic
    // runs; otherwise the engine is commanded directly.
    if (state.recordEnabled)
    {
        if (hooks.startRecordingForLoop)
            hooks.startRecordingForLoop(copy);
        else
            engine.commandLoop(copy, Engine::LoopCommand::Record);
    }

    // Optional diagnostic comparing the source's playback rates with the copy's after the dump
    // load.
    if (debugDuplicateEnabled())
    {
        std::string line = "[DUPDBG srcBase=" + formatFixed(state.basePlaybackRate, 6) +
                           " srcActive=" + formatFixed(state.activePlaybackRate, 6) + " uiRate=" +
                           formatFixed(state.activePlaybackRate / std::max(state.basePlaybackRate, 0.000001), 6) +
                           " srcSampleRate=" + formatFixed(sourceRate, 3);
        const Engine::LoopSnapshot copied = engine.getLoopSnapshot(copy);
        if (copied.status != StatusCode::Ok)
            line += " dstSnapshotErr=" + std::to_string(static_cast<int>(copied.status));
        else
            line += " dstBase=" + formatFixed(copied.basePlaybackRate, 6) +
                    " dstActive=" + formatFixed(copied.activePlaybackRate, 6);
        log(line + "]");
    }
    // A failed dump load still returns the copy's handle; the error text is set so the caller can
    // report it while the loop stays in place.
    if (!loaded.ok())
        error = "engine.loadLoopDump status=" + std::string(presetStatusCodeToString(loaded.code));
    return copy;
}

// ---- import ----

std::optional<VoiceHandle> LoopCollection::installImportedAudio(VoiceHandle target, ImportedLoopAudio&& audio,
                                                                const ImportLoopParams* params, std::string& error)
{
    if (!engineReady)
    {
        error = "Engine loop is not ready";
        return std::nullopt;
    }
    const LoopSlot* old = findLoopSlot(target);
    if (old == nullptr)
    {
        error = "Selected loop is no longer active";
        return std::nullopt;
    }
    // Read before anything changes, so playback can be restarted on whichever loop ends up holding
    // the audio.
    const bool wasPlaying = engine.getLoopSnapshot(target).playbackEnabled;
    const auto total = static_cast<std::uint32_t>(audio.left.size());
    const Engine::LoopAudioData data{audio.left.data(), audio.right.data(), total, audio.sourceSampleRate};
    // Audio the engine would refuse is refused before the target changes:
    // with every voice in use, the target goes before its replacement comes.
    if (const Status valid = validateLoopAudio(data, total); !valid.ok())
    {
        error = rejectedAudioText(valid.code);
        return std::nullopt;
    }

    // With a voice free the decoded buffers become the loop's own (no copy);
    // otherwise a target of the same size takes the audio in place.
    const bool roomBeside = list.slots().size() < static_cast<std::size_t>(control::kMaxLoops);
    // The in-place path is taken only when every voice is in use and the target's buffers already
    // match the new frame count; the target keeps its handle, number and settings.
    if (!roomBeside && old->bufferLeft.size() == total && old->bufferRight.size() == total)
    {
        releaseNotes(target);
        const Status loaded = engine.loadLoopAudio(target, data);
        if (!loaded.ok())
        {
            error = rejectedAudioText(loaded.code);
            return std::nullopt;
        }
        finishImport(target, audio, params, wasPlaying);
        return target;
    }

    // A replacement loop on the decoded buffers, built beside the target while
    // a voice is free; with all voices in use the target must make room first.
    const std::uint8_t number = old->loopNumber;
    // Taken before the target leaves the list, so replacing the sole loop still gives the
    // replacement MIDI channel mode 1.
    const bool onlyLoop = list.slots().size() == 1;
    Engine::LoopConfiguration configuration = newLoopConfiguration();
    configuration.bufferLeft = audio.left.data();
    configuration.bufferRight = audio.right.data();
    configuration.bufferFrames = total;
    // The window covers only the decoded audio: the padding frames become the start offset, with
    // frame counts divided by the engine rate.
    configuration.loopLengthSeconds = audio.audioFrames / rate;
    configuration.loopStartSeconds = audio.paddingFrames / rate;

    std::vector<double> oldLeft;
    std::vector<double> oldRight;
    if (!roomBeside)
    {
        // The target's voice goes to its replacement, with no memory needed.
        if (!engine.reserveFreshVoice().ok())
        {
            error = "Not enough memory to import audio file";
            return std::nullopt;
        }
        // Keep the target's memory: a failed replacement puts the target back on it.
        LoopSlot* slot = findLoopSlot(target);
        // The slot is found again as non-const to move its buffers out; the list is not changed
        // between this lookup and the restore below, so the pointer stays valid.
        oldLeft = std::move(slot->bufferLeft);
        oldRight = std::move(slot->bufferRight);
        releaseNotes(target);
        // If the engine keeps the target, its buffers go back to the slot and the collection is as
        // it was.
        if (!engine.destroyLoop(target).ok())
        {
            slot->bufferLeft = std::move(oldLeft);
            slot->bufferRight = std::move(oldRight);
            error = "Failed to resize target loop";
            return std::nullopt;
        }
    }
    // The replacement is built on the decoded vectors themselves; they move into the new slot only
    // after this succeeds.
    auto created = engine.createLoop(configuration);
    Status loaded = created.status;
    if (created.status.ok())
        loaded = engine.loadLoopAudio(created.value, data);
    // A failed create or load undoes in reverse: the new loop goes first, then a target destroyed
    // to make room is rebuilt on its kept buffers.
    if (!loaded.ok())
    {
        if (created.status.ok())
            engine.destroyLoop(created.value);
        // The target is back before anything that could throw.
        if (!roomBeside)
            restoreLoopAfterFailedImport(target, std::move(oldLeft), std::move(oldRight));
        // Only a load refused while the target still stands reports the engine's status code;
        // other failures get the generic text.
        error = created.status.ok() && roomBeside ? rejectedAudioText(loaded.code)
                                                  : "Failed to recreate loop buffer for imported audio";
        return std::nullopt;
    }

    // The replacement stands: the target goes, the new loop takes its number.
    if (roomBeside)
    {
        releaseNotes(target);
        // With room beside, the target is destroyed only after the replacement has its audio; if
        // that fails, the replacement is dropped and the target stays as before.
        if (!engine.destroyLoop(target).ok())
        {
            engine.destroyLoop(created.value);
            error = "Failed to resize target loop";
            return std::nullopt;
        }
    }
    const VoiceHandle replacement = created.value;
    engine.setPostRollDurationSeconds(replacement, kLoopPostRollSeconds);
    // The target's snapshot and control state go with it, and the replacement starts from import
    // defaults built on the decoded window.
    snapshots.clearLoopSnapshot(target);
    if (control != nullptr)
        control->clearRuntimeLoopControlState(target);
    list.remove(target);

    ImportLoopParams defaults;
    defaults.loopLengthSeconds = configuration.loopLengthSeconds;
    defaults.loopStartSeconds = configuration.loopStartSeconds;
    defaults.midiChannelMode = onlyLoop ? 1 : 0;
    // The target is already out of the list here, so DAW sync comes from the last remaining slot,
    // if any.
    if (!list.slots().empty())
        if (const LoopUiSnapshot* last = snapshots.loopSnapshot(list.slots().back().handle))
            defaults.dawSyncEnabled = last->dawSyncEnabled;
    snapshots.storeLoopSnapshot(replacement, makeLoopUiSnapshotFromImport(defaults));
    if (control != nullptr)
        control->initializeRuntimeLoopControlState(replacement, defaults);

    LoopSlot slot;
    slot.handle = replacement;
    // The replacement keeps the target's loop number, so its place in the sorted order does not
    // change.
    slot.loopNumber = number;
    slot.bufferLeft = std::move(audio.left);
    slot.bufferRight = std::move(audio.right);
    slot.midiChannelMode = defaults.midiChannelMode;
    list.slots().push_back(std::move(slot));
    sortAndPublishLoopOrder();
    // audio's vectors have been moved into the slot; finishImport reads only its frame counts.
    finishImport(replacement, audio, params, wasPlaying);
    return replacement;
}

void LoopCollection::restoreLoopAfterFailedImport(VoiceHandle old, std::vector<double>&& left,
                                                  std::vector<double>&& right)
{
    // The slot and snapshot are read while the old handle still names them; the snapshot is copied
    // because it is cleared below.
    LoopSlot* slot = findLoopSlot(old);
    const LoopUiSnapshot* stored = snapshots.loopSnapshot(old);
    const LoopUiSnapshot snapshot = stored != nullptr ? *stored : LoopUiSnapshot{};
    const auto frames = static_cast<std::uint32_t>(std::min(left.size(), right.size()));
    Engine::LoopConfiguration configuration;
    configuration.bufferLeft = left.data();
    configuration.bufferRight = right.data();
    configuration.bufferFrames = frames;
    // The stored window is clamped to the kept buffer: with 96000 frames at 48000 Hz, a 0.5 s
    // start and a 5 s length give a 1.5 s length.
    configuration.loopStartSeconds = std::clamp(snapshot.loopStartSeconds, 0.0, frames / rate);
    configuration.loopLengthSeconds =
        std::clamp(snapshot.loopLengthSeconds, 1.0 / rate, frames / rate - configuration.loopStartSeconds);
    // Only the crossfade is set from the new-loop defaults; the note envelope and input gains keep
    // the configuration's own defaults.
    configuration.crossfadeTimeSeconds = kLoopCrossfadeSeconds;
    const auto created = engine.createLoop(configuration);
    snapshots.clearLoopSnapshot(old);
    if (control != nullptr)
        control->clearRuntimeLoopControlState(old);
    // If the engine cannot rebuild the loop, its slot is dropped and the kept buffers are freed
    // when this function returns.
    if (!created.status.ok())
    {
        list.remove(old);
        sortAndPublishLoopOrder();
        return;
    }
    // The slot keeps its loop number and gets the new handle and its buffers back; the saved
    // snapshot is stored under the new handle and reapplied.
    slot->handle = created.value;
    slot->bufferLeft = std::move(left);
    slot->bufferRight = std::move(right);
    snapshots.storeLoopSnapshot(created.value, snapshot);
    const ImportLoopParams params = importLoopParamsFromSnapshot(snapshot);
    applyLoopCommandBatch(created.value, {params, LoopWindowMode::StartAndLength, true}, nullptr);
    if (control != nullptr)
        control->intents().setRuntimeLoopControlState(created.value, runtimeControlStateFromParams(params));
    sortAndPublishLoopOrder();
    rebuildAllLoopInputRoutingFromControlState();
}

void LoopCollection::finishImport(VoiceHandle loop, const ImportedLoopAudio& audio, const ImportLoopParams* params,
                                  bool wasPlaying)
{
    // Caller settings are applied first with the window left alone, so the decoded window below
    // always wins over any window they carry.
    if (params != nullptr)
        applyLoopCommandBatch(loop, {*params, LoopWindowMode::Leave, true}, nullptr);
    ImportLoopParams window;
    // With 4800 padding frames and 96000 audio frames at 48000 Hz, the window starts at 0.1 s and
    // lasts 2.0 s.
    window.loopStartSeconds = audio.paddingFrames / rate;
    window.loopLengthSeconds = audio.audioFrames / rate;
    applyLoopCommandBatch(loop, {window, LoopWindowMode::StartAndLength, false}, nullptr);
    // Control state is rebuilt from the snapshot after both batches, so it reflects their combined
    // result.
    if (control != nullptr)
        if (const LoopUiSnapshot* snapshot = snapshots.loopSnapshot(loop))
            control->intents().setRuntimeLoopControlState(
                loop, runtimeControlStateFromParams(importLoopParamsFromSnapshot(*snapshot)));
    if (wasPlaying)
        engine.commandLoop(loop, Engine::LoopCommand::Play);
    rebuildAllLoopInputRoutingFromControlState();
}

// ---- presets ----

bool LoopCollection::replaceLoopsFromPreset(const std::vector<PresetLoopSpec>& specs, std::string& resultText)
{
    if (!engineReady)
    {
        resultText = "engine-not-ready";
        return false;
    }
    // Every existing loop goes before any spec is built, so a preset never mixes with earlier
    // loops, even when some specs fail.
    removeAllLoops();
    log("[presets][debug] replaceLoopsFromPreset begin requestedLoops=" + std::to_string(specs.size()) +
        " sampleRate=" + formatFixed(rate, 3) + " minAllocationSeconds=" + formatFixed(1.0 / std::max(rate, 1.0), 9) +
        " engineConfiguredSampleRate=" + formatFixed(rate, 3));

    std::vector<std::string> errors;
    // A loop made but not yet given its settings when memory runs out goes
    // again, as one whose settings failed; the loops before it stay.
    std::optional<VoiceHandle> unfinished;
    try
    {
        for (std::size_t i = 0; i < specs.size(); ++i)
        {
            const PresetLoopSpec& spec = specs[i];
            // The allocation is at least one frame: 0 s at 48000 Hz becomes 1/48000 s, i.e. 1
            // frame, while 2.5 s gives 120000 frames; the count is clamped to the uint32 range.
            const double allocation = std::max(spec.allocationSeconds, 1.0 / std::max(rate, 1.0));
            const double requestedFrames = std::round(rate * allocation);
            const auto frames = static_cast<std::uint32_t>(std::clamp(requestedFrames, 1.0, 4294967295.0));
            // The loop gets the default length clamped to its buffer, a zero start and the next
            // free number; the spec's window comes from the batch below.
            const auto created = createLoopWithBufferFrames(frames);
            if (!created.handle.has_value())
            {
                errors.push_back("loop[" + std::to_string(i) + "]: failed to allocate loop (reason=" +
                                 (created.error.empty() ? std::string("unknown") : created.error) +
                                 ", requested_allocation_seconds=" + formatFixed(spec.allocationSeconds, 9) +
                                 ", clamped_allocation_seconds=" + formatFixed(allocation, 9) +
                                 ", requested_frames=" + formatFixed(requestedFrames, 0) +
                                 ", required_frames=" + std::to_string(frames) +
                                 ", sample_rate=" + formatFixed(rate, 3) + ")");
                // A failed spec is recorded and skipped; the specs after it are still built.
                continue;
            }
            unfinished = created.handle;
            std::string text;
            // A loop whose settings fail is removed again, so only fully configured loops remain.
            if (!applyLoopCommandBatch(*created.handle, {spec.params, LoopWindowMode::StartAndLength, true}, &text))
            {
                errors.push_back("loop[" + std::to_string(i) + "]: apply failed (" + text + ")");
                removeLoop(*created.handle);
                unfinished.reset();
                continue;
            }
            if (control != nullptr)
                control->intents().setRuntimeLoopControlState(*created.handle,
                                                              runtimeControlStateFromParams(spec.params));
            unfinished.reset();
        }
    }
    catch (const std::bad_alloc&)
    {
        // A loop created but not yet configured when bad_alloc hits is removed, routing is rebuilt
        // for the loops that stand, and the exception goes on to the caller.
        if (unfinished.has_value())
            removeLoop(*unfinished);
        rebuildAllLoopInputRoutingFromControlState();
        throw;
    }
    rebuildAllLoopInputRoutingFromControlState();
    resultText.clear();
    for (const auto& line : errors)
        resultText += (resultText.empty() ? "" : "\n") + line;
    if (errors.empty())
        resultText = "ok";
    return errors.empty();
}

// ---- control::ControlTarget ----

control::ControlTarget::LoopSpan LoopCollection::loopSpan(VoiceHandle loop) const
{
    // On a failed engine query a default-constructed span is returned; a successful one has its
    // first field set to true.
    const Engine::LoopSpans spans = engine.getLoopSpans(loop);
    if (!spans.status.ok())
        return {};
    return {true, spans.referenceStartSeconds, spans.referenceEndSeconds, spans.loopLengthSeconds,
            spans.stamp};
}

std::uint64_t LoopCollection::loopSpansStamp(VoiceHandle loop) const
{
    return engine.getSpansStamp(loop);
}

void LoopCollection::applyGlobalControls(const RuntimeGlobalControlState& state,
                                         const RuntimeGlobalSettings* pushed)
{
    // The engine gets the state first; the global UI snapshot is then read, updated and stored
    // back, so UI fields not in this state keep their values.
    applyGlobalStateToEngine(engine, state, pushed);
    GlobalUiSnapshot snapshot = snapshots.globalSnapshot();
    applyRuntimeGlobalUiState(snapshot, runtimeGlobalUiStateFrom(state));
    snapshots.storeGlobalSnapshot(snapshot);
}

bool LoopCollection::loopParamsFromUiSnapshot(VoiceHandle loop, ImportLoopParams& params) const
{
    const LoopUiSnapshot* snapshot = snapshots.loopSnapshot(loop);
    // Returns false without touching params when the loop has no stored snapshot.
    if (snapshot == nullptr)
        return false;
    params = importLoopParamsFromSnapshot(*snapshot);
    return true;
}

} // namespace tolv
