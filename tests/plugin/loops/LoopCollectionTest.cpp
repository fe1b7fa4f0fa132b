/*
 * Runs the loop collection on a real engine through LoopSessionRig. It covers loop numbering,
 * routing slots, the batch funnel that writes settings to the engine and the UI snapshot, window
 * modes, duplication, deletion and preset replacement. The Loops fixture steps time by hand: flush
 * drains control intents and publishes, and block runs a control step and then renders one block.
 * The funnel tests move engine values away from the batch values before each batch, so a restored
 * value shows what the batch pushed. The equivalence tests run two rigs side by side, one able to
 * take a shortcut path and one on the full path, and require identical engine state, snapshots and
 * rendered audio.
 */
#include "plugin/loops/LoopCollection.h"
#include "tests/plugin/LoopSessionRig.h"
#include "tests/plugin/LoopStateBits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

namespace tolv::test
{
namespace
{

constexpr double kRate = LoopSessionRig::kRigRate;

// A loop collection on a real engine, with processing "suspended": the test
// thread is the only one, and it runs blocks and flushes by hand.
struct Loops : LoopSessionRig
{
    // Allocates seconds × kRate frames and passes half and a quarter of seconds as the next two
    // arguments; on failure it records the error and returns kInvalidVoiceHandle.
    VoiceHandle create(std::optional<std::uint8_t> number = {}, double seconds = 2.0)
    {
        const auto created = loops.createLoopWithBufferFrames(static_cast<std::uint32_t>(seconds * kRate), seconds / 2,
                                                              seconds / 4, number);
        EXPECT_TRUE(created.handle.has_value()) << created.error;
        // The flush drains the creation's intents before the block runs.
        flush();
        // Its initial control state reaches the engine.
        block();
        return created.handle.value_or(kInvalidVoiceHandle);
    }

    void flush()
    {
        // Drains queued intents into the runtime, then publishes the runtime's control state.
        runtime.drainControlCommands(false);
        runtime.publishControlStateSnapshotFromRt();
    }

    void block()
    {
        // Runs the control step before one rendered block; tests call this wherever a queued
        // change has to reach the engine.
        controlStep();
        renderBlock();
    }

    std::vector<int> numbers() const
    {
        std::vector<int> result;
        for (const auto& slot : loops.slots())
            result.push_back(slot.loopNumber);
        return result;
    }

    // Settings the way every caller sends them: a control intent, applied in the next block.
    void setThroughControl(VoiceHandle loop, const ImportLoopParams& params)
    {
        RuntimeLoopControlState state = runtimeControlStateFromParams(params);
        // Both window flags are raised so the params' start and length are applied rather than
        // left as they were.
        state.windowStartPending = true;
        state.windowLengthPending = true;
        runtime.intents().setRuntimeLoopControlState(loop, state);
        block();
        block();
    }

    double routeGain(VoiceHandle source, VoiceHandle destination) const
    {
        // Reads the left channel only.
        return engine.getLoopInputGain(source, destination).value.left;
    }
};

TEST(LoopCollection, TakesTheLowestFreeNumberAndRefusesASeventeenth)
{
    Loops f;
    f.create(1);
    f.create(2);
    f.create(4);
    // Numbers 1, 2 and 4 are taken, so the lowest free number is 3, and the next create without a
    // number gets it.
    EXPECT_EQ(f.loops.nextAvailableLoopNumber().value_or(0), 3);
    f.create();
    EXPECT_EQ(f.numbers(), (std::vector<int>{1, 2, 3, 4}));
    // Twelve more 0.1 s loops bring the count to 16, with every number taken.
    for (int i = 0; i < 12; ++i)
        f.create({}, 0.1);
    EXPECT_FALSE(f.loops.nextAvailableLoopNumber().has_value());
    // The seventeenth create fails with an error string, and the count stays at 16.
    const auto refused = f.loops.createLoopWithBufferFrames(4800);
    EXPECT_EQ(refused.error, "no-free-loop-number");
    EXPECT_EQ(f.loops.getLoopHandles().size(), 16u);
    // Numbers run from 1 to 16, so 0 and 17 are never in use.
    EXPECT_FALSE(f.loops.isLoopNumberInUse(0));
    EXPECT_FALSE(f.loops.isLoopNumberInUse(17));
}

TEST(LoopCollection, TheFirstLoopListensToEveryMidiChannel)
{
    Loops f;
    const auto first = f.create();
    const auto second = f.create();
    // Only the first loop gets mode 1, in both the snapshot and the slot; the second gets 0.
    EXPECT_EQ(f.snapshots.loopSnapshot(first)->midiChannelMode, 1);
    EXPECT_EQ(f.snapshots.loopSnapshot(second)->midiChannelMode, 0);
    EXPECT_EQ(f.loops.findLoopSlot(first)->midiChannelMode, 1);
}

TEST(LoopCollection, RoutingSlotsCountTheOtherLoopsByNumber)
{
    Loops f;
    f.create(1);
    f.create(2);
    const auto three = f.create(3);
    f.create(5);
    // For loop 3, the other loops 1, 2 and 5 fill slots 0, 1 and 2 in number order; 4 does not
    // exist and 3 is the loop itself.
    EXPECT_EQ(f.loops.getRoutableSourceLoopNumbers(three), (std::vector<std::uint8_t>{1, 2, 5}));
    // Slot 3 is past the three other loops and −1 is below the range; both give 0.
    for (const auto& [slot, number] : std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 5}, {3, 0}, {-1, 0}})
        EXPECT_EQ(f.loops.routingSourceLoopNumberForSlot(three, slot), number) << slot;
    EXPECT_EQ(f.loops.routingSlotForSourceLoopNumber(three, 5).value_or(-1), 2);
    // A loop's own number and an unused number have no slot.
    EXPECT_FALSE(f.loops.routingSlotForSourceLoopNumber(three, 3).has_value());
    EXPECT_FALSE(f.loops.routingSlotForSourceLoopNumber(three, 4).has_value());
}

