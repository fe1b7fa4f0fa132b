#include "engine/facade/LoopEditing.h"

#include "engine/facade/Scheduler.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tolv
{

// One Record is kept per voice. Requests and jobs live in fixed arrays of kMaxRequests and
// kMaxJobs slots.
LoopEditing::LoopEditing(std::uint32_t maxVoiceCount)
    : voiceCount(maxVoiceCount), records(new Record[maxVoiceCount]),
      requests(new PendingRequest[kMaxRequests]), jobs(new PendingJob[kMaxJobs])
{
}

// An out-of-range id gives InvalidVoiceId. An id in range whose storage was never set gives
// InvalidState.
Status LoopEditing::validateConfiguredVoice(VoiceId id) const
{
    if (!isValidVoice(id))
        return makeStatus(StatusCode::InvalidVoiceId);
    if (!records[id].configured)
        return makeStatus(StatusCode::InvalidState);
    return {};
}

// Sets both the loop and recorded regions to the whole buffer and detaches any write journal, so a
// voice given new storage starts with fresh bounds. Zero frames and null channels are refused.
Status LoopEditing::setVoiceStorage(VoiceId id, double* left, double* right, std::uint32_t frames)
{
    if (!isValidVoice(id))
        return makeStatus(StatusCode::InvalidVoiceId);
    if (left == nullptr || right == nullptr)
        return makeStatus(StatusCode::NullPointer);
    if (frames == 0)
        return makeStatus(StatusCode::InvalidArgument);
    Record& record = records[id];
    record.left = left;
    record.right = right;
    record.bufferFrames = frames;
    record.loopStartFrame = 0;
    record.loopEndFrame = frames;
    record.recordedStartFrame = 0;
    record.recordedEndFrame = frames;
    record.configured = true;
    record.writeJournal = nullptr;
    return {};
}

Status LoopEditing::checkRegionChange(VoiceId id, std::uint32_t start, std::uint32_t end) const
{
    const Status configured = validateConfiguredVoice(id);
    if (!configured.ok())
        return configured;
    if (start >= end || end > records[id].bufferFrames)
        return makeStatus(StatusCode::InvalidArgument);
    return {};
}

// end is clamped to the buffer, and an empty or inverted range writes nothing. markRange takes an
// inclusive last frame, hence end - 1: clearing 10 to 20 marks frames 10 through 19.
void LoopEditing::clearFrames(const Record& record, std::uint64_t start, std::uint64_t end)
{
    end = std::min<std::uint64_t>(end, record.bufferFrames);
    if (start >= end)
        return;
    std::fill(record.left + start, record.left + end, 0.0);
    std::fill(record.right + start, record.right + end, 0.0);
    if (record.writeJournal != nullptr)
        record.writeJournal->markRange(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end - 1));
}

// Moves the loop only. Nothing is cleared and the recorded region is left as it was.
Status LoopEditing::setLoopRegion(VoiceId id, std::uint32_t start, std::uint32_t end)
{
    const Status checked = checkRegionChange(id, start, end);
    if (!checked.ok())
        return checked;
    records[id].loopStartFrame = start;
    records[id].loopEndFrame = end;
    return {};
}

// Widening clears only frames outside both the old loop and the recorded region, so recorded audio
// there is kept. Example: loop 100 to 200, recorded 50 to 200, new start 20 clears 20 to 49, and
// the recorded start becomes 20. With a recorded start of 10 instead, the range runs from 20 down
// to 10 and nothing is cleared. Narrowing clears nothing. The recorded region only grows.
Status LoopEditing::setLoopBoundaries(VoiceId id, std::uint32_t start, std::uint32_t end)
{
    const Status checked = checkRegionChange(id, start, end);
    if (!checked.ok())
        return checked;
    Record& record = records[id];
    if (start < record.loopStartFrame)
        clearFrames(record, start, std::min(record.loopStartFrame, record.recordedStartFrame));
    if (end > record.loopEndFrame)
        clearFrames(record, std::max(record.loopEndFrame, record.recordedEndFrame), end);
    record.loopStartFrame = start;
    record.loopEndFrame = end;
    record.recordedStartFrame = std::min(record.recordedStartFrame, start);
    record.recordedEndFrame = std::max(record.recordedEndFrame, end);
    return {};
}

