#include "LoopCollection.h"
#include "LoopParamsDiff.h"

#include "plugin/control/GlobalControls.h"

#include "engine/core/DebugSwitch.h"
#include "engine/files/LoopLoad.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace tolv
{
namespace
{
constexpr double kDefaultLoopSeconds = 60.0;
constexpr double kLoopCrossfadeSeconds = 0.1;
constexpr double kLoopPostRollSeconds = 0.1;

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

// A new loop's engine settings before its buffers and window: the standard
// crossfade, the live input at unity, and the note envelope a fresh
// loop plays with.
Engine::LoopConfiguration newLoopConfiguration()
{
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

double routingGain(double percent)
{
    return std::clamp(percent, 0.0, 100.0) / 100.0;
}

std::string formatFixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

// Two zeroed buffers, or the reason they could not be had.
bool allocateZeroed(std::size_t frames, std::vector<double>& left, std::vector<double>& right, std::string& error)
{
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
    left = {};
    right = {};
    return false;
}

std::string rejectedAudioText(StatusCode code)
{
    return "Engine rejected imported audio (status code " + std::to_string(static_cast<int>(code)) + ")";
}

bool debugDuplicateEnabled()
{
    static const bool enabled = readDebugSwitch("TOLV_DEBUG_DUPLICATE");
    return enabled;
}
} // namespace

LoopCollection::LoopCollection(Engine& e, UiSnapshotStore& s) : engine(e), snapshots(s)
{
    loops.reserve(control::kMaxLoops);
    indexLoopList();
}

void LoopCollection::setEngineState(bool initialised, double sampleRate)
{
    const double newRate = sampleRate > 0.0 ? sampleRate : 48000.0;
    // Another engine (or rate): nothing it holds was pushed by this funnel.
    if (initialised != engineReady || newRate != rate)
        for (auto& settings : applied)
            settings.valid = false;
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

// ---- numbers and routing slots ----

std::optional<std::uint8_t> LoopCollection::nextAvailableLoopNumber() const
{
    for (int number = 1; number <= control::kMaxLoops; ++number)
        if (!isLoopNumberInUse(number))
            return static_cast<std::uint8_t>(number);
    return std::nullopt;
}

bool LoopCollection::isLoopNumberInUse(int number) const
{
    return loopHandleForLoopNumber(number).has_value();
}

std::optional<VoiceHandle> LoopCollection::loopHandleForLoopNumber(int number) const
{
    if (number < 1 || number > control::kMaxLoops)
        return std::nullopt;
    for (const auto& slot : loops)
        if (slot.loopNumber == number)
            return slot.handle;
    return std::nullopt;
}

std::optional<std::uint8_t> LoopCollection::loopNumberForHandle(VoiceHandle loop) const
{
    const LoopSlot* slot = findLoopSlot(loop);
    return slot != nullptr ? std::optional<std::uint8_t>(slot->loopNumber) : std::nullopt;
}

LoopSlot* LoopCollection::findLoopSlot(VoiceHandle loop)
{
    const int index = listIndexOf(loop);
    return index >= 0 ? &loops[static_cast<std::size_t>(index)] : nullptr;
}

void LoopCollection::indexLoopList()
{
    std::fill(std::begin(listIndexByKey), std::end(listIndexByKey), std::int8_t{-1});
    for (std::size_t i = 0; i < loops.size(); ++i)
        if (const int key = control::loopEntryIndex(loops[i].handle); key >= 0)
            listIndexByKey[key] = static_cast<std::int8_t>(i);
}

inline int LoopCollection::listIndexOf(VoiceHandle loop) const
{
    // Host automation asks for every routing slot of a loop on every block.
    const int key = control::loopEntryIndex(loop);
    if (key >= 0)
    {
        const int index = listIndexByKey[key];
        if (index >= 0 && static_cast<std::size_t>(index) < loops.size() && loops[index].handle == loop)
            return index;
    }
    return listIndexBySearch(loop);
}

int LoopCollection::listIndexBySearch(VoiceHandle loop) const
{
    // The list changed without a sort (cleared for a new engine) or the key is out of range.
    for (std::size_t i = 0; i < loops.size(); ++i)
        if (loops[i].handle == loop)
            return static_cast<int>(i);
    return -1;
}

const LoopSlot* LoopCollection::findLoopSlot(VoiceHandle loop) const
{
    return const_cast<LoopCollection*>(this)->findLoopSlot(loop);
}

std::vector<std::uint8_t> LoopCollection::getRoutableSourceLoopNumbers(VoiceHandle loop) const
{
    std::vector<std::uint8_t> numbers;
    for (const auto& slot : loops)
        if (slot.handle != loop)
            numbers.push_back(slot.loopNumber);
    return numbers;
}

std::optional<std::uint8_t> LoopCollection::routingSourceLoopNumberForSlotIndex(VoiceHandle loop, int slot) const
{
    const int number = routingSourceLoopNumberForSlot(loop, slot);
    return number > 0 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(number)) : std::nullopt;
}

int LoopCollection::routingSourceLoopNumberForSlot(VoiceHandle loop, int slot) const
{
    if (slot < 0 || slot >= control::kRoutingSlotCount)
        return 0;
    const int own = listIndexOf(loop);
    if (own < 0)
        return 0;
    // The slots count the other loops in list order, skipping the loop itself.
    const auto source = static_cast<std::size_t>(slot < own ? slot : slot + 1);
    return source < loops.size() ? loops[source].loopNumber : 0;
}

void LoopCollection::routingSourceLoopNumbers(VoiceHandle loop, int (&numbers)[control::kRoutingSlotCount]) const
{
    const int own = listIndexOf(loop);
    const int count = static_cast<int>(loops.size());
    int slot = 0;
    // The slots count the other loops in list order, skipping the loop itself.
    if (own >= 0)
    {
        for (; slot < own && slot < control::kRoutingSlotCount; ++slot)
            numbers[slot] = loops[static_cast<std::size_t>(slot)].loopNumber;
        for (; slot < control::kRoutingSlotCount && slot + 1 < count; ++slot)
            numbers[slot] = loops[static_cast<std::size_t>(slot + 1)].loopNumber;
    }
    for (; slot < control::kRoutingSlotCount; ++slot)
        numbers[slot] = 0;
}

std::optional<int> LoopCollection::routingSlotForSourceLoopNumber(VoiceHandle loop, int number) const
{
    const LoopSlot* own = findLoopSlot(loop);
    if (own == nullptr || number < 1 || number > control::kMaxLoops || number == own->loopNumber)
        return std::nullopt;
    int index = 0;
    for (const auto& other : loops)
    {
        if (other.handle == loop)
            continue;
        if (other.loopNumber == number)
            return index;
        ++index;
    }
    return std::nullopt;
}

std::vector<VoiceHandle> LoopCollection::getLoopHandles() const
{
    const LoopOrderSnapshot order = loopOrder.load();
    return std::vector<VoiceHandle>(order.handles, order.handles + order.count);
}

void LoopCollection::publishMonomeLoopOrderSnapshotFromLoops()
{
    LoopOrderSnapshot order;
    for (const auto& slot : loops)
    {
        if (order.count >= static_cast<std::uint32_t>(control::kMaxLoops))
            break;
        order.handles[order.count] = slot.handle;
        order.loopNumbers[order.count] = slot.loopNumber;
        ++order.count;
    }
    loopOrder.store(order);
}

void LoopCollection::sortAndPublishLoopOrder()
{
    std::sort(loops.begin(), loops.end(),
              [](const LoopSlot& a, const LoopSlot& b) { return a.loopNumber < b.loopNumber; });
    indexLoopList();
    publishMonomeLoopOrderSnapshotFromLoops();
    routingChanged();
    if (hooks.loopListChanged)
        hooks.loopListChanged();
}

// ---- creation and removal ----

std::optional<std::uint8_t> LoopCollection::checkedLoopNumber(std::optional<std::uint8_t> requested,
                                                              std::string& error) const
{
    if (requested.has_value())
    {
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
    const auto frames = static_cast<std::uint32_t>(std::min(left.size(), right.size()));
    const double length = lengthSeconds.has_value() ? std::max(*lengthSeconds, 1.0 / rate) : kDefaultLoopSeconds;
    const auto lengthFrames = static_cast<std::uint32_t>(
        std::clamp<long long>(std::llround(length * rate), 1, static_cast<long long>(frames)));
    std::uint32_t startFrames = 0;
    if (startSeconds.has_value())
        startFrames = static_cast<std::uint32_t>(std::clamp<long long>(
            std::llround(*startSeconds * rate), 0, static_cast<long long>(frames - lengthFrames)));

    Engine::LoopConfiguration configuration = newLoopConfiguration();
    configuration.bufferLeft = left.data();
    configuration.bufferRight = right.data();
    configuration.bufferFrames = frames;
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
    engine.setPostRollDurationSeconds(created.value, kLoopPostRollSeconds);

    ImportLoopParams params;
    params.loopLengthSeconds = length;
    params.loopStartSeconds = configuration.loopStartSeconds;
    params.midiChannelMode = loops.empty() ? 1 : 0;
    if (!loops.empty())
        if (const LoopUiSnapshot* last = snapshots.loopSnapshot(loops.back().handle))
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
    loops.push_back(std::move(slot));
    sortAndPublishLoopOrder();
    rebuildAllLoopInputRoutingFromControlState();
    result.handle = created.value;
    return result;
}

bool LoopCollection::removeLoop(VoiceHandle loop)
{
    releaseNotes(loop);
    if (!engine.destroyLoop(loop).ok())
        return false;
    snapshots.clearLoopSnapshot(loop);
    if (control != nullptr)
        control->clearRuntimeLoopControlState(loop);
    loops.erase(std::remove_if(loops.begin(), loops.end(), [loop](const LoopSlot& s) { return s.handle == loop; }),
                loops.end());
    sortAndPublishLoopOrder();
    return true;
}

bool LoopCollection::deleteLoop(VoiceHandle loop)
{
    if (!engineReady || findLoopSlot(loop) == nullptr)
        return false;
    const bool removed = removeLoop(loop);
    if (removed)
        rebuildAllLoopInputRoutingFromControlState();
    return removed;
}

void LoopCollection::removeAllLoops()
{
    for (const auto& slot : loops)
    {
        releaseNotes(slot.handle);
        engine.destroyLoop(slot.handle);
        snapshots.clearLoopSnapshot(slot.handle);
        if (control != nullptr)
            control->clearRuntimeLoopControlState(slot.handle);
    }
    loops.clear();
    sortAndPublishLoopOrder();
}

// ---- duplication ----

std::optional<VoiceHandle> LoopCollection::duplicateLoop(VoiceHandle source, std::string& error)
{
    const LoopSlot* original = findLoopSlot(source);
    if (!engineReady || original == nullptr)
    {
        error = "loop-not-found";
        return std::nullopt;
    }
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
    const Engine::LoopSnapshot state = engine.getLoopSnapshot(source);
    const Engine::LoopBoundaries window = engine.getLoopBoundaries(source);
    const double sourceRate = state.status == StatusCode::Ok && state.bufferLengthSeconds > 0.0
                                  ? static_cast<double>(frames) / state.bufferLengthSeconds
                                  : rate;

    // The copy is made the new loop's own buffer, so the dump below loads it in place.
    const double* copiedLeft = left.data();
    const double* copiedRight = right.data();
    auto created = createLoopWithBuffers(std::move(left), std::move(right), {}, {}, {});
    if (!created.handle.has_value())
    {
        error = created.error;
        return std::nullopt;
    }
    const VoiceHandle copy = *created.handle;

    auto toFrame = [&](double seconds) {
        return static_cast<std::uint32_t>(
            std::clamp<long long>(std::llround(seconds * sourceRate), 0, static_cast<long long>(frames)));
    };
    Engine::LoopDumpData dump;
    dump.left = copiedLeft;
    dump.right = copiedRight;
    dump.frames = static_cast<std::uint32_t>(frames);
    dump.loopStartFrame = toFrame(window.startSeconds);
    dump.loopEndFrame = std::max(toFrame(window.endSeconds), dump.loopStartFrame + 1);
    // The window always lies inside the span the dump carries.
    dump.recordedStartFrame = std::min(toFrame(state.referenceStartSeconds), dump.loopStartFrame);
    dump.recordedEndFrame = std::max(toFrame(state.referenceEndSeconds), dump.loopEndFrame);
    dump.sampleRateHz = static_cast<std::uint32_t>(std::clamp(std::llround(sourceRate), 1LL, 4294967295LL));
    dump.sourceSampleRateHz = static_cast<std::uint32_t>(
        std::clamp(std::llround(state.basePlaybackRate * sourceRate), 1LL, 4294967295LL));
    const Status loaded = engine.loadLoopDump(copy, dump);

    settings.loopStartSeconds = window.startSeconds;
    const double span = window.endSeconds - window.startSeconds;
    settings.loopLengthSeconds = span > kMinLoopLengthSeconds ? span : kMinLoopLengthSeconds;
    applyLoopCommandBatch(copy, {settings, LoopWindowMode::StartAndLength, true}, nullptr);
    if (control != nullptr)
        control->intents().setRuntimeLoopControlState(copy, runtimeControlStateFromParams(settings));
    rebuildAllLoopInputRoutingFromControlState();
    engine.cutToPositionSeconds(copy, state.positionSeconds);

    if (state.playbackEnabled)
        engine.commandLoop(copy, Engine::LoopCommand::Play);
    if (state.recordEnabled)
    {
        if (hooks.startRecordingForLoop)
            hooks.startRecordingForLoop(copy);
        else
            engine.commandLoop(copy, Engine::LoopCommand::Record);
    }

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
    const bool roomBeside = loops.size() < static_cast<std::size_t>(control::kMaxLoops);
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
    const bool onlyLoop = loops.size() == 1;
    Engine::LoopConfiguration configuration = newLoopConfiguration();
    configuration.bufferLeft = audio.left.data();
    configuration.bufferRight = audio.right.data();
    configuration.bufferFrames = total;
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
        oldLeft = std::move(slot->bufferLeft);
        oldRight = std::move(slot->bufferRight);
        releaseNotes(target);
        if (!engine.destroyLoop(target).ok())
        {
            slot->bufferLeft = std::move(oldLeft);
            slot->bufferRight = std::move(oldRight);
            error = "Failed to resize target loop";
            return std::nullopt;
        }
    }
    auto created = engine.createLoop(configuration);
    Status loaded = created.status;
    if (created.status.ok())
        loaded = engine.loadLoopAudio(created.value, data);
    if (!loaded.ok())
    {
        if (created.status.ok())
            engine.destroyLoop(created.value);
        // The target is back before anything that could throw.
        if (!roomBeside)
            restoreLoopAfterFailedImport(target, std::move(oldLeft), std::move(oldRight));
        error = created.status.ok() && roomBeside ? rejectedAudioText(loaded.code)
                                                  : "Failed to recreate loop buffer for imported audio";
        return std::nullopt;
    }

    // The replacement stands: the target goes, the new loop takes its number.
    if (roomBeside)
    {
        releaseNotes(target);
        if (!engine.destroyLoop(target).ok())
        {
            engine.destroyLoop(created.value);
            error = "Failed to resize target loop";
            return std::nullopt;
        }
    }
    const VoiceHandle replacement = created.value;
    engine.setPostRollDurationSeconds(replacement, kLoopPostRollSeconds);
    snapshots.clearLoopSnapshot(target);
    if (control != nullptr)
        control->clearRuntimeLoopControlState(target);
    loops.erase(std::remove_if(loops.begin(), loops.end(),
                               [target](const LoopSlot& s) { return s.handle == target; }),
                loops.end());

    ImportLoopParams defaults;
    defaults.loopLengthSeconds = configuration.loopLengthSeconds;
    defaults.loopStartSeconds = configuration.loopStartSeconds;
    defaults.midiChannelMode = onlyLoop ? 1 : 0;
    if (!loops.empty())
        if (const LoopUiSnapshot* last = snapshots.loopSnapshot(loops.back().handle))
            defaults.dawSyncEnabled = last->dawSyncEnabled;
    snapshots.storeLoopSnapshot(replacement, makeLoopUiSnapshotFromImport(defaults));
    if (control != nullptr)
        control->initializeRuntimeLoopControlState(replacement, defaults);

    LoopSlot slot;
    slot.handle = replacement;
    slot.loopNumber = number;
    slot.bufferLeft = std::move(audio.left);
    slot.bufferRight = std::move(audio.right);
    slot.midiChannelMode = defaults.midiChannelMode;
    loops.push_back(std::move(slot));
    sortAndPublishLoopOrder();
    finishImport(replacement, audio, params, wasPlaying);
    return replacement;
}

void LoopCollection::restoreLoopAfterFailedImport(VoiceHandle old, std::vector<double>&& left,
                                                  std::vector<double>&& right)
{
    LoopSlot* slot = findLoopSlot(old);
    const LoopUiSnapshot* stored = snapshots.loopSnapshot(old);
    const LoopUiSnapshot snapshot = stored != nullptr ? *stored : LoopUiSnapshot{};
    const auto frames = static_cast<std::uint32_t>(std::min(left.size(), right.size()));
    Engine::LoopConfiguration configuration;
    configuration.bufferLeft = left.data();
    configuration.bufferRight = right.data();
    configuration.bufferFrames = frames;
    configuration.loopStartSeconds = std::clamp(snapshot.loopStartSeconds, 0.0, frames / rate);
    configuration.loopLengthSeconds =
        std::clamp(snapshot.loopLengthSeconds, 1.0 / rate, frames / rate - configuration.loopStartSeconds);
    configuration.crossfadeTimeSeconds = kLoopCrossfadeSeconds;
    const auto created = engine.createLoop(configuration);
    snapshots.clearLoopSnapshot(old);
    if (control != nullptr)
        control->clearRuntimeLoopControlState(old);
    if (!created.status.ok())
    {
        loops.erase(std::remove_if(loops.begin(), loops.end(), [old](const LoopSlot& s) { return s.handle == old; }),
                    loops.end());
        sortAndPublishLoopOrder();
        return;
    }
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
    if (params != nullptr)
        applyLoopCommandBatch(loop, {*params, LoopWindowMode::Leave, true}, nullptr);
    ImportLoopParams window;
    window.loopStartSeconds = audio.paddingFrames / rate;
    window.loopLengthSeconds = audio.audioFrames / rate;
    applyLoopCommandBatch(loop, {window, LoopWindowMode::StartAndLength, false}, nullptr);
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
            const double allocation = std::max(spec.allocationSeconds, 1.0 / std::max(rate, 1.0));
            const double requestedFrames = std::round(rate * allocation);
            const auto frames = static_cast<std::uint32_t>(std::clamp(requestedFrames, 1.0, 4294967295.0));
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
                continue;
            }
            unfinished = created.handle;
            std::string text;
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

// ---- settings ----

void LoopCollection::invalidateAppliedSettings(VoiceHandle loop)
{
    const int index = control::loopEntryIndex(loop);
    if (index >= 0)
        applied[index].valid = false;
}

void LoopCollection::pushBatchToEngine(VoiceHandle loop, const BatchView& batch, LoopCommandStatuses& s,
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
    auto moved = [changed](std::size_t offset) { return (changed & paramWordBit(offset)) != 0; };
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
        // The engine through a local reference: reached through the captured
        // this, GCC 12's sanitizer build reports a null object here (and
        // warns of an uninitialised temporary).
        Engine& target = engine;
        auto push = [&](StatusCode& status, double value, std::size_t offset,
                        Status (Engine::*setter)(VoiceHandle, double), double shift = 0.0) {
            if (moved(offset))
                status = (target.*setter)(loop, value + shift).code;
        };
        const bool crossfadeMoved = differs(crossfade, last != nullptr ? last->crossfadeSeconds : 0.0);
        // One test spares the twelve below when none of their values moved.
        if ((changed & kSetterParamWords) != 0 || crossfadeMoved)
        {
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
            push(s.tapeBassBoost, p.tapeBassBoost, offsetof(ImportLoopParams, tapeBassBoost), &Engine::setTapeBassBoost);
            push(s.tapeBassQ, p.tapeBassQ, offsetof(ImportLoopParams, tapeBassQ), &Engine::setTapeBassQ);
            push(s.postLpfHz, p.postLowpassFrequencyHz, offsetof(ImportLoopParams, postLowpassFrequencyHz),
                 &Engine::setPostLowpassCutoffHz);
            push(s.postLpfQ, p.postLowpassQ, offsetof(ImportLoopParams, postLowpassQ), &Engine::setPostLowpassQ);
            push(s.postHpfHz, p.postHighpassFrequencyHz, offsetof(ImportLoopParams, postHighpassFrequencyHz),
                 &Engine::setPostHighpassCutoffHz);
            push(s.postHpfQ, p.postHighpassQ, offsetof(ImportLoopParams, postHighpassQ), &Engine::setPostHighpassQ);
        }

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

// The settings updateLoop carries. When only pan and volume moved, their
// setters are called directly: updateLoop would run exactly these two.
inline StatusCode LoopCollection::pushLoopUpdate(VoiceHandle loop, const ImportLoopParams& p,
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
    {
        StatusCode status = StatusCode::Ok;
        if (panMoved)
            status = engine.setPan(loop, p.pan, panRamp).code;
        if (volumeMoved && status == StatusCode::Ok)
            status = engine.setVolume(loop, engineVolumeDb(p.volumeDb), volumeRamp).code;
        return status;
    }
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

inline void LoopCollection::updateSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length,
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

void LoopCollection::storeWindowSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length)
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

void LoopCollection::storeSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length)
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
    if (LoopSlot* slot = findLoopSlot(loop))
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
inline void LoopCollection::patchSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length,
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
        if (LoopSlot* slot = findLoopSlot(loop))
        {
            slot->midiChannelMode = snapshot.midiChannelMode;
            slot->noteMode = snapshot.noteMode;
        }
}

bool LoopCollection::applyLoopCommandBatch(VoiceHandle loop, const LoopCommandBatch& batch, std::string* errorText)
{
    return applyBatch(loop, {batch.params, batch.windowMode, batch.applyParameters, batch.currentLoopLengthSeconds},
                      errorText);
}

inline bool LoopCollection::applyBatch(VoiceHandle loop, const BatchView& batch, std::string* errorText)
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

void LoopCollection::applyLoopInputRoutingForHandle(VoiceHandle loop, const ImportLoopParams& params,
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
    for (const auto& source : loops)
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

void LoopCollection::rebuildAllLoopInputRoutingFromControlState()
{
    if (!engineReady)
        return;
    routingChanged();
    for (const auto& destination : loops)
    {
        engine.setMainInputGain(destination.handle, 0.0, 0.0);
        for (const auto& source : loops)
            if (source.handle != destination.handle)
                engine.setLoopInputGain(source.handle, destination.handle, 0.0, 0.0);
    }
    for (const auto& slot : loops)
    {
        const RuntimeLoopControlState* state =
            control != nullptr ? control->runtimeLoopControlState(slot.handle) : nullptr;
        if (state != nullptr)
            applyLoopInputRoutingForHandle(slot.handle, state->params());
        else if (const LoopUiSnapshot* snapshot = snapshots.loopSnapshot(slot.handle))
            applyLoopInputRoutingForHandle(slot.handle, importLoopParamsFromSnapshot(*snapshot));
    }
}

// ---- control::ControlTarget ----

control::ControlTarget::LoopSpan LoopCollection::loopSpan(VoiceHandle loop) const
{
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

bool LoopCollection::applyLoopControls(VoiceHandle loop, const ImportLoopParams& params, LoopWindowMode windowMode,
                                       bool applyParameters, double currentLoopLengthSeconds)
{
    return applyBatch(loop, {params, windowMode, applyParameters, currentLoopLengthSeconds}, nullptr);
}

bool LoopCollection::applyRuntimeLoopControls(VoiceHandle loop, const ImportLoopParams& params,
                                              LoopWindowMode windowMode, double currentLoopLengthSeconds,
                                              std::uint64_t movedWords)
{
    return applyBatch(loop, {params, windowMode, true, currentLoopLengthSeconds, true, movedWords}, nullptr);
}

void LoopCollection::applyGlobalControls(const RuntimeGlobalControlState& state,
                                         const RuntimeGlobalSettings* pushed)
{
    applyGlobalStateToEngine(engine, state, pushed);
    GlobalUiSnapshot snapshot = snapshots.globalSnapshot();
    applyRuntimeGlobalUiState(snapshot, runtimeGlobalUiStateFrom(state));
    snapshots.storeGlobalSnapshot(snapshot);
}

bool LoopCollection::loopParamsFromUiSnapshot(VoiceHandle loop, ImportLoopParams& params) const
{
    const LoopUiSnapshot* snapshot = snapshots.loopSnapshot(loop);
    if (snapshot == nullptr)
        return false;
    params = importLoopParamsFromSnapshot(*snapshot);
    return true;
}

} // namespace tolv
