#include "LoopSettingsFunnel.h"
#include "LoopParamsDiff.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace tolv
{
namespace
{
// The settings the funnel pushes through one engine setter each.
constexpr std::uint64_t kSetterParamWords =
    paramWordBit(offsetof(ImportLoopParams, playbackRate)) | paramWordBit(offsetof(ImportLoopParams, sendBus1)) |
    paramWordBit(offsetof(ImportLoopParams, tapeBias)) | paramWordBit(offsetof(ImportLoopParams, tapePregain)) |
    paramWordBit(offsetof(ImportLoopParams, tapeBassFrequency)) |
    paramWordBit(offsetof(ImportLoopParams, tapeBassBoost)) | paramWordBit(offsetof(ImportLoopParams, tapeBassQ)) |
    paramWordBit(offsetof(ImportLoopParams, postLowpassFrequencyHz)) |
    paramWordBit(offsetof(ImportLoopParams, postLowpassQ)) |
    paramWordBit(offsetof(ImportLoopParams, postHighpassFrequencyHz)) |
    paramWordBit(offsetof(ImportLoopParams, postHighpassQ));
// The settings updateLoop carries besides pan, volume and the note playback.
constexpr std::uint64_t kOtherUpdateParamWords =
    paramWordBit(offsetof(ImportLoopParams, inputWriteGain)) | paramWordBit(offsetof(ImportLoopParams, bufferKeepGain)) |
    paramWordBit(offsetof(ImportLoopParams, bufferKeepFilterCutoffHz)) |
    paramWordBit(offsetof(ImportLoopParams, tapeStopMode));
// The words a runtime push with the window left alone may move and still skip
// the general path: besides pan, volume and the one-setter words, the fade
// (only the crossfade, worked out there too) and the window (only the record keeps it).
constexpr std::uint64_t kDirectPushParamWords =
    paramWordBit(offsetof(ImportLoopParams, pan)) | paramWordBit(offsetof(ImportLoopParams, volumeDb)) |
    paramWordBit(offsetof(ImportLoopParams, fadeTimeSeconds)) | kSetterParamWords | kWindowParamWords;

double routingGain(double percent)
{
    return std::clamp(percent, 0.0, 100.0) / 100.0;
}

} // namespace

LoopSettingsFunnel::LoopSettingsFunnel(Engine& e, UiSnapshotStore& s, LoopList& l)
    : engine(e), snapshots(s), loops(l)
{
}

void LoopSettingsFunnel::setEngineState(bool ready, bool sameEngine)
{
    // Another engine (or rate): nothing it holds was pushed by this funnel.
    if (!sameEngine)
        for (auto& settings : applied)
            settings.valid = false;
    engineReady = ready;
}

void LoopSettingsFunnel::invalidateAppliedSettings(VoiceHandle loop)
{
    const int index = control::loopEntryIndex(loop);
    if (index >= 0)
        applied[index].valid = false;
}

void LoopSettingsFunnel::pushBatchToEngine(VoiceHandle loop, const BatchView& batch, LoopCommandStatuses& s,
                                       double& length, SnapshotPatch& patch)
{
    const ImportLoopParams& p = batch.params;
    length = effectiveBatchLoopLength(p.loopLengthSeconds);
    if (batch.windowMode == LoopWindowMode::Leave || batch.windowMode == LoopWindowMode::StartKeepingLength)
    {
        if (!std::isnan(batch.currentLoopLengthSeconds))
            length = effectiveBatchLoopLength(batch.currentLoopLengthSeconds);
        else if (const auto current = engine.getLoopLength(loop); current.status.ok())
            length = effectiveBatchLoopLength(current.value);
    }

    const AppliedSettings* last = batch.applyParameters ? appliedSettings(loop) : nullptr;
    // The loop's snapshot is as this funnel left it after the last push: its
    // ramps are the record's, and only the words that moved need writing.
    patch.possible = last != nullptr && snapshots.loopRecordVersion(loop) == last->snapshotVersion;
    double panRamp = kDefaultRampSeconds;
    double volumeRamp = kDefaultRampSeconds;
    if (patch.possible)
    {
        panRamp = last->panRampSeconds;
        volumeRamp = last->volumeRampSeconds;
    }
    else if (const LoopUiSnapshot* snapshot = snapshots.loopSnapshot(loop))
    {
        if (std::isfinite(snapshot->panRampSeconds) && snapshot->panRampSeconds >= 0.0)
            panRamp = snapshot->panRampSeconds;
        if (std::isfinite(snapshot->volumeRampSeconds) && snapshot->volumeRampSeconds >= 0.0)
            volumeRamp = snapshot->volumeRampSeconds;
    }

    const ImportLoopParams* lp = last != nullptr ? &last->params : nullptr;
    // A value reaches the engine when nothing was pushed yet or it moved; a
    // NaN always counts as moved.
    // The runtime's moved words cover every word that differs from its last
    // push; while the record holds that push they stand in for the diff.
    const bool runtimeKnows = lp != nullptr && batch.fromControlRuntime && last->fromControlRuntime &&
                              (batch.runtimeMovedWords & kAllParamWords) != kAllParamWords;
    const std::uint64_t differing = lp == nullptr  ? kAllParamWords
                                    : runtimeKnows ? batch.runtimeMovedWords & kAllParamWords
                                                   : differingParamWords(p, *lp);
    const std::uint64_t changed =
        lp != nullptr ? changedParamValues(p, *lp, differing) |
                            (last->holdsNan ? nanParamWords(p, kDoubleParamWords) : 0)
                      : kAllParamWords;
    patch.words = differing;
    auto differs = [last](double now, double before) { return last == nullptr || !(now == before); };

    const double crossfade = crossfadeForFade(p.fadeTimeSeconds, length);
    if (batch.applyParameters)
        s.update = pushLoopUpdate(loop, p, last, changed, panRamp, volumeRamp);

    switch (batch.windowMode)
    {
    case LoopWindowMode::StartAndLength:
        s.loopWindow = engine.setLoopBoundaries(loop, p.loopStartSeconds, p.loopStartSeconds + length).code;
        break;
    case LoopWindowMode::Length:
        s.loopWindow = engine.setLoopLength(loop, length).code;
        break;
    case LoopWindowMode::StartKeepingLength:
        s.loopWindow = engine.setLoopStartKeepingLength(loop, p.loopStartSeconds).code;
        break;
    case LoopWindowMode::Leave:
        break;
    }

    if (batch.applyParameters)
    {
        const bool crossfadeMoved = differs(crossfade, last != nullptr ? last->crossfadeSeconds : 0.0);
        if ((changed & kSetterParamWords) != 0 || crossfadeMoved)
            pushSetterWords(loop, p, changed, crossfade, crossfadeMoved, s);

        // Within one routing generation only the gains that moved are pushed.
        const bool routingKnown = lp != nullptr && last->routingGeneration == routingGeneration;
        if (!routingKnown || (changed & kRoutingParamWords) != 0)
            applyLoopInputRoutingForHandle(loop, p, routingKnown ? lp : nullptr);

        const int index = control::loopEntryIndex(loop);
        if (index >= 0)
        {
            // Field by field, and of the settings only the words that moved.
            AppliedSettings& record = applied[index];
            record.valid = s.allOk();
            record.handle = loop;
            if (lp != nullptr)
            {
                copyParamWords(record.params, p, differing);
                record.holdsNan = nanParamWords(p, last->holdsNan ? kDoubleParamWords : differing) != 0;
            }
            else
            {
                record.params = p;
                record.holdsNan = nanParamWords(p, kDoubleParamWords) != 0;
            }
            record.crossfadeSeconds = crossfade;
            record.panRampSeconds = panRamp;
            record.volumeRampSeconds = volumeRamp;
            record.routingGeneration = routingGeneration;
            record.fromControlRuntime = batch.fromControlRuntime;
        }
    }
}

// The one-setter words that moved and, when it moved, the crossfade (with
// the post-roll), in the order the engine has always received them. Callers
// test first whether any of them moved: that spares the call and the twelve tests.
void LoopSettingsFunnel::pushSetterWords(VoiceHandle loop, const ImportLoopParams& p, std::uint64_t changed,
                                         double crossfade, bool crossfadeMoved, LoopCommandStatuses& s)
{
    // The engine through a local reference: reached through the captured
    // this, GCC 12's sanitizer build reports a null object here (and
    // warns of an uninitialised temporary).
    Engine& target = engine;
    auto push = [&](StatusCode& status, double value, std::size_t offset,
                    Status (Engine::*setter)(VoiceHandle, double), double shift = 0.0)
    {
        if ((changed & paramWordBit(offset)) != 0)
            status = (target.*setter)(loop, value + shift).code;
    };
    push(s.rate, p.playbackRate, offsetof(ImportLoopParams, playbackRate), &Engine::setPlaybackRate);
    if (crossfadeMoved)
    {
        s.fade = engine.setCrossfadeTimeSeconds(loop, crossfade).code;
        s.postRoll = engine.setPostRollDurationSeconds(loop, crossfade).code;
    }
    push(s.send1, p.sendBus1, offsetof(ImportLoopParams, sendBus1), &Engine::setSendBus1);
    push(s.tapeBias, p.tapeBias, offsetof(ImportLoopParams, tapeBias), &Engine::setTapeBias);
    // The stored "Tape Gain" is an offset from unity.
    push(s.tapePregain, p.tapePregain, offsetof(ImportLoopParams, tapePregain), &Engine::setTapePregain, 1.0);
    push(s.tapeBassFrequency, p.tapeBassFrequency, offsetof(ImportLoopParams, tapeBassFrequency),
         &Engine::setTapeBassFrequency);
    push(s.tapeBassBoost, p.tapeBassBoost, offsetof(ImportLoopParams, tapeBassBoost),
         &Engine::setTapeBassBoost);
    push(s.tapeBassQ, p.tapeBassQ, offsetof(ImportLoopParams, tapeBassQ), &Engine::setTapeBassQ);
    push(s.postLpfHz, p.postLowpassFrequencyHz, offsetof(ImportLoopParams, postLowpassFrequencyHz),
         &Engine::setPostLowpassCutoffHz);
    push(s.postLpfQ, p.postLowpassQ, offsetof(ImportLoopParams, postLowpassQ), &Engine::setPostLowpassQ);
    push(s.postHpfHz, p.postHighpassFrequencyHz, offsetof(ImportLoopParams, postHighpassFrequencyHz),
         &Engine::setPostHighpassCutoffHz);
    push(s.postHpfQ, p.postHighpassQ, offsetof(ImportLoopParams, postHighpassQ), &Engine::setPostHighpassQ);
}

// Pan, then volume unless pan failed: what updateLoop would do with only these two.
inline StatusCode LoopSettingsFunnel::pushPanAndVolume(VoiceHandle loop, const ImportLoopParams& p,
                                                       bool panMoved, bool volumeMoved, double panRamp,
                                                       double volumeRamp)
{
    StatusCode status = StatusCode::Ok;
    if (panMoved)
        status = engine.setPan(loop, p.pan, panRamp).code;
    if (volumeMoved && status == StatusCode::Ok)
        status = engine.setVolume(loop, engineVolumeDb(p.volumeDb), volumeRamp).code;
    return status;
}

// The settings updateLoop carries. When only pan and volume moved, their
// setters are called directly: updateLoop would run exactly these two.
inline StatusCode LoopSettingsFunnel::pushLoopUpdate(VoiceHandle loop, const ImportLoopParams& p,
                                                 const AppliedSettings* last, std::uint64_t changed, double panRamp,
                                                 double volumeRamp)
{
    const ImportLoopParams* lp = last != nullptr ? &last->params : nullptr;
    auto moved = [changed](std::size_t offset) { return (changed & paramWordBit(offset)) != 0; };
    const bool panMoved = lp == nullptr || moved(offsetof(ImportLoopParams, pan)) ||
                          !(panRamp == last->panRampSeconds);
    const bool volumeMoved = lp == nullptr || moved(offsetof(ImportLoopParams, volumeDb)) ||
                             !(volumeRamp == last->volumeRampSeconds);
    const bool notesMoved =
        lp == nullptr || (changed & kNoteParamWords) != 0 || (p.noteMode <= 0) != (lp->noteMode <= 0);
    if ((changed & kOtherUpdateParamWords) == 0 && !notesMoved)
        return pushPanAndVolume(loop, p, panMoved, volumeMoved, panRamp, volumeRamp);
    Engine::LoopParamsDelta delta;
    delta.hasPan = panMoved;
    delta.pan = p.pan;
    delta.panSlewSeconds = panRamp;
    delta.hasVolume = volumeMoved;
    delta.volumeDb = engineVolumeDb(p.volumeDb);
    delta.volumeSlewSeconds = volumeRamp;
    delta.hasInputWriteGain = moved(offsetof(ImportLoopParams, inputWriteGain));
    delta.inputWriteGain = p.inputWriteGain;
    delta.hasBufferKeepGain = moved(offsetof(ImportLoopParams, bufferKeepGain));
    delta.bufferKeepGain = p.bufferKeepGain;
    delta.hasBufferKeepFilterCutoffHz = moved(offsetof(ImportLoopParams, bufferKeepFilterCutoffHz));
    delta.bufferKeepFilterCutoffHz = p.bufferKeepFilterCutoffHz;
    delta.hasNotePlayback = notesMoved;
    if (delta.hasNotePlayback)
        delta.notePlayback = notePlaybackParamsOf(p);
    delta.hasTapeStopMode = moved(offsetof(ImportLoopParams, tapeStopMode));
    delta.tapeStopMode = static_cast<std::uint8_t>(std::clamp(p.tapeStopMode, 0, 3));
    return engine.updateLoop(loop, delta).code;
}

inline void LoopSettingsFunnel::updateSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length,
                                                     const SnapshotPatch& patch)
{
    if (!batch.applyParameters)
    {
        storeWindowSnapshotAfterBatch(loop, batch, length);
        return;
    }
    if (patch.possible)
        patchSnapshotAfterBatch(loop, batch, length, patch.words);
    else
        storeSnapshotAfterBatch(loop, batch, length);
    const int index = control::loopEntryIndex(loop);
    if (index >= 0)
        applied[index].snapshotVersion = snapshots.loopRecordVersion(loop);
}

