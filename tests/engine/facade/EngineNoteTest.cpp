/*
 * Checks the engine's note calls on loops. It covers the status codes for an uninitialised engine,
 * out-of-range notes and dead handles. It checks that a note on a stopped loop is heard and listed
 * as a third playhead until it is released. It also checks that floods of note calls between
 * blocks of varying length never allocate and keep the output finite. Each test builds an
 * EngineRig, creates loops and fills their buffers, drives the engine, then reads the captured
 * output or the playheads.
 */
#include "EngineTestSupport.h"
#include "plugin/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

using namespace tolv;
using tolv::test::AllocationCounter;
using tolv::testing::EngineRig;
using tolv::testing::kEngineRate;

// Writes the same sine into both channels of one loop's buffer at 0.031 radians per frame, a
// period of about 203 frames; the left channel's length bounds both writes.
void fillSine(EngineRig& rig, std::size_t loopIndex, double amplitude)
{
    std::vector<double>& left = rig.bufferLeft(loopIndex);
    std::vector<double>& right = rig.bufferRight(loopIndex);
    for (std::size_t i = 0; i < left.size(); ++i)
        left[i] = right[i] = amplitude * std::sin(0.031 * static_cast<double>(i));
}

TEST(EngineNotes, StatusOfNoteCalls)
{
    Engine uninitialised;
    EXPECT_EQ(uninitialised.noteOn({}, 60, 100).code, StatusCode::InvalidState);
    EXPECT_EQ(uninitialised.noteOff({}, 60).code, StatusCode::InvalidState);

    EngineRig rig;
    const VoiceHandle loop = rig.createLoop();
    EXPECT_TRUE(rig.engine.noteOn(loop, 60, 100).ok());
    // Releasing a note that never started still succeeds; notes above 127, such as 128 and 200,
    // are refused with InvalidArgument.
    EXPECT_TRUE(rig.engine.noteOff(loop, 61).ok()) << "a silent note";
    EXPECT_EQ(rig.engine.noteOn(loop, 128, 100).code, StatusCode::InvalidArgument);
    EXPECT_EQ(rig.engine.noteOff(loop, 200).code, StatusCode::InvalidArgument);
    ASSERT_TRUE(rig.engine.destroyLoop(loop).ok());
    // The destroyed handle is stale, so both calls now report InvalidVoiceId rather than a range
    // or state error.
    EXPECT_EQ(rig.engine.noteOn(loop, 60, 100).code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(rig.engine.noteOff(loop, 60).code, StatusCode::InvalidVoiceId);
}

// The engine skips loops that are stopped and silent; a note on a stopped
// loop must still be heard, and be reported with its playhead.
TEST(EngineNotes, ANoteSoundsOnAStoppedLoop)
{
    EngineRig rig;
    const VoiceHandle loop = rig.createLoop(0.1, 1.0, 1.5);
    fillSine(rig, 0, 0.3);
    // The loop was never played, so this first block must be exactly silent.
    rig.run(1024);
    for (const double v : rig.outputLeft)
        ASSERT_EQ(v, 0.0);
    ASSERT_TRUE(rig.engine.noteOn(loop, 72, 100).ok());
    rig.clearCapture();
    rig.run(1024);
    double peak = 0.0;
    for (const double v : rig.outputLeft)
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.05);

    const Engine::LoopPlayheads playheads = rig.engine.getLoopPlayheads(loop);
    // The two transport heads are listed first, so the note is the third head.
    ASSERT_EQ(playheads.heads.size(), 3u);
    EXPECT_EQ(playheads.heads[2].kind, PlayheadKind::Note);
    EXPECT_EQ(playheads.heads[2].note, 72);
    EXPECT_EQ(playheads.heads[2].state, HeadState::Playing);
    // Note 72 plays at rate 2.0, an octave above 60, so after 1024 frames from 0.1 s the head sits
    // at 0.1 + 2048 / kEngineRate seconds.
    EXPECT_NEAR(playheads.heads[2].rate, 2.0, 1e-12);
    EXPECT_NEAR(playheads.heads[2].positionSeconds, 0.1 + 2.0 * 1024 / kEngineRate, 1e-9);

    // Released (release 0): gone from the output and from the playheads.
    ASSERT_TRUE(rig.engine.noteOff(loop, 72).ok());
    rig.clearCapture();
    rig.run(1024);
    EXPECT_EQ(rig.engine.getLoopPlayheads(loop).heads.size(), 2u);
    // Only the tape stage's tail is left.
    double tail = 0.0;
    // Only the second half of the block is measured, which leaves the first 512 frames for the
    // tape stage's tail to fall below 1% of the peak.
    for (std::size_t i = 512; i < 1024; ++i)
        tail = std::max(tail, std::fabs(rig.outputLeft[i]));
    EXPECT_LT(tail, 0.01 * peak);
}

