/*
 * Checks how the control runtime turns per-loop and global control state, LFOs included, into
 * pushes to a FakeControlTarget that records each one. Covered are LFO bounds, span clamping and
 * when spans are reread, window throttling per policy profile, retries of refused pushes, and grid
 * LFO commands. Each Fixture registers two loops with the fake and gives the first a reference
 * span. It then queues that loop's control state as an intent and drains it, so the first
 * applyControlStateTick already finds a state to push. Ticks take a time in seconds and a sample
 * rate, and the tests advance that time by hand to step past throttles.
 */
#include "FakeControlTarget.h"

#include "plugin/control/ControlRuntime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>

namespace tolv::test
{
namespace
{

using control::ControlPolicyProfile;
using control::ControlRuntime;
using control::LoopControlStateEntry;
using control::ParameterId;
using control::parameterIndex;

// The two loops the fixture registers: kLoop as loop number 1 and kOther as loop number 3, so
// kLoop's routing slot 0 resolves to loop 3 through the fake's slot lookup.
constexpr VoiceHandle kLoop{0, 1};
constexpr VoiceHandle kOther{1, 1};

// Builds a slot that is both enabled and initialised, with a 2 s period and zero phase unless
// given; min may exceed max, and the tests expect the same output range either way.
ControlLfoSlot lfo(double min, double max, double period = 2.0, double phase = 0.0)
{
    ControlLfoSlot slot;
    slot.enabled = true;
    slot.initialized = true;
    slot.min = min;
    slot.max = max;
    slot.period = period;
    slot.phase = phase;
    return slot;
}

// target is declared before runtime, and members are constructed in declaration order, so the
// runtime is handed a target that is already built.
struct Fixture
{
    FakeControlTarget target;
    ControlRuntime runtime{target};