// Every loop's slots against the list itself after each change, and loops
// that left (or a list cleared for a new engine) answer with no slot at all.
TEST(LoopCollection, RoutingSlotsFollowTheListAsLoopsComeAndGo)
{
    Loops f;
    std::vector<VoiceHandle> gone;
    // For each loop, the expected slots hold every other loop's number in list order, with 0 past
    // the end.
    auto expectSlotsMatchTheList = [&](const std::string& step) {
        for (const auto& own : f.loops.slots())
        {
            std::vector<int> others;
            for (const auto& other : f.loops.slots())
                if (other.handle != own.handle)
                    others.push_back(other.loopNumber);
            int allAtOnce[control::kRoutingSlotCount];
            // Filled with −1 first, so any entry the bulk call leaves unwritten fails the check.
            std::fill(std::begin(allAtOnce), std::end(allAtOnce), -1);
            f.loops.routingSourceLoopNumbers(own.handle, allAtOnce);
            // Runs from −1 to kRoutingSlotCount inclusive, so both out-of-range ends are also
            // queried one at a time.
            for (int slot = -1; slot <= control::kRoutingSlotCount; ++slot)
            {
                // A slot holds a number only inside the slot range and only when that many other
                // loops exist.
                const bool inList = slot >= 0 && slot < control::kRoutingSlotCount &&
                                    static_cast<std::size_t>(slot) < others.size();
                EXPECT_EQ(f.loops.routingSourceLoopNumberForSlot(own.handle, slot), inList ? others[slot] : 0)
                    << step << ", loop " << int(own.loopNumber) << ", slot " << slot;
                if (slot >= 0 && slot < control::kRoutingSlotCount)
                {
                    EXPECT_EQ(allAtOnce[slot], inList ? others[slot] : 0)
                        << step << ", all at once, loop " << int(own.loopNumber) << ", slot " << slot;
                }
            }
            EXPECT_EQ(f.loops.findLoopSlot(own.handle)->handle, own.handle) << step;
        }
        // Deleted loops, and those dropped by clearing, must answer 0 from both the single and the
        // bulk lookup.
        for (const VoiceHandle loop : gone)
        {
            EXPECT_FALSE(f.loops.hasLoop(loop)) << step;
            EXPECT_EQ(f.loops.routingSourceLoopNumberForSlot(loop, 0), 0) << step;
            int allAtOnce[control::kRoutingSlotCount];
            f.loops.routingSourceLoopNumbers(loop, allAtOnce);
            EXPECT_TRUE(std::all_of(std::begin(allAtOnce), std::end(allAtOnce), [](int n) { return n == 0; }))
                << step;
        }
    };
    const auto three = f.create(3);
    expectSlotsMatchTheList("one loop");
    const auto one = f.create(1);
    f.create(7);
    const auto two = f.create(2);
    // Loops were created as 3, 1, 7, 2; slot lookups must still agree with the list.
    expectSlotsMatchTheList("created out of order");
    ASSERT_TRUE(f.loops.deleteLoop(one));
    gone.push_back(one);
    expectSlotsMatchTheList("the first deleted");
    f.create(1);
    expectSlotsMatchTheList("its number taken again");
    ASSERT_TRUE(f.loops.deleteLoop(three));
    ASSERT_TRUE(f.loops.deleteLoop(two));
    gone.push_back(three);
    gone.push_back(two);
    expectSlotsMatchTheList("two from the middle deleted");
    // Fourteen more loops join the two left, filling all sixteen numbers.
    for (int i = 0; i < 14; ++i)
        f.create({}, 0.1);
    expectSlotsMatchTheList("sixteen loops");
    for (const auto& slot : f.loops.slots())
        gone.push_back(slot.handle);
    // Clearing the list directly, without deleting, must leave every former handle unknown.
    f.loops.slots().clear();
    expectSlotsMatchTheList("the list cleared for a new engine");
}

TEST(LoopCollection, RoutingStaysWithItsSourceLoopWhenLoopsComeAndGo)
{
    Loops f;
    f.create(1);
    const auto two = f.create(2);
    const auto three = f.create(3);
    const auto five = f.create(5);
    // Loop 3 records 50 % of loop 5 and none of the live input.
    ImportLoopParams params = importLoopParamsFromSnapshot(*f.snapshots.loopSnapshot(three));
    // Index 4 holds loop 5's percentage, since numbers index from 1.
    params.loopInputPercentByLoopNumber[4] = 50.0;
    params.inputLivePercent = 0.0;
    // The batch writes the engine, and the same params also become the runtime's control state
    // before the flush.
    ASSERT_TRUE(f.loops.applyLoopCommandBatch(three, {params, LoopWindowMode::Leave, true}, nullptr));
    f.runtime.intents().setRuntimeLoopControlState(three, runtimeControlStateFromParams(params));
    f.flush();
    EXPECT_DOUBLE_EQ(f.routeGain(five, three), 0.5);
    EXPECT_DOUBLE_EQ(f.engine.getMainInputGain(three).value.left, 0.0);

    // Deleting loop 2 moves loop 5 from slot 2 to slot 1 of loop 3, yet the 50 % gain stays with
    // loop 5.
    ASSERT_TRUE(f.loops.deleteLoop(two));
    f.flush();
    EXPECT_EQ(f.loops.routingSlotForSourceLoopNumber(three, 5).value_or(-1), 1);
    EXPECT_DOUBLE_EQ(f.routeGain(five, three), 0.5);
    // The new loop takes the freed number 2; it gets no route into loop 3 and full live input of
    // its own.
    const auto newTwo = f.create();
    EXPECT_EQ(f.loops.loopNumberForHandle(newTwo).value_or(0), 2);
    EXPECT_DOUBLE_EQ(f.routeGain(five, three), 0.5);
    EXPECT_DOUBLE_EQ(f.routeGain(newTwo, three), 0.0);
    EXPECT_DOUBLE_EQ(f.engine.getMainInputGain(newTwo).value.left, 1.0);
}

