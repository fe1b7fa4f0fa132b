#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

namespace
{

using namespace tolv;
using tolv::testing::VoiceRig;

// Input that names its own timeline frame, so each buffer frame tells which
// output frame wrote it.
double positionCode(std::uint64_t frame, int channel)
{
    return channel == 0 ? 1.0 + frame : -1.0 - frame;
}

// Records over silence with keep 0 so that written frames hold the input
// exactly, for the given number of frames from the loop start, then stops.
void recordFrames(VoiceRig& rig, std::uint64_t frames, double postRollSeconds, double rate = 1.0)
{
    Voice& voice = rig.voice;
    voice.setBufferKeepGain(0.0);
    voice.setPostRollDurationSeconds(postRollSeconds);
    voice.setPlaybackRate(rate);
    voice.setPlaybackEnabled(true);
    voice.setRecordEnabled(true);
    rig.run(frames, positionCode, 64);
    voice.setRecordEnabled(false);
}

TEST(VoicePostRoll, StoppingWriteFillsTheGapThenRunsOnOneFramePerFrame)
{
    VoiceRig rig(60000, 0, 48000, 0.01);
    // Frame k writes index k - 8: the last transport write is 1000.
    recordFrames(rig, 1009, 0.01);
    rig.run(1, positionCode);
    const PostRollWriter& writer = rig.voice.postRollWriter();
    EXPECT_TRUE(writer.isStoppingWriteActive());
    EXPECT_EQ(writer.lastActiveWriteIndex(), 1000u);
    EXPECT_EQ(writer.pendingGapCount(), 6u); // 1001 written this frame, 1002..1007 to go
    EXPECT_EQ(writer.stoppingWriteIndex(), 1008u);
    EXPECT_FALSE(writer.isPostRollCompensationActive());
    rig.run(2000, positionCode);

    // Frame 1009 + j wrote index 1001 + j: gap first, then the continuation,
    // at the latched gains through the 480-frame post-roll.
    for (std::uint32_t j = 0; j < 480; ++j)
        ASSERT_EQ(rig.left[1001 + j], positionCode(1009 + j, 0)) << j;
    // Then the 480-frame ramp back to the old content, whose last frame
    // writes nothing; nothing after it.
    EXPECT_NE(rig.left[1001 + 958], 0.0);
    EXPECT_EQ(rig.left[1001 + 959], 0.0);
    EXPECT_EQ(rig.left[1001 + 960], 0.0);
    EXPECT_EQ(rig.voice.recordState(), RecordState::Idle);
    // The writes continued from exactly where the transport stopped.
    EXPECT_EQ(rig.left[1000], positionCode(1008, 0));
}

TEST(VoicePostRoll, StopAtTheLoopEdgeRunsPastTheLoopAndGrowsTheRecordedSpan)
{
    VoiceRig rig(60000, 0, 48000, 0.01);
    // One whole pass: the last transport write is 47991.
    recordFrames(rig, 48000, 0.01);
    rig.run(1, positionCode);
    const PostRollWriter& writer = rig.voice.postRollWriter();
    EXPECT_EQ(writer.lastActiveWriteIndex(), 47991u);
    EXPECT_EQ(writer.stoppingWriteIndex(), 47999u);
    EXPECT_TRUE(writer.isPostRollCompensationActive());
    rig.run(2000, positionCode);

    // 480 post-roll + 480 ramp frames, each widening the span by one.
    EXPECT_EQ(rig.voice.recordedEndFrame(), 48000u + 960u);
    // The continuation carries on straight past the loop end.
    for (std::uint32_t m = 0; m < 470; ++m)
        ASSERT_EQ(rig.left[48000 + m], positionCode(48000 + 8 + m, 0)) << m;
    EXPECT_EQ(rig.left[47999], positionCode(48007, 0));
    // The recording's own reference span is the loop.
    EXPECT_TRUE(rig.voice.hasRecordedReferenceSpan());
    EXPECT_EQ(rig.voice.recordedReferenceStartFrame(), 0u);
    EXPECT_EQ(rig.voice.recordedReferenceEndFrame(), 48000u);
}

TEST(VoicePostRoll, ShadowWritesStartOnlyAfterTheRecordingWrapped)
{
    constexpr std::uint32_t s = 10000;
    constexpr std::uint32_t e = 58000;
    {
        VoiceRig rig(200000, s, e, 0.01);
        recordFrames(rig, 40000, 0.5);
        for (std::uint32_t i = e; i < e + 24000; ++i)
            ASSERT_EQ(rig.left[i], 0.0);
    }
    VoiceRig rig(200000, s, e, 0.01);
    recordFrames(rig, 48000 + 30000, 0.5);
    EXPECT_TRUE(rig.voice.postRollWriter().hasWrappedWhileRecording());
    EXPECT_EQ(rig.voice.postRollWriter().postRollHoldFrames(), 24000u);
    // After the wrap the start of the loop was written again, and mirrored.
    for (std::uint32_t j = 0; j < 24000; ++j)
    {
        ASSERT_EQ(rig.left[e + j], rig.left[s + j]) << j;
        ASSERT_EQ(rig.right[e + j], rig.right[s + j]) << j;
    }
    EXPECT_EQ(rig.left[e + 24000], 0.0);
    EXPECT_EQ(rig.voice.recordedEndFrame(), e + 24000);
}

TEST(VoicePostRoll, BackwardShadowWritesMirrorBeforeTheLoopStart)
{
    constexpr std::uint32_t s = 10000;
    constexpr std::uint32_t e = 20000;
    VoiceRig rig(30000, s, e, 0.01);
    recordFrames(rig, 15000, 0.1, -1.0);
    EXPECT_TRUE(rig.voice.postRollWriter().isRecordingReversed());
    for (std::uint32_t j = 0; j < 4800; ++j)
        ASSERT_EQ(rig.left[s - 4800 + j], rig.left[e - 4800 + j]) << j;
    EXPECT_EQ(rig.left[s - 4801], 0.0);
    EXPECT_EQ(rig.voice.recordedStartFrame(), s - 4800);
}

TEST(VoicePostRoll, NoShadowWritesWithoutRoomBeyondTheLoop)
{
    // Forward with the loop ending at the buffer end; backward from 0.
    for (double rate : {1.0, -1.0})
    {
        VoiceRig rig(12000, rate > 0 ? 2000 : 0, rate > 0 ? 12000 : 10000, 0.01);
        const std::vector<double> before = rig.left;
        recordFrames(rig, 25000, 0.1, rate);
        rig.run(6000, positionCode);
        EXPECT_EQ(rig.voice.recordState(), RecordState::Idle);
        if (rate > 0)
        {
            for (std::uint32_t i = 0; i < 2000; ++i)
                ASSERT_EQ(rig.left[i], 0.0) << i;
        }
        EXPECT_EQ(rig.voice.recordedStartFrame(), rate > 0 ? 2000u : 0u);
        EXPECT_EQ(rig.voice.recordedEndFrame(), rate > 0 ? 12000u : 10000u);
    }
}

TEST(VoicePostRoll, ZeroPostRollStillMirrorsOneFrameAndStopsAfter481Frames)
{
    VoiceRig rig(60000, 0, 48000, 0.01);
    recordFrames(rig, 60000, 0.0);
    EXPECT_EQ(rig.voice.postRollWriter().postRollHoldFrames(), 1u);
    EXPECT_EQ(rig.left[48000], rig.left[0]);
    EXPECT_NE(rig.left[48000], 0.0);
    EXPECT_EQ(rig.left[48001], 0.0);
    rig.run(1000, positionCode);
    const auto stopping = rig.eventsOfType(EventType::RecordStopping);
    const auto finished = rig.eventsOfType(EventType::RecordFinished);
    ASSERT_EQ(stopping.size(), 1u);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].timelineSample - stopping[0].timelineSample + 1, 481u);
}

TEST(VoicePostRoll, BoundaryChangeWhileStoppingRestartsTheContinuationAtTheHead)
{
    VoiceRig rig(100000, 0, 48000, 0.0);
    recordFrames(rig, 1009, 0.1);
    rig.run(100, positionCode);
    ASSERT_EQ(rig.voice.recordState(), RecordState::Stopping);
    ASSERT_TRUE(rig.voice.setLoopBoundariesFrames(60000, 70000).ok());
    const PostRollWriter& writer = rig.voice.postRollWriter();
    EXPECT_TRUE(writer.isStoppingWriteActive());
    EXPECT_EQ(writer.pendingGapCount(), 0u);
    // Head at 1109 cut to 60000 + 1109 mod 10000; the write resumes one behind.
    EXPECT_EQ(writer.stoppingWriteIndex(), 61108u);
    rig.run(10, positionCode);
    EXPECT_EQ(rig.left[61108], positionCode(1109, 0));
}

} // namespace