void LoopSettingsFunnel::storeWindowSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length)
{
    const bool setsStart = windowModeSetsStart(batch.windowMode);
    const bool setsLength = windowModeSetsLength(batch.windowMode);
    const LoopUiSnapshot* existing = snapshots.loopSnapshot(loop);
    LoopUiSnapshot snapshot = existing != nullptr ? *existing : LoopUiSnapshot{};
    if (setsStart)
        snapshot.loopStartSeconds = batch.params.loopStartSeconds;
    if (setsLength)
        snapshot.loopLengthSeconds = length;
    // Readers copy what is published; an unchanged record is not published again.
    if (existing == nullptr || std::memcmp(existing, &snapshot, sizeof(snapshot)) != 0)
        snapshots.storeLoopSnapshot(loop, snapshot);
}

void LoopSettingsFunnel::storeSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length)
{
    const bool setsStart = windowModeSetsStart(batch.windowMode);
    const bool setsLength = windowModeSetsLength(batch.windowMode);
    const LoopUiSnapshot* existing = snapshots.loopSnapshot(loop);
    // Only the settings part is built and compared: the ramps stay as the record has them.
    ImportLoopParams params = batch.params;
    clampForLoopSnapshot(params);
    // A window the batch leaves alone stays as the record has it.
    if (existing != nullptr)
    {
        params.loopStartSeconds = setsStart ? batch.params.loopStartSeconds : existing->loopStartSeconds;
        params.loopLengthSeconds = setsLength ? length : existing->loopLengthSeconds;
    }
    else if (setsLength)
        params.loopLengthSeconds = length;
    if (LoopSlot* slot = loops.findLoopSlot(loop))
    {
        slot->midiChannelMode = params.midiChannelMode;
        slot->noteMode = params.noteMode;
    }
    if (!snapshots.storeLoopParams(loop, params))
    {
        LoopUiSnapshot snapshot;
        static_cast<ImportLoopParams&>(snapshot) = params;
        snapshots.storeLoopSnapshot(loop, snapshot);
    }
}