TEST(LoopCollection, BatchLengthFadeAndSilence)
{
    Loops f;
    const auto loop = f.create({}, 8.0);
    ImportLoopParams params;
    params.loopStartSeconds = 1.0;
    // A 0.001 s length comes back from the engine as 0.005 s.
    params.loopLengthSeconds = 0.001;
    f.setThroughControl(loop, params);
    EXPECT_NEAR(f.engine.getLoopLength(loop).value, 0.005, 1e-9);

    params.loopLengthSeconds = 4.0;
    // A 3 s fade on a 4 s loop comes out as a 1 s crossfade and a 1 s post-roll, a quarter of the
    // length.
    params.fadeTimeSeconds = 3.0;
    std::string text;
    ASSERT_TRUE(f.loops.applyLoopCommandBatch(loop, {params, LoopWindowMode::StartAndLength, true}, &text));
    // On success the report begins with its status flags, all 0.
    EXPECT_EQ(text.rfind("update=0 loopWindow=0 rate=0", 0), 0u) << text;
    const auto settings = f.engine.getLoopSettings(loop).value;
    EXPECT_DOUBLE_EQ(settings.crossfadeTimeSeconds, 1.0);
    EXPECT_DOUBLE_EQ(settings.postRollDurationSeconds, 1.0);

    params.playbackRate = std::numeric_limits<double>::quiet_NaN();
    // A NaN rate fails the batch, and its flag in the report becomes 1.
    EXPECT_FALSE(f.loops.applyLoopCommandBatch(loop, {params, LoopWindowMode::Leave, true}, &text));
    EXPECT_NE(text.find("rate=1"), std::string::npos) << text;

    // Silence reaches the engine as silence and is stored as the finite floor.
    params.playbackRate = 1.0;
    params.volumeDb = -std::numeric_limits<double>::infinity();
    f.setThroughControl(loop, params);
    EXPECT_EQ(f.engine.getLoopSettings(loop).value.postGain, 0.0);
    EXPECT_DOUBLE_EQ(f.snapshots.loopSnapshot(loop)->volumeDb, kLoopVolumeSilentFloorDb);
    EXPECT_DOUBLE_EQ(f.runtime.runtimeLoopControlState(loop)->volumeDb, kLoopVolumeSilentFloorDb);
    // The 4 s length set by the earlier batch survives the later ones.
    EXPECT_DOUBLE_EQ(f.snapshots.loopSnapshot(loop)->loopLengthSeconds, 4.0);
}

TEST(LoopCollection, EveryBatchLeavesTheSnapshotHoldingItsSettings)
{
    Loops f;
    const auto loop = f.create({}, 8.0);
    ImportLoopParams params = importLoopParamsFromSnapshot(*f.snapshots.loopSnapshot(loop));
    struct Step
    {
        std::string name;
        std::function<void(ImportLoopParams&)> change;
        // Another writer changes the record before the batch.
        bool otherWriterFirst = false;
    };
    // Changes accumulate in params across steps, so pan stays 0.3 and rate 1.5 after the first
    // step.
    const Step steps[] = {
        {"pan and rate move", [](ImportLoopParams& p) { p.pan = 0.3, p.playbackRate = 1.5; }},
        {"out-of-range values are stored clamped",
         [](ImportLoopParams& p) { p.volumeDb = 40.0, p.midiChannelMode = 30, p.inputLivePercent = 150.0; }},
        {"after another writer only the tape bias moves", [](ImportLoopParams& p) { p.tapeBias = 0.2; }, true},
        {"a routing percentage and the note mode move",
         [](ImportLoopParams& p) { p.loopInputPercentByLoopNumber[4] = 30.0, p.noteMode = 1; }},
        {"nothing moves", [](ImportLoopParams&) {}},
    };
    for (const auto& step : steps)
    {
        if (step.otherWriterFirst)
        {
            // The other writer moves pan, send bus 1 and the MIDI mode; the batch must still store
            // its own values.
            LoopUiSnapshot other = *f.snapshots.loopSnapshot(loop);
            other.pan = -0.9;
            other.sendBus1 = 0.77;
            other.midiChannelMode = 3;
            f.snapshots.storeLoopSnapshot(loop, other);
        }
        // Published before each step, so the unpublished flag reflects only that step.
        f.snapshots.publishSnapshots();
        const LoopUiSnapshot before = *f.snapshots.loopSnapshot(loop);
        step.change(params);
        ASSERT_TRUE(f.loops.applyLoopCommandBatch(loop, {params, LoopWindowMode::Leave, true}, nullptr)) << step.name;

        const LoopUiSnapshot& stored = *f.snapshots.loopSnapshot(loop);
        EXPECT_DOUBLE_EQ(stored.pan, 0.3) << step.name;
        EXPECT_DOUBLE_EQ(stored.sendBus1, params.sendBus1) << step.name;
        EXPECT_DOUBLE_EQ(stored.playbackRate, 1.5) << step.name;
        EXPECT_DOUBLE_EQ(stored.tapeBias, params.tapeBias) << step.name;
        EXPECT_EQ(stored.noteMode, params.noteMode) << step.name;
        // Leave mode keeps the stored window.
        EXPECT_DOUBLE_EQ(stored.loopStartSeconds, before.loopStartSeconds) << step.name;
        EXPECT_DOUBLE_EQ(stored.loopLengthSeconds, before.loopLengthSeconds) << step.name;
        EXPECT_EQ(f.loops.findLoopSlot(loop)->midiChannelMode, stored.midiChannelMode) << step.name;
        EXPECT_EQ(f.loops.findLoopSlot(loop)->noteMode, stored.noteMode) << step.name;
        // Only a batch that moved nothing, with no other writer before it, leaves nothing
        // unpublished.
        EXPECT_EQ(f.snapshots.hasUnpublishedChanges(), step.otherWriterFirst || step.name != "nothing moves")
            << step.name;
    }
    // The clamping step stored 40 dB as the top, MIDI mode 30 as 17 and 150 % as 100 %.
    EXPECT_DOUBLE_EQ(f.snapshots.loopSnapshot(loop)->volumeDb, kLoopVolumeMaxDb);
    EXPECT_EQ(f.snapshots.loopSnapshot(loop)->midiChannelMode, 17);
    EXPECT_DOUBLE_EQ(f.snapshots.loopSnapshot(loop)->inputLivePercent, 100.0);
    f.snapshots.publishSnapshots();
    // After publishing, loop 5's 30 % is readable.
    EXPECT_DOUBLE_EQ(f.snapshots.readLoopSnapshot(loop)->loopInputPercentByLoopNumber[4], 30.0);
}

