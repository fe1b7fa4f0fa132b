// The control runtime tells the loop funnel which settings words may have
// moved since its last push, so the funnel need not diff them. Whatever the
// runtime does between pushes, the engine must get exactly what the diff
// would have pushed.

#include "tests/plugin/LoopSessionRig.h"
#include "tests/plugin/LoopStateBits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tolv::test
{
namespace
{

using control::ParameterId;
using control::parameterIndex;

// One playing loop on its engine, driven through the control runtime.
struct Session : LoopSessionRig
{
    // Set to kInvalidVoiceHandle if creating the loop fails, in which case the Play command's
    // check fails.
    VoiceHandle loop;
    // Forget what the runtime knows of its last push before every step: its
    // funnel then diffs every word, as with no moved words at all.
    bool diffEveryWord = false;

    // Input samples of 0.25 give the playing loop signal to render, so differences in pushed
    // settings show up in outL and outR as well.
    Session()
    {
        for (auto& sample : in)
            sample = 0.25;
        const auto created =
            loops.createLoopWithBufferFrames(static_cast<std::uint32_t>(4.0 * kRigRate), 2.0, 0.5);
        loop = created.handle.value_or(kInvalidVoiceHandle);
        EXPECT_TRUE(engine.commandLoop(loop, Engine::LoopCommand::Play).ok());
    }

    // The setters put values straight into the engine on every step, so any word the funnel leaves
    // out keeps the set value here while the diffing session gets the runtime's value, and the
    // comparison fails.
    void step()
    {
        if (diffEveryWord)
            runtime.runtimeLoopControlState(loop);
        // What the funnel pushes shows against values set behind its back.
        ASSERT_TRUE(engine.setPan(loop, 0.9, 0.0).ok());
        ASSERT_TRUE(engine.setVolume(loop, -20.0, 0.0).ok());
        ASSERT_TRUE(engine.setPostLowpassCutoffHz(loop, 500.0).ok());
        ASSERT_TRUE(engine.setSendBus1(loop, 0.7).ok());
        ASSERT_TRUE(engine.setMainInputGain(loop, 0.3, 0.3).ok());
        controlStep();
        renderBlock();
    }
};

// Each step is run on both sessions, each with its own copy of the loop state.
struct Step
{
    std::string name;
    // Queues intents (or writes elsewhere) before the control step.
    std::function<void(Session&, RuntimeLoopControlState&)> before;
};

// Only queues the intent; nothing reaches the engine until the session's next controlStep.
void queue(Session& s, const RuntimeLoopControlState& state)
{
    s.runtime.intents().setRuntimeLoopControlState(s.loop, state);
}

TEST(ControlMovedWords, TheEngineGetsWhatTheDiffWouldPush)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int send = parameterIndex(ParameterId::ReverbSend);
    const std::vector<Step> steps = {
        {"the same state again", [](Session& s, RuntimeLoopControlState& st) { queue(s, st); }},
        {"pan", [](Session& s, RuntimeLoopControlState& st) { st.pan = 0.3, queue(s, st); }},
        {"volume and the cutoff", [](Session& s, RuntimeLoopControlState& st)
         { st.volumeDb = -6.0, st.postLowpassFrequencyHz = 900.0, queue(s, st); }},
        {"pan there and back before one drain",
         [](Session& s, RuntimeLoopControlState& st)
         {
             // Pan leaves and comes back within one drain, so the coalesced intent has the same
             // pan the runtime last pushed.
             const double was = st.pan;
             st.pan = 0.1, queue(s, st);
             st.pan = was, queue(s, st);
         }},
        {"the cutoff, then pan, before one drain",
         [](Session& s, RuntimeLoopControlState& st)
         {
             st.postLowpassFrequencyHz = 1200.0, queue(s, st);
             st.pan = -0.4, queue(s, st);
         }},
        {"a send LFO on",
         [send](Session& s, RuntimeLoopControlState& st)
         {
             // The send slot is enabled, initialized, and given min, max and period, so the LFO
             // drives the reverb send from the next step onward.
             st.lfos[send].enabled = st.lfos[send].initialized = true;
             st.lfos[send].min = 0.2, st.lfos[send].max = 0.6, st.lfos[send].period = 0.5;
             queue(s, st);
         }},
        {"the LFO runs", [](Session&, RuntimeLoopControlState&) {}},
        {"pan while it runs", [](Session& s, RuntimeLoopControlState& st) { st.pan = 0.5, queue(s, st); }},
        {"the LFO off: the send is the intent's again",
         [send](Session& s, RuntimeLoopControlState& st) { st.lfos[send].enabled = false, queue(s, st); }},
        {"another writer pushes a cutoff, then only pan moves",
         [](Session& s, RuntimeLoopControlState& st)
         {
             // Pushes a cutoff through the loop command batch, outside the runtime, so the
             // engine's cutoff no longer matches what the runtime last pushed.
             ImportLoopParams other = st.params();
             other.postLowpassFrequencyHz = 3000.0;
             ASSERT_TRUE(
                 s.loops.applyLoopCommandBatch(s.loop, {other, LoopWindowMode::Leave, true}, nullptr));
             st.pan = -0.2, queue(s, st);
         }},
        {"a write through the runtime's own record",
         [](Session& s, RuntimeLoopControlState&)
         {
             // Writes the runtime's record directly and marks it pending by hand, so the highpass
             // change is applied without any intent.
             auto* state = s.runtime.runtimeLoopControlState(s.loop);
             state->postHighpassFrequencyHz = 300.0;
             state->applyPending = true;
         }},
        {"pan after it", [](Session& s, RuntimeLoopControlState& st) { st.pan = 0.6, queue(s, st); }},
        {"a NaN cutoff",
         [nan](Session& s, RuntimeLoopControlState& st) { st.postLowpassFrequencyHz = nan, queue(s, st); }},
        {"the same NaN again", [](Session& s, RuntimeLoopControlState& st) { queue(s, st); }},
        {"a cutoff again",
         [](Session& s, RuntimeLoopControlState& st) { st.postLowpassFrequencyHz = 800.0, queue(s, st); }},
        {"volume alone", [](Session& s, RuntimeLoopControlState& st) { st.volumeDb = -9.0, queue(s, st); }},
        {"the cutoff alone",
         [](Session& s, RuntimeLoopControlState& st) { st.postLowpassFrequencyHz = 1500.0, queue(s, st); }},
        {"a rate and a tape setting", [](Session& s, RuntimeLoopControlState& st)
         { st.playbackRate = 1.25, st.tapeBias = 0.3, queue(s, st); }},
        {"pan to zero", [](Session& s, RuntimeLoopControlState& st) { st.pan = 0.0, queue(s, st); }},
        {"minus zero pan", [](Session& s, RuntimeLoopControlState& st) { st.pan = -0.0, queue(s, st); }},
        {"a shorter fade",
         [](Session& s, RuntimeLoopControlState& st) { st.fadeTimeSeconds = 0.05, queue(s, st); }},
        {"a fade past a quarter of the loop",
         [](Session& s, RuntimeLoopControlState& st) { st.fadeTimeSeconds = 1.0, queue(s, st); }},
        {"a NaN pan fails, the cutoff still goes", [nan](Session& s, RuntimeLoopControlState& st)
         { st.pan = nan, st.postLowpassFrequencyHz = 700.0, queue(s, st); }},
        {"pan after the failed push",
         [](Session& s, RuntimeLoopControlState& st) { st.pan = 0.2, queue(s, st); }},
        {"a NaN rate fails",
         [nan](Session& s, RuntimeLoopControlState& st) { st.playbackRate = nan, queue(s, st); }},
        {"a rate again",
         [](Session& s, RuntimeLoopControlState& st) { st.playbackRate = 0.75, queue(s, st); }},
        {"volume past its top",
         [](Session& s, RuntimeLoopControlState& st) { st.volumeDb = 40.0, queue(s, st); }},
        {"input live and pan", [](Session& s, RuntimeLoopControlState& st)
         { st.inputLivePercent = 150.0, st.pan = -0.1, queue(s, st); }},
        {"pan after the routing",
         [](Session& s, RuntimeLoopControlState& st) { st.pan = 0.45, queue(s, st); }},
        {"a note setting and volume", [](Session& s, RuntimeLoopControlState& st)
         { st.noteAttackSeconds = 0.5, st.volumeDb = -2.0, queue(s, st); }},
        {"volume after the notes",
         [](Session& s, RuntimeLoopControlState& st) { st.volumeDb = -4.0, queue(s, st); }},
        {"another writer stores a slower pan ramp, then pan moves",
         [](Session& s, RuntimeLoopControlState& st)
         {
             // Stores a changed ramp time in the loop's snapshot from outside the runtime before
             // pan moves.
             LoopUiSnapshot other = *s.snapshots.loopSnapshot(s.loop);
             other.panRampSeconds = 0.2;
             s.snapshots.storeLoopSnapshot(s.loop, other);
             st.pan = -0.6, queue(s, st);
         }},
        {"pan with that ramp", [](Session& s, RuntimeLoopControlState& st) { st.pan = 0.65, queue(s, st); }},
        {"a second loop comes, then pan moves",
         [](Session& s, RuntimeLoopControlState& st)
         {
             // The second loop is created from one second of frames at the rig rate; only the
             // first loop is compared afterwards.
             ASSERT_TRUE(
                 s.loops.createLoopWithBufferFrames(static_cast<std::uint32_t>(Session::kRigRate), 1.0)
                     .handle);
             st.pan = -0.65, queue(s, st);
         }},
        {"a new start",
         [](Session& s, RuntimeLoopControlState& st)
         {
             // The window-start flag is set only on the queued copy, so st does not carry it into
             // later steps.
             st.loopStartSeconds = 1.0, st.pan = 0.7;
             RuntimeLoopControlState moved = st;
             moved.windowStartPending = true;
             queue(s, moved);
         }},
        {"the loop cleared and set again",
         [](Session& s, RuntimeLoopControlState& st)
         {
             // The clear and the set are drained together, so the loop ends with a state again,
             // with volume -3 dB.
             s.runtime.intents().enqueueClearRuntimeLoopControlState(s.loop);
             st.volumeDb = -3.0, queue(s, st);
         }},
    };

    // masked pushes only the words the runtime reports as moved; diffed forgets its last push
    // before each step, so it diffs every word.
    Session masked;
    Session diffed;
    diffed.diffEveryWord = true;
    // Both sessions start from the same state, taken from masked's snapshot, so only the funnel's
    // handling can make them differ.
    ImportLoopParams start = importLoopParamsFromSnapshot(*masked.snapshots.loopSnapshot(masked.loop));
    RuntimeLoopControlState states[2] = {runtimeControlStateFromParams(start),
                                         runtimeControlStateFromParams(start)};
    // A first push of the unchanged state sets a shared baseline before any step.
    for (auto* s : {&masked, &diffed})
    {
        queue(*s, states[0]);
        s->step();
    }
    for (const auto& step : steps)
    {
        // Each session gets its own state copy, so a step's edits build up the same way on both
        // without sharing storage.
        step.before(masked, states[0]);
        step.before(diffed, states[1]);
        masked.step();
        diffed.step();
        // Compares the engine state bits, the snapshot words and the rendered output exactly, so
        // even a one-bit difference fails the step.
        EXPECT_EQ(loopEngineStateBits(masked.engine, masked.loop),
                  loopEngineStateBits(diffed.engine, diffed.loop))
            << step.name;
        EXPECT_EQ(differingSnapshotWords(*masked.snapshots.loopSnapshot(masked.loop),
                                         *diffed.snapshots.loopSnapshot(diffed.loop)),
                  0u)
            << step.name;
        EXPECT_EQ(masked.outL, diffed.outL) << step.name;
        EXPECT_EQ(masked.outR, diffed.outR) << step.name;
    }
    // The last step reached the engine at all.
    EXPECT_DOUBLE_EQ(masked.engine.getLoopSnapshot(masked.loop).volumeDbTarget, -3.0);
}

} // namespace
} // namespace tolv::test