// The record holds the last pushed settings, clamped: the words that moved
// since then are all that differ from a fresh store of this batch.
inline void LoopSettingsFunnel::patchSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length,
                                                    std::uint64_t movedWords)
{
    const bool setsStart = windowModeSetsStart(batch.windowMode);
    const bool setsLength = windowModeSetsLength(batch.windowMode);
    const std::uint64_t words = movedWords & ~kWindowParamWords;
    if (words == 0)
    {
        // Only a window the batch sets can have moved.
        const LoopUiSnapshot* existing = snapshots.loopSnapshot(loop);
        auto sameBits = [](double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; };
        if ((!setsStart || sameBits(existing->loopStartSeconds, batch.params.loopStartSeconds)) &&
            (!setsLength || sameBits(existing->loopLengthSeconds, length)))
            return;
    }
    LoopUiSnapshot& snapshot = *snapshots.editLoopSnapshot(loop);
    copyParamWords(snapshot, batch.params, words);
    // The clamps leave values already in range as they are.
    if ((words & kSnapshotClampedParamWords) != 0)
        clampForLoopSnapshot(snapshot);
    if (setsStart)
        snapshot.loopStartSeconds = batch.params.loopStartSeconds;
    if (setsLength)
        snapshot.loopLengthSeconds = length;
    if ((words & paramWordBit(offsetof(ImportLoopParams, midiChannelMode))) != 0)
        if (LoopSlot* slot = loops.findLoopSlot(loop))
        {
            slot->midiChannelMode = snapshot.midiChannelMode;
            slot->noteMode = snapshot.noteMode;
        }
}