// The funnel pushes a setting again only when it moved (a NaN always counts
// as moved) or its ramp time did. Each step first changes the engine behind
// the funnel's back, then shows whether the batch pushed over it.
TEST(LoopCollection, TheFunnelPushesWhatMovedAndEveryNan)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Loops f;
    const auto loop = f.create({}, 8.0);
    ImportLoopParams params = importLoopParamsFromSnapshot(*f.snapshots.loopSnapshot(loop));
    params.pan = 0.0;
    params.postLowpassFrequencyHz = 1000.0;
    ASSERT_TRUE(f.loops.applyLoopCommandBatch(loop, {params, LoopWindowMode::Leave, true}, nullptr));
    struct Step
    {
        std::string name;
        std::function<void(ImportLoopParams&)> change;
        // Stored by another writer first when not NaN.
        double panRampSeconds, volumeRampSeconds;
        bool panPushed, volumePushed, lowpassPushed;
    };
    // Each step gives the change, the ramp times another writer stores first (NaN for none), and
    // whether pan, volume and cutoff are expected to be pushed.
    const Step steps[] = {
        {"nothing moved", [](ImportLoopParams&) {}, nan, nan, false, false, false},
        {"a NaN cutoff", [&](ImportLoopParams& p) { p.postLowpassFrequencyHz = nan; }, nan, nan, false, false, true},
        {"the same NaN again", [](ImportLoopParams&) {}, nan, nan, false, false, true},
        {"a cutoff again", [](ImportLoopParams& p) { p.postLowpassFrequencyHz = 2000.0; }, nan, nan, false, false,
         true},
        {"minus zero pan", [](ImportLoopParams& p) { p.pan = -0.0; }, nan, nan, false, false, false},
        {"only the pan ramp time", [](ImportLoopParams&) {}, 0.2, nan, true, false, false},
        {"another writer, same ramps", [](ImportLoopParams&) {}, 0.2, nan, false, false, false},
        {"only the volume ramp time", [](ImportLoopParams&) {}, nan, 0.3, false, true, false},
        {"pan", [](ImportLoopParams& p) { p.pan = 0.4; }, nan, nan, true, false, false},
        {"volume", [](ImportLoopParams& p) { p.volumeDb = -6.0; }, nan, nan, false, true, false},
        {"pan, volume and the keep gain", [](ImportLoopParams& p) { p.pan = 0.5, p.volumeDb = -3.0,
                                                                     p.bufferKeepGain = 0.5; },
         nan, nan, true, true, false},
    };
    // Minus zero compares equal to zero, so it is not pushed; a changed stored ramp time pushes
    // pan or volume although the value stayed the same; a NaN cutoff is pushed every time.
    for (const auto& step : steps)
    {
        if (!std::isnan(step.panRampSeconds) || !std::isnan(step.volumeRampSeconds))
        {
            LoopUiSnapshot other = *f.snapshots.loopSnapshot(loop);
            if (!std::isnan(step.panRampSeconds))
                other.panRampSeconds = step.panRampSeconds;
            if (!std::isnan(step.volumeRampSeconds))
                other.volumeRampSeconds = step.volumeRampSeconds;
            f.snapshots.storeLoopSnapshot(loop, other);
        }
        // The engine is moved away from every batch value, so a value still at its overwritten
        // level means nothing was pushed.
        ASSERT_TRUE(f.engine.setPan(loop, 0.9, 0.0).ok());
        ASSERT_TRUE(f.engine.setVolume(loop, -20.0, 0.0).ok());
        ASSERT_TRUE(f.engine.setPostLowpassCutoffHz(loop, 500.0).ok());
        // Volume is compared through the post gain read back right after the overwrite.
        const double behindTheBackGain = f.engine.getLoopSettings(loop).value.postGain;
        step.change(params);
        ASSERT_TRUE(f.loops.applyLoopCommandBatch(loop, {params, LoopWindowMode::Leave, true}, nullptr)) << step.name;
        const auto settings = f.engine.getLoopSettings(loop).value;
        EXPECT_EQ(settings.pan != 0.9, step.panPushed) << step.name;
        EXPECT_EQ(settings.postGain != behindTheBackGain, step.volumePushed) << step.name;
        EXPECT_EQ(settings.lowpassCutoffHz != 500.0, step.lowpassPushed) << step.name;
        // The snapshot holds the batch's own bits, the sign of a zero included.
        EXPECT_EQ(std::signbit(f.snapshots.loopSnapshot(loop)->pan), std::signbit(params.pan)) << step.name;
        EXPECT_EQ(std::isnan(f.snapshots.loopSnapshot(loop)->postLowpassFrequencyHz),
                  std::isnan(params.postLowpassFrequencyHz))
            << step.name;
    }
    // The last step's keep gain reached the engine.
    EXPECT_DOUBLE_EQ(f.engine.getLoopSettings(loop).value.bufferKeepGain, 0.5);
}

