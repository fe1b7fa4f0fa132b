/*
 * Checks the engine's read-side queries and region edits on a single loop. It covers how snapshots
 * normalise the position against the region and the reference span, and when the spans stamp
 * moves. It checks the defaults returned for dead handles and an uninitialised engine, that region
 * edits apply at the next block, and which frames a lengthened region clears. It also covers
 * refused cuts, quantised phase and the playhead list, and has a reader thread check that
 * snapshots are never torn while the audio thread renders. QueryRig gives each test a loop with
 * region [1 s, 2 s) on a 4 s buffer, already run one block so that region is in effect.
 */
#include "EngineTestSupport.h"

#include "engine/tape/LoopPositionMath.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace
{

using namespace tolv;
using tolv::testing::EngineRig;
using tolv::testing::kEngineRate;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A loop on a 4 s buffer with the region [1 s, 2 s), i.e. [48000, 96000).
struct QueryRig : EngineRig
{
    // Runs one block straight away, because region settings only take effect at the next block.
    QueryRig()
    {
        loop = createLoop(1.0, 1.0, 4.0);
        run(256);
    }
    VoiceHandle loop;
};

TEST(EngineQueries, SnapshotNormalisesThePositionInTheRegionAndTheReferenceSpan)
{
    QueryRig rig;
    // Establish a reference span of the whole 4 s buffer, then the region [1 s, 2 s).
    std::vector<double> audio(192000, 0.25);
    // 192000 frames is the whole 4 s buffer at this rig's 48000 frames per second, which sets the
    // reference span to [0 s, 4 s) before the region is narrowed back to [1 s, 2 s).
    ASSERT_TRUE(rig.engine.loadLoopAudio(rig.loop, {audio.data(), audio.data(), 192000, 0.0}).ok());
    ASSERT_TRUE(rig.engine.setLoopBoundaries(rig.loop, 1.0, 2.0).ok());
    rig.run(256);

    // 2.5 s lies past the region, and the snapshot reports it unchanged. normalizedPosition wraps
    // it into the region, (2.5 - 1) mod 1 = 0.5, and normalizedRecordedPosition divides by the 4 s
    // reference span, 2.5 / 4 = 0.625.
    ASSERT_TRUE(rig.engine.cutToPositionSeconds(rig.loop, 2.5).ok());
    auto snapshot = rig.engine.getLoopSnapshot(rig.loop);
    EXPECT_EQ(snapshot.status, StatusCode::Ok);
    EXPECT_DOUBLE_EQ(snapshot.positionSeconds, 2.5);
    EXPECT_DOUBLE_EQ(snapshot.loopLengthSeconds, 1.0);
    EXPECT_DOUBLE_EQ(snapshot.bufferLengthSeconds, 4.0);
    EXPECT_DOUBLE_EQ(snapshot.normalizedPosition, 0.5);
    EXPECT_DOUBLE_EQ(snapshot.referenceStartSeconds, 0.0);
    EXPECT_DOUBLE_EQ(snapshot.referenceEndSeconds, 4.0);
    EXPECT_DOUBLE_EQ(snapshot.normalizedRecordedPosition, 0.625);

    // A position before the region wraps the same way: (0.5 - 1) mod 1 gives 0.5.
    ASSERT_TRUE(rig.engine.cutToPositionSeconds(rig.loop, 0.5).ok());
    EXPECT_DOUBLE_EQ(rig.engine.getLoopSnapshot(rig.loop).normalizedPosition, 0.5);

    // The region [1 s, 2 s) over the 4 s reference span normalises to 0.25 and 0.5.
    const auto normalised = rig.engine.getLoopBoundariesNormalizedToRecordedSpan(rig.loop);
    EXPECT_TRUE(normalised.status.ok());
    EXPECT_DOUBLE_EQ(normalised.startSeconds, 0.25);
    EXPECT_DOUBLE_EQ(normalised.endSeconds, 0.5);
}

TEST(EngineQueries, ALoopsSpansStampMovesWithItsSpansAndEveryInitialisation)
{
    QueryRig rig;
    const VoiceHandle other = rig.createLoop(0.0, 1.0, 4.0);
    rig.run(256);
    const std::uint64_t settled = rig.engine.getSpansStamp(rig.loop);
    const std::uint64_t otherSettled = rig.engine.getSpansStamp(other);
    // A live loop's stamp is never 0, because 0 is what the invalid handle below gets.
    EXPECT_NE(settled, 0u);
    EXPECT_NE(otherSettled, 0u);
    rig.run(256);
    // Panning and plain blocks must leave the stamp unchanged; only a span edit moves it.
    rig.engine.setPan(rig.loop, 0.5, 0.0);
    rig.run(256);
    EXPECT_EQ(rig.engine.getSpansStamp(rig.loop), settled) << "blocks and settings leave the spans";
    EXPECT_EQ(rig.engine.getLoopSpans(rig.loop).stamp, settled);

    ASSERT_TRUE(rig.engine.setLoopBoundaries(rig.loop, 1.25, 1.75).ok());
    rig.run(256);
    const std::uint64_t moved = rig.engine.getSpansStamp(rig.loop);
    // The new stamp must exceed every stamp handed out before, to this loop or the other one,
    // while the other loop keeps its own stamp.
    EXPECT_GT(moved, settled);
    EXPECT_GT(moved, otherSettled) << "a stamp no loop has had";
    EXPECT_EQ(rig.engine.getLoopSpans(rig.loop).stamp, moved);
    EXPECT_EQ(rig.engine.getSpansStamp(other), otherSettled) << "another loop's spans stay";
    EXPECT_DOUBLE_EQ(rig.engine.getLoopBoundaries(rig.loop).startSeconds, 1.25);
    EXPECT_EQ(rig.engine.getSpansStamp(VoiceHandle{kInvalidVoiceId, 1}), 0u);

    Engine::Configuration configuration;
    configuration.sampleRate = kEngineRate;
    configuration.maxVoices = 4;
    configuration.maxBlockSize = 256;
    // After re-initialising, both handles must report stamps above any read before, so a reader
    // holding an old stamp sees a change.
    ASSERT_TRUE(rig.engine.initialize(configuration).ok());
    EXPECT_GT(rig.engine.getSpansStamp(rig.loop), moved) << "nothing read before still counts";
    EXPECT_GT(rig.engine.getSpansStamp(other), moved);
}

TEST(EngineQueries, DeadHandlesAndAnUninitialisedEngineGiveTheDocumentedDefaults)
{
    Engine idle;
    const VoiceHandle any{0, 1};
    // The uninitialised engine answers InvalidState before it looks at the handle.
    EXPECT_EQ(idle.getLoopSnapshot(any).status, StatusCode::InvalidState);
    EXPECT_EQ(idle.getLoopBoundaries(any).status.code, StatusCode::InvalidState);

    QueryRig rig;
    ASSERT_TRUE(rig.engine.destroyLoop(rig.loop).ok());
    const auto snapshot = rig.engine.getLoopSnapshot(rig.loop);
    EXPECT_EQ(snapshot.status, StatusCode::InvalidVoiceId);
    // A dead handle's snapshot carries defaults: playback off, both rates 1.0 and position 0.
    EXPECT_FALSE(snapshot.playbackEnabled);
    EXPECT_EQ(snapshot.basePlaybackRate, 1.0);
    EXPECT_EQ(snapshot.activePlaybackRate, 1.0);
    EXPECT_EQ(snapshot.positionSeconds, 0.0);
    const auto normalised = rig.engine.getLoopBoundariesNormalizedToRecordedSpan(rig.loop);
    EXPECT_EQ(normalised.status.code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(normalised.endSeconds, 1.0);
    EXPECT_EQ(rig.engine.getLoopPlayheads(rig.loop).status.code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(rig.engine.cutToPositionSeconds(rig.loop, 1.0).code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(rig.engine.setLoopLength(rig.loop, 1.0).code, StatusCode::InvalidVoiceId);
}

TEST(EngineQueries, RegionChangesApplyAtTheNextBlock)
{
    QueryRig rig;
    rig.clearCapture();
    ASSERT_TRUE(rig.engine.setLoopLength(rig.loop, 2.0).ok());
    // The new length is queued and reads 1.0 until the next block applies it. That block reports
    // one LoopBoundariesApplied event at frame offset 0.
    EXPECT_DOUBLE_EQ(rig.engine.getLoopLength(rig.loop).value, 1.0);
    rig.run(256);
    EXPECT_DOUBLE_EQ(rig.engine.getLoopLength(rig.loop).value, 2.0);
    const auto applied = rig.eventsOf(EventType::LoopBoundariesApplied, rig.loop.id);
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].frameOffset, 0u);

    // Moving the start past the buffer's end keeps the length and ends at the buffer's end.
    ASSERT_TRUE(rig.engine.setLoopStartKeepingLength(rig.loop, 99.0).ok());
    rig.run(256);
    // With a length of 2 s, a start of 99 s is pulled back so the region ends at the 4 s buffer
    // end, giving [2 s, 4 s).
    const auto moved = rig.engine.getLoopBoundaries(rig.loop);
    EXPECT_DOUBLE_EQ(moved.startSeconds, 2.0);
    EXPECT_DOUBLE_EQ(moved.endSeconds, 4.0);

    struct Bad
    {
        double start, end;
    };
    // Refused in turn: an empty region, a negative start, a NaN start and an end past the 4 s
    // buffer.
    for (const Bad bad : {Bad{2.0, 2.0}, Bad{-1.0, 2.0}, Bad{kNaN, 2.0}, Bad{1.0, 5.0}})
        EXPECT_EQ(rig.engine.setLoopBoundaries(rig.loop, bad.start, bad.end).code,
                  StatusCode::InvalidArgument)
            << bad.start << " " << bad.end;
    EXPECT_EQ(rig.engine.setLoopLength(rig.loop, 0.0).code, StatusCode::InvalidArgument);
    // A length of 0 and a length of 10 s (longer than the buffer) are refused, as are equal
    // normalised start and stop values and a NaN start.
    EXPECT_EQ(rig.engine.setLoopLength(rig.loop, 10.0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(rig.engine.setLoopStartKeepingLength(rig.loop, -1.0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(rig.engine.setLoopBoundariesFromNormalizedRecordedStartStop(rig.loop, 0.5, 0.5).code,
              StatusCode::InvalidArgument);
    EXPECT_EQ(rig.engine.setLoopBoundariesFromNormalizedRecordedStartStop(rig.loop, kNaN, 0.5).code,
              StatusCode::InvalidArgument);
}

TEST(EngineQueries, LengtheningClearsOnlyFramesOutsideTheOldRegionAndRecordedSpan)
{
    EngineRig rig;
    VoiceHandle loop = rig.createLoop(1.0, 1.0, 4.0);
    // Fills both channels with 0.5, so cleared frames show as 0 against kept ones.
    std::fill(rig.bufferLeft(0).begin(), rig.bufferLeft(0).end(), 0.5);
    std::fill(rig.bufferRight(0).begin(), rig.bufferRight(0).end(), 0.5);
    rig.run(256);
    ASSERT_TRUE(rig.engine.setLoopBoundaries(loop, 1.0, 3.0).ok());
    rig.run(256);
    // Growing [1 s, 2 s) to [1 s, 3 s) zeroes exactly frames 96000 to 143999. Frame 95999 in the
    // old region and frame 144000 past the new end both keep 0.5.
    EXPECT_EQ(rig.bufferLeft(0)[96000], 0.0);
    EXPECT_EQ(rig.bufferRight(0)[143999], 0.0);
    EXPECT_EQ(rig.bufferLeft(0)[95999], 0.5);
    EXPECT_EQ(rig.bufferLeft(0)[144000], 0.5);
    // Shortening back clears nothing.
    std::fill(rig.bufferLeft(0).begin(), rig.bufferLeft(0).end(), 0.5);
    ASSERT_TRUE(rig.engine.setLoopBoundaries(loop, 1.0, 2.0).ok());
    rig.run(256);
    EXPECT_EQ(rig.bufferLeft(0)[120000], 0.5);
    // Lengthening again over frames an earlier region held keeps them, as an
    // overdub left them (the fill above): only frames new to every region
    // come in silent.
    ASSERT_TRUE(rig.engine.setLoopBoundaries(loop, 1.0, 3.5).ok());
    rig.run(256);
    // Frames 96000 to 143999 were inside the earlier [1 s, 3 s), so they keep the refill; only
    // 144000 to 167999, the new span from 3 s to 3.5 s, read 0.
    EXPECT_EQ(rig.bufferLeft(0)[96000], 0.5);
    EXPECT_EQ(rig.bufferLeft(0)[143999], 0.5);
    EXPECT_EQ(rig.bufferLeft(0)[144000], 0.0);
    EXPECT_EQ(rig.bufferLeft(0)[167999], 0.0);
    EXPECT_EQ(rig.bufferLeft(0)[168000], 0.5);
}

TEST(EngineQueries, CutsRefuseBadPositionsBeforeAnythingMoves)
{
    QueryRig rig;
    ASSERT_TRUE(rig.engine.cutToPositionSeconds(rig.loop, 1.25).ok());
    rig.run(256);
    // The positions after a valid cut, kept to compare against once the refused cuts have been
    // tried.
    const double before = rig.engine.getActivePosition(rig.loop).value;
    const double saved = rig.engine.getSavedPosition(rig.loop).value;
    for (const double bad : {kNaN, std::numeric_limits<double>::infinity()})
    {
        EXPECT_EQ(rig.engine.cutToPositionSeconds(rig.loop, bad).code, StatusCode::InvalidArgument);
        EXPECT_EQ(rig.engine.cutToNormalizedRecordedPosition(rig.loop, bad).code,
                  StatusCode::InvalidArgument);
        EXPECT_EQ(rig.engine.cutToNormalizedPosition(rig.loop, bad).code, StatusCode::InvalidArgument);
    }
    rig.run(1);
    // After one more frame the active head may only have advanced normally, within two frames'
    // time, and the saved position must be untouched.
    EXPECT_NEAR(rig.engine.getActivePosition(rig.loop).value, before, 2.0 / kEngineRate);
    EXPECT_DOUBLE_EQ(rig.engine.getSavedPosition(rig.loop).value, saved);

    // Beyond the reference span is clamped to its end.
    ASSERT_TRUE(rig.engine.cutToNormalizedRecordedPosition(rig.loop, 1.5).ok());
    // With no audio loaded, the reference span here ends at 2 s, so a normalised position of 1.5
    // saves 2.0.
    EXPECT_DOUBLE_EQ(rig.engine.getSavedPosition(rig.loop).value, 2.0);
}

TEST(EngineQueries, QuantisedPhaseRoundsToTheOffsetGrid)
{
    QueryRig rig;
    ASSERT_TRUE(rig.engine.cutToPositionSeconds(rig.loop, 1.36).ok());
    rig.run(1);
    // With no quantisation interval set, the quantised phase equals the active position.
    const double position = rig.engine.getActivePosition(rig.loop).value;
    EXPECT_DOUBLE_EQ(rig.engine.getQuantizedPhase(rig.loop).value, position);
    ASSERT_TRUE(rig.engine.setPhaseQuantizationInterval(rig.loop, 0.5).ok());
    ASSERT_TRUE(rig.engine.setPhaseOffsetSeconds(rig.loop, 0.1).ok());
    // With interval 0.5 and offset 0.1, the grid is 0.1, 0.6, 1.1, 1.6 and so on. The position of
    // about 1.36 is 0.24 from 1.6 and 0.26 from 1.1, so it rounds to 1.6.
    EXPECT_DOUBLE_EQ(rig.engine.getQuantizedPhase(rig.loop).value, 1.6);
    EXPECT_EQ(rig.engine.setPhaseOffsetSeconds(rig.loop, kNaN).code, StatusCode::InvalidArgument);
    ASSERT_TRUE(rig.engine.setPhaseQuantizationInterval(rig.loop, 30.0).ok());
    // On a 30 s grid offset by 0.1, the nearest point to about 1.36 is 0.1.
    EXPECT_DOUBLE_EQ(rig.engine.getQuantizedPhase(rig.loop).value, 0.1);
}

TEST(EngineQueries, PlayheadsListBothTransportHeadsAlways)
{
    QueryRig rig;
    const auto playheads = rig.engine.getLoopPlayheads(rig.loop);
    ASSERT_TRUE(playheads.status.ok());
    ASSERT_EQ(playheads.heads.size(), 2u);
    EXPECT_EQ(playheads.heads[0].kind, PlayheadKind::TransportActive);
    EXPECT_EQ(playheads.heads[1].kind, PlayheadKind::TransportInactive);
    // With no note playing only the two transport heads appear, and the inactive one is stopped
    // and at level 0.
    EXPECT_EQ(playheads.heads[1].state, HeadState::Stopped);
    EXPECT_EQ(playheads.heads[1].level, 0.0);
}

// Another thread reads while the audio thread renders and moves the loop:
// every snapshot must be one the audio thread published whole.
TEST(EngineQueriesThreads, ReadersOnAnotherThreadNeverSeeATornSnapshot)
{
    QueryRig rig;
    ASSERT_TRUE(rig.engine.commandLoop(rig.loop, Engine::LoopCommand::Play).ok());
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> torn{0};
    std::thread reader(
        [&]
        {
            while (!done.load())
            {
                const auto snapshot = rig.engine.getLoopSnapshot(rig.loop);
                const auto playheads = rig.engine.getLoopPlayheads(rig.loop);
                const auto boundaries = rig.engine.getLoopBoundaries(rig.loop);
                // The region alternates between [1, 2) and [1, 3): length and end agree.
                const double length = boundaries.endSeconds - boundaries.startSeconds;
                // A read counts as torn if the snapshot failed, if a third head appeared, or if
                // the region's length is neither 1 s nor 2 s.
                if (snapshot.status != StatusCode::Ok || playheads.heads.size() != 2 ||
                    !(std::fabs(length - 1.0) < 1e-9 || std::fabs(length - 2.0) < 1e-9))
                    torn.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    for (int block = 0; block < 4000; ++block)
    {
        // Every 50 blocks the length flips, to 2 s on multiples of 100 and to 1 s otherwise, while
        // the reader keeps querying.
        if (block % 50 == 0)
            rig.engine.setLoopLength(rig.loop, block % 100 == 0 ? 2.0 : 1.0);
        rig.run(64, {}, 64);
        rig.clearCapture();
    }
    // Waits until the reader has made at least 100 reads, so a zero torn count rests on real
    // reads.
    while (reads.load() < 100)
        std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0u);
}

} // namespace