bool LoopSettingsFunnel::applyLoopCommandBatch(VoiceHandle loop, const LoopCommandBatch& batch, std::string* errorText)
{
    return applyBatch(loop, {batch.params, batch.windowMode, batch.applyParameters, batch.currentLoopLengthSeconds},
                      errorText);
}

inline bool LoopSettingsFunnel::applyBatch(VoiceHandle loop, const BatchView& batch, std::string* errorText)
{
    if (!engineReady)
    {
        if (errorText != nullptr)
            *errorText = "engine-not-ready";
        return false;
    }
    // The statuses filled in place: the record returned by value costs more than the checks.
    LoopCommandStatuses statuses;
    double length = 0.0;
    SnapshotPatch patch;
    pushBatchToEngine(loop, batch, statuses, length, patch);
    if (errorText != nullptr)
        *errorText = statuses.describe();
    if (!statuses.allOk())
        return false;
    updateSnapshotAfterBatch(loop, batch, length, patch);
    return true;
}

void LoopSettingsFunnel::applyLoopInputRoutingForHandle(VoiceHandle loop, const ImportLoopParams& params,
                                                     const ImportLoopParams* pushed)
{
    if (pushed == nullptr || params.inputLivePercent != pushed->inputLivePercent)
    {
        const double live = routingGain(params.inputLivePercent);
        engine.setMainInputGain(loop, live, live);
    }
    VoiceHandle sources[control::kMaxLoops];
    double gains[control::kMaxLoops];
    std::size_t count = 0;
    for (const auto& source : loops.slots())
    {
        if (count == control::kMaxLoops)
            break;
        if (source.handle == loop || source.loopNumber < 1 || source.loopNumber > control::kMaxLoops)
            continue;
        const double percent = params.loopInputPercentByLoopNumber[source.loopNumber - 1];
        if (pushed != nullptr && percent == pushed->loopInputPercentByLoopNumber[source.loopNumber - 1])
            continue;
        sources[count] = source.handle;
        gains[count] = routingGain(percent);
        ++count;
    }
    if (count > 0)
        engine.setLoopRouteGains(loop, sources, gains, count);
}