// Unlike the loop region, an empty recorded region with start equal to end is accepted.
Status LoopEditing::setRecordedBounds(VoiceId id, std::uint32_t start, std::uint32_t end)
{
    const Status configured = validateConfiguredVoice(id);
    if (!configured.ok())
        return configured;
    if (end < start || end > records[id].bufferFrames)
        return makeStatus(StatusCode::InvalidArgument);
    records[id].recordedStartFrame = start;
    records[id].recordedEndFrame = end;
    return {};
}

Result<LoopEditing::Boundaries> LoopEditing::getLoopBoundaries(VoiceId id) const
{
    Result<Boundaries> result;
    result.status = validateConfiguredVoice(id);
    if (!result.status.ok())
        return result;
    const Record& record = records[id];
    result.value = {record.loopStartFrame, record.loopEndFrame, record.recordedStartFrame,
                    record.recordedEndFrame};
    return result;
}

namespace
{
// Reads one field through a pointer to member. On failure the value is 0 and the error status is
// passed through.
template <typename Field>
Result<std::uint32_t> boundaryField(const Result<LoopEditing::Boundaries>& boundaries, Field field)
{
    return {boundaries.status, boundaries.status.ok() ? boundaries.value.*field : 0u};
}
} // namespace

Result<std::uint32_t> LoopEditing::getLoopStartFrame(VoiceId id) const
{
    return boundaryField(getLoopBoundaries(id), &Boundaries::loopStartFrame);
}

Result<std::uint32_t> LoopEditing::getLoopEndFrame(VoiceId id) const
{
    return boundaryField(getLoopBoundaries(id), &Boundaries::loopEndFrame);
}

Result<std::uint32_t> LoopEditing::getRecordedStartFrame(VoiceId id) const
{
    return boundaryField(getLoopBoundaries(id), &Boundaries::recordedStartFrame);
}

Result<std::uint32_t> LoopEditing::getRecordedEndFrame(VoiceId id) const
{
    return boundaryField(getLoopBoundaries(id), &Boundaries::recordedEndFrame);
}

// Here an unconfigured voice reports InvalidVoiceId rather than InvalidState. The whole buffer is
// copied, not just the loop, and the reported recorded range is widened to cover the loop. If
// allocation fails, the snapshot is emptied and CapacityExceeded is returned.
Result<LoopEditing::ExportSnapshot> LoopEditing::captureExportSnapshot(VoiceId id) const
{
    Result<ExportSnapshot> result;
    if (!isValidVoice(id) || !records[id].configured)
    {
        result.status = makeStatus(StatusCode::InvalidVoiceId);
        return result;
    }
    const Record& record = records[id];
    if (record.recordedEndFrame < record.recordedStartFrame ||
        record.bufferFrames < record.recordedEndFrame || record.bufferFrames < record.loopEndFrame ||
        record.loopStartFrame >= record.loopEndFrame)
    {
        result.status = makeStatus(StatusCode::InvalidState);
        return result;
    }
    ExportSnapshot& snapshot = result.value;
    try
    {
        snapshot.left.assign(record.left, record.left + record.bufferFrames);
        snapshot.right.assign(record.right, record.right + record.bufferFrames);
    }
    catch (const std::bad_alloc&)
    {
        snapshot = {};
        result.status = makeStatus(StatusCode::CapacityExceeded);
        return result;
    }
    snapshot.bufferFrames = record.bufferFrames;
    snapshot.loopStartFrame = record.loopStartFrame;
    snapshot.loopEndFrame = record.loopEndFrame;
    snapshot.recordedStartFrame = std::min(record.recordedStartFrame, record.loopStartFrame);
    snapshot.recordedEndFrame = std::max(record.recordedEndFrame, record.loopEndFrame);
    return result;
}