// While the funnel trusts what it knows of a loop's snapshot it patches only
// the moved words and takes the ramps from its own record; it must leave the
// engine and the snapshot as the full path does. A twin runs every batch on
// the full path: another writer stores the same snapshot first. Both engines
// are changed behind the funnels' backs before each batch, so what was pushed shows.
TEST(LoopCollection, TheFunnelsShortPathEndsAsTheFullPathLeavesIt)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Step
    {
        std::string name;
        std::function<void(ImportLoopParams&)> change;
        LoopWindowMode mode;
        // The engine's loop length as the caller read it; NaN: unknown.
        double currentLength;
    };
    const auto leave = LoopWindowMode::Leave;
    const Step steps[] = {
        {"nothing moved", [](ImportLoopParams&) {}, leave, nan},
        {"pan", [](ImportLoopParams& p) { p.pan = 0.4; }, leave, nan},
        {"volume", [](ImportLoopParams& p) { p.volumeDb = -6.0; }, leave, 4.0},
        {"pan and volume", [](ImportLoopParams& p) { p.pan = -0.5, p.volumeDb = -12.0; }, leave, 4.0},
        {"minus zero pan", [](ImportLoopParams& p) { p.pan = -0.0; }, leave, nan},
        {"silence", [](ImportLoopParams& p) { p.volumeDb = -160.0; }, leave, nan},
        {"volume past its top", [](ImportLoopParams& p) { p.volumeDb = 40.0; }, leave, nan},
        {"a NaN pan", [&](ImportLoopParams& p) { p.pan = nan; }, leave, nan},
        {"pan after the NaN", [](ImportLoopParams& p) { p.pan = 0.2; }, leave, nan},
        {"pan again", [](ImportLoopParams& p) { p.pan = 0.3; }, leave, nan},
        {"pan and the cutoff", [](ImportLoopParams& p) { p.pan = -0.3, p.postLowpassFrequencyHz = 900.0; },
         leave, nan},
        {"pan on a loop read shorter than four crossfades", [](ImportLoopParams& p) { p.pan = 0.1; }, leave,
         0.2},
        {"pan on the same short loop", [](ImportLoopParams& p) { p.pan = 0.15; }, leave, 0.2},
        {"pan with a new length", [](ImportLoopParams& p) { p.pan = 0.25, p.loopLengthSeconds = 3.0; },
         LoopWindowMode::Length, nan},
        {"pan with the window left", [](ImportLoopParams& p) { p.pan = 0.35; }, leave, nan},
    };
    Loops shortPath;
    Loops fullPath;
    const auto a = shortPath.create({}, 8.0);
    const auto b = fullPath.create({}, 8.0);
    ImportLoopParams params = importLoopParamsFromSnapshot(*shortPath.snapshots.loopSnapshot(a));
    // Both rigs get a constant 0.25 input and play, so the rendered output depends on every gain
    // pushed.
    for (auto* rig : {&shortPath, &fullPath})
    {
        for (auto& sample : rig->in)
            sample = 0.25;
        const auto loop = rig == &shortPath ? a : b;
        ASSERT_TRUE(rig->engine.commandLoop(loop, Engine::LoopCommand::Play).ok());
        // An opening batch gives both funnels the same record.
        ASSERT_TRUE(rig->loops.applyLoopCommandBatch(loop, {params, LoopWindowMode::Leave, true}, nullptr));
    }
    // Compares raw bits, so the sign of a zero or differing NaN bits count as a difference.
    auto bits = [](double value)
    {
        std::uint64_t word;
        std::memcpy(&word, &value, sizeof(word));
        return word;
    };
    for (const auto& step : steps)
    {
        // Changes accumulate, so each step builds on all the earlier ones.
        step.change(params);
        fullPath.snapshots.storeLoopSnapshot(b, *fullPath.snapshots.loopSnapshot(b));
        bool applied[2];
        int i = 0;
        for (auto* rig : {&shortPath, &fullPath})
        {
            const auto loop = rig == &shortPath ? a : b;
            ASSERT_TRUE(rig->engine.setPan(loop, 0.9, 0.0).ok());
            ASSERT_TRUE(rig->engine.setVolume(loop, -20.0, 0.0).ok());
            ASSERT_TRUE(rig->engine.setPostLowpassCutoffHz(loop, 500.0).ok());
            LoopCommandBatch batch{params, step.mode, true};
            batch.currentLoopLengthSeconds = step.currentLength;
            applied[i++] = rig->loops.applyLoopCommandBatch(loop, batch, nullptr);
        }
        // Both paths must agree on success, including for the NaN pan.
        EXPECT_EQ(applied[0], applied[1]) << step.name;
        const auto shortSettings = shortPath.engine.getLoopSettings(a).value;
        const auto fullSettings = fullPath.engine.getLoopSettings(b).value;
        EXPECT_EQ(bits(shortSettings.pan), bits(fullSettings.pan)) << step.name;
        EXPECT_EQ(bits(shortSettings.postGain), bits(fullSettings.postGain)) << step.name;
        EXPECT_EQ(shortSettings.lowpassCutoffHz, fullSettings.lowpassCutoffHz) << step.name;
        EXPECT_EQ(shortSettings.crossfadeTimeSeconds, fullSettings.crossfadeTimeSeconds) << step.name;
        const auto shortEngine = shortPath.engine.getLoopSnapshot(a);
        const auto fullEngine = fullPath.engine.getLoopSnapshot(b);
        EXPECT_EQ(bits(shortEngine.panTarget), bits(fullEngine.panTarget)) << step.name;
        EXPECT_EQ(bits(shortEngine.volumeDbTarget), bits(fullEngine.volumeDbTarget)) << step.name;
        const LoopUiSnapshot& shortStored = *shortPath.snapshots.loopSnapshot(a);
        const LoopUiSnapshot& fullStored = *fullPath.snapshots.loopSnapshot(b);
        EXPECT_EQ(bits(shortStored.pan), bits(fullStored.pan)) << step.name;
        EXPECT_EQ(bits(shortStored.volumeDb), bits(fullStored.volumeDb)) << step.name;
        EXPECT_EQ(shortStored.loopLengthSeconds, fullStored.loopLengthSeconds) << step.name;
        // The ramps as they run.
        shortPath.renderBlock();
        fullPath.renderBlock();
        EXPECT_EQ(shortPath.outL, fullPath.outL) << step.name;
        EXPECT_EQ(shortPath.outR, fullPath.outR) << step.name;
    }
}

