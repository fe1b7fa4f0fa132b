#pragma once

#include "ControlStateJson.h"
#include "StateChunk.h"

#include "plugin/control/ControlRuntime.h"
#include "plugin/loops/LoopCollection.h"
#include "plugin/snapshots/UiSnapshotStore.h"

#include "engine/facade/Engine.h"

#include <functional>
#include <string>
#include <vector>

namespace tolv::state
{

// The whole session in and out of a state chunk: every loop's audio, window
// and transport, and the control state. All of it runs with processing
// suspended (or before it starts).
class SessionStateChunk
{
public:
    struct Hooks
    {
        // Turns queued control edits into the runtime state and publishes it.
        std::function<void()> flushControlState;
        std::function<void(const std::string&)> log;
    };

    SessionStateChunk(Engine& engine, LoopCollection& loops, UiSnapshotStore& snapshots,
                      control::ControlRuntime& runtime, Hooks hooks);

    // Restores record number index of a chunk into a new loop.
    using RecordRestorer =
        std::function<bool(std::size_t index, const StateChunkLoopV2& record, VoiceHandle& newHandle, std::string& error)>;
    struct RestoredLoop
    {
        VoiceHandle handle;
        std::size_t record = 0;
    };
    // A restored loop's window in frames (a record without samples).
    struct RestoredWindow
    {
        VoiceHandle loop;
        StateChunkLoopV2 positions;
    };
    // Where the chunk's bytes go: memory for that many bytes (throws std::bad_alloc when none).
    using ChunkAllocator = std::function<std::uint8_t*(std::size_t)>;

    // The chunk's bytes; false (bytes empty, error set) when any loop cannot be captured.
    bool encodeStateChunkV2(std::vector<std::uint8_t>& bytes, std::string& error) const;
    // The same written into memory from allocate, called once with the chunk's size
    // after every loop was captured; false (nothing allocated or written) on failure.
    bool encodeStateChunkV2(const ChunkAllocator& allocate, std::string& error) const;
    // Replaces the session by the chunk's. A record that cannot be restored
    // is dropped; false only when something threw.
    bool applyStateChunkV2(const StateChunkV2& chunk);
    // Removes every loop, restores the records through restore (dropping those
    // that fail), then the control state, the routing and the transport.
    // Returns the loops restored, in record order. May throw.
    std::vector<RestoredLoop> replaceSession(const StateChunkV2& chunk, const RecordRestorer& restore);

    bool captureLoopStateChunkV2(const LoopSlot& slot, StateChunkLoopV2& record, std::string& error) const;
    // The record without its samples.
    bool captureLoopWindowStateChunkV2(const LoopSlot& slot, StateChunkLoopV2& record, std::string& error) const;

    enum class HeaderCapture
    {
        Ok,
        BadFrameCount,
        UnknownLoop,
        RateNotFinite,
    };
    // A loop record without its samples. Neither allocates nor waits, so the
    // audio thread can take it between blocks.
    HeaderCapture captureLoopRecordHeader(const LoopSlot& slot, StateChunkLoopV2& record) const noexcept;
    static std::string headerCaptureError(const LoopSlot& slot, HeaderCapture failure);
    bool restoreLoopStateChunkV2(const StateChunkLoopV2& record, VoiceHandle& newHandle, std::string& error);
    // The same, on the given buffers (the record's samples are not read). On
    // success the new loop owns them; on failure they are handed back.
    bool restoreLoopStateChunkV2(const StateChunkLoopV2& record, std::vector<double>& left,
                                 std::vector<double>& right, VoiceHandle& newHandle, std::string& error);
    std::string buildControlStateJsonForChunk() const;
    // From a state the audio thread published, for a save that runs beside it.
    std::string buildControlStateJsonFromPublished(const control::PublishedControlState& published) const;
    // A chunk with these control texts and the grid's, and no loops.
    static StateChunkV2 chunkTexts(std::string controlJson);
    // Queues a replace-all of the control state; nothing when the text is not
    // an object. The restored loops' windows come from their frames.
    void readControlStateFromJson(const std::string& text, const std::vector<RestoredWindow>& restoredWindows = {});

    // The grid's pages are not stored yet: their two texts are empty objects.
    static constexpr const char* kEmptyGridJson = "{}";

private:
    void log(const std::string& line) const;
    double engineRate() const;
    // Loads the record's positions and rates into a new loop that holds its audio.
    bool loadRecordIntoLoop(const StateChunkLoopV2& record, VoiceHandle loop, std::string& error);
    std::string buildControlStateJsonFor(std::optional<VoiceHandle> active, const RuntimeGlobalControlState& global,
                                         const std::function<const RuntimeLoopControlState*(VoiceHandle)>& stateOf) const;

    Engine& engine;
    LoopCollection& loops;
    UiSnapshotStore& snapshots;
    control::ControlRuntime& runtime;
    Hooks hooks;
};

} // namespace tolv::state
