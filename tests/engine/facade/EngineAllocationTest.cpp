#include "EngineTestSupport.h"
#include "plugin/AllocationCounter.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

using namespace tolv;
using tolv::test::AllocationCounter;
using tolv::testing::EngineRig;

// Sixteen busy loops with routes, sends, shimmer, scheduled commands and
// routing changes falling due, events drained: no block allocates.
TEST(EngineAllocation, BlocksAllocateNothing)
{
    EngineRig rig(16, 512);
    Engine& e = rig.engine;
    std::vector<VoiceHandle> loops;
    for (int k = 0; k < 16; ++k)
        loops.push_back(rig.createLoop(0.05, 0.3 + 0.01 * k, 0.5));
    ASSERT_TRUE(e.setReverbShimmerAmountPercent(80.0).ok());
    for (std::size_t k = 0; k < loops.size(); ++k)
    {
        ASSERT_TRUE(e.setMainInputGain(loops[k], 1.0, 1.0).ok());
        ASSERT_TRUE(e.setSendReverb(loops[k], 0.3).ok());
        ASSERT_TRUE(e.setPlaybackRate(loops[k], k % 2 == 0 ? 1.0 : -0.7).ok());
        ASSERT_TRUE(e.setTapeBassBoost(loops[k], 3.0).ok());
        ASSERT_TRUE(e.setPostLowpassCutoffHz(loops[k], 8000.0).ok());
        if (k > 0)
        {
            ASSERT_TRUE(e.setLoopRouteGain(loops[k], loops[k - 1], 0.5, 0.5).ok());
        }
        ASSERT_TRUE(e.pressRecord(loops[k]).ok());
    }
    rig.run(2048, tolv::testing::engineSine(220.0, 0.5));

    std::vector<double> in(1024, 0.1), outLeft(512), outRight(512), interleaved(1024);
    EventRecord events[64];
    std::size_t eventsSeen = 0;
    for (int block = 0; block < 200; ++block)
    {
        const std::uint64_t now = e.timelineSample();
        const VoiceHandle loop = loops[block % loops.size()];
        ASSERT_TRUE(e.scheduleCutToPositionAndRate(loop, now + 100, 0.1, 1.0).ok());
        ASSERT_TRUE(e.scheduleSetRecordEnabled(loop, block % 3 != 0, now + 50).ok());
        ASSERT_TRUE(e.scheduleSetLoopBoundaries(loop, now + 10, 0.05, 0.3).ok());
        ASSERT_TRUE(e.scheduleMainInputGainChange(loop, now + 20, 0.5, 0.5).ok());

        const auto frames = static_cast<std::uint32_t>(1 + (block * 37) % 512);
        AllocationCounter::begin();
        const Status status =
            block % 2 == 0 ? e.processBlock({in.data(), in.data(), outLeft.data(), outRight.data(), frames})
                           : e.processBlockInterleaved({in.data(), interleaved.data(), frames});
        const std::size_t popped = e.popEvents(events, 64).value;
        const std::int64_t allocations = AllocationCounter::end();
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(allocations, 0) << "block " << block;
        eventsSeen += popped;
    }
    EXPECT_GT(eventsSeen, 200u);
}


// Freeing a loop makes its slot a fresh voice, which takes memory. With all
// memory refused a loop is still freed and its slot takes a new loop (from a
// voice kept spare); freed again, the slot waits for memory, and a loop
// refused it leaves no trace. Whichever way, the slot's next loop plays
// exactly as one in a slot freed normally.
TEST(EngineAllocation, FreedSlotsStartTheirNextLoopFreshEvenWithMemoryRefused)
{
    auto session = [](bool refuse) {
        EngineRig rig(1, 256);
        Engine& e = rig.engine;
        const VoiceHandle first = rig.createLoop(0.1, 0.5, 1.0);
        e.setPlaybackRate(first, -0.7);
        e.setTapeBassBoost(first, 6.0);
        e.pressRecord(first);
        rig.run(9000, tolv::testing::engineSine(330.0, 0.5));

        const Engine::LoopConfiguration second = rig.loopConfiguration(0.1, 0.5, 1.0);
        const Engine::LoopConfiguration third = rig.loopConfiguration(0.1, 0.5, 1.0);
        if (refuse)
            AllocationCounter::refuseAbove(0);
        EXPECT_TRUE(e.destroyLoop(first).ok());
        const Result<VoiceHandle> reused = e.createLoop(second);
        EXPECT_TRUE(reused.status.ok());
        e.setPlaybackEnabled(reused.value, true);
        EXPECT_TRUE(e.destroyLoop(reused.value).ok());
        if (refuse)
        {
            EXPECT_EQ(e.createLoop(third).status.code, StatusCode::CapacityExceeded);
            EXPECT_EQ(e.activeVoiceCount().value, 0u);
            AllocationCounter::refuseNone();
        }

        const Result<VoiceHandle> next = e.createLoop(third);
        EXPECT_TRUE(next.status.ok());
        for (std::uint32_t i = 0; i < third.bufferFrames; ++i)
            third.bufferLeft[i] = 1e-5 * static_cast<double>(i % 977);
        e.setPlaybackEnabled(next.value, true);
        rig.clearCapture();
        rig.run(4096);
        return rig.outputLeft;
    };
    EXPECT_TRUE(session(true) == session(false));
}

} // namespace