// The control runtime's push goes a direct way when only pan, volume, the
// fade, the window or one-setter words moved, the window is left alone and the
// funnel's record, snapshot and routing are as its last push left them. It
// must leave engine and snapshot as a plain push of the same batch does (which
// never goes that way). The runtime's moved words are modelled as the words
// that differ from the last batch. Both engines are changed behind the
// funnels' backs before each batch, so what was pushed shows.
TEST(LoopCollection, TheRuntimesDirectPushEndsAsAPlainPushLeavesIt)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Step
    {
        std::string name;
        std::function<void(ImportLoopParams&)> change;
        LoopWindowMode mode = LoopWindowMode::Leave;
        double currentLength = 2.0;
        // Runs on each rig before the batch.
        std::function<void(Loops&, VoiceHandle)> before = {};
    };
    // The steps include NaN words, routing past its top, a loop number with no loop, and rebuilt
    // routing; each must fail or clamp the same way on both rigs.
    const Step steps[] = {
        {"pan", [](ImportLoopParams& p) { p.pan = 0.4; }},
        {"volume", [](ImportLoopParams& p) { p.volumeDb = -6.0; }},
        {"volume past its top", [](ImportLoopParams& p) { p.volumeDb = 40.0; }},
        {"a cutoff and the tape gain",
         [](ImportLoopParams& p) { p.postLowpassFrequencyHz = 900.0, p.tapePregain = 0.5; }},
        {"a shorter fade", [](ImportLoopParams& p) { p.fadeTimeSeconds = 0.05; }},
        {"pan on a loop read shorter than four crossfades", [](ImportLoopParams& p) { p.pan = 0.1; },
         LoopWindowMode::Leave, 0.1},
        {"a window the batch leaves", [](ImportLoopParams& p) { p.loopStartSeconds = 0.7, p.pan = 0.2; }},
        {"a NaN pan fails, the cutoff still goes",
         [&](ImportLoopParams& p) { p.pan = nan, p.postLowpassFrequencyHz = 700.0; }},
        {"pan after the failure", [](ImportLoopParams& p) { p.pan = 0.3; }},
        {"a NaN cutoff", [&](ImportLoopParams& p) { p.postLowpassFrequencyHz = nan; }},
        {"pan while the record holds the NaN", [](ImportLoopParams& p) { p.pan = 0.35; }},
        {"a cutoff again", [](ImportLoopParams& p) { p.postLowpassFrequencyHz = 1100.0; }},
        {"input live", [](ImportLoopParams& p) { p.inputLivePercent = 40.0; }},
        {"loop 2's input", [](ImportLoopParams& p) { p.loopInputPercentByLoopNumber[1] = 30.0; }},
        {"loop 2's input past its top and pan",
         [](ImportLoopParams& p) { p.loopInputPercentByLoopNumber[1] = 150.0, p.pan = 0.25; }},
        {"the input of a loop number nobody has",
         [](ImportLoopParams& p) { p.loopInputPercentByLoopNumber[5] = 50.0; }},
        {"input live and loop 2's input",
         [](ImportLoopParams& p) { p.inputLivePercent = 70.0, p.loopInputPercentByLoopNumber[1] = 10.0; }},
        {"a NaN input of loop 2", [&](ImportLoopParams& p) { p.loopInputPercentByLoopNumber[1] = nan; }},
        {"loop 2's input after the NaN",
         [](ImportLoopParams& p) { p.loopInputPercentByLoopNumber[1] = 20.0; }},
        {"the routing rebuilt, then pan", [](ImportLoopParams& p) { p.pan = -0.3; }, LoopWindowMode::Leave,
         2.0, [](Loops& f, VoiceHandle) { f.loops.rebuildAllLoopInputRoutingFromControlState(); }},
        {"the routing rebuilt, then loop 2's input",
         [](ImportLoopParams& p) { p.loopInputPercentByLoopNumber[1] = 90.0; }, LoopWindowMode::Leave, 2.0,
         [](Loops& f, VoiceHandle) { f.loops.rebuildAllLoopInputRoutingFromControlState(); }},
        {"a note setting and pan", [](ImportLoopParams& p) { p.noteAttackSeconds = 0.4, p.pan = -0.2; }},
        {"a new length", [](ImportLoopParams& p) { p.loopLengthSeconds = 1.5, p.pan = -0.1; },
         LoopWindowMode::Length},
        {"pan with the length unknown", [](ImportLoopParams& p) { p.pan = 0.05; }, LoopWindowMode::Leave,
         nan},
        {"another writer's pan ramp, then pan", [](ImportLoopParams& p) { p.pan = 0.6; },
         LoopWindowMode::Leave, 2.0,
         [](Loops& f, VoiceHandle loop)
         {
             LoopUiSnapshot other = *f.snapshots.loopSnapshot(loop);
             other.panRampSeconds = 0.3;
             f.snapshots.storeLoopSnapshot(loop, other);
         }},
        {"pan with that ramp", [](ImportLoopParams& p) { p.pan = -0.6; }},
    };
    Loops direct;
    Loops plain;
    const auto a = direct.create({}, 4.0);
    const auto b = plain.create({}, 4.0);
    // Loop 2 of each rig, a source for the first loop's input routing.
    const auto sourceOfA = direct.create({}, 1.0);
    const auto sourceOfB = plain.create({}, 1.0);
    // The left and right route gains as raw bits.
    auto routeBits = [](const Loops& rig, VoiceHandle loop, VoiceHandle source)
    {
        const auto gain = rig.engine.getLoopRouteGain(loop, source).value;
        return std::make_pair(doubleBits(gain.left), doubleBits(gain.right));
    };
    ImportLoopParams params = importLoopParamsFromSnapshot(*direct.snapshots.loopSnapshot(a));
    ImportLoopParams last = params;
    // Both records start from a push of every word.
    ASSERT_TRUE(
        direct.loops.applyRuntimeLoopControls(a, params, LoopWindowMode::Leave, 2.0, ~std::uint64_t{0}));
    ASSERT_TRUE(plain.loops.applyLoopControls(b, params, LoopWindowMode::Leave, true, 2.0));
    for (const auto& step : steps)
    {
        step.change(params);
        bool applied[2];
        for (auto* rig : {&direct, &plain})
        {
            const auto loop = rig == &direct ? a : b;
            if (step.before)
                step.before(*rig, loop);
            // Every value the steps touch is moved away first, routes and main input included, so
            // a missed push shows.
            ASSERT_TRUE(rig->engine.setPan(loop, 0.9, 0.0).ok());
            ASSERT_TRUE(rig->engine.setVolume(loop, -20.0, 0.0).ok());
            ASSERT_TRUE(rig->engine.setPostLowpassCutoffHz(loop, 500.0).ok());
            ASSERT_TRUE(rig->engine.setCrossfadeTimeSeconds(loop, 0.01).ok());
            ASSERT_TRUE(rig->engine.setMainInputGain(loop, 0.3, 0.3).ok());
            const VoiceHandle source = rig == &direct ? sourceOfA : sourceOfB;
            ASSERT_TRUE(rig->engine.setLoopRouteGain(loop, source, 0.3, 0.3).ok());
            applied[rig == &direct ? 0 : 1] =
                rig == &direct
                    ? rig->loops.applyRuntimeLoopControls(loop, params, step.mode, step.currentLength,
                                                          differingParamWords(params, last))
                    : rig->loops.applyLoopControls(loop, params, step.mode, true, step.currentLength);
            // Each rig renders a block so the ramps advance before the states are compared.
            rig->renderBlock();
        }
        // The next step's mask is taken against this batch.
        last = params;
        EXPECT_EQ(applied[0], applied[1]) << step.name;
        EXPECT_EQ(loopEngineStateBits(direct.engine, a), loopEngineStateBits(plain.engine, b)) << step.name;
        EXPECT_EQ(routeBits(direct, a, sourceOfA), routeBits(plain, b, sourceOfB)) << step.name;
        // No snapshot word may differ between the two rigs.
        EXPECT_EQ(differingSnapshotWords(*direct.snapshots.loopSnapshot(a), *plain.snapshots.loopSnapshot(b)),
                  0u)
            << step.name;
    }
}

