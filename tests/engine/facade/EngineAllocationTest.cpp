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


// Freeing a loop makes its slot a fresh voice, which takes memory. With that
// memory refused the loop is still freed, and the slot's next loop starts
// exactly as one in a slot freed normally; a loop refused its fresh voice
// leaves no trace.
TEST(EngineAllocation, AFreedSlotStartsItsNextLoopFreshEvenWhenMemoryWasRefused)
{
    auto session = [](bool refuse) {
        EngineRig rig(1, 256);
        Engine& e = rig.engine;
        const VoiceHandle first = rig.createLoop(0.1, 0.5, 1.0);
        e.setPlaybackRate(first, -0.7);
        e.setTapeBassBoost(first, 6.0);
        e.pressRecord(first);
        rig.run(9000, tolv::testing::engineSine(330.0, 0.5));

        if (refuse)
            AllocationCounter::refuseOnceAbove(0, 0);
        EXPECT_TRUE(e.destroyLoop(first).ok());
        EXPECT_EQ(AllocationCounter::disarmRefusal(), refuse);
        EXPECT_EQ(e.activeVoiceCount().value, 0u);
        if (refuse)
        {
            const Engine::LoopConfiguration configuration = rig.loopConfiguration(0.1, 0.5, 1.0);
            AllocationCounter::refuseOnceAbove(0, 0);
            const Result<VoiceHandle> refused = e.createLoop(configuration);
            EXPECT_TRUE(AllocationCounter::disarmRefusal());
            EXPECT_EQ(refused.status.code, StatusCode::CapacityExceeded);
            EXPECT_EQ(e.activeVoiceCount().value, 0u);
        }

        const VoiceHandle next = rig.createLoop(0.1, 0.5, 1.0);
        std::vector<double>& left = rig.bufferLeft(refuse ? 2 : 1);
        for (std::size_t i = 0; i < left.size(); ++i)
            left[i] = 1e-5 * static_cast<double>(i % 977);
        e.setPlaybackEnabled(next, true);
        rig.clearCapture();
        rig.run(4096);
        return rig.outputLeft;
    };
    EXPECT_TRUE(session(true) == session(false));
}

} // namespace