// A stable compaction: unconsumed requests move to the front and keep their relative order, which
// findRequestForScheduledCommand does not rely on since it compares sequence numbers.
void LoopEditing::compactConsumedRequests()
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < requestCount; ++i)
    {
        if (requests[i].consumed)
            continue;
        if (kept != i)
            requests[kept] = std::move(requests[i]);
        ++kept;
    }
    // Releases snapshot storage left by requests that failed on the audio thread.
    for (std::size_t i = kept; i < requestCount; ++i)
        requests[i] = PendingRequest{};
    requestCount = kept;
}

// Compacting first lets retired slots be reused before capacity is checked. The request is placed
// at slot requestCount but counted only once its command is queued. If queuing fails, the slot is
// reset and the count is unchanged. sequence records creation order.
Status LoopEditing::enqueueRequest(PendingRequest&& request)
{
    compactConsumedRequests();
    if (requestCount >= kMaxRequests)
        return makeStatus(StatusCode::CapacityExceeded);
    if (scheduler == nullptr)
        return makeStatus(StatusCode::InvalidState);
    request.sequence = nextRequestSequence.fetch_add(1, std::memory_order_relaxed);
    requests[requestCount] = std::move(request);
    const Status scheduled = scheduleCommandForRequest(requests[requestCount]);
    if (!scheduled.ok())
    {
        requests[requestCount] = PendingRequest{};
        return scheduled;
    }
    ++requestCount;
    return {};
}

// The command carries only the kind, target and sample time. findRequestForScheduledCommand
// matches the request back by those same three.
Status LoopEditing::scheduleCommandForRequest(const PendingRequest& request)
{
    ScheduledCommand command;
    command.type =
        request.kind == JobKind::Extend ? ScheduledCommandType::ExtendLoop : ScheduledCommandType::CopyLoop;
    command.voiceId = request.targetVoice;
    command.sampleTime = request.sampleTime;
    if (!scheduler->scheduleCommand(command))
        return makeStatus(StatusCode::QueueOverflow);
    return {};
}

// An extend reads from its own voice, so source and target are the same id.
Status LoopEditing::scheduleExtendLoop(VoiceId id, std::uint64_t sampleTime, std::uint32_t frames,
                                       InsufficientSourcePolicy policy)
{
    if (frames == 0)
        return makeStatus(StatusCode::InvalidArgument);
    const Status configured = validateConfiguredVoice(id);
    if (!configured.ok())
        return configured;
    PendingRequest request;
    request.kind = JobKind::Extend;
    request.targetVoice = id;
    request.sourceVoice = id;
    request.sampleTime = sampleTime;
    request.extendFrames = frames;
    request.policy = policy;
    return enqueueRequest(std::move(request));
}

// copyFrames is the source buffer's size at scheduling time. The snapshot is allocated here, so
// the due command only writes into it. executeScheduledCommand refuses the copy if the source size
// has changed by then.
Status LoopEditing::scheduleCopyLoop(VoiceId source, VoiceId target, std::uint64_t sampleTime)
{
    if (source == target)
        return makeStatus(StatusCode::InvalidArgument);
    if (!isValidVoice(source) || !isValidVoice(target))
        return makeStatus(StatusCode::InvalidVoiceId);
    if (!records[source].configured || !records[target].configured)
        return makeStatus(StatusCode::InvalidState);
    PendingRequest request;
    request.kind = JobKind::Copy;
    request.targetVoice = target;
    request.sourceVoice = source;
    request.sampleTime = sampleTime;
    request.copyFrames = records[source].bufferFrames;
    try
    {
        request.snapshotLeft.resize(request.copyFrames);
        request.snapshotRight.resize(request.copyFrames);
    }
    catch (const std::bad_alloc&)
    {
        return makeStatus(StatusCode::CapacityExceeded);
    }
    return enqueueRequest(std::move(request));
}

// Only requests not yet scheduled or consumed can match. Among several matches the lowest sequence
// wins, so two requests with the same kind, target and time are bound in the order they were made.
LoopEditing::PendingRequest* LoopEditing::findRequestForScheduledCommand(const ScheduledCommand& command)
{
    const JobKind kind = command.type == ScheduledCommandType::ExtendLoop ? JobKind::Extend : JobKind::Copy;
    PendingRequest* found = nullptr;
    for (std::size_t i = 0; i < requestCount; ++i)
    {
        PendingRequest& request = requests[i];
        if (request.scheduled || request.consumed || request.kind != kind ||
            request.targetVoice != command.voiceId || request.sampleTime != command.sampleTime)
            continue;
        if (found == nullptr || request.sequence < found->sequence)
            found = &request;
    }
    return found;
}

