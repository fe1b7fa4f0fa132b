/*
 * Checks how ControlRuntime turns queued intents into runtime state, and how that state reaches
 * readers. Writes go through intents() and take effect only when drainControlCommands runs. A
 * drain coalesces what was queued since the last drain and marks the states it changed as pending.
 * Readers using the get* accessors or loadControlStateSnapshot see only what a publish call has
 * copied into a leased snapshot buffer. Each Fixture puts a fresh runtime over a FakeControlTarget
 * that reports three live loops.
 */
#include "FakeControlTarget.h"

#include "plugin/control/ControlRuntime.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolv::test
{
namespace
{

using control::ControlIntentQueue;
using control::ControlRuntime;

// The target lists kLoopA, kLoopB and kLoopC as its loops; kDeleted is not among them, so the
// runtime must reject it as an active loop.
constexpr VoiceHandle kLoopA{0, 1};
constexpr VoiceHandle kLoopB{1, 1};
constexpr VoiceHandle kLoopC{2, 1};
constexpr VoiceHandle kDeleted{5, 3};

// Every other field of the state keeps its default, so two states built here differ only in pan.
RuntimeLoopControlState withPan(double pan)
{
    RuntimeLoopControlState state;
    state.pan = pan;
    return state;
}

// Each case and test builds its own Fixture, so no queued intent or published snapshot carries
// over between them.
struct Fixture
{
    FakeControlTarget target;
    ControlRuntime runtime{target};

    // Handle {40, 1} is also absent from this list, which the case about loops outside the slots
    // relies on.
    Fixture() { target.loops = {{kLoopA, 1}, {kLoopB, 2}, {kLoopC, 3}}; }
};

// What the buffer held before one drain, and the runtime state after it.
struct IntentCase
{
    std::string name;
    // State present before the intents (drained first).
    std::vector<std::pair<VoiceHandle, double>> before;
    // Runs against the runtime's queue after the before states have been drained, so all of its
    // intents are coalesced in a single drain.
    std::function<void(ControlIntentQueue&)> intents;
    // Expected pan per loop; nullopt: the loop has no state.
    std::vector<std::pair<VoiceHandle, std::optional<double>>> expected;
    // An empty optional, whether written as {} or std::nullopt, expects no active loop.
    std::optional<VoiceHandle> expectedActive;
};

// Each case runs in two drains, and every loop listed in expected is checked for presence, pan and
// a pending apply.
TEST(ControlIntents, CoalesceAndApplyInOrder)
{
    const std::vector<IntentCase> cases = {
        {"two sets of one loop: the second wins",
         {},
         [](auto& q) {
             q.setRuntimeLoopControlState(kLoopA, withPan(0.1));
             q.setRuntimeLoopControlState(kLoopA, withPan(0.2));
         },
         {{kLoopA, 0.2}},
         {}},
        {"a clear after a set removes the loop",
         {{kLoopA, 0.5}},
         [](auto& q) {
             q.setRuntimeLoopControlState(kLoopA, withPan(0.1));
             q.enqueueClearRuntimeLoopControlState(kLoopA);
         },
         {{kLoopA, std::nullopt}},
         {}},
        {"a set after a clear keeps the loop",
         {{kLoopA, 0.5}},
         [](auto& q) {
             q.enqueueClearRuntimeLoopControlState(kLoopA);
             q.setRuntimeLoopControlState(kLoopA, withPan(0.3));
         },
         {{kLoopA, 0.3}},
         {}},
        {"replace-all drops earlier intents and every old state, then a later set applies",
         {{kLoopC, 0.9}},
         [](auto& q) {
             // This set comes before the replace-all and is discarded; only the set queued after
             // it decides B's pan.
             q.setRuntimeLoopControlState(kLoopB, withPan(0.7));
             q.enqueueReplaceAllControlState(kLoopA, {}, {{kLoopA, withPan(-0.4)}});
             q.setRuntimeLoopControlState(kLoopB, withPan(0.6));
         },
         {{kLoopA, -0.4}, {kLoopB, 0.6}, {kLoopC, std::nullopt}},
         kLoopA},
        {"a clear inside a pending replace-all removes its loop and its active loop",
         {},
         [](auto& q) {
             // The replace-all both fills A and B and makes A active, so the later clear of A must
             // undo both.
             q.enqueueReplaceAllControlState(kLoopA, {}, {{kLoopA, withPan(-0.4)}, {kLoopB, withPan(0.2)}});
             q.enqueueClearRuntimeLoopControlState(kLoopA);
         },
         {{kLoopA, std::nullopt}, {kLoopB, 0.2}},
         std::nullopt},
        {"an active loop that no longer exists empties the active loop",
         {},
         [](auto& q) {
             // B exists and would be kept, but the later set names a loop the target does not
             // report, and no active loop remains.
             q.setActiveControlLoop(kLoopB);
             q.setActiveControlLoop(kDeleted);
         },
         {},
         std::nullopt},
        {"a pending active loop that is cleared becomes empty",
         {{kLoopB, 0.1}},
         [](auto& q) {
             q.setActiveControlLoop(kLoopB);
             q.enqueueClearRuntimeLoopControlState(kLoopB);
         },
         {{kLoopB, std::nullopt}},
         std::nullopt},
        {"states of loops outside the slots are ignored",
         {},
         [](auto& q) { q.setRuntimeLoopControlState(VoiceHandle{40, 1}, withPan(0.5)); },
         {{VoiceHandle{40, 1}, std::nullopt}},
         {}},
    };

    for (const auto& c : cases)
    {
        Fixture f;
        for (const auto& [loop, pan] : c.before)
            f.runtime.intents().setRuntimeLoopControlState(loop, withPan(pan));
        // This drain applies the before states on their own, so they are existing state and not
        // intents coalesced with the case's own.
        f.runtime.drainControlCommands(false);

        c.intents(f.runtime.intents());
        f.runtime.drainControlCommands(true);
        for (const auto& [loop, pan] : c.expected)
        {
            const auto* state = f.runtime.runtimeLoopControlState(loop);
            // ASSERT rather than EXPECT, so a missing state is never dereferenced on the next
            // line.
            ASSERT_EQ(state != nullptr, pan.has_value()) << c.name;
            if (state != nullptr)
            {
                EXPECT_DOUBLE_EQ(state->pan, *pan) << c.name;
                // A drain that changes a loop leaves its state pending until an apply tick pushes
                // it to the target.
                EXPECT_TRUE(state->applyPending) << c.name;
            }
        }
        EXPECT_EQ(f.runtime.runtimeActiveControlLoop(), c.expectedActive) << c.name;
        EXPECT_FALSE(f.runtime.drainControlCommands(true)) << c.name << ": the buffer is empty after a drain";
    }
}

TEST(ControlIntents, GlobalIntentReplacesTheWholeGlobalStateAndIsAppliedOnce)
{
    Fixture f;
    // The runtime starts from the global defaults.
    EXPECT_DOUBLE_EQ(*f.runtime.runtimeGlobalControlState().reverbInputAmountPercent,
                     kGlobalDefaults.reverbInputAmountPercent);
    // Only wetDb is given, so after the drain dryDb is empty: the intent replaced the whole global
    // state, not just one field.
    RuntimeGlobalControlState global;
    global.wetDb = -12.0;
    f.runtime.intents().setRuntimeGlobalControlState(global);
    ASSERT_TRUE(f.runtime.drainControlCommands(false));
    EXPECT_TRUE(f.runtime.runtimeGlobalControlState().applyPending);
    EXPECT_FALSE(f.runtime.runtimeGlobalControlState().dryDb.has_value());

    // The first tick pushes the pending global state and returns true; the second finds nothing
    // pending, so the target records exactly one global state.
    EXPECT_TRUE(f.runtime.applyControlStateTick(1.0, 48000.0));
    EXPECT_FALSE(f.runtime.applyControlStateTick(1.1, 48000.0));
    ASSERT_EQ(f.target.globals.size(), 1u);
    EXPECT_DOUBLE_EQ(*f.target.globals[0].wetDb, -12.0);
}

TEST(ControlIntents, ContextSensitiveOperationsActDirectlyOnlyWhileDraining)
{
    Fixture f;
    // Called outside a drain, the initialization is queued, so the loop has no state until the
    // next drain.
    f.runtime.initializeRuntimeLoopControlState(kLoopA, {});
    EXPECT_EQ(f.runtime.runtimeLoopControlState(kLoopA), nullptr) << "queued, not applied";
    f.runtime.drainControlCommands(false);
    ASSERT_NE(f.runtime.runtimeLoopControlState(kLoopA), nullptr);

    f.runtime.intents().setActiveControlLoop(kLoopA);
    f.runtime.drainControlCommands(false);
    // With the draining flag set, the clear acts at once and also empties the active loop; the
    // flag is reset afterwards so later calls queue again.
    f.runtime.setDrainingOnAudioThread(true);
    f.runtime.clearRuntimeLoopControlState(kLoopA);
    f.runtime.setDrainingOnAudioThread(false);
    EXPECT_EQ(f.runtime.runtimeLoopControlState(kLoopA), nullptr);
    EXPECT_FALSE(f.runtime.runtimeActiveControlLoop().has_value());
}

TEST(ControlIntents, ReadersSeeOnlyPublishedStates)
{
    Fixture f;
    f.runtime.intents().setRuntimeLoopControlState(kLoopB, withPan(0.25));
    f.runtime.intents().setActiveControlLoop(kLoopB);
    f.runtime.drainControlCommands(false);
    // The drain changed only the runtime's own state; getRuntimeLoopControlState reads the
    // published snapshot, which has nothing yet.
    EXPECT_FALSE(f.runtime.getRuntimeLoopControlState(kLoopB).has_value());

    f.runtime.publishControlStateSnapshotFromRt();
    ASSERT_TRUE(f.runtime.getRuntimeLoopControlState(kLoopB).has_value());
    EXPECT_DOUBLE_EQ(f.runtime.getRuntimeLoopControlState(kLoopB)->pan, 0.25);
    EXPECT_EQ(f.runtime.getActiveControlLoop(), kLoopB);
}

TEST(ControlIntents, AHeldSnapshotStaysUnchangedAndPublicationWaitsForAFreeBuffer)
{
    Fixture f;
    std::vector<control::ControlSnapshotLease> held;
    // Round r sets pan to 0.1·r and keeps a lease on what it published, so every buffer a
    // publication could use stays held.
    for (int round = 0; round < 6; ++round)
    {
        f.runtime.intents().setRuntimeLoopControlState(kLoopA, withPan(0.1 * round));
        f.runtime.drainControlCommands(false);
        f.runtime.markControlStateSnapshotDirty();
        f.runtime.publishControlStateSnapshotFromRt();
        held.push_back(f.runtime.loadControlStateSnapshot());
    }
    // Four buffers: with all held, the last publications could not happen
    // and the state stays dirty for a later try.
    EXPECT_TRUE(f.runtime.controlStateSnapshotDirty());
    // A held lease keeps the pan it saw even after later rounds changed and republished the state.
    EXPECT_DOUBLE_EQ(held[0]->find(kLoopA)->pan, 0.0);
    EXPECT_DOUBLE_EQ(held[2]->find(kLoopA)->pan, 0.2);
    held.clear();
    // Once the leases are released a buffer is free, and the pending state is published: round 5's
    // pan of 0.5.
    f.runtime.publishControlStateSnapshotFromRt();
    EXPECT_FALSE(f.runtime.controlStateSnapshotDirty());
    EXPECT_DOUBLE_EQ(f.runtime.getRuntimeLoopControlState(kLoopA)->pan, 0.5);
}

TEST(ControlIntents, PublicationIsLimitedToThirtyTimesASecond)
{
    Fixture f;
    int publications = 0;
    double lastPan = -1.0;
    // Time starts at 10.0 s and each block adds 100/48000 ≈ 2.08 ms, so a limit of thirty per
    // second allows about one publication every 16 blocks.
    for (int block = 0; block < 480; ++block) // 1 s of 100-sample blocks at 48 kHz
    {
        const double now = 10.0 + block * 100.0 / 48000.0;
        // Pan grows by 0.001 every block, so each publication shows a pan not seen before;
        // counting pan changes counts publications.
        f.runtime.intents().setRuntimeLoopControlState(kLoopA, withPan(block * 0.001));
        f.runtime.drainControlCommands(true);
        f.runtime.markControlStateSnapshotDirty();
        f.runtime.publishControlStateSnapshotIfDue(now);
        // Before the first publication the reader has no state and the fallback gives -1.0, equal
        // to lastPan's start, so nothing is counted.
        const double pan = f.runtime.getRuntimeLoopControlState(kLoopA).value_or(withPan(-1.0)).pan;
        publications += pan != lastPan;
        lastPan = pan;
    }
    EXPECT_GE(publications, 29);
    EXPECT_LE(publications, 31);
}

// Publication copies a loop's LFO slots only into a buffer that does not
// already hold them, so every way the slots can change must reach it: each
// step changes the loop's state one way, and the next publications (both
// alternating buffers, and one beside a held snapshot) show the runtime's
// slots and settings.
TEST(ControlIntents, PublishedLfoSlotsFollowEveryWayTheyChange)
{
    // Builds a state whose pan LFO slot is enabled and initialized, from -0.5 up to max; two calls
    // with the same max give equal slots.
    auto withLfo = [](double pan, double max)
    {
        RuntimeLoopControlState state = withPan(pan);
        ControlLfoSlot& slot = state.lfos[parameterIndex(control::ParameterId::Pan)];
        slot.enabled = slot.initialized = true;
        slot.min = -0.5;
        slot.max = max;
        return state;
    };
    // Same slot id with the next generation: a new loop that takes the deleted loop's slot.
    constexpr VoiceHandle kLoopAgain{kLoopA.id, kLoopA.generation + 1};
    struct Step
    {
        std::string name;
        VoiceHandle loop;
        std::function<void(Fixture&)> change;
        // A reader holds the current snapshot across the change and publications.
        bool holdReader = false;
    };
    const std::vector<Step> steps = {
        {"a first intent", kLoopA,
         [&](Fixture& f) { f.runtime.intents().setRuntimeLoopControlState(kLoopA, withLfo(0.1, 0.2)); }},
        {"an intent with the same slots and another pan", kLoopA,
         [&](Fixture& f) { f.runtime.intents().setRuntimeLoopControlState(kLoopA, withLfo(0.3, 0.2)); }},
        {"a grid command moving the pan LFO", kLoopA,
         [](Fixture& f)
         {
             // The grid command writes the pan LFO straight into the runtime's control state,
             // without going through the intent queue.
             control::MonomeLoopLfoCommand command;
             command.loop = kLoopA;
             command.panLfo = control::MonomeLoopLfoAxisConfig{true, -0.9, 0.9};
             f.runtime.applyMonomeLfoCommandsToControlState(20.0, &command, 1);
         }},
        {"an intent with the slots its writer sent last, not the grid's", kLoopA,
         [&](Fixture& f) { f.runtime.intents().setRuntimeLoopControlState(kLoopA, withLfo(0.3, 0.2)); }},
        {"two intents taken as one: other slots, then the same again", kLoopA,
         [&](Fixture& f)
         {
             // Both intents carry max 0.4, so after coalescing the state changed once, from 0.2 to
             // 0.4.
             f.runtime.intents().setRuntimeLoopControlState(kLoopA, withLfo(0.3, 0.4));
             f.runtime.intents().setRuntimeLoopControlState(kLoopA, withLfo(0.3, 0.4));
         }},
        {"a slot changed through the handed-out state", kLoopA,
         [](Fixture& f) { f.runtime.runtimeLoopControlState(kLoopA)->lfos[0].max = 0.7; }},
        {"an intent while a reader holds the current snapshot", kLoopA,
         [&](Fixture& f) { f.runtime.intents().setRuntimeLoopControlState(kLoopA, withLfo(0.3, 0.6)); }, true},
        {"the loop deleted and a new one in its slot", kLoopAgain,
         [&](Fixture& f)
         {
             // The target now reports kLoopAgain in place of kLoopA, so the set for the new handle
             // is accepted.
             f.target.loops = {{kLoopAgain, 1}, {kLoopB, 2}, {kLoopC, 3}};
             f.runtime.intents().enqueueClearRuntimeLoopControlState(kLoopA);
             f.runtime.intents().setRuntimeLoopControlState(kLoopAgain, withLfo(0.3, 0.6));
         }},
        {"a replace-all with the same slots", kLoopAgain,
         [&](Fixture& f)
         {
             // Keeps the published global state and names no active loop, so only the loop list
             // really changes, and its slots equal the last intent's.
             f.runtime.intents().enqueueReplaceAllControlState(
                 std::nullopt, f.runtime.getRuntimeGlobalControlState(), {{kLoopAgain, withLfo(0.5, 0.6)}});
         }},
        {"an intent after the replace-all", kLoopAgain,
         [&](Fixture& f) { f.runtime.intents().setRuntimeLoopControlState(kLoopAgain, withLfo(0.5, 0.8)); }},
    };

    Fixture f;
    for (const Step& step : steps)
    {
        // Stays empty unless the step holds a reader, and is released when the step's iteration
        // ends.
        control::ControlSnapshotLease held;
        if (step.holdReader)
            held = f.runtime.loadControlStateSnapshot();
        step.change(f);
        f.runtime.drainControlCommands(false);
        // Reads through the const overload, so that taking the reference is not itself a write
        // through the handed-out state.
        const RuntimeLoopControlState& own =
            *static_cast<const ControlRuntime&>(f.runtime).runtimeLoopControlState(step.loop);
        // Three publications in a row reach both alternating buffers after the change, and the
        // first again.
        for (int publication = 0; publication < 3; ++publication)
        {
            f.runtime.publishControlStateSnapshotFromRt();
            const auto published = f.runtime.loadControlStateSnapshot();
            const RuntimeLoopControlState* state = published->find(step.loop);
            ASSERT_NE(state, nullptr) << step.name;
            EXPECT_EQ(state->pan, own.pan) << step.name;
            // Each LFO field is compared separately, so a slot copied only in part still fails.
            for (int id = 0; id < control::kLoopParameterCount; ++id)
            {
                const ControlLfoSlot& a = state->lfos[id];
                const ControlLfoSlot& b = own.lfos[id];
                EXPECT_TRUE(a.enabled == b.enabled && a.initialized == b.initialized && a.min == b.min &&
                            a.max == b.max && a.period == b.period && a.phase == b.phase)
                    << step.name << ", slot " << id << ", publication " << publication;
            }
        }
    }
}

} // namespace
} // namespace tolv::test
