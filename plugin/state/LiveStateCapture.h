#pragma once

#include "SessionStateChunk.h"

#include "engine/core/BufferWriteJournal.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tolv::state
{

// Saves the session while the audio keeps running. The saving thread copies
// every loop's samples into the chunk while the audio thread marks the pages
// it writes meanwhile; marked pages are copied again until few are left, and
// the audio thread copies those itself between two blocks, where it also
// reads every loop's window and transport. So each loop's audio, window and
// transport are what they were at that one block boundary. The control
// settings are those the audio thread published at the boundary where the
// save began (edits queued before the save are in them).
class LiveStateCapture
{
public:
    struct Hooks
    {
        // Saving thread: hold the audio callback (true: returns once no block
        // runs and none will) and let it run again (false).
        std::function<void(bool)> suspendProcessing;
    };

    // What one save did, for tests and measurements.
    struct Report
    {
        // The audio thread answered and the copy ran beside it.
        bool ranBesideAudio = false;
        // The last pages were copied between two blocks by the audio thread
        // (false: with processing held, after it did not converge in time).
        bool finishedOnAudioThread = false;
        int rounds = 0;
        std::uint64_t pagesCopiedAgain = 0;
        std::uint32_t pagesCopiedByAudioThread = 0;
    };

    // At most this many pages are left for the audio thread to copy in one boundary.
    static constexpr std::uint32_t kMaxPagesForAudioThread = 8;
    static constexpr double kAnswerTimeoutSeconds = 0.25;
    static constexpr double kConvergeTimeoutSeconds = 3.0;

    LiveStateCapture(Engine& engine, LoopCollection& loops, control::ControlRuntime& runtime,
                     SessionStateChunk& session, Hooks hooks);
    ~LiveStateCapture();

    // Saving thread (not the audio thread; the loop list must not change
    // meanwhile). Writes the whole chunk into memory from allocate; false
    // with error set when a loop cannot be captured or memory runs out.
    // When no audio callback answers, encodes with processing held instead.
    bool encodeStateChunkV2(const SessionStateChunk::ChunkAllocator& allocate, std::string& error,
                            Report* report = nullptr);

    // Audio thread, at the start of every block once the control intents are
    // drained. Nothing to do costs one atomic load. True when this boundary
    // ended a save: the chunk's loops hold the buffers as they are now.
    bool serviceAtBlockBoundary() noexcept;

private:
    enum Stage : int
    {
        Idle,
        StartRequested,
        Starting,
        Started,
        FinishRequested,
        Finishing,
        Finished,
        FinishDeclined,
    };

    struct Job
    {
        const LoopSlot* slot = nullptr;
        std::uint32_t frames = 0;
        std::uint8_t* samples = nullptr;
        BufferWriteJournal journal;
        StateChunkLoopV2 header;
        SessionStateChunk::HeaderCapture headerCapture = SessionStateChunk::HeaderCapture::Ok;
    };

    bool prepareJobs(std::string& error);
    bool waitForStage(Stage target, double timeoutSeconds) const;
    bool waitWhile(Stage passing) const;
    void startAtBoundary() noexcept;
    bool finishAtBoundary() noexcept;
    // Copies every marked page and reads every header; removes the journals.
    std::uint32_t finishJobs() noexcept;
    std::uint32_t markedPages() const noexcept;
    std::uint64_t copyMarkedPages() noexcept;
    void copyPage(Job& job, std::uint32_t page) noexcept;
    void installJournals(bool install) noexcept;
    // With processing held: the last copies, or the journals' removal after a failure.
    void finishWithProcessingHeld(bool copy);
    bool encodeWithProcessingHeld(const SessionStateChunk::ChunkAllocator& allocate, std::string& error);
    bool writeHeaders(std::uint8_t* firstRecord, std::string& error) const;

    Engine& engine;
    LoopCollection& loops;
    control::ControlRuntime& runtime;
    SessionStateChunk& session;
    Hooks hooks;

    std::mutex saving;
    std::atomic<int> stage{Idle};
    std::array<std::unique_ptr<Job>, control::kMaxLoops> jobs;
    std::size_t jobCount = 0;
    std::uint32_t pagesCopiedByAudioThread = 0;
};

} // namespace tolv::state