// The ring's tail slot is (jobHead + jobCount) % kMaxJobs. captured holds the target's boundaries
// at the moment the command falls due, and the job later applies these rather than the record's
// values at processing time.
Status LoopEditing::enqueueJob(PendingRequest& request)
{
    if (jobCount >= kMaxJobs)
        return makeStatus(StatusCode::CapacityExceeded);
    const Record& target = records[request.targetVoice];
    PendingJob& job = jobs[(jobHead + jobCount) % kMaxJobs];
    job.kind = request.kind;
    job.targetVoice = request.targetVoice;
    job.sourceVoice = request.sourceVoice;
    job.extendFrames = request.extendFrames;
    job.policy = request.policy;
    job.captured = {target.loopStartFrame, target.loopEndFrame, target.recordedStartFrame,
                    target.recordedEndFrame};
    // Moves, never copies: the audio thread must not allocate or free here.
    job.snapshotLeft = std::move(request.snapshotLeft);
    job.snapshotRight = std::move(request.snapshotRight);
    job.copyFrames = request.copyFrames;
    ++jobCount;
    return {};
}

Status LoopEditing::executeScheduledCommand(const ScheduledCommand& command, std::uint32_t /*frameOffset*/)
{
    if (command.type != ScheduledCommandType::ExtendLoop && command.type != ScheduledCommandType::CopyLoop)
        return makeStatus(StatusCode::InvalidArgument);
    PendingRequest* request = findRequestForScheduledCommand(command);
    if (request == nullptr)
        return makeStatus(StatusCode::InvalidState);
    // Marked before any early return, so the same request can never match a second command.
    request->scheduled = true;
    // cancelled means the source voice was released; the request is retired without a job and the
    // command counts as done.
    if (request->cancelled)
    {
        request->consumed = true;
        return {};
    }

    Status status;
    if (request->kind == JobKind::Copy)
    {
        const Record& source = records[request->sourceVoice];
        // The copy goes ahead only while the source still has the buffer size the snapshot was
        // sized for. The source audio as it is at this sample is what the job later writes.
        if (!source.configured || source.bufferFrames != request->copyFrames ||
            request->snapshotLeft.size() != request->copyFrames)
            status = makeStatus(StatusCode::InvalidState);
        else
        {
            std::copy(source.left, source.left + source.bufferFrames, request->snapshotLeft.begin());
            std::copy(source.right, source.right + source.bufferFrames, request->snapshotRight.begin());
        }
    }
    if (status.ok())
        status = enqueueJob(*request);
    // A failed request is retired too, so that it cannot hold a slot forever;
    // its storage is released at the next compaction, off the audio thread.
    request->consumed = true;
    return status;
}

void LoopEditing::setWriteJournal(VoiceId id, BufferWriteJournal* journal)
{
    if (isValidVoice(id))
        records[id].writeJournal = journal;
}

// Requests targeting the voice are retired. Those that only read from it are cancelled, so the due
// command still finds and retires them without copying. Jobs targeting the voice are dropped and
// the ring is closed up in order. Copy jobs reading from this voice stay, since their snapshot is
// already taken.
void LoopEditing::releaseVoice(VoiceId id)
{
    if (!isValidVoice(id))
        return;
    records[id] = Record{};
    for (std::size_t i = 0; i < requestCount; ++i)
    {
        PendingRequest& request = requests[i];
        if (request.targetVoice == id)
            request.consumed = true;
        else if (request.sourceVoice == id)
            request.cancelled = true;
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < jobCount; ++k)
    {
        PendingJob& job = jobs[(jobHead + k) % kMaxJobs];
        if (job.targetVoice == id)
        {
            job = PendingJob{};
            continue;
        }
        if (kept != k)
        {
            jobs[(jobHead + kept) % kMaxJobs] = std::move(job);
            job = PendingJob{};
        }
        ++kept;
    }
    jobCount = kept;
}