void LoopSettingsFunnel::rebuildAllLoopInputRoutingFromControlState()
{
    if (!engineReady)
        return;
    routingChanged();
    for (const auto& destination : loops.slots())
    {
        engine.setMainInputGain(destination.handle, 0.0, 0.0);
        for (const auto& source : loops.slots())
            if (source.handle != destination.handle)
                engine.setLoopInputGain(source.handle, destination.handle, 0.0, 0.0);
    }
    for (const auto& slot : loops.slots())
    {
        const RuntimeLoopControlState* state =
            control != nullptr ? control->runtimeLoopControlState(slot.handle) : nullptr;
        if (state != nullptr)
            applyLoopInputRoutingForHandle(slot.handle, state->params());
        else if (const LoopUiSnapshot* snapshot = snapshots.loopSnapshot(slot.handle))
            applyLoopInputRoutingForHandle(slot.handle, importLoopParamsFromSnapshot(*snapshot));
    }
}

bool LoopSettingsFunnel::applyLoopControls(VoiceHandle loop, const ImportLoopParams& params,
                                           LoopWindowMode windowMode, bool applyParameters,
                                           double currentLoopLengthSeconds)
{
    return applyBatch(loop, {params, windowMode, applyParameters, currentLoopLengthSeconds}, nullptr);
}