// Each window mode, first on a record this funnel wrote last and then after
// another writer: the snapshot's window is the one the batch set, or the
// record's own.
TEST(LoopCollection, TheSnapshotWindowFollowsEachWindowMode)
{
    Loops f;
    const auto loop = f.create({}, 8.0);
    ImportLoopParams params = importLoopParamsFromSnapshot(*f.snapshots.loopSnapshot(loop));
    struct Step
    {
        LoopWindowMode mode;
        double start, length;
        double expectedStart, expectedLength;
    };
    // Length 0.001 comes out as 0.005 s; StartKeepingLength at 2.5 s keeps the 1.5 s length
    // instead of taking 4 s; Leave keeps the last window whatever the params say.
    const Step steps[] = {
        {LoopWindowMode::StartAndLength, 1.0, 2.0, 1.0, 2.0},
        {LoopWindowMode::Leave, 3.0, 3.0, 1.0, 2.0},
        {LoopWindowMode::Length, 3.0, 0.001, 1.0, 0.005},
        {LoopWindowMode::Length, 3.0, 1.5, 1.0, 1.5},
        {LoopWindowMode::StartKeepingLength, 2.5, 4.0, 2.5, 1.5},
        {LoopWindowMode::StartAndLength, 0.5, 1.0, 0.5, 1.0},
        {LoopWindowMode::Leave, 0.5, 1.0, 0.5, 1.0},
    };
    // The second pass repeats every step with the snapshot stored again first.
    for (bool otherWriterFirst : {false, true})
        for (const Step& step : steps)
        {
            const std::string name = std::to_string(static_cast<int>(step.mode)) + " " +
                                     std::to_string(step.start) + (otherWriterFirst ? " after another writer" : "");
            if (otherWriterFirst)
                f.snapshots.storeLoopSnapshot(loop, *f.snapshots.loopSnapshot(loop));
            params.loopStartSeconds = step.start;
            params.loopLengthSeconds = step.length;
            // Pan p becomes 0.1 − p and then p again, so every batch moves pan and the stored
            // value can be checked.
            params.pan = -params.pan + 0.1;
            ASSERT_TRUE(f.loops.applyLoopCommandBatch(loop, {params, step.mode, true}, nullptr)) << name;
            const LoopUiSnapshot& stored = *f.snapshots.loopSnapshot(loop);
            EXPECT_DOUBLE_EQ(stored.loopStartSeconds, step.expectedStart) << name;
            EXPECT_NEAR(stored.loopLengthSeconds, step.expectedLength, 1e-9) << name;
            EXPECT_EQ(stored.pan, params.pan) << name;
        }
}

