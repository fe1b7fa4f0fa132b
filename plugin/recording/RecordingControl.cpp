/*
 * Runs loop recording: immediate starts, threshold-armed pending starts, user stops with optional
 * auto-truncation, the record chain that hands recording to the next slot when the recording loop
 * wraps, and following the host transport. Other threads post toggles and stops into `posted`, and
 * runPostedCommands runs them through the same paths as direct calls. Settings come from the
 * stored global snapshot, then the published control state, then pending control intents. Pending
 * starts and start sessions sit in slot-indexed tables that are checked against the full handle.
 * Primed flags are also published through atomics so other threads can read them.
 */
#include "RecordingControl.h"

#include <algorithm>
#include <cmath>

namespace tolv
{
namespace
{
// Used whenever the loop collection reports no positive sample rate.
constexpr double kFallbackSampleRate = 48000.0;
// Post-roll used when the loop has no stored snapshot to take a fade time from.
constexpr double kDefaultFadeSeconds = 0.1;
// Record-once span used when neither a live nor a stored snapshot gives a loop length.
constexpr double kDefaultLoopSeconds = 60.0;
// Speeds at or below this magnitude are not divided by; the loop length is used unscaled.
constexpr double kMinRateMagnitude = 0.000001;
// Thresholds at or below this, after clamping, count as off: -119 dB is on, and anything at this
// value or below reads as disabled.
constexpr double kThresholdOffAboveDb = -119.999999;
// Engine events popped per call; a batch shorter than this means the event queue is empty.
constexpr std::size_t kEventBatch = 64;
// The processor numbers its record modes the other way round from the engine.
constexpr std::int32_t kRecordModeOnce = 1;

// The loop's entry in a per-slot table, or null; Entry may be const.
template <typename Entry> Entry* entryFor(Entry* table, VoiceHandle loop)
{
    // A negative index, an unused entry, or an entry holding another handle for the same slot all
    // give null, so a stale handle never reads a newer loop's record.
    const int index = control::loopEntryIndex(loop);
    if (index < 0 || !table[index].used || table[index].handle != loop)
        return nullptr;
    return &table[index];
}

double clampThresholdDb(double db)
{
    // std::clamp would pass NaN through unchanged, so NaN is mapped to the minimum explicitly.
    if (std::isnan(db))
        return tolv_record_threshold::kMinDb;
    return std::clamp(db, tolv_record_threshold::kMinDb, tolv_record_threshold::kMaxDb);
}

double linearThreshold(double db)
{
    const double clamped = clampThresholdDb(db);
    // Converts dB to amplitude, e.g. -20 dB gives 10^(-20/20) = 0.1; at or below kSilentBelowDb it
    // gives 0, which every sample magnitude meets.
    return clamped > tolv_record_threshold::kSilentBelowDb ? std::pow(10.0, clamped / 20.0) : 0.0;
}
} // namespace

RecordingControl::RecordingControl(Engine& engineToUse, LoopCollection& loopsToUse,
                                   UiSnapshotStore& snapshotStore, control::ControlRuntime& controlRuntime)
    : engine(engineToUse), loops(loopsToUse), snapshots(snapshotStore), control(controlRuntime)
{
}

// ---- posted commands ----

bool RecordingControl::postToggleRecording(VoiceHandle loop)
{
    // False when 64 commands are already queued; the toggle is then dropped.
    return posted.post({RecordingCommand::Kind::Toggle, loop});
}

bool RecordingControl::postStopRecordingFromUser(VoiceHandle loop)
{
    return posted.post({RecordingCommand::Kind::StopFromUser, loop});
}

void RecordingControl::runPostedCommands(bool onlyTry)
{
    // With onlyTry the drain is skipped while a poster holds the lock, and the commands wait for a
    // later call.
    posted.drain(onlyTry,
                 [this](const RecordingCommand& command)
                 {
                     // Toggle takes the full toggle path; StopFromUser stops and may
                     // auto-truncate.
                     if (command.kind == RecordingCommand::Kind::Toggle)
                         toggleRecordingFromKeyboard(command.loop);
                     else
                         stopRecordingForLoopFromUser(command.loop);
                 });
}

// ---- settings ----

template <typename T>
T RecordingControl::effectiveSetting(T GlobalUiSnapshot::*stored,
                                     std::optional<T> RuntimeGlobalSettings::*controlled) const
{
    // Three layers, each overriding the one before: stored snapshot, published control state when
    // it holds a value, then each pending global state that holds a value.
    T value = snapshots.readGlobalSnapshot().*stored;
    const auto published = control.loadControlStateSnapshot();
    if ((published->global.*controlled).has_value())
        value = *(published->global.*controlled);
    control.intents().tryVisitPendingGlobalStates(
        [&value, controlled](const RuntimeGlobalControlState& pending)
        {
            if ((pending.*controlled).has_value())
                value = *(pending.*controlled);
        });
    return value;
}

bool RecordingControl::getRecordChainEnabled() const
{
    return effectiveSetting(&GlobalUiSnapshot::recordChainEnabled,
                            &RuntimeGlobalControlState::recordChainEnabled);
}

bool RecordingControl::getAutoTruncationEnabled() const
{
    return effectiveSetting(&GlobalUiSnapshot::autoTruncationEnabled,
                            &RuntimeGlobalControlState::autoTruncationEnabled);
}

double RecordingControl::getRecordThresholdDb() const
{
    // Clamped because a controlled or pending value can lie outside the threshold range.
    return clampThresholdDb(effectiveSetting(&GlobalUiSnapshot::recordThresholdDb,
                                             &RuntimeGlobalControlState::recordThresholdDb));
}

bool RecordingControl::isRecordThresholdEnabled() const
{
    // E.g. -119 dB reads enabled; a threshold clamped to -119.999999 or below reads off.
    return getRecordThresholdDb() > kThresholdOffAboveDb;
}

double RecordingControl::recordThresholdLinear() const
{
    return linearThreshold(getRecordThresholdDb());
}

void RecordingControl::setRecordChainEnabled(bool on)
{
    // Read, change one field, store back, so the other global settings keep their values.
    GlobalUiSnapshot stored = snapshots.globalSnapshot();
    stored.recordChainEnabled = on;
    snapshots.storeGlobalSnapshot(stored);
    // Remembered so followGlobalSettings reacts only when the setting actually changes.
    lastChainEnabled = on;
    // Turning the chain off drops every pending chain start and forgets the chain loop.
    if (!on)
        cancelRecordChain();
    // The engine is told only once initialised; the stored snapshot still keeps the setting.
    if (engineInitialised)
        engine.setRecordChainEnabled(on);
    // Also cancels the chain or drops records for loops that no longer exist.
    refreshRecordChainLoopOrder();
}

void RecordingControl::setAutoTruncationEnabled(bool on)
{
    GlobalUiSnapshot stored = snapshots.globalSnapshot();
    stored.autoTruncationEnabled = on;
    snapshots.storeGlobalSnapshot(stored);
}

void RecordingControl::setRecordThresholdDb(double db)
{
    GlobalUiSnapshot stored = snapshots.globalSnapshot();
    stored.recordThresholdDb = clampThresholdDb(db);
    snapshots.storeGlobalSnapshot(stored);
}

void RecordingControl::followGlobalSettings()
{
    // A chain setting changed elsewhere goes through setRecordChainEnabled, so it gets the same
    // cancel and engine update as a direct set.
    const bool enabled = settings().recordChainEnabled;
    if (enabled != lastChainEnabled)
        setRecordChainEnabled(enabled);
}

bool RecordingControl::thresholdEnabled() const
{
    return clampThresholdDb(settings().recordThresholdDb) > kThresholdOffAboveDb;
}

double RecordingControl::sampleRate() const
{
    return loops.sampleRate() > 0.0 ? loops.sampleRate() : kFallbackSampleRate;
}

// ---- per-loop records ----

const PendingRecordStart* RecordingControl::pendingStart(VoiceHandle loop) const
{
    // Null when the loop has no pending start or the slot belongs to another handle.
    const auto* entry = entryFor(pendingRecordStarts, loop);
    return entry != nullptr ? &entry->value : nullptr;
}

void RecordingControl::removePendingStart(VoiceHandle loop)
{
    // Only the used flag is cleared; the stale value stays until the slot is stored again.
    if (auto* entry = entryFor(pendingRecordStarts, loop))
        entry->used = false;
}

void RecordingControl::storePendingStart(VoiceHandle loop, PendingRecordStartKind kind)
{
    // Storing overwrites the slot whatever loop held it; a negative index stores nothing.
    const int index = control::loopEntryIndex(loop);
    if (index >= 0)
        pendingRecordStarts[index] = {true, loop, {loop, kind}};
}

const RecordingStartSession* RecordingControl::startRecord(VoiceHandle loop) const
{
    // Null when the loop has no start session or the slot belongs to another handle.
    const auto* entry = entryFor(recordingStartSessions, loop);
    return entry != nullptr ? &entry->value : nullptr;
}

void RecordingControl::removeStartRecord(VoiceHandle loop)
{
    if (auto* entry = entryFor(recordingStartSessions, loop))
        entry->used = false;
}

void RecordingControl::storeStartRecord(VoiceHandle loop, const RecordingStartSession& session)
{
    const int index = control::loopEntryIndex(loop);
    if (index >= 0)
        recordingStartSessions[index] = {true, loop, session};
}

void RecordingControl::setRecordPrimed(VoiceHandle loop, bool primed)
{
    // The slot flag is set only when the loop has a slot; the published word is updated by index
    // regardless.
    if (auto* slot = loops.findLoopSlot(loop))
        slot->recordPrimed = primed;
    const int index = control::loopEntryIndex(loop);
    if (index >= 0)
        publishedPrimed[index].store(primed ? (control::loopKeyOf(loop) | kPrimedBit) : 0,
                                     std::memory_order_release);
}

bool RecordingControl::isLoopRecordPrimed(VoiceHandle loop) const
{
    const int index = control::loopEntryIndex(loop);
    // True only when both key and primed bit match this exact loop.
    return index >= 0 &&
           publishedPrimed[index].load(std::memory_order_acquire) == (control::loopKeyOf(loop) | kPrimedBit);
}

bool RecordingControl::hasPendingRecordStarts() const
{
    for (const auto& entry : pendingRecordStarts)
        if (entry.used)
            return true;
    return false;
}

bool RecordingControl::isActiveRecordChainLoop(VoiceHandle loop) const
{
    // Needs the chain running and its loop equal to this one; a chain that is only armed, with no
    // chain loop yet, gives false.
    return chainActive && chainLoop.has_value() && sameLoopHandle(*chainLoop, loop);
}

void RecordingControl::resetChainState()
{
    chainActive = false;
    chainLoop.reset();
}

void RecordingControl::reset()
{
    // Clears every per-loop record and primed flag and forgets the chain and the transport state.
    for (auto& entry : pendingRecordStarts)
        entry.used = false;
    for (auto& entry : recordingStartSessions)
        entry.used = false;
    clearAllLoopRecordPrimedStates();
    resetChainState();
    hostTransportKnown = false;
    // Taken from settings so that the next followGlobalSettings does not see a change and re-run
    // the setter.
    lastChainEnabled = settings().recordChainEnabled;
}

// ---- starting and stopping ----

std::uint64_t RecordingControl::recordOnceSpanFramesForLoop(VoiceHandle loop) const
{
    // Frames = rate × length / |speed|, from the live snapshot, else the stored one, else 60 s at
    // speed 1. E.g. a 4 s loop at speed -2 and 48000 Hz gives 2 s, which is 96000 frames.
    const double rate = sampleRate();
    double length = kDefaultLoopSeconds;
    double speed = 1.0;
    const Engine::LoopSnapshot live = engine.getLoopSnapshot(loop);
    if (live.status == StatusCode::Ok)
    {
        length = live.loopLengthSeconds;
        speed = live.activePlaybackRate;
    }
    else if (const LoopUiSnapshot* stored = snapshots.loopSnapshot(loop))
    {
        length = stored->loopLengthSeconds;
        speed = stored->playbackRate;
    }
    // A non-finite or non-positive length falls back to one sample.
    if (!(std::isfinite(length) && length > 0.0))
        length = 1.0 / rate;
    const double magnitude = std::abs(speed);
    // Near-zero or non-finite speed leaves the length unscaled.
    double duration = std::isfinite(magnitude) && magnitude > kMinRateMagnitude ? length / magnitude : length;
    if (!(std::isfinite(duration) && duration > 0.0))
        duration = 1.0 / rate;
    const double frames = rate * duration;
    // Infinite frames give 1; otherwise the result is rounded and never below 1.
    if (!std::isfinite(frames))
        return 1;
    return static_cast<std::uint64_t>(std::max(1LL, std::llround(frames)));
}

void RecordingControl::captureStartRecord(VoiceHandle loop, bool recordOnce)
{
    // Record-once loops keep no start session, so a user stop never auto-truncates them.
    if (recordOnce)
    {
        removeStartRecord(loop);
        return;
    }
    const auto wraps = engine.getLoopWrapCount(loop);
    const Engine::LoopSnapshot live = engine.getLoopSnapshot(loop);
    // A session stores the position, the wrap count and whether playback runs forward. If any read
    // fails, an invalid default session is stored instead, which still occupies the slot.
    if (wraps.status.ok() && live.status == StatusCode::Ok && std::isfinite(live.positionSeconds))
        storeStartRecord(loop, {true, live.positionSeconds, wraps.value, live.activePlaybackRate > 0.0});
    else
        storeStartRecord(loop, {});
}

bool RecordingControl::startRecordingForLoop(VoiceHandle loop)
{
    if (!engineInitialised)
        return false;
    // Unprimed first, so the loop ends up unprimed even if starting fails below.
    setRecordPrimed(loop, false);

    const LoopUiSnapshot* stored = snapshots.loopSnapshot(loop);
    double fade = kDefaultFadeSeconds;
    // A stored fade of zero or less gives no post-roll; with no stored snapshot the 0.1 s default
    // applies.
    if (stored != nullptr)
        fade = stored->fadeTimeSeconds > 0.0 ? stored->fadeTimeSeconds : 0.0;
    const bool recordOnce = stored != nullptr && stored->recordMode == kRecordModeOnce;
    // Post-roll, mode and record-once span are set before the Record command so the recording
    // starts with them; any failure aborts without recording.
    if (!engine.setPostRollDurationSeconds(loop, fade).ok())
        return false;
    if (recordOnce)
    {
        if (!engine.setRecordMode(loop, RecordMode::Once).ok() ||
            !engine.setRecordOnceSpanFrames(loop, recordOnceSpanFramesForLoop(loop)).ok())
            return false;
    }
    else if (!engine.setRecordMode(loop, RecordMode::Continuous).ok())
        return false;

    // Captured before Record, so the session holds the position and wrap count at the moment
    // recording is asked for.
    captureStartRecord(loop, recordOnce);
    if (!engine.commandLoop(loop, Engine::LoopCommand::Record).ok())
    {
        // A refused Record leaves no session behind.
        removeStartRecord(loop);
        return false;
    }
    return true;
}

bool RecordingControl::armOrStartManualRecording(VoiceHandle loop)
{
    // With the threshold off, recording starts now; with it on, the loop is armed and primed, and
    // findRecordStartFrame and triggerPendingRecordStarts start it later.
    if (!thresholdEnabled())
    {
        if (startRecordingForLoop(loop))
            return true;
        removeStartRecord(loop);
        return false;
    }
    // Only a loop that has a slot can be armed.
    if (loops.findLoopSlot(loop) == nullptr)
        return false;
    storePendingStart(loop, PendingRecordStartKind::Manual);
    setRecordPrimed(loop, true);
    // No session while armed; startRecordingForLoop captures one when the armed start fires.
    removeStartRecord(loop);
    return true;
}

bool RecordingControl::startRecordChain(VoiceHandle loop)
{
    // Needs the engine initialised, chaining on, and a slot for the loop.
    if (!engineInitialised || !settings().recordChainEnabled || loops.findLoopSlot(loop) == nullptr)
        return false;
    // Clears this loop's records, every pending chain start and the chain loop, so at most one
    // chain runs at a time.
    removePendingStart(loop);
    removeStartRecord(loop);
    clearPendingRecordStarts(PendingRecordStartKind::RecordChain);
    resetChainState();

    // An immediate start makes this the chain loop; an armed start sets chainLoop only when
    // triggerPendingRecordStarts fires.
    if (!thresholdEnabled())
    {
        if (!startRecordingForLoop(loop))
            return false;
        chainActive = true;
        chainLoop = loop;
        return true;
    }
    storePendingStart(loop, PendingRecordStartKind::RecordChain);
    setRecordPrimed(loop, true);
    return true;
}

bool RecordingControl::stopRecordingForLoop(VoiceHandle loop)
{
    // The session is kept when the engine refuses the stop.
    if (!engine.commandLoop(loop, Engine::LoopCommand::StopRecording).ok())
        return false;
    removeStartRecord(loop);
    return true;
}

bool RecordingControl::stopRecordingForLoopFromUser(VoiceHandle loop)
{
    // Snapshot, boundaries and wrap count are read before stopping, so truncation uses the
    // position at which the user stopped.
    const Engine::LoopSnapshot live = engine.getLoopSnapshot(loop);
    const Engine::LoopBoundaries boundaries = engine.getLoopBoundaries(loop);
    const auto wraps = engine.getLoopWrapCount(loop);
    if (!engine.commandLoop(loop, Engine::LoopCommand::StopRecording).ok())
        return false;
    // Truncation is skipped when any of the three reads failed; the stop itself still stands.
    if (live.status == StatusCode::Ok && boundaries.status.ok() && wraps.status.ok())
        applyAutoTruncationForUserStop(loop, live, boundaries, wraps.value);
    removeStartRecord(loop);
    return true;
}

void RecordingControl::applyAutoTruncationForUserStop(VoiceHandle loop, const Engine::LoopSnapshot& snapshot,
                                                      const Engine::LoopBoundaries& boundaries,
                                                      std::uint64_t wrapCount)
{
    const RecordingStartSession* session = startRecord(loop);
    // Truncates only with the setting on, a valid forward session, and no wrap since the start
    // (wrap count not above the session's); otherwise the window is left alone.
    if (!settings().autoTruncationEnabled || session == nullptr || !session->valid || !session->forward ||
        wrapCount > session->wrapCount)
        return;
    const double position = snapshot.positionSeconds;
    const double start = session->startPositionSeconds;
    if (!std::isfinite(position) || !std::isfinite(start) || !std::isfinite(boundaries.startSeconds) ||
        !std::isfinite(boundaries.endSeconds))
        return;
    const double oneSample = 1.0 / sampleRate();
    // At least one sample must have been recorded after the start position.
    if (!(position > start + oneSample))
        return;

    // Clamps the window into the loop's boundaries while keeping at least one sample. E.g.
    // boundaries 0–8 s, start 2.0, stop at 5.5, 48000 Hz: newStart 2.0, newEnd 5.5, length 3.5.
    const double newStart = std::clamp(start, boundaries.startSeconds,
                                       std::max(boundaries.endSeconds - oneSample, boundaries.startSeconds));
    const double newEnd =
        std::clamp(position, newStart + oneSample, std::max(boundaries.endSeconds, newStart + oneSample));
    if (!engine.setLoopBoundaries(loop, newStart, newEnd).ok())
        return;

    // The stored UI snapshot gets the same window, but only if the loop has one.
    if (const LoopUiSnapshot* stored = snapshots.loopSnapshot(loop))
    {
        LoopUiSnapshot truncated = *stored;
        truncated.loopStartSeconds = newStart;
        truncated.loopLengthSeconds = newEnd - newStart;
        snapshots.storeLoopSnapshot(loop, truncated);
    }
    // The control state holds the window too: a later edit of the loop must
    // not put the old window back.
    if (RuntimeLoopControlState* state = control.runtimeLoopControlState(loop))
    {
        state->loopStartSeconds = newStart;
        state->loopLengthSeconds = newEnd - newStart;
        control.markControlStateSnapshotDirty();
    }
    loops.invalidateAppliedSettings(loop);
}

// ---- cancelling ----

bool RecordingControl::cancelPendingManualRecording(VoiceHandle loop)
{
    // Only a pending start of Manual kind is cancelled; a chain start is left alone.
    const PendingRecordStart* pending = pendingStart(loop);
    if (pending == nullptr || pending->kind != PendingRecordStartKind::Manual)
        return false;
    removePendingStart(loop);
    setRecordPrimed(loop, false);
    return true;
}

bool RecordingControl::cancelPendingRecordChainStart(VoiceHandle loop)
{
    const PendingRecordStart* pending = pendingStart(loop);
    // Cancelling an armed chain start also forgets the chain itself.
    if (pending == nullptr || pending->kind != PendingRecordStartKind::RecordChain ||
        !sameLoopHandle(pending->loop, loop))
        return false;
    removePendingStart(loop);
    setRecordPrimed(loop, false);
    resetChainState();
    return true;
}

void RecordingControl::cancelRecordChain()
{
    clearPendingRecordStarts(PendingRecordStartKind::RecordChain);
    resetChainState();
}

void RecordingControl::clearPendingRecordStarts(PendingRecordStartKind kind)
{
    // Clears only pending starts of the given kind; manual ones also drop their session.
    for (auto& entry : pendingRecordStarts)
    {
        if (!entry.used || entry.value.kind != kind)
            continue;
        entry.used = false;
        setRecordPrimed(entry.handle, false);
        if (kind == PendingRecordStartKind::Manual)
            removeStartRecord(entry.handle);
    }
}

void RecordingControl::clearAllLoopRecordPrimedStates()
{
    // Clears every slot's flag and every published word, not only those of known loops.
    for (auto& slot : loops.slots())
        slot.recordPrimed = false;
    for (auto& primed : publishedPrimed)
        primed.store(0, std::memory_order_release);
}

void RecordingControl::refreshRecordChainLoopOrder()
{
    // If the chain loop is gone, the chain is cancelled and this call returns before pruning the
    // other tables.
    const bool chainLoopGone = chainActive && chainLoop.has_value() && !loops.hasLoop(*chainLoop);
    if (chainLoopGone)
    {
        cancelRecordChain();
        return;
    }
    for (auto& entry : pendingRecordStarts)
    {
        // Pending starts of removed loops are dropped and unprimed; manual ones also lose their
        // session.
        if (!entry.used || loops.hasLoop(entry.handle))
            continue;
        entry.used = false;
        setRecordPrimed(entry.handle, false);
        if (entry.value.kind == PendingRecordStartKind::Manual)
            removeStartRecord(entry.handle);
    }
    // A start record of a loop that is gone would name its slot's next loop.
    for (auto& entry : recordingStartSessions)
        if (entry.used && !loops.hasLoop(entry.handle))
            entry.used = false;
}

// ---- the toggle ----

bool RecordingControl::toggleRecordingFromKeyboard(VoiceHandle loop)
{
    // An armed loop is cancelled; otherwise the engine's recording state decides whether this
    // stops or starts, and the chain setting decides how a start happens.
    if (!engineInitialised)
        return false;
    // A second toggle on an armed loop disarms it, trying the chain kind first and then manual.
    if (pendingStart(loop) != nullptr)
    {
        if (!cancelPendingRecordChainStart(loop))
            cancelPendingManualRecording(loop);
        removeStartRecord(loop);
        return true;
    }

    const bool chaining = settings().recordChainEnabled;
    const Engine::LoopSnapshot live = engine.getLoopSnapshot(loop);
    // Without a live snapshot the engine's recording mode still decides stop or start, after any
    // arming for this loop is cleared.
    if (live.status != StatusCode::Ok)
    {
        cancelPendingRecordChainStart(loop);
        cancelPendingManualRecording(loop);
        const auto recording = engine.getRecordingMode(loop);
        if (!recording.status.ok())
            return false;
        if (recording.value)
            return stopRecordingForLoopFromUser(loop);
        removeStartRecord(loop);
        return chaining ? startRecordChain(loop) : armOrStartManualRecording(loop);
    }

    // The voice's own request, not the snapshot of the last block: a second
    // toggle in the same control step must see the first one.
    const auto recordRequested = engine.getRecordingMode(loop);
    if (recordRequested.status.ok() && recordRequested.value)
    {
        // When chaining, stopping the chain loop also ends the chain, so no next loop is started.
        if (chaining)
        {
            if (isActiveRecordChainLoop(loop))
                cancelRecordChain();
            cancelPendingRecordChainStart(loop);
            cancelPendingManualRecording(loop);
            return stopRecordingForLoopFromUser(loop);
        }
        // Without chaining, a failed stop falls through to the final false.
        if (stopRecordingForLoopFromUser(loop))
        {
            removeStartRecord(loop);
            cancelPendingManualRecording(loop);
            return true;
        }
    }
    else
    {
        if (chaining)
        {
            removeStartRecord(loop);
            return startRecordChain(loop);
        }
        // A failed manual start falls through and drops any session.
        if (armOrStartManualRecording(loop))
            return true;
    }
    removeStartRecord(loop);
    return false;
}

// ---- the audio callback's steps ----

int RecordingControl::findRecordStartFrame(const double* left, const double* right, int frames) const
{
    // -1 means nothing starts in this block; 0 means start at the first frame because no threshold
    // applies.
    if (!hasPendingRecordStarts())
        return -1;
    if (!thresholdEnabled())
        return 0;
    // Returns the first frame where either channel's magnitude reaches the threshold. E.g. at -20
    // dB (0.1), frames 0.05 and -0.12 give frame 1.
    const double threshold = linearThreshold(settings().recordThresholdDb);
    for (int i = 0; i < frames; ++i)
        if (std::max(std::abs(left[i]), std::abs(right[i])) >= threshold)
            return i;
    return -1;
}

void RecordingControl::triggerPendingRecordStarts()
{
    // Every pending start is consumed, cleared and unprimed, whether or not its start then
    // succeeds.
    for (auto& entry : pendingRecordStarts)
    {
        if (!entry.used)
            continue;
        const VoiceHandle loop = entry.handle;
        const PendingRecordStartKind kind = entry.value.kind;
        entry.used = false;
        setRecordPrimed(loop, false);
        const bool exists = loops.hasLoop(loop);
        if (kind == PendingRecordStartKind::RecordChain)
        {
            // A successful armed chain start becomes the chain loop; a failed one, or a loop that
            // no longer exists, resets the chain.
            if (exists && startRecordingForLoop(loop))
            {
                chainActive = true;
                chainLoop = loop;
            }
            else
                resetChainState();
        }
        else if (!exists || !startRecordingForLoop(loop))
            removeStartRecord(loop);
    }
}

// The next loop in slot order; the last loop, or one not found, has none, which ends a chain.
std::optional<VoiceHandle> RecordingControl::loopAfter(VoiceHandle loop) const
{
    const auto& list = loops.slots();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (sameLoopHandle(list[i].handle, loop))
            return i + 1 < list.size() ? std::optional<VoiceHandle>(list[i + 1].handle) : std::nullopt;
    return std::nullopt;
}

void RecordingControl::drainEngineEventsForRecordChain()
{
    EventRecord batch[kEventBatch];
    // With no chain loop the events are still drained, and a pop failure cancels any armed chain.
    if (!chainLoop.has_value())
    {
        for (;;)
        {
            const auto popped = engine.popEvents(batch, kEventBatch);
            if (!popped.status.ok())
            {
                cancelRecordChain();
                return;
            }
            if (popped.value < kEventBatch)
                return;
        }
    }

    // Events are read batch by batch until a short batch or a failed pop, looking for a wrap of
    // the chain loop.
    const VoiceHandle current = *chainLoop;
    bool wrapped = false;
    for (;;)
    {
        const auto popped = engine.popEvents(batch, kEventBatch);
        if (!popped.status.ok())
            break;
        for (std::size_t i = 0; i < popped.value; ++i)
            wrapped = wrapped || (batch[i].type == EventType::LoopWrapped && batch[i].voiceId == current.id);
        if (popped.value < kEventBatch)
            break;
    }
    // A wrap rendered before the chain loop began recording in this block
    // does not count: its wrap counter must have moved since the start.
    const RecordingStartSession* session = startRecord(current);
    const auto wraps = engine.getLoopWrapCount(current);
    // Without a valid session or a readable wrap count, the event alone counts as a wrap.
    if (wrapped && session != nullptr && session->valid && wraps.status.ok())
        wrapped = wraps.value > session->wrapCount;
    if (!wrapped)
        return;

    // The next loop is looked up only after a successful stop; otherwise the chain is cancelled.
    const bool stopped = engine.commandLoop(current, Engine::LoopCommand::StopRecording).ok();
    removeStartRecord(current);
    const std::optional<VoiceHandle> next = stopped ? loopAfter(current) : std::nullopt;
    if (!next.has_value())
    {
        cancelRecordChain();
        return;
    }
    // Recording moves to the next loop; if that start fails the chain ends.
    if (startRecordingForLoop(*next))
    {
        chainActive = true;
        chainLoop = next;
    }
    else
        cancelRecordChain();
}

void RecordingControl::syncLoopsToHostTransport(std::optional<bool> hostPlaying)
{
    // An unknown transport is forgotten, so the next known reading is only recorded, not acted on.
    if (!hostPlaying.has_value())
    {
        hostTransportKnown = false;
        return;
    }
    if (!hostTransportKnown)
    {
        hostTransportKnown = true;
        hostTransportPlaying = *hostPlaying;
        return;
    }
    // Loops are commanded only when the host's playing state changes.
    if (*hostPlaying == hostTransportPlaying)
        return;
    hostTransportPlaying = *hostPlaying;
    for (const auto& slot : loops.slots())
    {
        const LoopUiSnapshot* stored = snapshots.loopSnapshot(slot.handle);
        // Only loops whose stored snapshot enables DAW sync and whose live snapshot can be read
        // follow the host.
        if (stored == nullptr || !stored->dawSyncEnabled)
            continue;
        const Engine::LoopSnapshot live = engine.getLoopSnapshot(slot.handle);
        if (live.status != StatusCode::Ok)
            continue;
        // The host starting plays stopped loops and the host stopping stops playing loops; results
        // of these commands are not checked.
        if (hostTransportPlaying && !live.playbackEnabled)
            engine.commandLoop(slot.handle, Engine::LoopCommand::Play);
        else if (!hostTransportPlaying && live.playbackEnabled)
            engine.commandLoop(slot.handle, Engine::LoopCommand::Stop);
    }
}

} // namespace tolv
