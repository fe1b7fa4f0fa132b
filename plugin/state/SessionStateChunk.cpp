/*
 * Captures the session into state chunk records and control JSON, and rebuilds a session from
 * them. On capture, captureLoopRecordHeader turns the engine's seconds into frames at the engine's
 * rate, nested inside the buffer. Encoding sizes the whole chunk first, then writes the prelude,
 * the headers and the interleaved samples into memory the caller provides. On restore,
 * replaceSession removes every loop and restores each record through a restorer the caller passes.
 * It then reads the control JSON, with the restored windows replacing the JSON's windows, flushes,
 * rebuilds the input routing and sets each loop to play or stop. There are two restorers: one
 * copies the record's samples into new buffers, the other adopts buffers the caller lends.
 */
#include "SessionStateChunk.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolv::state
{
namespace
{

constexpr double kFallbackSampleRate = 48000.0;

// Seconds as a frame inside [low, high]; a value that is not finite takes the nearer bound.
std::int32_t frameWithin(double seconds, double sampleRate, std::int32_t low, std::int32_t high)
{
    const double frames = seconds * sampleRate;
    if (std::isnan(frames))
        return low;
    // For example, 1.5 s at 48000 Hz rounds to frame 72000 and is then clamped into the bounds.
    // Infinities clamp to the matching bound; NaN gets the low bound.
    return static_cast<std::int32_t>(std::clamp(std::round(frames), static_cast<double>(low), static_cast<double>(high)));
}

// The record's positions with 0 <= referenceStart < referenceEnd <= frames and
// referenceStart <= loopStart < loopEnd <= referenceEnd (its samples left out).
StateChunkLoopV2 clampedFramePositions(const StateChunkLoopV2& source)
{
    StateChunkLoopV2 record;
    record.frames = source.frames;
    // Each bound comes from the one clamped before it, so the ranges nest. With 100 frames,
    // referenceStart 150, referenceEnd 50, loopStart 0 and loopEnd 200, the results are 99, 100,
    // 99 and 100. The callers pass only records with at least one frame.
    record.referenceStartFrame = std::clamp(source.referenceStartFrame, 0, source.frames - 1);
    record.referenceEndFrame = std::clamp(source.referenceEndFrame, record.referenceStartFrame + 1, source.frames);
    record.loopStartFrame = std::clamp(source.loopStartFrame, record.referenceStartFrame, record.referenceEndFrame - 1);
    record.loopEndFrame = std::clamp(source.loopEndFrame, record.loopStartFrame + 1, record.referenceEndFrame);
    return record;
}

// The window as the engine counts it at this rate.
void setWindowFromFrames(const StateChunkLoopV2& positions, double rate, ImportLoopParams& settings)
{
    // Loop frames 24000 to 72000 at 48000 Hz give a start of 0.5 s and a length of 1.0 s.
    settings.loopStartSeconds = positions.loopStartFrame / rate;
    settings.loopLengthSeconds = (positions.loopEndFrame - positions.loopStartFrame) / rate;
}

} // namespace

SessionStateChunk::SessionStateChunk(Engine& engine, LoopCollection& loops, UiSnapshotStore& snapshots,
                                     control::ControlRuntime& runtime, Hooks hooks)
    : engine(engine), loops(loops), snapshots(snapshots), runtime(runtime), hooks(std::move(hooks))
{
}

void SessionStateChunk::log(const std::string& line) const
{
    if (hooks.log)
        hooks.log(line);
}

double SessionStateChunk::engineRate() const
{
    // A rate of zero, below zero or NaN falls back to 48000, so the frame and second conversions
    // never divide by zero.
    return loops.sampleRate() > 0.0 ? loops.sampleRate() : kFallbackSampleRate;
}

SessionStateChunk::HeaderCapture SessionStateChunk::captureLoopRecordHeader(const LoopSlot& slot,
                                                                         StateChunkLoopV2& record) const noexcept
{
    const std::size_t frames = std::min(slot.bufferLeft.size(), slot.bufferRight.size());
    if (frames < 1 || frames > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return HeaderCapture::BadFrameCount;
    const Engine::LoopBoundaries window = engine.getLoopBoundaries(slot.handle);
    const Engine::LoopSnapshot state = engine.getLoopSnapshot(slot.handle);
    if (!window.status.ok() || state.status != StatusCode::Ok)
        return HeaderCapture::UnknownLoop;
    const double rate = engineRate();
    if (!std::isfinite(rate))
        return HeaderCapture::RateNotFinite;
    record.frames = static_cast<std::int32_t>(frames);
    // The rate is rounded and clamped into the int32 range, at least 1.
    const auto roundedRate = static_cast<std::int32_t>(std::clamp(std::round(rate), 1.0, 2147483647.0));
    record.sampleRate = roundedRate;
    // The recording rate is the base playback rate times the engine rate: 0.91875 at 48000 Hz
    // records as 44100. A result that is zero, negative or not finite takes the engine rate.
    const double recordingRate = state.basePlaybackRate * rate;
    record.recordingRate = recordingRate > 0.0 && std::isfinite(recordingRate)
                               ? static_cast<std::int32_t>(std::clamp(std::round(recordingRate), 1.0, 2147483647.0))
                               : roundedRate;
    const auto n = record.frames;
    // Clamped in the same nested order as clampedFramePositions, so a restore reads these frames
    // unchanged.
    record.referenceStartFrame = frameWithin(state.referenceStartSeconds, rate, 0, n - 1);
    record.referenceEndFrame = frameWithin(state.referenceEndSeconds, rate, record.referenceStartFrame + 1, n);
    record.loopStartFrame =
        frameWithin(window.startSeconds, rate, record.referenceStartFrame, record.referenceEndFrame - 1);
    record.loopEndFrame = frameWithin(window.endSeconds, rate, record.loopStartFrame + 1, record.referenceEndFrame);
    record.loopNumber = slot.loopNumber;
    // The request as the voice holds it: a restore's play command shows in the snapshot only after a block.
    const Result<bool> playing = engine.getPlaybackEnabled(slot.handle);
    // Falls back to the snapshot's flag when the voice cannot be asked.
    record.playing = playing.status.ok() ? playing.value : state.playbackEnabled;
    return HeaderCapture::Ok;
}

std::string SessionStateChunk::headerCaptureError(const LoopSlot& slot, HeaderCapture failure)
{
    const std::string loop = "loop " + std::to_string(slot.loopNumber);
    switch (failure)
    {
    case HeaderCapture::BadFrameCount:
        // Reports the same frame count, the shorter channel, that the capture tested.
        return loop + " holds " + std::to_string(std::min(slot.bufferLeft.size(), slot.bufferRight.size())) +
               " frames";
    case HeaderCapture::UnknownLoop:
        return loop + " is unknown to the engine";
    case HeaderCapture::RateNotFinite:
        return "sample rate is not finite";
    case HeaderCapture::Ok:
        break;
    }
    return {};
}

bool SessionStateChunk::captureLoopStateChunkV2(const LoopSlot& slot, StateChunkLoopV2& record,
                                                std::string& error) const
{
    if (!captureLoopWindowStateChunkV2(slot, record, error))
        return false;
    const auto frames = static_cast<std::size_t>(record.frames);
    // Two floats per frame, interleaved.
    record.samples.resize(2 * frames);
    writeInterleavedSamples(reinterpret_cast<std::uint8_t*>(record.samples.data()), slot.bufferLeft.data(),
                            slot.bufferRight.data(), frames);
    return true;
}

bool SessionStateChunk::captureLoopWindowStateChunkV2(const LoopSlot& slot, StateChunkLoopV2& record,
                                                      std::string& error) const
{
    const HeaderCapture captured = captureLoopRecordHeader(slot, record);
    if (captured == HeaderCapture::Ok)
        return true;
    error = headerCaptureError(slot, captured);
    return false;
}

std::string SessionStateChunk::buildControlStateJsonForChunk() const
{
    // Reads the runtime's current control state directly, where buildControlStateJsonFromPublished
    // reads a snapshot the audio thread published.
    return buildControlStateJsonFor(runtime.runtimeActiveControlLoop(), runtime.runtimeGlobalControlState(),
                                    [this](VoiceHandle loop) { return runtime.runtimeLoopControlState(loop); });
}

std::string SessionStateChunk::buildControlStateJsonFromPublished(const control::PublishedControlState& published) const
{
    return buildControlStateJsonFor(published.activeLoop, published.global,
                                    [&published](VoiceHandle loop) { return published.find(loop); });
}

std::string SessionStateChunk::buildControlStateJsonFor(
    std::optional<VoiceHandle> active, const RuntimeGlobalControlState& global,
    const std::function<const RuntimeLoopControlState*(VoiceHandle)>& stateOf) const
{
    int activeIndex = -1;
    int activeNumber = -1;
    std::vector<ControlJsonLoop> loopStates;
    const std::vector<LoopSlot>& slots = loops.slots();
    for (std::size_t i = 0; i < slots.size(); ++i)
    {
        // activeIndex and activeNumber stay -1 when no slot holds the active loop.
        if (active.has_value() && sameLoopHandle(*active, slots[i].handle))
        {
            activeIndex = static_cast<int>(i);
            activeNumber = slots[i].loopNumber;
        }
        loopStates.push_back({slots[i].loopNumber, stateOf(slots[i].handle)});
    }
    return buildControlStateJson(activeIndex, activeNumber, global, loopStates);
}

StateChunkV2 SessionStateChunk::chunkTexts(std::string controlJson)
{
    StateChunkV2 texts;
    texts.controlJson = std::move(controlJson);
    texts.gridPatternsJson = kEmptyGridJson;
    texts.gridAssignmentsJson = kEmptyGridJson;
    return texts;
}

bool SessionStateChunk::encodeStateChunkV2(std::vector<std::uint8_t>& bytes, std::string& error) const
{
    bytes.clear();
    return encodeStateChunkV2(
        [&bytes](std::size_t size)
        {
            // A failed resize throws bad_alloc, which the other overload turns into an error.
            bytes.resize(size);
            return bytes.data();
        },
        error);
}

bool SessionStateChunk::encodeStateChunkV2(const ChunkAllocator& allocate, std::string& error) const
{
    try
    {
        const StateChunkV2 texts = chunkTexts(buildControlStateJsonForChunk());
        const std::vector<LoopSlot>& slots = loops.slots();
        std::vector<StateChunkLoopV2> headers(slots.size());
        std::size_t total = stateChunkPreludeBytes(texts);
        for (std::size_t i = 0; i < slots.size(); ++i)
        {
            // Every header is read before any memory is taken, so a loop that cannot be captured
            // fails the save without allocating.
            const HeaderCapture captured = captureLoopRecordHeader(slots[i], headers[i]);
            if (captured != HeaderCapture::Ok)
            {
                error = headerCaptureError(slots[i], captured);
                return false;
            }
            total += loopRecordBytes(headers[i].frames);
        }
        // Samples go straight from the loops into the chunk: no copy in between.
        std::uint8_t* at = writeStateChunkPrelude(allocate(total), texts, static_cast<std::int32_t>(slots.size()));
        for (std::size_t i = 0; i < slots.size(); ++i)
        {
            at = writeLoopRecordHeader(at, headers[i]);
            const auto frames = static_cast<std::size_t>(headers[i].frames);
            writeInterleavedSamples(at, slots[i].bufferLeft.data(), slots[i].bufferRight.data(), frames);
            // Moves past this record's samples to the next header.
            at += 2 * sizeof(float) * frames;
        }
        return true;
    }
    catch (const std::bad_alloc&)
    {
        error = "not enough memory for the state chunk";
        return false;
    }
}

namespace
{
// A new loop for the record: under its own number when it is free, else the next free one.
template <typename Create>
LoopCollection::CreatedLoop createLoopForRecord(const StateChunkLoopV2& record, LoopCollection& loops, Create&& create)
{
    std::optional<std::uint8_t> number;
    // A number outside 1 to kMaxLoopNumber asks for no particular number. Only a request for a
    // specific number is retried: if loop 3 is taken, the loop gets the next free number.
    if (record.loopNumber >= 1 && record.loopNumber <= kMaxLoopNumber)
        number = static_cast<std::uint8_t>(record.loopNumber);
    LoopCollection::CreatedLoop created = create(number);
    if (!created.handle.has_value() && number.has_value())
        created = create(loops.nextAvailableLoopNumber());
    return created;
}
} // namespace

bool SessionStateChunk::restoreLoopStateChunkV2(const StateChunkLoopV2& source, VoiceHandle& newHandle,
                                                std::string& error)
{
    if (source.frames < 1 || source.samples.size() != 2 * static_cast<std::size_t>(source.frames))
    {
        error = "record of " + std::to_string(source.frames) + " frames holds " +
                std::to_string(source.samples.size()) + " samples";
        return false;
    }
    const auto frames = static_cast<std::uint32_t>(source.frames);
    const LoopCollection::CreatedLoop created = createLoopForRecord(
        source, loops, [&](std::optional<std::uint8_t> number) {
            // The loop is created with buffers of the record's length, which are then filled from
            // its samples.
            return loops.createLoopWithBufferFrames(frames, {}, {}, number);
        });
    if (!created.handle.has_value())
    {
        error = "loop not created: " + created.error;
        return false;
    }
    const VoiceHandle loop = *created.handle;
    LoopSlot* slot = loops.findLoopSlot(loop);

    // The loop's own buffers are filled, so the dump loads in place.
    const float* in = source.samples.data();
    // Splits the interleaved pairs into the loop's left and right buffers.
    for (std::size_t i = 0; i < frames; ++i)
    {
        slot->bufferLeft[i] = in[2 * i];
        slot->bufferRight[i] = in[2 * i + 1];
    }
    if (!loadRecordIntoLoop(source, loop, error))
    {
        // Deleting the loop also discards the samples just copied into it.
        loops.deleteLoop(loop);
        return false;
    }
    newHandle = loop;
    return true;
}

bool SessionStateChunk::restoreLoopStateChunkV2(const StateChunkLoopV2& source, std::vector<double>& left,
                                                std::vector<double>& right, VoiceHandle& newHandle,
                                                std::string& error)
{
    // Both lent buffers must hold exactly the record's frames in their shorter channel.
    if (source.frames < 1 || std::min(left.size(), right.size()) != static_cast<std::size_t>(source.frames))
    {
        error = "record of " + std::to_string(source.frames) + " frames given buffers of " +
                std::to_string(std::min(left.size(), right.size()));
        return false;
    }
    // The buffers move only into a loop the engine accepted.
    const LoopCollection::CreatedLoop created = createLoopForRecord(
        source, loops, [&](std::optional<std::uint8_t> number) {
            return loops.createLoopWithBuffers(std::move(left), std::move(right), {}, {}, number);
        });
    if (!created.handle.has_value())
    {
        error = "loop not created: " + created.error;
        return false;
    }
    const VoiceHandle loop = *created.handle;
    if (!loadRecordIntoLoop(source, loop, error))
    {
        LoopSlot* slot = loops.findLoopSlot(loop);
        // The buffers are swapped back to the caller before the loop is deleted, so a failed load
        // loses no lent audio.
        left.swap(slot->bufferLeft);
        right.swap(slot->bufferRight);
        loops.deleteLoop(loop);
        return false;
    }
    newHandle = loop;
    return true;
}

bool SessionStateChunk::loadRecordIntoLoop(const StateChunkLoopV2& source, VoiceHandle loop, std::string& error)
{
    LoopSlot* slot = loops.findLoopSlot(loop);
    // The same clamped positions are used here and in replaceSession's windows, so both agree.
    const StateChunkLoopV2 positions = clampedFramePositions(source);

    Engine::LoopDumpData dump;
    dump.left = slot->bufferLeft.data();
    dump.right = slot->bufferRight.data();
    dump.frames = static_cast<std::uint32_t>(source.frames);
    dump.loopStartFrame = static_cast<std::uint32_t>(positions.loopStartFrame);
    dump.loopEndFrame = static_cast<std::uint32_t>(positions.loopEndFrame);
    dump.recordedStartFrame = static_cast<std::uint32_t>(positions.referenceStartFrame);
    dump.recordedEndFrame = static_cast<std::uint32_t>(positions.referenceEndFrame);
    // Both rates are at least 1.
    dump.sampleRateHz = static_cast<std::uint32_t>(std::max(source.sampleRate, 1));
    dump.sourceSampleRateHz = static_cast<std::uint32_t>(std::max(source.recordingRate, 1));
    // The chunk holds the reference span only: audio around it is material all the same.
    Status loaded = engine.loadLoopDump(loop, dump);
    // The span is widened only after the dump loaded.
    if (loaded.ok())
        loaded = engine.widenRecordedSpanOverMaterial(loop);
    if (!loaded.ok())
    {
        error = "engine refused the dump: " + std::string(presetStatusCodeToString(loaded.code));
        return false;
    }

    // The loop's settings hold the restored window, so no later apply moves it.
    // The engine takes the window at its next block: it is computed here as the engine will count it.
    ImportLoopParams settings;
    // Starts from the loop's current settings and replaces only the window, given as a start and a
    // length.
    loops.loopParamsFromUiSnapshot(loop, settings);
    setWindowFromFrames(positions, engineRate(), settings);
    loops.applyLoopCommandBatch(loop, {settings, LoopWindowMode::StartAndLength, true}, nullptr);
    // The runtime control state holds the same settings, so a later replay of the control state
    // keeps this window.
    runtime.intents().setRuntimeLoopControlState(loop, runtimeControlStateFromParams(settings));
    return true;
}

void SessionStateChunk::readControlStateFromJson(const std::string& text,
                                                 const std::vector<RestoredWindow>& restoredWindows)
{
    // Maps a loop number to that loop's current settings, or to nothing when the number is not in
    // the list, for readControlStateJson's defaults.
    auto paramsOfLoop = [this](int number) -> std::optional<ImportLoopParams> {
        const std::optional<VoiceHandle> loop = loops.loopHandleForLoopNumber(number);
        if (!loop.has_value())
            return std::nullopt;
        ImportLoopParams params;
        loops.loopParamsFromUiSnapshot(*loop, params);
        return params;
    };
    const std::optional<ControlStateFromJson> parsed =
        readControlStateJson(text, runtime.getRuntimeGlobalControlState(), snapshots.globalSnapshot(), paramsOfLoop);
    if (!parsed.has_value())
        return;

    std::vector<control::LoopControlStateEntry> entries;
    for (const auto& [number, state] : parsed->loops)
    {
        entries.push_back({*loops.loopHandleForLoopNumber(number), state});
        for (const RestoredWindow& window : restoredWindows)
            if (sameLoopHandle(window.loop, entries.back().handle))
                setWindowFromFrames(window.positions, engineRate(), entries.back().state);
    }
    std::optional<VoiceHandle> active;
    // The active loop is looked up by number first and by list index only when the number finds
    // none.
    if (parsed->activeLoopNumber >= 1 && parsed->activeLoopNumber <= kMaxLoopNumber)
        active = loops.loopHandleForLoopNumber(parsed->activeLoopNumber);
    if (!active.has_value() && parsed->activeLoopIndex >= 0 &&
        static_cast<std::size_t>(parsed->activeLoopIndex) < loops.slots().size())
        active = loops.slots()[static_cast<std::size_t>(parsed->activeLoopIndex)].handle;
    // Queued for the runtime rather than applied here, so the control state changes when the
    // queued intents are drained.
    runtime.intents().enqueueReplaceAllControlState(active, parsed->global, entries);
}

bool SessionStateChunk::applyStateChunkV2(const StateChunkV2& chunk)
{
    try
    {
        replaceSession(chunk, [this](std::size_t, const StateChunkLoopV2& record, VoiceHandle& handle,
                                     std::string& error) { return restoreLoopStateChunkV2(record, handle, error); });
        return true;
    }
    catch (const std::exception& failure)
    {
        log(std::string("[save] set_state apply threw: ") + failure.what());
        return false;
    }
}

std::vector<SessionStateChunk::RestoredLoop> SessionStateChunk::replaceSession(const StateChunkV2& chunk,
                                                                               const RecordRestorer& restore)
{
    // The old loops go first. A record that fails to restore is logged and skipped, and the rest
    // still restore.
    loops.removeAllLoops();
    std::vector<RestoredLoop> restored;
    // Window seconds count frames at the engine's rate, so a restored loop's
    // window comes from its record's frames: one taken at another rate keeps them.
    std::vector<RestoredWindow> restoredWindows;
    for (std::size_t i = 0; i < chunk.loops.size(); ++i)
    {
        VoiceHandle handle;
        std::string error;
        if (restore(i, chunk.loops[i], handle, error))
        {
            restored.push_back({handle, i});
            restoredWindows.push_back({handle, clampedFramePositions(chunk.loops[i])});
        }
        else
            log("[save] set_state loop record " + std::to_string(i) + " dropped: " + error);
    }
    // An empty control text leaves the control state as it was.
    if (!chunk.controlJson.empty())
        readControlStateFromJson(chunk.controlJson, restoredWindows);
    // Flushed before the routing rebuild, so the rebuild reads the replaced control state.
    if (hooks.flushControlState)
        hooks.flushControlState();
    loops.rebuildAllLoopInputRoutingFromControlState();
    // Restored loops are new and never recording; only the transport is set.
    for (const RestoredLoop& loop : restored)
        engine.commandLoop(loop.handle,
                           chunk.loops[loop.record].playing ? Engine::LoopCommand::Play : Engine::LoopCommand::Stop);
    return restored;
}

} // namespace tolv::state
