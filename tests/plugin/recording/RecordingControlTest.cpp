/*
 * Drives RecordingControl through a Recorder rig whose block() repeats the processor callback's
 * order: control step, global settings, posted commands, threshold search, split render around the
 * crossing, pending starts, then chain events. The tests feed constant input and read recording,
 * playback, position and boundaries back from the engine. They cover threshold arming, the
 * crossing frame, and chain recording order and how it ends. They also cover truncation of an
 * early first take, the record-once span, the posted-command queue and where effective settings
 * are read from. The last test covers which loops follow the host transport.
 */
#include "plugin/recording/RecordingControl.h"
#include "tests/plugin/LoopSessionRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tolv::test
{
namespace
{

// Both constants come from the rig so every span computed here, such as 0.05 s giving the
// 2400-frame windows below, uses the rig's own rate and block size.
constexpr double kRate = LoopSessionRig::kRigRate;
constexpr int kBlock = LoopSessionRig::kRigBlock;

// The recording control on a real engine and loop list. block() runs what
// the processor's callback runs, in its order, with one constant input.
struct Recorder : LoopSessionRig
{
    // Base members are built before this one, so the engine, loop list, snapshots and runtime
    // exist when RecordingControl takes them.
    RecordingControl recording{engine, loops, snapshots, runtime};

    Recorder()
    {
        // Only the first hook slot is filled, so the chain's loop order is refreshed whenever the
        // loop list calls that hook; the other three stay empty.
        loops.setHooks({[this] { recording.refreshRecordChainLoopOrder(); }, {}, {}, {}});
        // The initialised flag is set before reset() so the reset runs against an engine the
        // control treats as ready.
        recording.setEngineInitialised(true);
        recording.reset();
    }

    // A loop whose window is seconds long.
    VoiceHandle create(std::uint8_t number, double seconds)
    {
        // The buffer holds four times the window, e.g. 0.5 s gives 4 × 0.5 × kRate frames.
        const auto created = loops.createLoopWithBufferFrames(static_cast<std::uint32_t>(4 * seconds * kRate),
                                                              seconds, seconds, number);
        EXPECT_TRUE(created.handle.has_value()) << created.error;
        // One block lets the new loop pass through a control step before the test touches it.
        block();
        // After a failed EXPECT the test goes on with kInvalidVoiceHandle rather than crashing on
        // an empty optional.
        return created.handle.value_or(kInvalidVoiceHandle);
    }

    // As the editor sends them: an intent that the next control step applies.
    void setGlobal(std::optional<double> thresholdDb, std::optional<bool> chain = {},
                   std::optional<bool> autoTruncation = {})
    {
        // Starting from the published global state keeps every field not given here at its current
        // value, as an editor edit changes one field of that state.
        RuntimeGlobalControlState global = runtimeGlobalStateFromSnapshot(snapshots.globalSnapshot());
        if (thresholdDb)
            global.recordThresholdDb = thresholdDb;
        if (chain)
            global.recordChainEnabled = chain;
        if (autoTruncation)
            global.autoTruncationEnabled = autoTruncation;
        // This only queues the intent; the control step inside the following block() applies it.
        runtime.intents().setRuntimeGlobalControlState(global);
        block();
        // Publishing after the block makes getters that read published state, and the snapshot
        // store, show the new settings.
        runtime.publishControlStateSnapshotFromRt();
        snapshots.publishSnapshots();
    }

    // Writes the loop's UI snapshot directly; the loop must already have one, since the pointer is
    // dereferenced.
    void setLoopSnapshot(VoiceHandle loop, const RuntimeLoopUiState& state)
    {
        LoopUiSnapshot snapshot = *snapshots.loopSnapshot(loop);
        applyRuntimeLoopUiState(snapshot, state);
        snapshots.storeLoopSnapshot(loop, snapshot);
    }

    // Renders frames [from, to) of the current block with the same input on left and right; an
    // empty or reversed span renders nothing.
    void render(int from, int to)
    {
        if (to > from)
            engine.processBlock({in.data() + from, in.data() + from, outL.data() + from, outR.data() + from,
                                 static_cast<std::uint32_t>(to - from)});
    }

    // When a start is pending at frame 100, frames 0–99 render without recording, pending starts
    // trigger, then 100–kBlock render, so recording begins exactly at the crossing. With -1 the
    // whole block renders in one call.
    void block(double input = 0.0)
    {
        std::fill(in.begin(), in.end(), input);
        controlStep();
        recording.followGlobalSettings();
        recording.runPostedCommands(true);
        const int start = recording.findRecordStartFrame(in.data(), in.data(), kBlock);
        if (start >= 0)
        {
            render(0, start);
            recording.triggerPendingRecordStarts();
        }
        render(std::max(start, 0), kBlock);
        // Draining after both renders lets the chain react to wraps produced in this block before
        // the next one.
        recording.drainEngineEventsForRecordChain();
    }

    bool recordingNow(VoiceHandle loop) const { return engine.getRecordEnabled(loop).value; }
    bool playingNow(VoiceHandle loop) const { return engine.getPlaybackEnabled(loop).value; }
    double position(VoiceHandle loop) const { return engine.getLoopSnapshot(loop).positionSeconds; }
};

// Run-length record: loops[i] held for blocks[i] consecutive blocks, the two vectors always the
// same length.
struct RecordingRun
{
    std::vector<int> loops;
    std::vector<int> blocks;
};

// The loop numbers recording, in the order the recording moved through them
// (0: none, -1: more than one), and how many blocks each recorded.
RecordingRun recordingOrder(Recorder& r, const std::vector<VoiceHandle>& loops, int blocks)
{
    // Each block feeds 0.25, well above the -40 dB (0.01) threshold used by the chain tests, so an
    // armed loop crosses in the first block.
    RecordingRun run;
    for (int b = 0; b < blocks; ++b)
    {
        r.block(0.25);
        int now = 0;
        for (std::size_t i = 0; i < loops.size(); ++i)
            if (r.recordingNow(loops[i]))
                now = now == 0 ? static_cast<int>(i) + 1 : -1;
        // A new entry starts only when the state changes, e.g. loop 1 for five blocks then loop 2
        // yields loops {1, 2} and blocks {5, …}.
        if (run.loops.empty() || run.loops.back() != now)
        {
            run.loops.push_back(now);
            run.blocks.push_back(0);
        }
        ++run.blocks.back();
    }
    return run;
}

// -120 dB is the off setting, so a keyboard toggle records at once; every higher threshold, even
// -119, only arms the loop, and the loop slot's flag mirrors the control's.
TEST(RecordingControl, ThresholdOffStartsAtOnceAndAnyOtherThresholdArms)
{
    struct Case
    {
        double thresholdDb;
        bool armed;
    };
    for (const Case c : {Case{-120.0, false}, Case{-119.0, true}, Case{-60.0, true}, Case{0.0, true}})
    {
        Recorder r;
        const VoiceHandle loop = r.create(1, 0.5);
        r.setGlobal(c.thresholdDb);
        EXPECT_TRUE(r.recording.toggleRecordingFromKeyboard(loop));
        EXPECT_EQ(r.recording.isLoopRecordPrimed(loop), c.armed) << c.thresholdDb;
        EXPECT_EQ(r.loops.findLoopSlot(loop)->recordPrimed, c.armed);
        EXPECT_EQ(r.recordingNow(loop), !c.armed) << c.thresholdDb;
    }
}

// One session serves every case, so each case clears its own pending and started recording at the
// end.
TEST(RecordingControl, TheCrossingIsTheFirstFrameWhoseLeftOrRightReachesTheThreshold)
{
    Recorder r;
    const VoiceHandle loop = r.create(1, 0.5);
    std::vector<double> left(kBlock, 0.0), right(kBlock, 0.0);
    // 0.0999 sits just below the -20 dB linear threshold of 0.1, frame 100 reaches it through its
    // negative right sample, and 0.5 at frame 120 stays below -6 dB's 0.501187.
    left[90] = 0.0999;
    right[100] = -0.1;
    left[120] = 0.5;
    struct Case
    {
        double thresholdDb;
        double linear;
        int frames;
        int crossing;
    };
    // Between -120 and -100 dB the linear threshold is 0: the first frame
    // crosses. At -120 dB nothing waits: recording started at once.
    for (const Case c :
         {Case{-20.0, 0.1, kBlock, 100}, Case{-20.0, 0.1, 100, -1}, Case{-6.0, 0.501187, kBlock, -1},
          Case{-110.0, 0.0, kBlock, 0}, Case{-120.0, 0.0, kBlock, -1}})
    {
        r.setGlobal(c.thresholdDb);
        EXPECT_NEAR(r.recording.recordThresholdLinear(), c.linear, 1e-6) << c.thresholdDb;
        // Without an armed loop the search returns -1 whatever the input.
        EXPECT_EQ(r.recording.findRecordStartFrame(left.data(), right.data(), c.frames), -1)
            << "nothing pending";
        r.recording.armOrStartManualRecording(loop);
        EXPECT_EQ(r.recording.findRecordStartFrame(left.data(), right.data(), c.frames), c.crossing)
            << c.thresholdDb;
        // Cancelling the armed start and stopping the loop, which recorded at once in the -120 dB
        // case, leaves nothing pending for the next case.
        r.recording.cancelPendingManualRecording(loop);
        r.recording.stopRecordingForLoop(loop);
    }
}

// Out-of-range values are clamped into [-120, 0] dB, and NaN stores -120, the off setting.
TEST(RecordingControl, ThresholdSettingIsClampedAndNaNTurnsItOff)
{
    Recorder r;
    for (const auto& [given, stored] : std::vector<std::pair<double, double>>{
             {-500.0, -120.0}, {12.0, 0.0}, {-30.0, -30.0}, {std::nan(""), -120.0}})
    {
        r.recording.setRecordThresholdDb(given);
        EXPECT_EQ(r.snapshots.globalSnapshot().recordThresholdDb, stored) << given;
    }
}

TEST(RecordingControl, ArmedLoopStartsAtTheCrossingAndASecondToggleDisarms)
{
    Recorder r;
    const VoiceHandle loop = r.create(1, 0.5);
    r.setGlobal(-20.0);

    // 0.05 is below the 0.1 linear threshold of -20 dB, so the first block keeps the loop armed;
    // 0.2 crosses and recording starts, clearing the armed flag.
    r.recording.toggleRecordingFromKeyboard(loop);
    r.block(0.05);
    EXPECT_FALSE(r.recordingNow(loop)) << "below the threshold";
    EXPECT_TRUE(r.recording.isLoopRecordPrimed(loop));
    r.block(0.2);
    EXPECT_TRUE(r.recordingNow(loop));
    EXPECT_FALSE(r.recording.isLoopRecordPrimed(loop));

    const VoiceHandle other = r.create(2, 0.5);
    // A toggle on an armed loop disarms it and still reports success, so 0.9, which would cross,
    // starts nothing.
    EXPECT_TRUE(r.recording.toggleRecordingFromKeyboard(other));
    EXPECT_TRUE(r.recording.toggleRecordingFromKeyboard(other));
    EXPECT_FALSE(r.recording.isLoopRecordPrimed(other));
    r.block(0.9);
    EXPECT_FALSE(r.recordingNow(other)) << "disarmed";
}

TEST(RecordingControl, ChainMovesThroughLoopsOneTwoThreeOnEachWrapAndEnds)
{
    // Runs once with recording starting at once (-120 dB) and once armed (-40 dB); the order must
    // match in both.
    for (const double thresholdDb : {-120.0, -40.0})
    {
        Recorder r;
        const std::vector<VoiceHandle> loops{r.create(1, 0.05), r.create(2, 0.05), r.create(3, 0.05)};
        r.setGlobal(thresholdDb, true);
        ASSERT_TRUE(r.recording.toggleRecordingFromKeyboard(loops[0]));
        // Only a threshold above the off setting leaves the first loop armed rather than
        // recording.
        EXPECT_EQ(r.recording.isLoopRecordPrimed(loops[0]), thresholdDb > -120.0);

        // The input crosses -40 dB in the first block.
        const RecordingRun run = recordingOrder(r, loops, 60);
        ASSERT_EQ(run.loops, (std::vector<int>{1, 2, 3, 0})) << thresholdDb;
        // Each records one pass of its 2400-frame window.
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(run.blocks[static_cast<std::size_t>(i)], 2400.0 / kBlock, 1.0) << i;
        // After loop 3's pass the chain is inactive and names no loop.
        EXPECT_FALSE(r.recording.recordChainActive());
        EXPECT_FALSE(r.recording.recordChainLoop().has_value());
    }
}

TEST(RecordingControl, ChainStartsFromTheLoopPressedAndSkipsNothingAfterIt)
{
    Recorder r;
    const std::vector<VoiceHandle> loops{r.create(1, 0.05), r.create(2, 0.05), r.create(3, 0.05)};
    r.setGlobal({}, true);
    r.recording.toggleRecordingFromKeyboard(loops[1]);
    // Pressing loop 2 records 2 then 3 and stops; loop 1, before the pressed loop, is never
    // reached.
    EXPECT_EQ(recordingOrder(r, loops, 60).loops, (std::vector<int>{2, 3, 0}));
}

TEST(RecordingControl, DeletingOrStoppingTheChainEndsIt)
{
    enum class Ending
    {
        DeleteChainLoop,
        ToggleChainLoop,
        ChainingSwitchedOff,
    };
    for (const Ending ending :
         {Ending::DeleteChainLoop, Ending::ToggleChainLoop, Ending::ChainingSwitchedOff})
    {
        Recorder r;
        const std::vector<VoiceHandle> loops{r.create(1, 0.05), r.create(2, 0.05), r.create(3, 0.05)};
        r.setGlobal({}, true);
        // One block after the toggle, loop 1 is the active chain loop; each ending is applied from
        // that state.
        r.recording.toggleRecordingFromKeyboard(loops[0]);
        r.block();
        ASSERT_TRUE(r.recording.isActiveRecordChainLoop(loops[0]));

        if (ending == Ending::DeleteChainLoop)
            r.loops.deleteLoop(loops[0]);
        else if (ending == Ending::ToggleChainLoop)
            r.recording.toggleRecordingFromKeyboard(loops[0]);
        else
            r.setGlobal({}, false);
        // Forty blocks of input above any threshold give a later chain loop every chance to start
        // if the chain had survived.
        for (int b = 0; b < 40; ++b)
            r.block(0.25);
        EXPECT_FALSE(r.recording.recordChainActive()) << static_cast<int>(ending);
        EXPECT_FALSE(r.recordingNow(loops[1])) << static_cast<int>(ending);
        EXPECT_FALSE(r.recordingNow(loops[2])) << static_cast<int>(ending);
    }
}

TEST(RecordingControl, DeletingAnArmedLoopDropsItsPendingStart)
{
    Recorder r;
    const VoiceHandle first = r.create(1, 0.05);
    const VoiceHandle second = r.create(2, 0.05);
    // -20 dB with chaining on leaves loop 1 armed, so its pending start exists when the loop is
    // deleted.
    r.setGlobal(-20.0, true);
    r.recording.toggleRecordingFromKeyboard(first);
    r.loops.deleteLoop(first);
    EXPECT_FALSE(r.recording.hasPendingRecordStarts());
    EXPECT_FALSE(r.recording.isLoopRecordPrimed(first));
    // A new loop in the same voice slot is not armed by the old loop's start.
    const VoiceHandle reused = r.create(3, 0.05);
    // 0.9 crosses -20 dB, so any pending start left behind would fire here.
    r.block(0.9);
    EXPECT_FALSE(r.recordingNow(reused));
    EXPECT_FALSE(r.recordingNow(second));
}

// One truncation scenario: whether auto truncation is on, the loop's playback rate, how long to
// record, and whether the window should end up cut.
struct TruncationCase
{
    const char* name;
    bool enabled;
    double rate;
    double recordSeconds;
    bool truncated;
};

TEST(RecordingControl, AutoTruncationCutsAnEarlyFirstTakeToWhatWasPlayedIn)
{
    constexpr double kWindow = 1.0;
    for (const TruncationCase c : {TruncationCase{"stopped before the wrap", true, 1.0, 0.35, true},
                                   TruncationCase{"stopped after the wrap", true, 1.0, 1.2, false},
                                   TruncationCase{"auto truncation off", false, 1.0, 0.35, false},
                                   TruncationCase{"played backwards", true, -1.0, 0.35, false}})
    {
        Recorder r;
        const VoiceHandle loop = r.create(1, kWindow);
        r.setGlobal({}, {}, c.enabled);
        r.engine.setPlaybackRate(loop, c.rate);
        const auto before = r.engine.getLoopBoundaries(loop);
        // Recording starts 0.2 s into the 1 s window, so a 0.35 s take ends before the wrap and a
        // 1.2 s take passes it.
        r.engine.cutToPositionSeconds(loop, before.startSeconds + 0.2 * kWindow);
        // A block after the cut so position() reads where the loop actually is.
        r.block();
        const double started = r.position(loop);

        ASSERT_TRUE(r.recording.toggleRecordingFromKeyboard(loop));
        // Whole blocks only: 0.35 s gives floor(0.35 × kRate / kBlock) blocks, hence the 0.01 s
        // tolerance below.
        for (int b = 0; b < static_cast<int>(c.recordSeconds * kRate / kBlock); ++b)
            r.block(0.25);
        const double stopped = r.position(loop);
        ASSERT_TRUE(r.recording.toggleRecordingFromKeyboard(loop)) << c.name;
        EXPECT_FALSE(r.recordingNow(loop));
        // One more block after the stop before the boundaries are read.
        r.block();

        const auto after = r.engine.getLoopBoundaries(loop);
        if (c.truncated)
        {
            EXPECT_DOUBLE_EQ(after.startSeconds, started) << c.name;
            EXPECT_DOUBLE_EQ(after.endSeconds, stopped) << c.name;
            EXPECT_NEAR(after.endSeconds - after.startSeconds, c.recordSeconds, 0.01) << c.name;
            EXPECT_DOUBLE_EQ(r.snapshots.loopSnapshot(loop)->loopLengthSeconds, stopped - started);
            // An edit sent as the editor sends it (the published state with
            // one change) keeps the truncated window.
            r.runtime.publishControlStateSnapshotFromRt();
            RuntimeLoopControlState edited = *r.runtime.getRuntimeLoopControlState(loop);
            edited.pan = 0.5;
            r.runtime.intents().setRuntimeLoopControlState(loop, edited);
            r.block();
            r.block();
            EXPECT_DOUBLE_EQ(r.engine.getLoopBoundaries(loop).startSeconds, started) << c.name;
            EXPECT_DOUBLE_EQ(r.engine.getLoopBoundaries(loop).endSeconds, stopped) << c.name;
        }
        else
        {
            EXPECT_DOUBLE_EQ(after.startSeconds, before.startSeconds) << c.name;
            EXPECT_DOUBLE_EQ(after.endSeconds, before.endSeconds) << c.name;
        }
    }
}

TEST(RecordingControl, RecordOnceWritesOnePassAtTheLoopsRate)
{
    Recorder r;
    const VoiceHandle loop = r.create(1, 0.5);
    // At rate 1 a 0.5 s window is 24000 frames; at rate -2 the span is 24000 / |−2| = 12000, and
    // an invalid handle falls back to 60 s × 48000.
    EXPECT_EQ(r.recording.recordOnceSpanFramesForLoop(loop), 24000u);
    r.engine.setPlaybackRate(loop, -2.0);
    r.block();
    EXPECT_EQ(r.recording.recordOnceSpanFramesForLoop(loop), 12000u);
    EXPECT_EQ(r.recording.recordOnceSpanFramesForLoop(kInvalidVoiceHandle), 60u * 48000u)
        << "no loop, no snapshot";

    // A "Once" recording stops by itself after that span.
    r.engine.setPlaybackRate(loop, 1.0);
    RuntimeLoopUiState once;
    // recordMode 1 is the "Once" mode named above.
    once.recordMode = 1;
    r.setLoopSnapshot(loop, once);
    r.block();
    r.recording.toggleRecordingFromKeyboard(loop);
    r.block(0.25);
    EXPECT_TRUE(r.recordingNow(loop));
    // The span plus one block, since 24000 is not a whole number of blocks.
    for (int b = 0; b < 24000 / kBlock + 1; ++b)
        r.block(0.25);
    EXPECT_FALSE(r.recordingNow(loop));
}

TEST(RecordingControl, PostedCommandsRunInTheControlStepInOrder)
{
    Recorder r;
    const VoiceHandle loop = r.create(1, 0.5);
    EXPECT_TRUE(r.recording.postToggleRecording(loop));
    EXPECT_FALSE(r.recordingNow(loop)) << "not before the control step";
    r.block();
    EXPECT_TRUE(r.recordingNow(loop));

    // Start, stop, start within one step end recording.
    EXPECT_TRUE(r.recording.postStopRecordingFromUser(loop));
    EXPECT_TRUE(r.recording.postToggleRecording(loop));
    EXPECT_TRUE(r.recording.postToggleRecording(loop));
    r.block();
    EXPECT_FALSE(r.recordingNow(loop));

    // Fills the queue exactly; the test expects kCapacity to be even, so all those toggles from
    // stopped leave it stopped.
    for (std::size_t i = 0; i < RecordingCommandQueue::kCapacity; ++i)
        EXPECT_TRUE(r.recording.postToggleRecording(loop));
    EXPECT_FALSE(r.recording.postToggleRecording(loop)) << "a full queue refuses";
    r.block();
    EXPECT_FALSE(r.recordingNow(loop)) << "an even number of toggles";
}

TEST(RecordingControl, EffectiveSettingsFollowPublishedStateThenPendingIntents)
{
    Recorder r;
    // Defaults: chaining off and threshold at -120 dB, which counts as disabled.
    EXPECT_FALSE(r.recording.getRecordChainEnabled());
    EXPECT_EQ(r.recording.getRecordThresholdDb(), -120.0);
    EXPECT_FALSE(r.recording.isRecordThresholdEnabled());

    RuntimeGlobalControlState global = runtimeGlobalStateFromSnapshot(kGlobalDefaults);
    global.recordChainEnabled = true;
    global.recordThresholdDb = -30.0;
    r.runtime.intents().setRuntimeGlobalControlState(global);
    // A queued intent is already visible to the getters before any control step applies it.
    EXPECT_TRUE(r.recording.getRecordChainEnabled()) << "pending intent";
    EXPECT_EQ(r.recording.getRecordThresholdDb(), -30.0);

    r.block();
    r.runtime.publishControlStateSnapshotFromRt();
    EXPECT_TRUE(r.recording.getRecordChainEnabled()) << "published";
    EXPECT_TRUE(r.recording.isRecordThresholdEnabled());
    // After the block and publish the value comes from published state, and the snapshot store
    // holds its own copy.
    EXPECT_TRUE(r.snapshots.globalSnapshot().recordChainEnabled) << "the audio thread's own copy";

    global.autoTruncationEnabled = true;
    // A pending replace-all carrying only global state is also read through by the getters.
    r.runtime.intents().enqueueReplaceAllControlState(std::nullopt, global, {});
    EXPECT_TRUE(r.recording.getAutoTruncationEnabled());
}

TEST(RecordingControl, HostTransportStartsAndStopsOnlySyncedLoopsOnChanges)
{
    Recorder r;
    struct Loop
    {
        VoiceHandle handle;
        bool synced;
        bool playing;
    };
    // All four combinations of synced and playing, so each expectation checks that only synced
    // loops react.
    std::vector<Loop> loops{{r.create(1, 0.5), true, false},
                            {r.create(2, 0.5), true, true},
                            {r.create(3, 0.5), false, false},
                            {r.create(4, 0.5), false, true}};
    for (const auto& loop : loops)
    {
        RuntimeLoopUiState sync;
        sync.dawSyncEnabled = loop.synced;
        r.setLoopSnapshot(loop.handle, sync);
        if (loop.playing)
            r.engine.commandLoop(loop.handle, Engine::LoopCommand::Play);
    }
    r.block();
    auto playing = [&]
    {
        std::vector<bool> states;
        for (const auto& loop : loops)
            states.push_back(r.playingNow(loop.handle));
        return states;
    };
    auto step = [&](std::optional<bool> host)
    {
        r.recording.syncLoopsToHostTransport(host);
        r.block();
        return playing();
    };

    const std::vector<bool> initial{false, true, false, true};
    // The first call only notes the host state; loops keep what they had.
    EXPECT_EQ(step(true), initial) << "the first observation only records the state";
    EXPECT_EQ(step(true), initial) << "unchanged";
    // A host stop halts both synced loops; unsynced loop 4 keeps playing.
    EXPECT_EQ(step(false), (std::vector<bool>{false, false, false, true})) << "host stopped";
    // A host start plays both synced loops, including loop 1, which was stopped before.
    EXPECT_EQ(step(true), (std::vector<bool>{true, true, false, true})) << "host started";
    // The user stops a synced loop by hand between changes: it stays stopped.
    r.engine.commandLoop(loops[0].handle, Engine::LoopCommand::Stop);
    // Only a change acts: host still playing, so loop 1, stopped by hand, stays stopped.
    EXPECT_EQ(step(true), (std::vector<bool>{false, true, false, true}));
    // No host position changes nothing and drops the remembered state, so the next false counts as
    // a first observation and the true after it is a change.
    EXPECT_EQ(step(std::nullopt), (std::vector<bool>{false, true, false, true})) << "no position";
    EXPECT_EQ(step(false), (std::vector<bool>{false, true, false, true})) << "first observation again";
    EXPECT_EQ(step(true), (std::vector<bool>{true, true, false, true}));
}

} // namespace
} // namespace tolv::test