    // Gives kLoop a span of 10 s to 20 s, overwrites the caller's window with a 12 s start and 5 s
    // length inside it, and drains the intent so the runtime's record holds the state before any
    // tick.
    explicit Fixture(RuntimeLoopControlState state = {})
    {
        target.loops = {{kLoop, 1}, {kOther, 3}};
        target.spans[control::loopKeyOf(kLoop)] = {true, 10.0, 20.0, 5.0};
        state.loopStartSeconds = 12.0;
        state.loopLengthSeconds = 5.0;
        runtime.intents().setRuntimeLoopControlState(kLoop, state);
        runtime.drainControlCommands(false);
    }
};

TEST(ControlLfo, EvaluatesWithinItsBoundsInEitherOrder)
{
    struct Case
    {
        std::string name;
        ControlLfoSlot slot;
        double lo, hi;
    };
    // Still enabled, with only the initialised flag cleared; it is expected to give 0 although its
    // bounds are 3..5.
    ControlLfoSlot uninitialised = lfo(3.0, 5.0);
    uninitialised.initialized = false;
    const Case cases[] = {{"min below max", lfo(-2.0, 6.0, 0.7), -2.0, 6.0},
                          {"min above max", lfo(6.0, -2.0, 1.3, 1.0), -2.0, 6.0},
                          {"min equal to max gives the constant center", lfo(4.0, 4.0), 4.0, 4.0},
                          {"uninitialised gives 0", uninitialised, 0.0, 0.0},
                          {"a zero period counts as 1 ms", lfo(0.0, 1.0, 0.0), 0.0, 1.0}};
    for (const auto& c : cases)
    {
        // Seeded outside every range so the first sample sets both extremes.
        double seenLo = 1e9, seenHi = -1e9;
        // Samples spread over a few cycles of the slot.
        const double step = std::max(c.slot.period, 0.001) * 0.000731;
        // 5000 samples at period × 0.000731 span about 3.66 periods, e.g. 1.3 s gives 0.95 ms
        // steps; a zero period is taken as 0.001 s, giving 0.73 µs steps over about 3.7 ms.
        for (int i = 0; i < 5000; ++i)
        {
            const double v = evaluateLfoValue(c.slot, 1000.0 + i * step).value;
            seenLo = std::min(seenLo, v);
            seenHi = std::max(seenHi, v);
        }
        EXPECT_GE(seenLo, c.lo - 1e-12) << c.name;
        EXPECT_LE(seenHi, c.hi + 1e-12) << c.name;
        // The extremes must reach each bound to within 2 % of the range, e.g. 0.16 for −2..6; a
        // flat slot gets only 1e-12, so its value must equal the center exactly.
        EXPECT_NEAR(seenLo, c.lo, 0.02 * (c.hi - c.lo) + 1e-12) << c.name;
        EXPECT_NEAR(seenHi, c.hi, 0.02 * (c.hi - c.lo) + 1e-12) << c.name;
    }
}

TEST(ControlLfo, DrivesItsFieldAndAnEnabledUninitialisedSlotDrivesItToZero)
{
    RuntimeLoopControlState state;
    state.lfos[parameterIndex(ParameterId::Pan)] = lfo(-0.5, 0.5, 4.0);
    // Equal bounds make the keep gain a constant 0.2.
    state.lfos[parameterIndex(ParameterId::RecordKeep)] = lfo(0.2, 0.2);
    // Enabled but left uninitialised, which must drive the volume to 0 dB over the −3 dB set
    // below.
    state.lfos[parameterIndex(ParameterId::Volume)].enabled = true;
    // Bounds of 50..150 and 80..120 reach past 100 %, and the pushed values are checked for
    // staying at or under 100.
    state.lfos[parameterIndex(ParameterId::InputLive)] = lfo(50.0, 150.0, 1.0);
    // Slot 0 of loop 1 is loop 3.
    state.lfos[parameterIndex(ParameterId::InputLoop1)] = lfo(80.0, 120.0, 1.0);
    state.volumeDb = -3.0;
    Fixture f(state);
    f.runtime.applyControlStateTick(101.0, 48000.0);
    ASSERT_FALSE(f.target.applied.empty());
    const ImportLoopParams& applied = f.target.applied.back().params;
    // The expected pan is the same LFO's value at the tick time, recomputed from an identical
    // slot.
    EXPECT_NEAR(applied.pan, evaluateLfoValue(lfo(-0.5, 0.5, 4.0), 101.0).value, 1e-12);
    EXPECT_DOUBLE_EQ(applied.bufferKeepGain, 0.2);
    EXPECT_DOUBLE_EQ(applied.inputWriteGain, 1.0) << "Record New is id 3, untouched";
    EXPECT_DOUBLE_EQ(applied.volumeDb, 0.0);
    EXPECT_LE(applied.inputLivePercent, 100.0);
    // Loop numbers index from 1, so loop 3's percentage sits at index 2; loop 2's at index 1 has
    // no LFO and stays 0.
    EXPECT_LE(applied.loopInputPercentByLoopNumber[2], 100.0);
    EXPECT_GE(applied.loopInputPercentByLoopNumber[2], 80.0);
    EXPECT_DOUBLE_EQ(applied.loopInputPercentByLoopNumber[1], 0.0);
}

TEST(ControlLfo, LfosSwitchedOnOrOffByAnyWayAreFollowedFromTheNextTick)
{
    const int pan = parameterIndex(ParameterId::Pan);
    const int keep = parameterIndex(ParameterId::RecordKeep);
    struct Case
    {
        std::string name;
        bool panLfoAtFirst;
        std::function<void(ControlRuntime&)> switchLfos;
        double pan, bufferKeepGain;
    };
    const Case cases[] = {
        {"a grid command turns one on", false,
         [](ControlRuntime& runtime) {
             control::MonomeLoopLfoCommand command;
             command.loop = kLoop;
             command.panLfo = control::MonomeLoopLfoAxisConfig{true, 0.4, 0.4};
             // Equal bounds of 0.4 make the expected pan a constant.
             runtime.applyMonomeLfoCommandsToControlState(5.0, &command, 1);
         },
         0.4, 1.0},
        {"the handed-out record turns one on", false,
         [keep](ControlRuntime& runtime) { runtime.runtimeLoopControlState(kLoop)->lfos[keep] = lfo(0.3, 0.3); },
         0.0, 0.3},
        {"the handed-out record turns one off", true,
         [pan](ControlRuntime& runtime) {
             // Disabling through the pointer is paired with a new pan and a raised applyPending
             // flag.
             auto* state = runtime.runtimeLoopControlState(kLoop);
             state->lfos[pan].enabled = false;
             state->pan = -0.2;
             state->applyPending = true;
         },
         -0.2, 1.0},
        {"a replace-all brings one", false,
         [keep](ControlRuntime& runtime) {
             LoopControlStateEntry entry{kLoop, *runtime.runtimeLoopControlState(kLoop)};
             entry.state.lfos[keep] = lfo(0.6, 0.6);
             runtime.intents().enqueueReplaceAllControlState(kLoop, runtime.runtimeGlobalControlState(), {entry});
             runtime.drainControlCommands(false);
         },
         0.0, 0.6},
        {"host automation's settings leave a running one running", true,
         [](ControlRuntime& runtime) {
             // std::as_const selects the const overload of runtimeLoopControlState.
             ImportLoopParams params = std::as_const(runtime).runtimeLoopControlState(kLoop)->params();
             params.pan = -0.3;
             params.bufferKeepGain = 0.5;
             // The pan LFO, a constant 0.7, keeps overriding the automated −0.3, while the keep
             // gain, which has no LFO, takes the automated 0.5.
             ASSERT_TRUE(runtime.storeHostAutomatedLoopParams(kLoop, params));
             // An unregistered handle is refused.
             ASSERT_FALSE(runtime.storeHostAutomatedLoopParams(VoiceHandle{9, 1}, params));
         },
         0.7, 0.5},
    };
    // Each case ticks once at 5.0 s with its starting LFOs, switches them, then checks only the
    // push from the tick 0.1 s later.
    for (const auto& c : cases)
    {
        RuntimeLoopControlState state;
        if (c.panLfoAtFirst)
            state.lfos[pan] = lfo(0.7, 0.7);
        Fixture f(state);
        f.runtime.applyControlStateTick(5.0, 48000.0);
        c.switchLfos(f.runtime);
        // Cleared so the checks see only the second tick's pushes.
        f.target.applied.clear();
        f.runtime.applyControlStateTick(5.1, 48000.0);
        ASSERT_FALSE(f.target.applied.empty()) << c.name;
        EXPECT_DOUBLE_EQ(f.target.applied.back().params.pan, c.pan) << c.name;
        EXPECT_DOUBLE_EQ(f.target.applied.back().params.bufferKeepGain, c.bufferKeepGain) << c.name;
    }
}

TEST(ControlLfo, ALengthSweepBeyondTheReferenceSpanIsClampedAndPullsTheStartBack)
{
    RuntimeLoopControlState state;
    // Length swings over 2..30 s once a second, past the 10 s span; 4000 ticks 1 ms apart cover
    // four cycles.
    state.lfos[parameterIndex(ParameterId::LoopLength)] = lfo(2.0, 30.0, 1.0);
    Fixture f(state);
    for (int i = 0; i < 4000; ++i)
        f.runtime.applyControlStateTick(50.0 + i * 0.001, 48000.0);
    bool reachedSpan = false;
    for (const auto& applied : f.target.applied)
    {
        const auto& p = applied.params;
        // Every push must keep the window inside 10..20 s, so a length near 10 s forces the start
        // back from 12 s towards 10 s.
        EXPECT_GE(p.loopStartSeconds, 10.0 - 1e-9);
        EXPECT_LE(p.loopStartSeconds + p.loopLengthSeconds, 20.0 + 1e-9);
        // The clamp must actually bind: at least one push must carry the full 10 s length.
        reachedSpan = reachedSpan || std::fabs(p.loopLengthSeconds - 10.0) < 1e-9;
    }
    EXPECT_TRUE(reachedSpan);
}

TEST(ControlLfo, TheSpanIsReadAgainOnlyWhenItOrTheWindowMayHaveChanged)
{
    Fixture f;
    // A nonzero stamp lets the runtime skip rereading while the stamp stays the same.
    f.target.spansStamp = 7;
    f.runtime.applyControlStateTick(1.0, 48000.0);
    const int first = f.target.spanReads;
    f.runtime.applyControlStateTick(1.1, 48000.0);
    EXPECT_EQ(f.target.spanReads, first) << "same stamp, same window";

    // A narrower span under a new stamp clamps the window again.
    f.target.spans[control::loopKeyOf(kLoop)] = {true, 10.0, 14.0, 5.0};
    // The span is now 10..14 s under stamp 8: the 5 s length is cut to 4 s, and only a 10 s start
    // fits that, so the 12 s start moves back.
    f.target.spansStamp = 8;
    f.runtime.applyControlStateTick(1.2, 48000.0);
    EXPECT_DOUBLE_EQ(f.runtime.runtimeLoopControlState(kLoop)->loopLengthSeconds, 4.0);
    EXPECT_DOUBLE_EQ(f.runtime.runtimeLoopControlState(kLoop)->loopStartSeconds, 10.0);

    // A window moved outside the span under the same stamp is clamped too.
    f.runtime.runtimeLoopControlState(kLoop)->loopStartSeconds = 13.0;
    // A 13 s start with a 4 s length ends at 17 s, past 14 s, so the start returns to 10 s without
    // any new stamp.
    f.runtime.applyControlStateTick(1.3, 48000.0);
    EXPECT_DOUBLE_EQ(f.runtime.runtimeLoopControlState(kLoop)->loopStartSeconds, 10.0);

    const int reads = f.target.spanReads;
    f.target.spansStamp = 0;
    f.runtime.applyControlStateTick(1.4, 48000.0);
    f.runtime.applyControlStateTick(1.5, 48000.0);
    EXPECT_EQ(f.target.spanReads, reads + 2) << "a target with no stamp is read every tick";
}

TEST(ControlLfo, WindowReappliesAreThrottledPerProfile)
{
    struct Case
    {
        ControlPolicyProfile profile;
        int maxPerSecond;
    };
    // The caps are 16, 8 and 4 window pushes a second; LowCpu's 4 matches the 0.25 s minimum
    // interval checked at the end of the file.
    for (const Case c : {Case{ControlPolicyProfile::Smooth, 16}, Case{ControlPolicyProfile::Default, 8},
                         Case{ControlPolicyProfile::LowCpu, 4}})
    {
        RuntimeLoopControlState state;
        // A 0.5 s start sweep over 10..15 s keeps the window moving at every tick.
        state.lfos[parameterIndex(ParameterId::LoopStart)] = lfo(10.0, 15.0, 0.5);
        Fixture f(state);
        f.runtime.setPolicyProfile(c.profile);
        // Three seconds of 64-sample blocks.
        const double block = 64.0 / 48000.0;
        int windowApplies = 0;
        // About 2250 ticks of 1.33 ms each.
        for (double t = 0.0; t < 3.0; t += block)
        {
            f.target.applied.clear();
            f.runtime.applyControlStateTick(200.0 + t, 48000.0);
            for (const auto& applied : f.target.applied)
                windowApplies += applied.mode != LoopWindowMode::Leave;
        }
        // The bounds allow for the edges of the 3 s run, e.g. Default must land between 22 and 25
        // window pushes.
        EXPECT_LE(windowApplies, 3 * c.maxPerSecond + 1) << static_cast<int>(c.profile);
        EXPECT_GE(windowApplies, 3 * c.maxPerSecond - 2) << static_cast<int>(c.profile);
    }
}

TEST(ControlLfo, SmallWindowMovesAreNotReapplied)
{
    RuntimeLoopControlState state;
    state.windowStartPending = true;
    Fixture f(state);
    f.runtime.applyControlStateTick(1.0, 48000.0);
    // The raised start flag makes the first push carry the window.
    ASSERT_EQ(f.target.applied.size(), 1u);
    EXPECT_EQ(f.target.applied[0].mode, LoopWindowMode::StartKeepingLength);
    RuntimeLoopControlState moved = *f.runtime.runtimeLoopControlState(kLoop);
    moved.loopStartSeconds += 0.01; // below 2048 frames at 48 kHz
    moved.windowStartPending = true;
    // Written through the intent queue with the flag raised again, so only the size of the move
    // decides.
    f.runtime.intents().setRuntimeLoopControlState(kLoop, moved);
    f.runtime.drainControlCommands(false);
    // 0.5 s later the parameters are pushed, but the window is left as it was: 0.01 s is only 480
    // frames at 48 kHz.
    f.runtime.applyControlStateTick(1.0 + 0.5, 48000.0);
    ASSERT_EQ(f.target.applied.size(), 2u);
    EXPECT_EQ(f.target.applied[1].mode, LoopWindowMode::Leave);
}

// A writer that pushed its settings itself (host automation, a truncation)
// leaves a window for the runtime: while the throttle holds it back there is
// nothing to push, and once due it goes with its window.
TEST(ControlLfo, AHeldBackWindowAloneIsNotPushedUntilItIsDue)
{
    RuntimeLoopControlState state;
    state.windowStartPending = true;
    Fixture f(state);
    f.runtime.applyControlStateTick(1.0, 48000.0);
    ASSERT_EQ(f.target.applied.size(), 1u);
    RuntimeLoopControlState* written = f.runtime.runtimeLoopControlState(kLoop);
    // Written straight into the runtime's record, as a writer that pushed its own settings would
    // do.
    written->loopStartSeconds += 1.0;
    written->windowStartPending = true;
    // 10 ms after the first push the throttle still holds the window back.
    EXPECT_TRUE(f.runtime.applyControlStateTick(1.01, 48000.0)) << "the state changed all the same";
    EXPECT_EQ(f.target.applied.size(), 1u);
    f.runtime.applyControlStateTick(1.5, 48000.0);
    ASSERT_EQ(f.target.applied.size(), 2u);
    EXPECT_EQ(f.target.applied[1].mode, LoopWindowMode::StartKeepingLength);
    // Exact equality is used because the start is carried through unchanged.
    EXPECT_EQ(f.target.applied[1].params.loopStartSeconds, written->loopStartSeconds);
}

TEST(ControlLfo, ARejectedApplyStaysPendingAndIsRetried)
{
    Fixture f;
    f.target.acceptApplies = false;
    // The fake records the push but answers false, and the tick then reports false.
    EXPECT_FALSE(f.runtime.applyControlStateTick(1.0, 48000.0));
    EXPECT_TRUE(f.runtime.runtimeLoopControlState(kLoop)->applyPending);
    f.target.acceptApplies = true;
    EXPECT_TRUE(f.runtime.applyControlStateTick(1.01, 48000.0));
    EXPECT_FALSE(f.runtime.runtimeLoopControlState(kLoop)->applyPending);
    // With nothing left pending, the tick has nothing to report.
    EXPECT_FALSE(f.runtime.applyControlStateTick(1.02, 48000.0));
}

TEST(ControlLfo, GlobalLfosWriteTheStateItselfAndRoundTheBpm)
{
    Fixture f;
    RuntimeGlobalControlState global = f.runtime.runtimeGlobalControlState();
    global.lfos[parameterIndex(ParameterId::QuantizeBpm)] = lfo(100.0, 140.0, 3.0);
    global.lfos[parameterIndex(ParameterId::ReverbDamping)] = lfo(1000.0, 2000.0, 3.0);
    f.runtime.intents().setRuntimeGlobalControlState(global);
    f.runtime.drainControlCommands(false);
    // Each of the ten ticks, 0.1 s apart, moves both LFOs and pushes once.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(f.runtime.applyControlStateTick(7.0 + 0.1 * i, 48000.0));
    ASSERT_EQ(f.target.globals.size(), 10u);
    const auto& last = f.runtime.runtimeGlobalControlState();
    // The BPM lands on a whole number.
    EXPECT_DOUBLE_EQ(*last.lengthQuantizeBpm, std::round(*last.lengthQuantizeBpm));
    // The last tick was at 7.9 s; the damping takes the LFO value unrounded.
    EXPECT_NEAR(*last.reverbDampingHz, evaluateLfoValue(lfo(1000.0, 2000.0, 3.0), 7.9).value, 1e-9);
    // There is no LFO on the wet level, so it keeps its default.
    EXPECT_DOUBLE_EQ(*last.wetDb, kGlobalDefaults.wetDb);
}

TEST(ControlLfo, GlobalPushesCarryOnlyWhatChangedSinceTheLastPush)
{
    Fixture f;
    RuntimeGlobalControlState global = f.runtime.runtimeGlobalControlState();
    global.wetDb = -12.0;
    f.runtime.intents().setRuntimeGlobalControlState(global);
    f.runtime.drainControlCommands(false);
    EXPECT_TRUE(f.runtime.applyControlStateTick(1.0, 48000.0));
    EXPECT_EQ(f.target.fullGlobalPushes, 1) << "the first push carries every set field";

    f.runtime.intents().setRuntimeGlobalControlState(global);
    // Draining reports true because an intent was taken, yet the state equals what was already
    // pushed.
    EXPECT_TRUE(f.runtime.drainControlCommands(false));
    EXPECT_FALSE(f.runtime.applyControlStateTick(1.1, 48000.0)) << "the same settings again";
    EXPECT_EQ(f.target.globals.size(), 1u);

    global.lfos[parameterIndex(ParameterId::ReverbDamping)] = lfo(1000.0, 2000.0, 3.0);
    f.runtime.intents().setRuntimeGlobalControlState(global);
    f.runtime.drainControlCommands(false);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(f.runtime.applyControlStateTick(2.0 + 0.1 * i, 48000.0));
    EXPECT_FALSE(f.runtime.applyControlStateTick(2.2, 48000.0)) << "the LFO where it was";
    EXPECT_EQ(f.target.globals.size(), 4u);
    // Those pushes carried only the changes, so the full count is still 1.
    EXPECT_EQ(f.target.fullGlobalPushes, 1);

    // A replace-all with no loop handle and no loop entries changes only the global state.
    f.runtime.intents().enqueueReplaceAllControlState(std::nullopt, global, {});
    f.runtime.drainControlCommands(false);
    EXPECT_TRUE(f.runtime.applyControlStateTick(2.2, 48000.0));
    EXPECT_EQ(f.target.fullGlobalPushes, 2) << "a replace-all pushes everything";

    f.runtime.forgetPushedGlobalSettings();
    EXPECT_TRUE(f.runtime.applyControlStateTick(2.2, 48000.0));
    EXPECT_EQ(f.target.fullGlobalPushes, 3) << "so does a fresh engine";
}

TEST(ControlLfo, GlobalLfosFollowTheGlobalStateHoweverItArrives)
{
    Fixture f;
    RuntimeGlobalControlState global = f.runtime.runtimeGlobalControlState();
    global.lfos[parameterIndex(ParameterId::ReverbDamping)] = lfo(1000.0, 2000.0, 3.0);
    // Here the LFO arrives through a replace-all.
    f.runtime.intents().enqueueReplaceAllControlState(std::nullopt, global, {});
    f.runtime.drainControlCommands(false);
    f.runtime.applyControlStateTick(7.0, 48000.0);
    EXPECT_NEAR(*f.runtime.runtimeGlobalControlState().reverbDampingHz,
                evaluateLfoValue(lfo(1000.0, 2000.0, 3.0), 7.0).value, 1e-9);

    // Disabled through a plain set, together with a fixed damping value.
    global.lfos[parameterIndex(ParameterId::ReverbDamping)].enabled = false;
    global.reverbDampingHz = 3000.0;
    f.runtime.intents().setRuntimeGlobalControlState(global);
    f.runtime.drainControlCommands(false);
    // The tick at 7.5 s pushes the change; at 8.0 s nothing moves, because the disabled LFO no
    // longer writes the field.
    f.runtime.applyControlStateTick(7.5, 48000.0);
    EXPECT_FALSE(f.runtime.applyControlStateTick(8.0, 48000.0));
    EXPECT_DOUBLE_EQ(*f.runtime.runtimeGlobalControlState().reverbDampingHz, 3000.0);
}

TEST(ControlLfo, GridLfoCommandsContinueFromTheCurrentValue)
{
    Fixture f;
    control::MonomeLoopLfoCommand command;
    command.loop = kLoop;
    // The command sets pan to 0.3 and enables a −1..1 sweep on it.
    command.pan = 0.3;
    command.panLfo = control::MonomeLoopLfoAxisConfig{true, -1.0, 1.0};
    const double now = 1234.5678;
    ASSERT_TRUE(f.runtime.applyMonomeLfoCommandsToControlState(now, &command, 1));
    // Index 0 is read as the pan slot.
    const ControlLfoSlot slot = f.runtime.runtimeLoopControlState(kLoop)->lfos[0];
    EXPECT_TRUE(slot.enabled);
    EXPECT_DOUBLE_EQ(slot.period, 2.0) << "the slot keeps its own period";
    // The phase is chosen so the sweep passes through the current pan, 0.3, at the command's time.
    EXPECT_NEAR(evaluateLfoValue(slot, now).value, 0.3, 1e-9);

    // Enabled again later from where the sweep stands: the phase does not jump.
    const double later = now + 0.37;
    control::MonomeLoopLfoCommand again;
    again.loop = kLoop;
    again.panLfo = command.panLfo;
    auto* state = f.runtime.runtimeLoopControlState(kLoop);
    // The stored pan is set to where the first sweep stands at later, so enabling it again must
    // carry on along the same curve.
    state->pan = evaluateLfoValue(slot, later).value;
    f.runtime.applyMonomeLfoCommandsToControlState(later, &again, 1);
    const ControlLfoSlot continued = f.runtime.runtimeLoopControlState(kLoop)->lfos[0];
    // Matching values at three offsets up to 0.1 s show that the phase did not jump.
    for (double dt : {0.0, 0.01, 0.1})
        EXPECT_NEAR(evaluateLfoValue(continued, later + dt).value, evaluateLfoValue(slot, later + dt).value, 1e-6);

    // The same command with its LFO disabled turns the slot off.
    command.panLfo->enabled = false;
    f.runtime.applyMonomeLfoCommandsToControlState(later, &command, 1);
    EXPECT_FALSE(f.runtime.runtimeLoopControlState(kLoop)->lfos[0].enabled);

    // An unknown loop carrying only a rate change makes the call return false.
    control::MonomeLoopLfoCommand unknown;
    unknown.loop = VoiceHandle{9, 9};
    unknown.rate = 2.0;
    EXPECT_FALSE(f.runtime.applyMonomeLfoCommandsToControlState(later, &unknown, 1));
}

TEST(ControlPolicy, ProfileFromTheEnvironmentText)
{
    using control::controlPolicyProfileFromText;
    // Matching ignores case, and low_cpu is also accepted.
    EXPECT_EQ(controlPolicyProfileFromText("Smooth"), ControlPolicyProfile::Smooth);
    EXPECT_EQ(controlPolicyProfileFromText("LOWCPU"), ControlPolicyProfile::LowCpu);
    EXPECT_EQ(controlPolicyProfileFromText("low_cpu"), ControlPolicyProfile::LowCpu);
    // Unknown text and a null pointer both fall back to Default.
    EXPECT_EQ(controlPolicyProfileFromText("fast"), ControlPolicyProfile::Default);
    EXPECT_EQ(controlPolicyProfileFromText(nullptr), ControlPolicyProfile::Default);
    const auto policy = control::controlPolicyForProfile(ControlPolicyProfile::LowCpu, 48000.0);
    // 0.25 s means four window pushes a second, and 4096 frames at 48 kHz is about 85 ms of
    // tolerance.
    EXPECT_DOUBLE_EQ(policy.minWindowApplyIntervalSeconds, 0.25);
    EXPECT_DOUBLE_EQ(policy.windowToleranceSeconds, 4096.0 / 48000.0);
}

} // namespace
} // namespace tolv::test
