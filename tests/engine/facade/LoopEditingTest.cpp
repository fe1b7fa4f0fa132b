/*
 * Exercises LoopEditing against two 10000-frame stereo buffers registered as voices 0 and 1, with
 * a Scheduler wired in. Extend and copy requests go from the schedule calls through the
 * scheduler's command ring to executeScheduledCommand, which turns each one into a pending job
 * that processNextPendingJob carries out. The fixture's runBlock stands in for the audio thread
 * for one block and collects the status of every command forwarded in it. The required order is:
 * schedule, run the block containing the sample, then process the job. The tests cover validation,
 * which frames boundary changes silence, extend policies, when copy snapshots are taken or
 * refused, request and job capacity, and the frames an export reports.
 */
#include "engine/facade/LoopEditing.h"
#include "engine/files/LoopLoad.h"
#include "engine/facade/Scheduler.h"
#include "plugin/AllocationCounter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

using namespace tolv;
using Policy = LoopEditing::InsufficientSourcePolicy;

// Each frame holds 1 + its index, so a cleared frame (0) stands out.
struct Buffer
{
    // Both channels get the requested length before refill writes the ramp, so the indices refill
    // touches are always in range.
    explicit Buffer(std::uint32_t frames) : left(frames), right(frames) { refill(); }
    void refill()
    {
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            // Frame 5 holds 6.0 on the left and -6.0 on the right, and frame 9999 holds 10000.0
            // and -10000.0; the copy test checks these values.
            left[i] = 1.0 + i;
            right[i] = -1.0 - i;
        }
    }
    // Every refilled value has magnitude at least 1, so this is true only where something wrote
    // silence to both channels.
    bool isCleared(std::uint32_t i) const { return left[i] == 0.0 && right[i] == 0.0; }
    std::vector<double> left;
    std::vector<double> right;
};

class LoopEditingTest : public ::testing::Test
{
protected:
    // Voices 0 and 1 get storage and voices 2 and 3 of the four slots stay without it, so tests
    // can use voice 2 to reach InvalidState while keeping a valid id.
    void SetUp() override
    {
        editing.setScheduler(scheduler.get());
        ASSERT_TRUE(editing.setVoiceStorage(0, a.left.data(), a.right.data(), 10000).ok());
        ASSERT_TRUE(editing.setVoiceStorage(1, b.left.data(), b.right.data(), 10000).ok());
    }

    // Runs the audio side for one block, forwarding loop-editing commands.
    std::vector<Status> runBlock(std::uint64_t start, std::uint32_t frames)
    {
        // Cleared first, so after the call statuses holds only the commands that ran in this
        // block.
        statuses.clear();
        scheduler->executeScheduledCommandsForBlock(
            start, frames,
            [](const ScheduledCommand& command, std::uint32_t offset, void* user)
            {
                // The lambda captures nothing, so it converts to a plain function pointer and the
                // fixture reaches it through the user argument.
                auto* self = static_cast<LoopEditingTest*>(user);
                self->statuses.push_back(self->editing.executeScheduledCommand(command, offset));
            },
            this);
        return statuses;
    }

    // editing keeps the raw pointer handed over in SetUp. Because scheduler is declared before
    // editing, it is destroyed after editing and outlives that pointer.
    std::unique_ptr<Scheduler> scheduler = std::make_unique<Scheduler>();
    // Four voice slots: maxVoices reports 4, and ids 4 and above are InvalidVoiceId.
    LoopEditing editing{4};
    Buffer a{10000};
    Buffer b{10000};
    std::vector<Status> statuses;
};