// Everything the general path would look at besides the moved words is as
// the record has it: the record is the runtime's last push, the snapshot and
// the routing are as that push left them, and no NaN in it adds pushes the
// moved words do not show. A note mode that changed moved its word, which
// takes the general path.
inline LoopSettingsFunnel::AppliedSettings*
LoopSettingsFunnel::recordForDirectPush(VoiceHandle loop, LoopWindowMode windowMode,
                                        double currentLoopLengthSeconds, std::uint64_t movedWords)
{
    if (!engineReady || windowMode != LoopWindowMode::Leave || std::isnan(currentLoopLengthSeconds) ||
        (movedWords & kAllParamWords & ~kDirectPushParamWords) != 0)
        return nullptr;
    const int index = control::loopEntryIndex(loop);
    if (index < 0)
        return nullptr;
    AppliedSettings& record = applied[index];
    if (!record.valid || record.handle != loop || !record.fromControlRuntime || record.holdsNan ||
        record.routingGeneration != routingGeneration ||
        snapshots.loopRecordVersion(loop) != record.snapshotVersion)
        return nullptr;
    return &record;
}

// The general path's calls, record and snapshot patch for such a push, with
// none of the lookups its conditions make needless.
inline bool LoopSettingsFunnel::pushMovedWordsDirectly(VoiceHandle loop, AppliedSettings& record,
                                                       const ImportLoopParams& p,
                                                       double currentLoopLengthSeconds,
                                                       std::uint64_t movedWords)
{
    static_assert((kDirectPushParamWords & kIntegerParamWords) == 0,
                  "a NaN shows as a value unequal to itself");
    // One pass over the moved words: which values changed, whether one is
    // NaN, and the record's copy (the setters do not read the record).
    std::uint64_t changed = 0;
    bool holdsNan = false;
    auto* recorded = reinterpret_cast<unsigned char*>(&record.params);
    for (std::uint64_t rest = movedWords; rest != 0; rest &= rest - 1)
    {
        const int word = __builtin_ctzll(rest);
        const double now = paramwords::asDouble(p, word);
        if (!(now == paramwords::asDouble(record.params, word)))
            changed |= std::uint64_t{1} << word;
        holdsNan = holdsNan || std::isnan(now);
        std::memcpy(recorded + 8 * word, &now, sizeof(now));
    }
    const double length = effectiveBatchLoopLength(currentLoopLengthSeconds);
    const double crossfade = crossfadeForFade(p.fadeTimeSeconds, length);
    const bool crossfadeMoved = !(crossfade == record.crossfadeSeconds);
    LoopCommandStatuses s;
    s.update = pushPanAndVolume(loop, p, (changed & paramWordBit(offsetof(ImportLoopParams, pan))) != 0,
                                (changed & paramWordBit(offsetof(ImportLoopParams, volumeDb))) != 0,
                                record.panRampSeconds, record.volumeRampSeconds);
    if ((changed & kSetterParamWords) != 0 || crossfadeMoved)
        pushSetterWords(loop, p, changed, crossfade, crossfadeMoved, s);
    record.valid = s.allOk();
    record.holdsNan = holdsNan;
    record.crossfadeSeconds = crossfade;
    if (!record.valid)
        return false;
    patchSnapshotAfterBatch(loop, {p, LoopWindowMode::Leave, true, currentLoopLengthSeconds}, length,
                            movedWords);
    record.snapshotVersion = snapshots.loopRecordVersion(loop);
    return true;
}

bool LoopSettingsFunnel::applyRuntimeLoopControls(VoiceHandle loop, const ImportLoopParams& params,
                                                  LoopWindowMode windowMode, double currentLoopLengthSeconds,
                                                  std::uint64_t movedWords)
{
    if (AppliedSettings* record = recordForDirectPush(loop, windowMode, currentLoopLengthSeconds, movedWords))
        return pushMovedWordsDirectly(loop, *record, params, currentLoopLengthSeconds,
                                      movedWords & kAllParamWords);
    return applyBatch(loop, {params, windowMode, true, currentLoopLengthSeconds, true, movedWords}, nullptr);
}

} // namespace tolv