// Jobs are taken in FIFO order from jobHead. An empty ring gives InvalidState.
LoopEditing::JobResult LoopEditing::processNextPendingJob()
{
    JobResult result;
    if (jobCount == 0)
    {
        result.status = makeStatus(StatusCode::InvalidState);
        return result;
    }
    // Taking the job out releases its snapshot here, off the audio thread.
    PendingJob job = std::move(jobs[jobHead]);
    jobs[jobHead] = PendingJob{};
    jobHead = (jobHead + 1) % kMaxJobs;
    --jobCount;

    result.kind = job.kind;
    result.targetVoice = job.targetVoice;
    result.sourceVoice = job.sourceVoice;
    result.status = job.kind == JobKind::Extend ? processExtendJob(job) : processCopyJob(job);
    return result;
}

// Moves the captured loop end forward by extendFrames. Frames between the old end and the recorded
// end already hold audio; any shortfall is zeroed unless the policy is Refuse. Example: loop 0 to
// 1000, recorded end 1200, extend 500. newEnd is 1500 and 200 frames are available, so 1200 to
// 1499 is cleared, giving loop 0 to 1500 and recorded end 1500. The buffer's capacity is checked
// before the policy.
Status LoopEditing::processExtendJob(const PendingJob& job)
{
    if (!isValidVoice(job.targetVoice))
        return makeStatus(StatusCode::InvalidVoiceId);
    Record& record = records[job.targetVoice];
    const std::uint64_t start = job.captured.loopStartFrame;
    const std::uint64_t end = job.captured.loopEndFrame;
    if (!record.configured || end < start || record.bufferFrames < end)
        return makeStatus(StatusCode::InvalidState);
    const std::uint64_t newEnd = end + job.extendFrames;
    if (record.bufferFrames < newEnd)
        return makeStatus(StatusCode::CapacityExceeded);

    const std::uint64_t recordedEnd = job.captured.recordedEndFrame;
    const std::uint64_t available = recordedEnd > end ? recordedEnd - end : 0;
    if (available < job.extendFrames)
    {
        if (job.policy == InsufficientSourcePolicy::Refuse)
            return makeStatus(StatusCode::InvalidState);
        clearFrames(record, end + available, newEnd);
    }
    record.loopStartFrame = static_cast<std::uint32_t>(start);
    record.loopEndFrame = static_cast<std::uint32_t>(newEnd);
    record.recordedStartFrame = std::min(job.captured.recordedStartFrame, record.loopStartFrame);
    record.recordedEndFrame = static_cast<std::uint32_t>(std::max(recordedEnd, newEnd));
    return {};
}

// Writes the snapshot over the first copyFrames frames of the target; frames past that are
// untouched. The captured boundaries must lie within copyFrames and are restored as they were when
// the command fell due. The journal marks frames 0 through copyFrames - 1.
Status LoopEditing::processCopyJob(const PendingJob& job)
{
    if (!isValidVoice(job.targetVoice))
        return makeStatus(StatusCode::InvalidVoiceId);
    Record& record = records[job.targetVoice];
    if (!record.configured)
        return makeStatus(StatusCode::InvalidState);
    if (record.bufferFrames < job.copyFrames || job.snapshotLeft.size() < job.copyFrames ||
        job.snapshotRight.size() < job.copyFrames)
        return makeStatus(StatusCode::CapacityExceeded);
    if (job.copyFrames < job.captured.loopEndFrame || job.copyFrames < job.captured.recordedEndFrame)
        return makeStatus(StatusCode::CapacityExceeded);
    std::copy(job.snapshotLeft.begin(), job.snapshotLeft.begin() + job.copyFrames, record.left);
    std::copy(job.snapshotRight.begin(), job.snapshotRight.begin() + job.copyFrames, record.right);
    if (record.writeJournal != nullptr)
        record.writeJournal->markRange(0, job.copyFrames - 1);
    record.loopStartFrame = job.captured.loopStartFrame;
    record.loopEndFrame = job.captured.loopEndFrame;
    record.recordedStartFrame = job.captured.recordedStartFrame;
    record.recordedEndFrame = job.captured.recordedEndFrame;
    return {};
}

} // namespace tolv
