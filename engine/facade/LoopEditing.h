#pragma once

#include "engine/core/BufferWriteJournal.h"
#include "engine/facade/ScheduledCommand.h"
#include "engine/core/Status.h"
#include "engine/core/VoiceHandle.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tolv
{

class Scheduler;

// The engine's committed view of every loop (buffer, region, recorded span)
// and the buffer edits that belong to region changes, plus deferred extend
// and copy edits: scheduled for a timeline sample, captured into a job on
// the audio thread at that sample, carried out later off the audio thread.
// Record updates and command execution run on the audio thread or under the
// engine caller's exclusion; scheduling runs on the control thread under the
// same exclusion; processNextPendingJob must not overlap blocks that touch
// the same voices.
class LoopEditing
{
public:
    static constexpr std::size_t kMaxRequests = 1024;
    static constexpr std::size_t kMaxJobs = 1024;

    enum class InsufficientSourcePolicy : std::uint32_t
    {
        Refuse = 0,
        FillWithSilence = 1,
    };

    enum class JobKind : std::uint8_t
    {
        Extend = 0,
        Copy = 1,
    };

    struct Boundaries
    {
        std::uint32_t loopStartFrame = 0;
        std::uint32_t loopEndFrame = 0;
        std::uint32_t recordedStartFrame = 0;
        std::uint32_t recordedEndFrame = 0;
    };

    // A loop's whole buffer and where its region and recorded material lie.
    struct ExportSnapshot
    {
        std::vector<double> left;
        std::vector<double> right;
        std::uint32_t bufferFrames = 0;
        std::uint32_t loopStartFrame = 0;
        std::uint32_t loopEndFrame = 0;
        std::uint32_t recordedStartFrame = 0;
        std::uint32_t recordedEndFrame = 0;
    };

    struct JobResult
    {
        Status status;
        JobKind kind = JobKind::Extend;
        VoiceId targetVoice = kInvalidVoiceId;
        VoiceId sourceVoice = kInvalidVoiceId;
    };

    explicit LoopEditing(std::uint32_t maxVoiceCount);

    std::uint32_t maxVoices() const { return voiceCount; }
    bool isValidVoice(VoiceId id) const { return id < voiceCount; }
    Status validateConfiguredVoice(VoiceId id) const;
    void setScheduler(Scheduler* newScheduler) { scheduler = newScheduler; }

    Status setVoiceStorage(VoiceId id, double* left, double* right, std::uint32_t frames);
    // Region change without clearing: creation and loading.
    Status setLoopRegion(VoiceId id, std::uint32_t start, std::uint32_t end);
    // Region change applied by a boundary command: frames entering the loop
    // from outside both the old region and the recorded span are silenced.
    Status setLoopBoundaries(VoiceId id, std::uint32_t start, std::uint32_t end);
    Status setRecordedBounds(VoiceId id, std::uint32_t start, std::uint32_t end);

    Result<Boundaries> getLoopBoundaries(VoiceId id) const;
    Result<std::uint32_t> getLoopStartFrame(VoiceId id) const;
    Result<std::uint32_t> getLoopEndFrame(VoiceId id) const;
    Result<std::uint32_t> getRecordedStartFrame(VoiceId id) const;
    Result<std::uint32_t> getRecordedEndFrame(VoiceId id) const;
    // Copies the whole buffer: allocates, message thread only. The recorded
    // span it reports covers the loop region, which always plays, so that a
    // dump made from it loads back (a dump needs its region inside its span).
    Result<ExportSnapshot> captureExportSnapshot(VoiceId id) const;

    // A destroyed loop, so that nothing of it reaches a new loop in its slot:
    // its record is cleared, requests and queued jobs that would write to it
    // are dropped, and copies from it are cancelled (their commands then do
    // nothing). The caller drops the scheduler commands aimed at it.
    void releaseVoice(VoiceId id);
    // The voice's journal, told of every frame a job writes (null: none).
    void setWriteJournal(VoiceId id, BufferWriteJournal* journal);

    // Control thread.
    Status scheduleExtendLoop(VoiceId id, std::uint64_t sampleTime, std::uint32_t frames,
                              InsufficientSourcePolicy policy);
    // Allocates the snapshot storage for the source buffer here, so that the
    // audio thread only copies.
    Status scheduleCopyLoop(VoiceId source, VoiceId target, std::uint64_t sampleTime);

    // Audio thread: the scheduler's extend and copy commands land here.
    Status executeScheduledCommand(const ScheduledCommand& command, std::uint32_t frameOffset);

    // Off the audio thread, oldest job first.
    JobResult processNextPendingJob();
    std::size_t pendingJobCount() const { return jobCount; }

private:
    struct Record
    {
        double* left = nullptr;
        double* right = nullptr;
        std::uint32_t bufferFrames = 0;
        std::uint32_t loopStartFrame = 0;
        std::uint32_t loopEndFrame = 0;
        std::uint32_t recordedStartFrame = 0;
        std::uint32_t recordedEndFrame = 0;
        bool configured = false;
        BufferWriteJournal* writeJournal = nullptr;
    };

    struct PendingRequest
    {
        JobKind kind = JobKind::Extend;
        VoiceId targetVoice = kInvalidVoiceId;
        VoiceId sourceVoice = kInvalidVoiceId;
        std::uint64_t sampleTime = 0;
        std::uint64_t sequence = 0;
        std::uint32_t extendFrames = 0;
        InsufficientSourcePolicy policy = InsufficientSourcePolicy::Refuse;
        std::vector<double> snapshotLeft;
        std::vector<double> snapshotRight;
        std::uint32_t copyFrames = 0;
        // Taken by its command on the audio thread.
        bool scheduled = false;
        bool consumed = false;
        // Its source was destroyed: its command retires it and does nothing.
        bool cancelled = false;
    };

    struct PendingJob
    {
        JobKind kind = JobKind::Extend;
        VoiceId targetVoice = kInvalidVoiceId;
        VoiceId sourceVoice = kInvalidVoiceId;
        std::uint32_t extendFrames = 0;
        InsufficientSourcePolicy policy = InsufficientSourcePolicy::Refuse;
        Boundaries captured;
        std::vector<double> snapshotLeft;
        std::vector<double> snapshotRight;
        std::uint32_t copyFrames = 0;
    };

    Status checkRegionChange(VoiceId id, std::uint32_t start, std::uint32_t end) const;
    static void clearFrames(const Record& record, std::uint64_t start, std::uint64_t end);

    Status enqueueRequest(PendingRequest&& request);
    Status scheduleCommandForRequest(const PendingRequest& request);
    PendingRequest* findRequestForScheduledCommand(const ScheduledCommand& command);
    Status enqueueJob(PendingRequest& request);
    Status processExtendJob(const PendingJob& job);
    Status processCopyJob(const PendingJob& job);
    void compactConsumedRequests();

    std::uint32_t voiceCount = 0;
    std::unique_ptr<Record[]> records;
    Scheduler* scheduler = nullptr;
    std::unique_ptr<PendingRequest[]> requests;
    std::size_t requestCount = 0;
    std::atomic<std::uint64_t> nextRequestSequence{0};
    std::unique_ptr<PendingJob[]> jobs;
    std::size_t jobHead = 0;
    std::size_t jobCount = 0;
};

} // namespace tolv
