// The control runtime tells the loop funnel which settings words may have
// moved since its last push, so the funnel need not diff them. Whatever the
// runtime does between pushes, the engine must get exactly what the diff
// would have pushed.

#include "tests/plugin/LoopSessionRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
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

std::uint64_t bits(double value)
{
    std::uint64_t word;
    std::memcpy(&word, &value, sizeof(word));
    return word;
}

// One playing loop on its engine, driven through the control runtime.
struct Session : LoopSessionRig
{
    VoiceHandle loop;
    // Forget what the runtime knows of its last push before every step: its
    // funnel then diffs every word, as with no moved words at all.
    bool diffEveryWord = false;

    Session()
    {
        for (auto& sample : in)
            sample = 0.25;
        const auto created =
            loops.createLoopWithBufferFrames(static_cast<std::uint32_t>(4.0 * kRigRate), 2.0, 0.5);
        loop = created.handle.value_or(kInvalidVoiceHandle);
        EXPECT_TRUE(engine.commandLoop(loop, Engine::LoopCommand::Play).ok());
    }

    void step()
    {
        if (diffEveryWord)
            runtime.runtimeLoopControlState(loop);
        // What the funnel pushes shows against values set behind its back.
        ASSERT_TRUE(engine.setPan(loop, 0.9, 0.0).ok());
        ASSERT_TRUE(engine.setVolume(loop, -20.0, 0.0).ok());
        ASSERT_TRUE(engine.setPostLowpassCutoffHz(loop, 500.0).ok());
        ASSERT_TRUE(engine.setSendBus1(loop, 0.7).ok());
        controlStep();
        renderBlock();
    }
};

struct Step
{
    std::string name;
    // Queues intents (or writes elsewhere) before the control step.
    std::function<void(Session&, RuntimeLoopControlState&)> before;
};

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
             ImportLoopParams other = st.params();
             other.postLowpassFrequencyHz = 3000.0;
             ASSERT_TRUE(
                 s.loops.applyLoopCommandBatch(s.loop, {other, LoopWindowMode::Leave, true}, nullptr));
             st.pan = -0.2, queue(s, st);
         }},
        {"a write through the runtime's own record",
         [](Session& s, RuntimeLoopControlState&)
         {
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
        {"a new start",
         [](Session& s, RuntimeLoopControlState& st)
         {
             st.loopStartSeconds = 1.0, st.pan = 0.7;
             RuntimeLoopControlState moved = st;
             moved.windowStartPending = true;
             queue(s, moved);
         }},
        {"the loop cleared and set again",
         [](Session& s, RuntimeLoopControlState& st)
         {
             s.runtime.intents().enqueueClearRuntimeLoopControlState(s.loop);
             st.volumeDb = -3.0, queue(s, st);
         }},
    };

    Session masked;
    Session diffed;
    diffed.diffEveryWord = true;
    ImportLoopParams start = importLoopParamsFromSnapshot(*masked.snapshots.loopSnapshot(masked.loop));
    RuntimeLoopControlState states[2] = {runtimeControlStateFromParams(start),
                                         runtimeControlStateFromParams(start)};
    for (auto* s : {&masked, &diffed})
    {
        queue(*s, states[0]);
        s->step();
    }
    for (const auto& step : steps)
    {
        step.before(masked, states[0]);
        step.before(diffed, states[1]);
        masked.step();
        diffed.step();
        const auto a = masked.engine.getLoopSettings(masked.loop).value;
        const auto b = diffed.engine.getLoopSettings(diffed.loop).value;
        EXPECT_EQ(bits(a.pan), bits(b.pan)) << step.name;
        EXPECT_EQ(bits(a.postGain), bits(b.postGain)) << step.name;
        EXPECT_EQ(bits(a.lowpassCutoffHz), bits(b.lowpassCutoffHz)) << step.name;
        EXPECT_EQ(bits(a.highpassCutoffHz), bits(b.highpassCutoffHz)) << step.name;
        EXPECT_EQ(bits(a.sends.bus1), bits(b.sends.bus1)) << step.name;
        EXPECT_EQ(masked.engine.getLoopBoundaries(masked.loop).startSeconds,
                  diffed.engine.getLoopBoundaries(diffed.loop).startSeconds)
            << step.name;
        EXPECT_EQ(masked.outL, diffed.outL) << step.name;
        EXPECT_EQ(masked.outR, diffed.outR) << step.name;
    }
    // The last step reached the engine at all.
    EXPECT_DOUBLE_EQ(masked.engine.getLoopSnapshot(masked.loop).volumeDbTarget, -3.0);
}

} // namespace
} // namespace tolv::test