TEST_F(LoopEditingTest, StorageValidation)
{
    double sample = 0.0;
    // Id 4 is one past the last of the four slots.
    EXPECT_EQ(editing.setVoiceStorage(4, &sample, &sample, 1).code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(editing.setVoiceStorage(2, nullptr, &sample, 1).code, StatusCode::NullPointer);
    EXPECT_EQ(editing.setVoiceStorage(2, &sample, &sample, 0).code, StatusCode::InvalidArgument);
    // Voice 2 has a valid id but no storage, so region calls answer InvalidState rather than
    // InvalidVoiceId.
    EXPECT_EQ(editing.setLoopRegion(2, 0, 1).code, StatusCode::InvalidState);
    EXPECT_EQ(editing.getLoopBoundaries(2).status.code, StatusCode::InvalidState);
    EXPECT_EQ(editing.getLoopEndFrame(9).status.code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(editing.maxVoices(), 4u);

    // Registering storage sets both the loop and the recorded span to the whole buffer, 0 to
    // 10000.
    auto bounds = editing.getLoopBoundaries(0);
    ASSERT_TRUE(bounds.status.ok());
    EXPECT_EQ(bounds.value.loopStartFrame, 0u);
    EXPECT_EQ(bounds.value.loopEndFrame, 10000u);
    EXPECT_EQ(bounds.value.recordedStartFrame, 0u);
    EXPECT_EQ(bounds.value.recordedEndFrame, 10000u);
}

TEST_F(LoopEditingTest, RegionArgumentsAreChecked)
{
    // Both setters enforce the same rules: the end must be greater than the start (500..500 and
    // 600..500 are refused), and the end may reach the 10000-frame buffer length but not go past
    // it.
    for (auto setter : {&LoopEditing::setLoopRegion, &LoopEditing::setLoopBoundaries})
    {
        EXPECT_EQ((editing.*setter)(0, 500, 500).code, StatusCode::InvalidArgument);
        EXPECT_EQ((editing.*setter)(0, 600, 500).code, StatusCode::InvalidArgument);
        EXPECT_EQ((editing.*setter)(0, 0, 10001).code, StatusCode::InvalidArgument);
        EXPECT_EQ((editing.*setter)(7, 0, 1).code, StatusCode::InvalidVoiceId);
    }
    // Recorded bounds may be empty (500..500) but not reversed.
    EXPECT_EQ(editing.setRecordedBounds(0, 600, 500).code, StatusCode::InvalidArgument);
    EXPECT_TRUE(editing.setRecordedBounds(0, 500, 500).ok());
}

TEST_F(LoopEditingTest, BoundaryChangeSilencesOnlyFramesNewToTheLoop)
{
    ASSERT_TRUE(editing.setLoopRegion(0, 1000, 2000).ok());
    ASSERT_TRUE(editing.setRecordedBounds(0, 800, 2200).ok());
    // Widening 1000..2000 to 500..2500 against the recorded span 800..2200 silences only 500..799
    // and 2200..2499. Frames 800..999 and 2000..2199 were recorded, so they keep their content,
    // and the recorded span grows to the new loop.
    ASSERT_TRUE(editing.setLoopBoundaries(0, 500, 2500).ok());
    for (std::uint32_t i = 400; i < 2600; ++i)
    {
        const bool cleared = (i >= 500 && i < 800) || (i >= 2200 && i < 2500);
        EXPECT_EQ(a.isCleared(i), cleared) << i;
    }
    auto bounds = editing.getLoopBoundaries(0).value;
    EXPECT_EQ(bounds.loopStartFrame, 500u);
    EXPECT_EQ(bounds.loopEndFrame, 2500u);
    EXPECT_EQ(bounds.recordedStartFrame, 500u);
    EXPECT_EQ(bounds.recordedEndFrame, 2500u);

    // Shrinking clears nothing; the recorded span keeps its extent.
    ASSERT_TRUE(editing.setLoopBoundaries(0, 1000, 1500).ok());
    // Frame 2000 is now outside the loop but keeps its content, and the recorded end stays at
    // 2500.
    EXPECT_FALSE(a.isCleared(2000));
    EXPECT_EQ(editing.getRecordedEndFrame(0).value, 2500u);
}

TEST_F(LoopEditingTest, SetLoopRegionNeverClears)
{
    ASSERT_TRUE(editing.setLoopRegion(0, 1000, 2000).ok());
    ASSERT_TRUE(editing.setRecordedBounds(0, 1000, 2000).ok());
    // Even frames outside the recorded 1000..2000 keep their ramp values, unlike with
    // setLoopBoundaries.
    ASSERT_TRUE(editing.setLoopRegion(0, 0, 9000).ok());
    for (std::uint32_t i = 0; i < 9000; ++i)
        ASSERT_FALSE(a.isCleared(i));
}

TEST_F(LoopEditingTest, ExtendUsesRecordedMaterialOrRefusesOrFillsSilence)
{
    struct Case
    {
        std::uint32_t frames;
        Policy policy;
        StatusCode status;
        std::uint32_t clearedFrom;
        std::uint32_t clearedTo;
        std::uint32_t newEnd;
    };
    // Every case starts from loop 1000..2000 with recorded 1000..5000. Extending by 2500 reaches
    // 4500, which is inside the recorded material, so Refuse succeeds. Extending by 4000 reaches
    // 6000, past the recorded end: Refuse leaves the end at 2000, while FillWithSilence clears
    // 5000..6000. Extending by 9000 would reach 11000, beyond the 10000-frame buffer, so even
    // silence cannot help.
    const Case cases[] = {
        {2500, Policy::Refuse, StatusCode::Ok, 0, 0, 4500},
        {4000, Policy::Refuse, StatusCode::InvalidState, 0, 0, 2000},
        {4000, Policy::FillWithSilence, StatusCode::Ok, 5000, 6000, 6000},
        {9000, Policy::FillWithSilence, StatusCode::CapacityExceeded, 0, 0, 2000},
    };
    for (const Case& c : cases)
    {
        // A previous case may have cleared frames or moved the end, so the buffer and bounds are
        // reset each time.
        a.refill();
        ASSERT_TRUE(editing.setLoopRegion(0, 1000, 2000).ok());
        ASSERT_TRUE(editing.setRecordedBounds(0, 1000, 5000).ok());
        // Sample 100 falls in the block 64..128, so nothing is queued until runBlock(64, 64) runs.
        ASSERT_TRUE(editing.scheduleExtendLoop(0, 100, c.frames, c.policy).ok());
        EXPECT_EQ(editing.pendingJobCount(), 0u);
        runBlock(64, 64);
        ASSERT_EQ(statuses.size(), 1u);
        // Executing the command only queues the job, so it reports Ok even for cases whose job
        // fails later.
        EXPECT_TRUE(statuses[0].ok());
        ASSERT_EQ(editing.pendingJobCount(), 1u);

        const LoopEditing::JobResult result = editing.processNextPendingJob();
        EXPECT_EQ(result.status.code, c.status) << c.frames;
        EXPECT_EQ(result.kind, LoopEditing::JobKind::Extend);
        EXPECT_EQ(result.targetVoice, 0u);
        EXPECT_EQ(result.sourceVoice, 0u);
        for (std::uint32_t i = 1000; i < 7000; ++i)
            ASSERT_EQ(a.isCleared(i), i >= c.clearedFrom && i < c.clearedTo) << c.frames << " at " << i;
        EXPECT_EQ(editing.getLoopEndFrame(0).value, c.newEnd);
        if (c.status == StatusCode::Ok)
        {
            // The recorded end becomes max(5000, newEnd): 4500 leaves it at 5000, and the silence
            // case raises it to 6000.
            EXPECT_EQ(editing.getRecordedEndFrame(0).value, std::max(5000u, c.newEnd));
        }
    }
}

TEST_F(LoopEditingTest, ExtendCapturesTheRegionAtItsSample)
{
    ASSERT_TRUE(editing.setLoopRegion(0, 1000, 2000).ok());
    // Sample 200 lies beyond the first block 0..128, so the first runBlock queues nothing.
    ASSERT_TRUE(editing.scheduleExtendLoop(0, 200, 100, Policy::Refuse).ok());
    runBlock(0, 128);
    EXPECT_EQ(editing.pendingJobCount(), 0u);
    // A region change before the sample is what the job extends.
    ASSERT_TRUE(editing.setLoopRegion(0, 3000, 4000).ok());
    runBlock(128, 128);
    ASSERT_EQ(editing.pendingJobCount(), 1u);
    ASSERT_TRUE(editing.processNextPendingJob().status.ok());
    EXPECT_EQ(editing.getLoopStartFrame(0).value, 3000u);
    // The job extends the region in force at sample 200, 3000..4000, giving an end of 4100. The
    // region set at scheduling time is not used.
    EXPECT_EQ(editing.getLoopEndFrame(0).value, 4100u);
}

TEST_F(LoopEditingTest, SchedulingErrors)
{
    // An extension of zero frames is refused.
    EXPECT_EQ(editing.scheduleExtendLoop(0, 0, 0, Policy::Refuse).code, StatusCode::InvalidArgument);
    EXPECT_EQ(editing.scheduleExtendLoop(9, 0, 1, Policy::Refuse).code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(editing.scheduleExtendLoop(2, 0, 1, Policy::Refuse).code, StatusCode::InvalidState);
    // Arguments are source, target, sample; copying a voice onto itself is refused.
    EXPECT_EQ(editing.scheduleCopyLoop(0, 0, 0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(editing.scheduleCopyLoop(0, 9, 0).code, StatusCode::InvalidVoiceId);
    // Source voice 2 has a valid id but no storage.
    EXPECT_EQ(editing.scheduleCopyLoop(2, 0, 0).code, StatusCode::InvalidState);
    // With no job pending there is nothing to process.
    EXPECT_EQ(editing.processNextPendingJob().status.code, StatusCode::InvalidState);

    LoopEditing unscheduled{1};
    double sample = 0.0;
    ASSERT_TRUE(unscheduled.setVoiceStorage(0, &sample, &sample, 1).ok());
    // Without a scheduler, scheduling fails even though the voice has storage.
    EXPECT_EQ(unscheduled.scheduleExtendLoop(0, 0, 1, Policy::Refuse).code, StatusCode::InvalidState);

    // A command whose request is gone finds nothing.
    ScheduledCommand stray;
    // A default-constructed command refers to no request LoopEditing accepted.
    stray.type = ScheduledCommandType::ExtendLoop;
    EXPECT_EQ(editing.executeScheduledCommand(stray, 0).code, StatusCode::InvalidState);
}

TEST_F(LoopEditingTest, FullCommandQueueRemovesTheRequestAgain)
{
    ScheduledCommand filler;
    // Far in the future, so the fillers stay pending and never run in these blocks.
    filler.sampleTime = 1'000'000;
    for (std::size_t i = 0; i < Scheduler::kCommandCapacity; ++i)
        ASSERT_TRUE(scheduler->scheduleCommand(filler));
    EXPECT_EQ(editing.scheduleExtendLoop(0, 10, 5, Policy::Refuse).code, StatusCode::QueueOverflow);
    // Room again: the refused request left no trace that a command could find.
    scheduler->executeScheduledCommandsForBlock(0, 1, nullptr, nullptr);
    ASSERT_TRUE(editing.scheduleExtendLoop(0, 10, 5, Policy::Refuse).ok());
    runBlock(0, 64);
    // Exactly one command runs: the refused request produced neither a second command nor a second
    // job.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(editing.pendingJobCount(), 1u);
}

TEST_F(LoopEditingTest, RequestCapacityIsFreedAsCommandsConsumeRequests)
{
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < LoopEditing::kMaxRequests; ++i)
        accepted += editing.scheduleExtendLoop(0, 50, 1, Policy::FillWithSilence).ok();
    EXPECT_EQ(accepted, LoopEditing::kMaxRequests);
    EXPECT_EQ(editing.scheduleExtendLoop(0, 50, 1, Policy::FillWithSilence).code,
              StatusCode::CapacityExceeded);
    runBlock(0, 64);
    // Running the commands moves requests into jobs until the job list holds kMaxJobs.
    EXPECT_EQ(editing.pendingJobCount(), LoopEditing::kMaxJobs);
    // The commands consumed their requests, so a new request fits again.
    EXPECT_TRUE(editing.scheduleExtendLoop(0, 70, 1, Policy::FillWithSilence).ok());
    runBlock(64, 64);
    ASSERT_EQ(statuses.size(), 1u);
    // The new request's command finds the job list full and reports CapacityExceeded.
    EXPECT_EQ(statuses[0].code, StatusCode::CapacityExceeded);
}

// The copy's snapshot memory is taken when it is scheduled: without it the
// request is refused with a status and nothing is queued.
TEST_F(LoopEditingTest, CopyWithoutMemoryForItsSnapshotIsRefused)
{
    struct LargeAllocationsRefused
    {
        // While this guard is alive, allocations above 1000 bytes are refused; its destructor
        // restores normal allocation, and the inner scope below limits the refusal to the one
        // schedule call.
        LargeAllocationsRefused() { tolv::test::AllocationCounter::refuseAbove(1000); }
        ~LargeAllocationsRefused() { tolv::test::AllocationCounter::refuseNone(); }
    };
    Status refused;
    {
        const LargeAllocationsRefused refusing;
        refused = editing.scheduleCopyLoop(0, 1, 64);
    }
    EXPECT_EQ(refused.code, StatusCode::CapacityExceeded);
    runBlock(0, 128);
    // Sample 64 lies in the block, yet no command ran, because the refused request queued nothing.
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(editing.pendingJobCount(), 0u);
    // With allocation back to normal, the same kind of request succeeds.
    EXPECT_TRUE(editing.scheduleCopyLoop(0, 1, 200).ok());
}

TEST_F(LoopEditingTest, CopySnapshotsTheSourceAtItsSampleAndKeepsTheTargetRegion)
{
    ASSERT_TRUE(editing.setLoopRegion(1, 100, 900).ok());
    ASSERT_TRUE(editing.setRecordedBounds(1, 100, 950).ok());
    // Sample 64 falls in block 64..128, and the snapshot is taken when the command executes there.
    ASSERT_TRUE(editing.scheduleCopyLoop(0, 1, 64).ok());
    runBlock(64, 64);
    ASSERT_EQ(statuses.size(), 1u);
    ASSERT_TRUE(statuses[0].ok());

    // Changes after the snapshot do not reach the target.
    a.left[5] = 1234.0;
    ASSERT_TRUE(editing.setLoopRegion(1, 0, 10).ok());
    const LoopEditing::JobResult result = editing.processNextPendingJob();
    ASSERT_TRUE(result.status.ok());
    EXPECT_EQ(result.kind, LoopEditing::JobKind::Copy);
    EXPECT_EQ(result.sourceVoice, 0u);
    EXPECT_EQ(result.targetVoice, 1u);
    // The expected values are the ramp values, not the 1234 written after the snapshot.
    EXPECT_EQ(b.left[5], 6.0);
    EXPECT_EQ(b.right[9999], -10000.0);
    auto bounds = editing.getLoopBoundaries(1).value;
    // The job restores the target region as it stood at the sample, overriding the 0..10 set
    // afterwards.
    EXPECT_EQ(bounds.loopStartFrame, 100u);
    EXPECT_EQ(bounds.loopEndFrame, 900u);
    EXPECT_EQ(bounds.recordedEndFrame, 950u);
}

TEST_F(LoopEditingTest, CopyRefusedWhenSourceOrTargetNoLongerFit)
{
    // The source buffer changed length between scheduling and the sample.
    ASSERT_TRUE(editing.scheduleCopyLoop(0, 1, 10).ok());
    // Voice 0 shrinks to 5000 frames before the command's sample, so at execution the command
    // reports InvalidState and queues no job.
    ASSERT_TRUE(editing.setVoiceStorage(0, a.left.data(), a.right.data(), 5000).ok());
    runBlock(0, 64);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].code, StatusCode::InvalidState);
    EXPECT_EQ(editing.pendingJobCount(), 0u);

    // The target shrank below the snapshot before the job ran.
    ASSERT_TRUE(editing.scheduleCopyLoop(1, 0, 100).ok());
    runBlock(64, 64);
    ASSERT_EQ(editing.pendingJobCount(), 1u);
    ASSERT_TRUE(editing.setVoiceStorage(0, a.left.data(), a.right.data(), 4000).ok());
    EXPECT_EQ(editing.processNextPendingJob().status.code, StatusCode::CapacityExceeded);
    // The refused job left the target untouched, so frame 0 still holds its ramp value.
    EXPECT_EQ(a.left[0], 1.0);
}

TEST_F(LoopEditingTest, ExportSnapshotCopiesTheWholeBufferAndItsFrames)
{
    ASSERT_TRUE(editing.setLoopRegion(0, 1000, 2000).ok());
    ASSERT_TRUE(editing.setRecordedBounds(0, 500, 2500).ok());
    const auto snapshot = editing.captureExportSnapshot(0);
    ASSERT_TRUE(snapshot.status.ok());
    EXPECT_EQ(snapshot.value.left, a.left);
    EXPECT_EQ(snapshot.value.right, a.right);
    EXPECT_EQ(snapshot.value.bufferFrames, 10000u);
    EXPECT_EQ(snapshot.value.loopStartFrame, 1000u);
    EXPECT_EQ(snapshot.value.loopEndFrame, 2000u);
    EXPECT_EQ(snapshot.value.recordedStartFrame, 500u);
    EXPECT_EQ(snapshot.value.recordedEndFrame, 2500u);

    // Unlike the region calls, which answer InvalidState for a storageless voice, export reports
    // InvalidVoiceId here.
    EXPECT_EQ(editing.captureExportSnapshot(2).status.code, StatusCode::InvalidVoiceId); // no record
    EXPECT_EQ(editing.captureExportSnapshot(4).status.code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(editing.captureExportSnapshot(kInvalidVoiceId).status.code, StatusCode::InvalidVoiceId);
}

// A voice's recorded span need not cover its region (a region moved partly
// out of it keeps the span); an export must still load back as a dump,
// which needs the region inside the span.
TEST_F(LoopEditingTest, ExportedSpanCoversTheRegionSoThatTheDumpLoadsBack)
{
    ASSERT_TRUE(editing.setLoopRegion(0, 1000, 6000).ok());
    ASSERT_TRUE(editing.setRecordedBounds(0, 2000, 5000).ok());
    const auto snapshot = editing.captureExportSnapshot(0);
    ASSERT_TRUE(snapshot.status.ok());
    // The exported span is the union of span and region: start min(2000, 1000) = 1000, end
    // max(5000, 6000) = 6000.
    EXPECT_EQ(snapshot.value.recordedStartFrame, 1000u);
    EXPECT_EQ(snapshot.value.recordedEndFrame, 6000u);

    const LoopEditing::ExportSnapshot& s = snapshot.value;
    LoopDumpData dump;
    dump.left = s.left.data();
    dump.right = s.right.data();
    dump.frames = s.bufferFrames;
    dump.loopStartFrame = s.loopStartFrame;
    dump.loopEndFrame = s.loopEndFrame;
    dump.recordedStartFrame = s.recordedStartFrame;
    dump.recordedEndFrame = s.recordedEndFrame;
    dump.sampleRateHz = 48000;
    EXPECT_TRUE(validateLoopDump(dump).status.ok());
}

} // namespace
