/*
 * Checks the Engine's loop transport through EngineRig. It covers a table of commands against the
 * play and record flags, the press shortcuts, scheduled commands acting at the start of the block
 * that holds their sample, and up-front refusal of invalid scheduled regions and cuts. It also
 * checks that a failing queued command halts a block before anything renders, that boundary
 * changes keep playing when events go unread, and that commands and edits queued for a destroyed
 * loop never reach a new loop reusing its slot. Each test builds its own rig.
 */
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace
{

using namespace tolv;
using tolv::testing::EngineRig;
using Command = Engine::LoopCommand;

// The two transport flags, set before a command and read after it.
struct LoopState
{
    bool playing;
    bool recording;
};

struct CommandCase
{
    Command command;
    LoopState before;
    LoopState after;
};

TEST(EngineTransport, CommandsMoveBetweenPlayAndRecordStates)
{
    // For example, PressPlay stops a loop that plays without recording, but on a loop that plays
    // and records it only ends the recording; Stop keeps the record flag, so {true, true} becomes
    // {false, true}.
    const CommandCase cases[] = {
        {Command::PressPlay, {false, false}, {true, false}},
        {Command::PressPlay, {false, true}, {true, true}},
        {Command::PressPlay, {true, true}, {true, false}},
        {Command::PressPlay, {true, false}, {false, false}},
        {Command::PressRecord, {false, false}, {true, true}},
        {Command::PressRecord, {false, true}, {true, false}},
        {Command::PressRecord, {true, true}, {true, false}},
        {Command::PressRecord, {true, false}, {true, true}},
        {Command::Play, {false, true}, {true, true}},
        {Command::Play, {true, false}, {true, false}},
        {Command::Stop, {true, true}, {false, true}},
        {Command::Stop, {false, false}, {false, false}},
        {Command::Record, {false, false}, {true, true}},
        {Command::Record, {true, true}, {true, true}},
        {Command::StopRecording, {true, true}, {true, false}},
        {Command::StopRecording, {false, false}, {false, false}},
    };
    for (const CommandCase& c : cases)
    {
        // A fresh rig per case keeps one case's state from leaking into the next.
        EngineRig rig;
        const VoiceHandle loop = rig.createLoop();
        ASSERT_TRUE(rig.engine.setPlaybackEnabled(loop, c.before.playing).ok());
        ASSERT_TRUE(rig.engine.setRecordEnabled(loop, c.before.recording).ok());
        EXPECT_TRUE(rig.engine.commandLoop(loop, c.command).ok());
        const std::string label = "command " + std::to_string(static_cast<int>(c.command)) +
                                  " from playing " + std::to_string(c.before.playing) + " recording " +
                                  std::to_string(c.before.recording);
        EXPECT_EQ(rig.engine.getPlaybackEnabled(loop).value, c.after.playing) << label;
        EXPECT_EQ(rig.engine.getRecordEnabled(loop).value, c.after.recording) << label;
    }
}

TEST(EngineTransport, PressPlayAndPressRecordAreTheirCommands)
{
    EngineRig rig;
    const VoiceHandle loop = rig.createLoop();
    EXPECT_TRUE(rig.engine.pressRecord(loop).ok());
    EXPECT_TRUE(rig.engine.getRecordEnabled(loop).value);
    EXPECT_TRUE(rig.engine.pressPlay(loop).ok());
    EXPECT_FALSE(rig.engine.getRecordEnabled(loop).value);
    EXPECT_TRUE(rig.engine.getPlaybackEnabled(loop).value);
    // The value 6 is refused with InvalidArgument rather than acted on.
    EXPECT_EQ(rig.engine.commandLoop(loop, static_cast<Command>(6)).code, StatusCode::InvalidArgument);
}

// A loop whose buffer holds a sine, so that playing is audible.
VoiceHandle audibleLoop(EngineRig& rig)
{
    const VoiceHandle loop = rig.createLoop(0.1, 1.0, 1.5);
    // activeVoiceCount - 1 picks the buffer of the loop just made only while rig buffers and live
    // voices line up one to one, that is, before any loop is destroyed.
    std::vector<double>& left = rig.bufferLeft(rig.engine.activeVoiceCount().value - 1);
    std::vector<double>& right = rig.bufferRight(rig.engine.activeVoiceCount().value - 1);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = right[i] = 0.5 * std::sin(i * 0.05);
    return loop;
}

std::size_t firstNonZero(const std::vector<double>& v)
{
    // Returns v.size() when every sample is zero.
    return static_cast<std::size_t>(std::find_if(v.begin(), v.end(), [](double x) { return x != 0.0; }) -
                                    v.begin());
}

TEST(EngineTransport, ScheduledCommandsActAtTheStartOfTheBlockHoldingTheirSample)
{
    EngineRig rig;
    const VoiceHandle loop = audibleLoop(rig);
    // Due inside the block [768, 1024): it acts before that block renders.
    ASSERT_TRUE(rig.engine.scheduleSetPlaybackEnabled(loop, true, 1000).ok());
    // Due one past the block [1280, 1536): it waits for the next block.
    ASSERT_TRUE(rig.engine.scheduleSetPlaybackEnabled(loop, false, 1536).ok());
    // This renders six 256-frame blocks, and the timeline starts at 0, as the event times below
    // rely on.
    rig.run(1536);
    // Sample 1000 falls in block [768, 1024), so playback turns on at 768; the fade-in's first
    // frame there is zero, which leaves 769 as the first nonzero frame.
    EXPECT_EQ(firstNonZero(rig.outputLeft), 769u) << "the fade-in's first frame is silent";
    EXPECT_GT(tolv::testing::peakOf(rig.outputLeft, 1400, 1536), 0.1);
    EXPECT_TRUE(rig.engine.getPlaybackEnabled(loop).value);
    // The next block [1536, 1792) holds sample 1536, so the disable acts at its start.
    rig.run(256);
    EXPECT_FALSE(rig.engine.getPlaybackEnabled(loop).value);
    const auto changed = rig.eventsOf(EventType::TransportChanged, loop.id);
    ASSERT_EQ(changed.size(), 2u);
    // The event carries the block start, 768, not the due sample, 1000.
    EXPECT_EQ(changed[0].timelineSample, 768u);
    EXPECT_EQ(changed[1].timelineSample, 1536u);
}

TEST(EngineTransport, ScheduledCutAndBoundaries)
{
    EngineRig rig;
    const VoiceHandle loop = audibleLoop(rig);
    ASSERT_TRUE(rig.engine.scheduleSetLoopBoundaries(loop, 300, 0.2, 0.7).ok());
    rig.run(512);
    const auto applied = rig.eventsOf(EventType::LoopBoundariesApplied, loop.id);
    ASSERT_EQ(applied.size(), 2u) << "initLoop's, then the scheduled one";
    // The region change is stamped inside its block: 300 - 256 gives a frame offset of 44.
    EXPECT_EQ(applied[1].frameOffset, 44u);
    EXPECT_EQ(applied[1].timelineSample, 300u);

    // Regions that could only fail when due are refused at once.
    for (const auto& [start, end] : {std::pair{0.5, 0.5}, std::pair{-0.1, 0.5}, std::pair{0.2, 1.6},
                                    std::pair{std::numeric_limits<double>::quiet_NaN(), 0.5}})
        EXPECT_EQ(rig.engine.scheduleSetLoopBoundaries(loop, 0, start, end).code,
                  StatusCode::InvalidArgument);
    // A cut to an infinite position is refused when scheduled, like the regions above.
    EXPECT_EQ(
        rig.engine.scheduleCutToPositionAndRate(loop, 0, std::numeric_limits<double>::infinity(), 1.0).code,
        StatusCode::InvalidArgument);
    // Due at 512, which is the first frame of the next run, so the following 256 frames apply it.
    ASSERT_TRUE(rig.engine.scheduleCutToPositionAndRate(loop, 512, 0.5, 1.0).ok());
    rig.run(256);
    EXPECT_TRUE(rig.lastStatus.ok());
}

TEST(EngineTransport, AFailingCommandStopsTheBlockBeforeRendering)
{
    EngineRig rig;
    audibleLoop(rig);
    rig.run(256);
    // These go straight into the queue, bypassing the schedule calls' checks; only one loop
    // exists, so slot 3 holds none.
    ScheduledCommand toEmptySlot;
    toEmptySlot.type = ScheduledCommandType::SetPlaybackEnabled;
    toEmptySlot.voiceId = 3;
    toEmptySlot.value = 1.0;
    ScheduledCommand badRegion;
    badRegion.type = ScheduledCommandType::SetLoopBoundaries;
    badRegion.voiceId = 0;
    // An end before the start, which the schedule call would refuse.
    badRegion.startSeconds = 0.5;
    badRegion.endSeconds = 0.4;
    ScheduledCommand orphanCopy;
    orphanCopy.type = ScheduledCommandType::CopyLoop;
    orphanCopy.voiceId = 0;
    ScheduledCommand ignored;
    // A command of type None passes, and its block renders normally.
    ignored.type = ScheduledCommandType::None;
    ignored.voiceId = 0;

    struct Case
    {
        ScheduledCommand command;
        StatusCode expected;
    };
    for (const Case& c :
         {Case{toEmptySlot, StatusCode::InvalidVoiceId}, Case{badRegion, StatusCode::InvalidArgument},
          Case{orphanCopy, StatusCode::InvalidState}, Case{ignored, StatusCode::Ok}})
    {
        // Enqueueing accepts each command; the error only shows when processBlock reaches it.
        ASSERT_TRUE(rig.engine.enqueueScheduledCommand(c.command).ok());
        const std::uint64_t before = rig.engine.timelineSample();
        // The outputs are prefilled with 7.0, so any write by a failed block would show.
        std::vector<double> in(64, 0.5), outLeft(64, 7.0), outRight(64, 7.0);
        const Status status =
            rig.engine.processBlock({in.data(), in.data(), outLeft.data(), outRight.data(), 64});
        EXPECT_EQ(status.code, c.expected);
        if (c.expected == StatusCode::Ok)
            continue;
        // A failed block does not advance the timeline.
        EXPECT_EQ(rig.engine.timelineSample(), before);
        EXPECT_EQ(outLeft, std::vector<double>(64, 7.0)) << "outputs untouched";
        rig.run(64);
        // The next run succeeds, so the failing command was dropped rather than retried.
        EXPECT_TRUE(rig.lastStatus.ok()) << "the failed command is gone";
    }
}

TEST(EngineTransport, BoundaryChangesKeepPlayingWhenNobodyReadsTheirEvents)
{
    EngineRig rig;
    const VoiceHandle loop = audibleLoop(rig);
    ASSERT_TRUE(rig.engine.setPlaybackEnabled(loop, true).ok());
    std::vector<double> in(256, 0.0), outLeft(256), outRight(256);
    // Well past the event ring's capacity, one boundary change per block.
    for (int block = 0; block < 3000; ++block)
    {
        // Alternating between two starts makes every call a real change, so each block has a
        // boundary change to report.
        const double start = (block % 2 == 0) ? 0.1 : 0.1001;
        ASSERT_TRUE(rig.engine.setLoopBoundaries(loop, start, start + 1.0).ok());
        const std::uint64_t before = rig.engine.timelineSample();
        ASSERT_TRUE(rig.engine.processBlock({in.data(), in.data(), outLeft.data(), outRight.data(), 256}).ok())
            << block;
        // Each block still advances a full 256 frames while the unread events pile up.
        ASSERT_EQ(rig.engine.timelineSample(), before + 256) << block;
    }
    EXPECT_GT(tolv::testing::peakOf(outLeft, 0, 256), 0.1) << "the last block still plays";
}

TEST(EngineTransport, ADestroyedLoopsCommandsDoNotReachTheNextLoopInItsSlot)
{
    EngineRig rig;
    const VoiceHandle old = rig.createLoop();
    // After the run below this command has left the queue for the pending list, unlike the one
    // scheduled after it.
    ASSERT_TRUE(rig.engine.scheduleSetPlaybackEnabled(old, true, 1000).ok());
    rig.run(256);
    // This one is still in the queue, not yet in the pending list, when the loop goes.
    ASSERT_TRUE(rig.engine.scheduleSetRecordEnabled(old, true, 1000).ok());
    ASSERT_TRUE(rig.engine.destroyLoop(old).ok());
    const VoiceHandle reused = rig.createLoop();
    // The new loop takes the freed slot's id, so only something beyond the id can tell the two
    // apart.
    ASSERT_EQ(reused.id, old.id);
    // 2048 frames pass sample 1000, yet neither the pending command nor the queued one reaches the
    // reused loop.
    rig.run(2048);
    EXPECT_TRUE(rig.lastStatus.ok());
    EXPECT_FALSE(rig.engine.getPlaybackEnabled(reused).value);
    EXPECT_FALSE(rig.engine.getRecordEnabled(reused).value);

    // With no loop in the slot the same commands would fail a whole block.
    const VoiceHandle gone = rig.createLoop();
    // Due 10 frames ahead, then orphaned: the run succeeds, whereas a raw command to an empty slot
    // fails its block with InvalidVoiceId in the test above.
    ASSERT_TRUE(rig.engine.scheduleSetPlaybackEnabled(gone, true, rig.engine.timelineSample() + 10).ok());
    ASSERT_TRUE(rig.engine.destroyLoop(gone).ok());
    rig.run(512);
    EXPECT_TRUE(rig.lastStatus.ok());
}

TEST(EngineTransport, ADestroyedLoopsEditsDoNotReachTheNextLoopInItsSlot)
{
    using Policy = LoopEditing::InsufficientSourcePolicy;
    EngineRig rig;
    // The target is created first, so it plays rig buffer 0 and the source plays buffer 1.
    const VoiceHandle target = rig.createLoop(0.1, 0.5, 1.5);
    const VoiceHandle source = rig.createLoop(0.1, 0.5, 1.5);
    std::fill(rig.bufferLeft(1).begin(), rig.bufferLeft(1).end(), 0.25);
    // The extend and the copy both fall due at 500 and are queued before the source is destroyed.
    ASSERT_TRUE(rig.engine.scheduleExtendLoop(source, 500, 4800, Policy::FillWithSilence).ok());
    ASSERT_TRUE(rig.engine.scheduleCopyLoop(source, target, 500).ok());
    ASSERT_TRUE(rig.engine.destroyLoop(source).ok());
    const VoiceHandle reused = rig.createLoop(0.1, 0.5, 1.5);
    ASSERT_EQ(reused.id, source.id);
    // The reused slot plays buffer 2, filled with 0.5, so a copy that reached it would put 0.5
    // into the target.
    std::fill(rig.bufferLeft(2).begin(), rig.bufferLeft(2).end(), 0.5);

    rig.run(1024);
    EXPECT_TRUE(rig.lastStatus.ok()) << "the copy from the destroyed loop is cancelled, not failed";
    EXPECT_EQ(rig.engine.pendingLoopEditingJobCount().value, 0u);
    EXPECT_EQ(rig.engine.processNextPendingLoopEditingJob().status.code, StatusCode::InvalidState)
        << "no job";
    // Frame 10000 lies inside the target's region, which runs from frame 4800 to 28800, and its
    // buffer started at zero.
    EXPECT_EQ(rig.bufferLeft(0)[10000], 0.0) << "nothing copied into the target";
}

} // namespace