// Fills a loop's buffer with a ramp that tells every frame apart.
void fillRamp(LoopSlot& slot)
{
    // Left holds i × 1e-6 and right its negative, e.g. frame 1000 holds 0.001 and −0.001.
    for (std::size_t i = 0; i < slot.bufferLeft.size(); ++i)
    {
        slot.bufferLeft[i] = 1e-6 * static_cast<double>(i);
        slot.bufferRight[i] = -1e-6 * static_cast<double>(i);
    }
}

TEST(LoopCollection, DuplicatesCarryAudioWindowSettingsAndTransport)
{
    // Runs once with the source only playing and once with it also recording.
    for (const bool recording : {false, true})
    {
        Loops f;
        const auto source = f.create({}, 4.0);
        fillRamp(*f.loops.findLoopSlot(source));
        ImportLoopParams params = importLoopParamsFromSnapshot(*f.snapshots.loopSnapshot(source));
        params.pan = -0.4;
        params.loopStartSeconds = 0.5;
        params.loopLengthSeconds = 1.5;
        // The 0.5 s start, 1.5 s length and −0.4 pan go through the control path.
        f.setThroughControl(source, params);
        f.engine.commandLoop(source, Engine::LoopCommand::Play);
        if (recording)
            f.engine.commandLoop(source, Engine::LoopCommand::Record);
        // Twenty blocks let the transport run before the copy is made.
        for (int i = 0; i < 20; ++i)
            f.block();

        std::string error;
        const auto copy = f.loops.duplicateLoop(source, error);
        f.flush();
        ASSERT_TRUE(copy.has_value()) << error;
        EXPECT_TRUE(error.empty()) << error;
        // The copy takes the lowest free number, 2.
        EXPECT_EQ(f.loops.loopNumberForHandle(*copy).value_or(0), 2);
        EXPECT_EQ(f.loops.findLoopSlot(*copy)->bufferLeft, f.loops.findLoopSlot(source)->bufferLeft);
        // One block lets the copy's control state reach the engine before its boundaries are read.
        f.block();
        const auto a = f.engine.getLoopBoundaries(source);
        const auto b = f.engine.getLoopBoundaries(*copy);
        EXPECT_DOUBLE_EQ(a.startSeconds, b.startSeconds);
        EXPECT_DOUBLE_EQ(a.endSeconds, b.endSeconds);
        const auto copied = f.engine.getLoopSnapshot(*copy);
        EXPECT_TRUE(copied.playbackEnabled);
        // Recording is copied as it stood on the source.
        EXPECT_EQ(copied.recordEnabled, recording);
        EXPECT_DOUBLE_EQ(copied.panTarget, -0.4);
        EXPECT_DOUBLE_EQ(f.runtime.runtimeLoopControlState(*copy)->pan, -0.4);
    }
}

TEST(LoopCollection, DeletingTheActiveControlLoopEmptiesIt)
{
    Loops f;
    const auto first = f.create();
    const auto second = f.create();
    f.runtime.intents().setActiveControlLoop(second);
    f.flush();
    ASSERT_EQ(f.runtime.getActiveControlLoop(), second);
    ASSERT_TRUE(f.loops.deleteLoop(second));
    f.flush();
    // Deleting the active loop leaves no active loop, and its runtime state and snapshot are gone.
    EXPECT_FALSE(f.runtime.getActiveControlLoop().has_value());
    EXPECT_FALSE(f.runtime.getRuntimeLoopControlState(second).has_value());
    EXPECT_EQ(f.snapshots.loopSnapshot(second), nullptr);
    EXPECT_EQ(f.loops.getLoopHandles(), std::vector<VoiceHandle>{first});
    // Deleting the same handle a second time fails.
    EXPECT_FALSE(f.loops.deleteLoop(second));
    ASSERT_TRUE(f.loops.deleteLoop(first));
    EXPECT_TRUE(f.loops.getLoopHandles().empty());
}

TEST(LoopCollection, APresetWhoseSecondLoopFailsKeepsTheOthers)
{
    Loops f;
    f.create();
    std::vector<PresetLoopSpec> specs(3);
    for (auto& spec : specs)
    {
        spec.allocationSeconds = 1.0;
        spec.params.loopLengthSeconds = 0.5;
    }
    specs[0].params.pan = 0.25;
    // Spec 1 carries a NaN rate, which fails its apply.
    specs[1].params.playbackRate = std::numeric_limits<double>::quiet_NaN();
    std::string result;
    EXPECT_FALSE(f.loops.replaceLoopsFromPreset(specs, result));
    // Two loops come out of the three specs, and the result is a single line that names spec 1's
    // failure.
    EXPECT_EQ(f.numbers(), (std::vector<int>{1, 2}));
    EXPECT_EQ(result.rfind("loop[1]: apply failed (update=0 loopWindow=0 rate=1", 0), 0u) << result;
    EXPECT_EQ(result.find('\n'), std::string::npos);
    f.flush();
    // The first slot carries spec 0's pan.
    EXPECT_DOUBLE_EQ(f.runtime.getRuntimeLoopControlState(f.loops.slots()[0].handle)->pan, 0.25);

    specs[1].params.playbackRate = 1.0;
    // With a valid rate, all three specs load and the result reads ok.
    EXPECT_TRUE(f.loops.replaceLoopsFromPreset(specs, result));
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(f.numbers(), (std::vector<int>{1, 2, 3}));
}

} // namespace
} // namespace tolv::test
