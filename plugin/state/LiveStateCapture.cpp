/*
 * Runs a live save as a handshake between the saving thread and the audio thread over one atomic
 * stage. The saving thread stores the requests, StartRequested and FinishRequested. At block
 * boundaries the audio thread claims them by compare-exchange and answers with Started, or with
 * Finished or FinishDeclined. When an answer does not come in time, a compare-exchange on the
 * saving side decides which thread owns the step. If the saving side wins, the work is done with
 * processing held through the suspend hook. One Job per loop slot, allocated once, ties a slot to
 * its place in the chunk and to the write journal the engine marks.
 */
#include "LiveStateCapture.h"

#include <chrono>
#include <thread>

namespace tolv::state
{
namespace
{

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Short enough to answer within a block, long enough not to spin a core.
void pause()
{
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

} // namespace

LiveStateCapture::LiveStateCapture(Engine& engine, LoopCollection& loops, control::ControlRuntime& runtime,
                                   SessionStateChunk& session, Hooks hooks)
    : engine(engine), loops(loops), runtime(runtime), session(session), hooks(std::move(hooks))
{
    // Jobs are built once here, so their journals keep fixed addresses across saves, and the
    // engine holds pointers to those journals while they are installed.
    for (auto& job : jobs)
        job = std::make_unique<Job>();
}

LiveStateCapture::~LiveStateCapture() = default;

bool LiveStateCapture::prepareJobs(std::string& error)
{
    const std::vector<LoopSlot>& slots = loops.slots();
    if (slots.size() > jobs.size())
    {
        // jobs has one entry per control::kMaxLoops, so more slots than that cannot be tracked.
        error = std::to_string(slots.size()) + " loops exceed the capacity";
        return false;
    }
    jobCount = slots.size();
    for (std::size_t i = 0; i < jobCount; ++i)
    {
        Job& job = *jobs[i];
        job.slot = &slots[i];
        const std::size_t frames = std::min(slots[i].bufferLeft.size(), slots[i].bufferRight.size());
        // The chunk stores frame counts as int32, so a loop must hold between 1 and INT32_MAX
        // frames. The shorter channel sets the count.
        if (frames < 1 || frames > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        {
            error = SessionStateChunk::headerCaptureError(slots[i], SessionStateChunk::HeaderCapture::BadFrameCount);
            return false;
        }
        job.frames = static_cast<std::uint32_t>(frames);
        job.samples = nullptr;
        job.journal.reset(job.frames);
    }
    // Cleared before the request is published, so the report reads only this save's count.
    pagesCopiedByAudioThread = 0;
    return true;
}

bool LiveStateCapture::encodeStateChunkV2(const SessionStateChunk::ChunkAllocator& allocate, std::string& error,
                                          Report* report)
{
    // Jobs, jobCount and stage serve one save at a time, so a second saving thread waits here.
    std::lock_guard<std::mutex> one(saving);
    Report local;
    Report& done = report != nullptr ? *report : local;
    done = {};
    if (!prepareJobs(error))
        return false;

    // The release store makes the prepared jobs visible before the audio thread installs their
    // journals on seeing the request.
    stage.store(StartRequested, std::memory_order_release);
    if (!waitForStage(Started, kAnswerTimeoutSeconds))
    {
        // If the stage is still StartRequested, no boundary took the request, and resetting it to
        // Idle means none will. The save then runs with processing held. If the exchange fails, a
        // boundary is starting or has started, so the save goes on beside the audio once Starting
        // has passed.
        int expected = StartRequested;
        if (stage.compare_exchange_strong(expected, Idle, std::memory_order_acq_rel))
            return encodeWithProcessingHeld(allocate, error);
        // The audio thread took the request just now.
        waitWhile(Starting);
    }
    done.ranBesideAudio = true;

    std::uint8_t* firstRecord = nullptr;
    try
    {
        // Published at the start boundary, so never empty here.
        const control::ControlSnapshotLease published = runtime.loadControlStateSnapshot();
        const StateChunkV2 texts =
            SessionStateChunk::chunkTexts(session.buildControlStateJsonFromPublished(*published));
        // The whole chunk is sized first, the prelude plus each loop's record, so the allocator is
        // called once.
        std::size_t total = stateChunkPreludeBytes(texts);
        for (std::size_t i = 0; i < jobCount; ++i)
            total += loopRecordBytes(static_cast<std::int32_t>(jobs[i]->frames));
        firstRecord = writeStateChunkPrelude(allocate(total), texts, static_cast<std::int32_t>(jobCount));
    }
    catch (const std::bad_alloc&)
    {
        // The journals are already installed here. The held finish removes them without copying,
        // so the engine stops marking them.
        finishWithProcessingHeld(false);
        error = "not enough memory for the state chunk";
        return false;
    }

    // The first full copy runs while blocks keep writing. Every page written during or after it is
    // marked in the loop's journal and copied again below.
    std::uint8_t* at = firstRecord;
    for (std::size_t i = 0; i < jobCount; ++i)
    {
        Job& job = *jobs[i];
        // Samples follow each record's header. The headers stay blank until writeHeaders, because
        // their values are read only at the finishing boundary.
        job.samples = at + kLoopRecordHeaderBytes;
        at += loopRecordBytes(static_cast<std::int32_t>(job.frames));
        writeInterleavedSamples(job.samples, job.slot->bufferLeft.data(), job.slot->bufferRight.data(), job.frames);
    }

    const Clock::time_point start = Clock::now();
    for (;;)
    {
        ++done.rounds;
        // Each round copies the pages marked since the last round and clears their marks. With the
        // audio writing slower than this copy, the count shrinks round by round.
        done.pagesCopiedAgain += copyMarkedPages();
        if (markedPages() <= kMaxPagesForAudioThread)
        {
            // At most kMaxPagesForAudioThread pages are left, few enough for one boundary, so the
            // audio thread is asked to copy them and read the headers.
            stage.store(FinishRequested, std::memory_order_release);
            if (waitForStage(Finished, kAnswerTimeoutSeconds))
            {
                done.finishedOnAudioThread = true;
                done.pagesCopiedByAudioThread = pagesCopiedByAudioThread;
                break;
            }
            int expected = FinishDeclined;
            // FinishDeclined means more pages were marked after the count was taken, so the stage
            // goes back to Started for another round. If the stage was anything else, the audio
            // thread never answered. The held finish then copies the remaining pages, unless a
            // late boundary has already reached Finished.
            if (!stage.compare_exchange_strong(expected, Started, std::memory_order_acq_rel))
            {
                // No answer: the copy ends with processing held.
                finishWithProcessingHeld(true);
                break;
            }
        }
        // After kConvergeTimeoutSeconds of rounds, the remaining pages are copied with processing
        // held rather than by the audio thread.
        if (secondsSince(start) > kConvergeTimeoutSeconds)
        {
            finishWithProcessingHeld(true);
            break;
        }
        pause();
    }
    // With the stage back to Idle, later boundaries cost one load and do nothing.
    stage.store(Idle, std::memory_order_release);
    // Every path to this point has captured the headers, either at a boundary or with processing
    // held, so they are written from those values.
    return writeHeaders(firstRecord, error);
}

bool LiveStateCapture::encodeWithProcessingHeld(const SessionStateChunk::ChunkAllocator& allocate,
                                                std::string& error)
{
    if (hooks.suspendProcessing)
        hooks.suspendProcessing(true);
    // Queued edits first, as the audio thread would have drained them.
    if (runtime.drainControlCommands(false))
        runtime.markControlStateSnapshotDirty();
    runtime.publishControlStateSnapshotFromRt();
    const bool encoded = session.encodeStateChunkV2(allocate, error);
    if (hooks.suspendProcessing)
        hooks.suspendProcessing(false);
    return encoded;
}

void LiveStateCapture::finishWithProcessingHeld(bool copy)
{
    if (hooks.suspendProcessing)
        hooks.suspendProcessing(true);
    // No block runs now; one may have finished the save just before.
    if (stage.load(std::memory_order_acquire) != Finished)
    {
        if (copy)
            finishJobs();
        else
            installJournals(false);
    }
    stage.store(Idle, std::memory_order_release);
    if (hooks.suspendProcessing)
        hooks.suspendProcessing(false);
}

bool LiveStateCapture::writeHeaders(std::uint8_t* firstRecord, std::string& error) const
{
    std::uint8_t* at = firstRecord;
    for (std::size_t i = 0; i < jobCount; ++i)
    {
        const Job& job = *jobs[i];
        if (job.headerCapture != SessionStateChunk::HeaderCapture::Ok)
        {
            // The first loop whose header could not be read fails the whole save with that loop's
            // message.
            error = SessionStateChunk::headerCaptureError(*job.slot, job.headerCapture);
            return false;
        }
        writeLoopRecordHeader(at, job.header);
        at += loopRecordBytes(static_cast<std::int32_t>(job.frames));
    }
    return true;
}

bool LiveStateCapture::waitForStage(Stage target, double timeoutSeconds) const
{
    const Clock::time_point start = Clock::now();
    for (;;)
    {
        const int now = stage.load(std::memory_order_acquire);
        if (now == target)
            return true;
        // A declined finish is an answer too.
        if (now == FinishDeclined || secondsSince(start) > timeoutSeconds)
            return false;
        pause();
    }
}

bool LiveStateCapture::waitWhile(Stage passing) const
{
    // Starting lasts only a publish and one journal install per loop, so yielding is enough here.
    while (stage.load(std::memory_order_acquire) == passing)
        std::this_thread::yield();
    return true;
}

bool LiveStateCapture::serviceAtBlockBoundary() noexcept
{
    const int now = stage.load(std::memory_order_acquire);
    // Only the two request stages call for work; every other stage leaves the boundary untouched.
    if (now == StartRequested)
        startAtBoundary();
    else if (now == FinishRequested)
        return finishAtBoundary();
    return false;
}

void LiveStateCapture::startAtBoundary() noexcept
{
    int expected = StartRequested;
    // Only one side can move the stage out of StartRequested, this boundary or the saving thread's
    // fallback to Idle, so journals are never installed after the save gave up on the audio
    // thread.
    if (!stage.compare_exchange_strong(expected, Starting, std::memory_order_acq_rel))
        return;
    // The control state of this boundary, with every edit drained so far.
    runtime.publishControlStateSnapshotFromRt();
    // The journals go in at the same boundary whose control state was published, so every sample
    // written after it is marked.
    installJournals(true);
    stage.store(Started, std::memory_order_release);
}

bool LiveStateCapture::finishAtBoundary() noexcept
{
    int expected = FinishRequested;
    if (!stage.compare_exchange_strong(expected, Finishing, std::memory_order_acq_rel))
        return false;
    // Bounded work only: more pages than that and the saving thread copies another round.
    if (markedPages() > kMaxPagesForAudioThread)
    {
        stage.store(FinishDeclined, std::memory_order_release);
        return false;
    }
    pagesCopiedByAudioThread = finishJobs();
    // The release store makes the copied pages and the read headers visible to the saving thread,
    // which acquires the stage.
    stage.store(Finished, std::memory_order_release);
    return true;
}

std::uint32_t LiveStateCapture::finishJobs() noexcept
{
    const auto copied = static_cast<std::uint32_t>(copyMarkedPages());
    // The headers are read after the last copy and at the same boundary, so each loop's window and
    // transport match its saved audio.
    for (std::size_t i = 0; i < jobCount; ++i)
        jobs[i]->headerCapture = session.captureLoopRecordHeader(*jobs[i]->slot, jobs[i]->header);
    // With the journals removed, later writes are no longer marked; the chunk already holds the
    // audio as of this boundary.
    installJournals(false);
    return copied;
}

void LiveStateCapture::installJournals(bool install) noexcept
{
    for (std::size_t i = 0; i < jobCount; ++i)
        engine.setLoopWriteJournal(jobs[i]->slot->handle, install ? &jobs[i]->journal : nullptr);
}

std::uint32_t LiveStateCapture::markedPages() const noexcept
{
    std::uint32_t marked = 0;
    for (std::size_t i = 0; i < jobCount; ++i)
        marked += jobs[i]->journal.markedPageCount();
    return marked;
}

std::uint64_t LiveStateCapture::copyMarkedPages() noexcept
{
    std::uint64_t copied = 0;
    for (std::size_t i = 0; i < jobCount; ++i)
    {
        Job& job = *jobs[i];
        job.journal.takeMarkedPages(
            [&](std::uint32_t page)
            {
                copyPage(job, page);
                ++copied;
            });
    }
    return copied;
}

void LiveStateCapture::copyPage(Job& job, std::uint32_t page) noexcept
{
    // A page index maps to its first frame. Pages of 1024 frames, for example, put page 2 at frame
    // 2048; a loop of 2500 frames then copies 452 frames for that page. A page past the end copies
    // nothing.
    const std::uint32_t first = page * BufferWriteJournal::kPageFrames;
    if (first >= job.frames)
        return;
    const std::uint32_t count = std::min(BufferWriteJournal::kPageFrames, job.frames - first);
    // The samples are interleaved left and right floats, so frame f sits 8·f bytes into the
    // record's samples.
    writeInterleavedSamples(job.samples + 2 * sizeof(float) * first, job.slot->bufferLeft.data() + first,
                            job.slot->bufferRight.data() + first, count);
}

} // namespace tolv::state