// Every note on sixteen loops, with out-of-range notes and velocities mixed
// in, between blocks: nothing allocates and the output stays finite.
TEST(EngineNotes, AllNotesOnSixteenLoopsAllocateNothingAndStayFinite)
{
    EngineRig rig(16, 512);
    Engine& e = rig.engine;
    std::vector<VoiceHandle> loops;
    for (std::size_t k = 0; k < 16; ++k)
    {
        loops.push_back(rig.createLoop(0.01, 0.2 + 0.01 * k, 0.5));
        fillSine(rig, k, 0.9);
        Engine::LoopParamsDelta delta;
        delta.notePlayback.attackSeconds = 0.001 * k;
        delta.notePlayback.releaseSeconds = 0.002 * k;
        delta.notePlayback.startPercent = 10.0 * (k % 4);
        delta.notePlayback.startMode =
            k % 2 == 0 ? Voice::NoteStartMode::Playhead : Voice::NoteStartMode::LoopStart;
        delta.hasNotePlayback = true;
        ASSERT_TRUE(e.updateLoop(loops[k], delta).ok());
        // Loops 0, 3, 6 and so on play backwards at -1.5, and only even loops are started, so
        // notes land on stopped, forward and reversed loops alike.
        ASSERT_TRUE(e.setPlaybackRate(loops[k], k % 3 == 0 ? -1.5 : 0.75).ok());
        if (k % 2 == 0)
        {
            ASSERT_TRUE(e.pressPlay(loops[k]).ok());
        }
        ASSERT_TRUE(e.setSendReverb(loops[k], 0.5).ok());
    }

    std::vector<double> in(512, 0.1), outLeft(512), outRight(512);
    for (int block = 0; block < 60; ++block)
    {
        AllocationCounter::begin();
        int refused = 0;
        for (const VoiceHandle loop : loops)
            for (int note = 0; note < 256; ++note)
            {
                const auto n = static_cast<std::uint8_t>(note);
                // Notes where (note + block) is a multiple of 5 are released and the rest are
                // started with velocity 255 - note. Per loop, the 128 notes above 127 are refused
                // whichever call they get, while notes 0 to 127 carrying velocities 128 to 255 are
                // not counted, so each block expects 16 * 128 refusals.
                const Status status = (note + block) % 5 == 0
                                          ? e.noteOff(loop, n)
                                          : e.noteOn(loop, n, static_cast<std::uint8_t>(255 - note));
                refused += status.code == StatusCode::InvalidArgument ? 1 : 0;
            }
        // Block sizes wander from 1 to 512 frames: block 0 gives 1, block 1 gives 98, and block 6
        // gives 1 + 582 % 512 = 71.
        const auto frames = static_cast<std::uint32_t>(1 + (block * 97) % 512);
        const Status status = e.processBlock({in.data(), in.data(), outLeft.data(), outRight.data(), frames});
        const std::int64_t allocations = AllocationCounter::end();
        ASSERT_TRUE(status.ok());
        ASSERT_EQ(allocations, 0) << "block " << block;
        EXPECT_EQ(refused, 16 * 128);
        for (std::uint32_t i = 0; i < frames; ++i)
            ASSERT_TRUE(std::isfinite(outLeft[i]) && std::isfinite(outRight[i])) << "block " << block;
    }
}

} // namespace
