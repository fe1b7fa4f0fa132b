/*
 * Tests RoutingMatrix, which writes each loop's input for a block from two sources. The first is a
 * per-channel main-input gain times the main input; the second is a per-channel route gain times
 * every other loop's output saved from the previous block, with left feeding left and right
 * feeding right. Buffers holds the four voices' 256-frame buffers, filled with known ramps, and
 * the pointer tables processBlock expects. saveDelayedSources stores the sources that the next
 * processBlock reads, so each test saves before it processes. The tests cover clamping and
 * validation, self routes, voice lists, and scheduled gain changes applied at their exact frame.
 */
#include "engine/facade/RoutingMatrix.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace
{

using namespace tolv;

constexpr std::uint32_t kVoices = 4;
constexpr std::uint32_t kMaxFrames = 256;
// Used to show that gains which are not numbers are refused.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Destinations start at this value, so any frame processBlock did not write still reads -99.
constexpr double kUntouched = -99.0;

// The engine's buffers as the matrix sees them: the main input, every loop's
// output of the previous block (sources) and every loop's routed input
// (destinations), with the pointer tables into them.
struct Buffers
{
    std::vector<double> mainLeft = std::vector<double>(kMaxFrames);
    std::vector<double> mainRight = std::vector<double>(kMaxFrames);
    std::vector<std::vector<double>> sourceLeft, sourceRight, destinationLeft, destinationRight;
    std::vector<const double*> sourceLeftTable, sourceRightTable;
    std::vector<double*> destinationLeftTable, destinationRightTable;

    Buffers()
    {
        for (auto* channel : {&sourceLeft, &sourceRight, &destinationLeft, &destinationRight})
            channel->assign(kVoices, std::vector<double>(kMaxFrames, kUntouched));
        for (std::uint32_t v = 0; v < kVoices; ++v)
        {
            sourceLeftTable.push_back(sourceLeft[v].data());
            sourceRightTable.push_back(sourceRight[v].data());
            destinationLeftTable.push_back(destinationLeft[v].data());
            destinationRightTable.push_back(destinationRight[v].data());
        }
        for (std::uint32_t i = 0; i < kMaxFrames; ++i)
        {
            mainLeft[i] = 1000.0 + i;
            mainRight[i] = 2000.0 + i;
            for (std::uint32_t v = 0; v < kVoices; ++v)
            {
                // For example, voice 1 at frame 3 holds 203 on the left and -203 on the right.
                sourceLeft[v][i] = 100.0 * (v + 1) + i;
                sourceRight[v][i] = -100.0 * (v + 1) - i;
            }
        }
    }

    Status process(RoutingMatrix& matrix, std::uint64_t start, std::uint32_t frames,
                   const std::vector<VoiceId>* ids = nullptr)
    {
        // Without an id list this passes null with a count of 0, and the tests expect every voice
        // to be processed.
        return matrix.processBlock(start, frames, mainLeft.data(), mainRight.data(), sourceLeftTable.data(),
                                   sourceRightTable.data(), destinationLeftTable.data(),
                                   destinationRightTable.data(), ids ? ids->data() : nullptr,
                                   ids ? static_cast<std::uint32_t>(ids->size()) : 0);
    }

    Status saveSources(RoutingMatrix& matrix, std::uint32_t frames)
    {
        // Reads only the source tables, so a null destination pointer does not affect it.
        return matrix.saveDelayedSources(sourceLeftTable.data(), sourceRightTable.data(), frames);
    }
};

TEST(RoutingMatrix, MainGainsWeightEachChannelOnItsOwn)
{
    RoutingMatrix matrix(kVoices);
    Buffers b;
    ASSERT_TRUE(matrix.setMainInputGain(0, 1.0, 0.0).ok());
    ASSERT_TRUE(matrix.setMainInputGain(1, 0.25, 0.5).ok());
    ASSERT_TRUE(b.process(matrix, 0, 64).ok());
    for (std::uint32_t i = 0; i < 64; ++i)
    {
        EXPECT_EQ(b.destinationLeft[0][i], b.mainLeft[i]);
        EXPECT_EQ(b.destinationRight[0][i], 0.0);
        EXPECT_EQ(b.destinationLeft[1][i], 0.25 * b.mainLeft[i]);
        EXPECT_EQ(b.destinationRight[1][i], 0.5 * b.mainRight[i]);
        // Voice 2 has no gain, yet its destination is written as zero instead of being left
        // untouched.
        EXPECT_EQ(b.destinationLeft[2][i], 0.0) << "no gain, silence";
    }
    EXPECT_EQ(b.destinationLeft[0][64], kUntouched) << "only the block's frames are written";
}

TEST(RoutingMatrix, LoopsHearEachOthersPreviousBlockSameChannelOnly)
{
    RoutingMatrix matrix(kVoices);
    Buffers b;
    ASSERT_TRUE(matrix.setMainInputGain(1, 0.5, 0.5).ok());
    // The first argument is the destination and the second the source.
    ASSERT_TRUE(matrix.setLoopRouteGain(1, 0, 1.0, 1.0).ok()); // 0 feeds 1
    ASSERT_TRUE(matrix.setLoopRouteGain(1, 2, 0.0, 0.5).ok()); // 2 feeds 1, right only
    ASSERT_TRUE(matrix.setLoopRouteGain(0, 1, 1.0, 1.0).ok()); // and 1 feeds 0: a cycle
    // processBlock hears what this call stored, so it must come before the block.
    ASSERT_TRUE(b.saveSources(matrix, 64).ok());
    ASSERT_TRUE(b.process(matrix, 64, 64).ok());
    for (std::uint32_t i = 0; i < 64; ++i)
    {
        // At frame 0, voice 1 left is 0.5 * 1000 + 100 = 600 and right is 0.5 * 2000 - 100 + 0.5 *
        // (-300) = 750.
        EXPECT_EQ(b.destinationLeft[1][i], 0.5 * b.mainLeft[i] + b.sourceLeft[0][i]);
        EXPECT_EQ(b.destinationRight[1][i],
                  0.5 * b.mainRight[i] + b.sourceRight[0][i] + 0.5 * b.sourceRight[2][i]);
        // The 0 <-> 1 cycle is accepted because each loop hears only the other's output from the
        // previous block.
        EXPECT_EQ(b.destinationLeft[0][i], b.sourceLeft[1][i]);
    }
}

TEST(RoutingMatrix, LongerBlockRepeatsTheSourcesLastFrame)
{
    RoutingMatrix matrix(kVoices);
    Buffers b;
    ASSERT_TRUE(matrix.setLoopRouteGain(1, 0, 1.0, 1.0).ok());

    // Before any block has been saved there is nothing to hear.
    ASSERT_TRUE(b.process(matrix, 0, 64).ok());
    // Nothing has been saved yet, so the routed input is zero.
    EXPECT_EQ(b.destinationLeft[1][10], 0.0);

    ASSERT_TRUE(b.saveSources(matrix, 64).ok());
    // Only 64 frames were saved, so in this 128-frame block frames 64..127 repeat saved frame 63.
    // Frame 100, for example, hears 100 + 63 = 163.
    ASSERT_TRUE(b.process(matrix, 64, 128).ok());
    for (std::uint32_t i = 0; i < 128; ++i)
        EXPECT_EQ(b.destinationLeft[1][i], b.sourceLeft[0][std::min(i, 63u)]) << i;
}

TEST(RoutingMatrix, SelfRouteNeedsSelfRoutingEnabled)
{
    RoutingMatrix matrix(kVoices);
    Buffers b;
    EXPECT_FALSE(matrix.selfRoutingEnabled());
    EXPECT_EQ(matrix.setLoopRouteGain(2, 2, 1.0, 1.0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(matrix.scheduleLoopRouteGainChange(2, 2, 0, 1.0, 1.0).code, StatusCode::InvalidArgument);
    // Reading a self route still succeeds and reports zero.
    const auto self = matrix.getLoopRouteGain(2, 2);
    EXPECT_TRUE(self.status.ok());
    EXPECT_EQ(self.value.left, 0.0);

    matrix.setSelfRoutingEnabled(true);
    ASSERT_TRUE(matrix.setLoopRouteGain(2, 2, 0.5, 0.5).ok());
    ASSERT_TRUE(b.saveSources(matrix, 64).ok());
    ASSERT_TRUE(b.process(matrix, 64, 64).ok());
    // Frame 5 becomes 0.5 * (300 + 5) = 152.5.
    EXPECT_EQ(b.destinationLeft[2][5], 0.5 * b.sourceLeft[2][5]);

    // Turned off again: the stored self route is ignored and reads as zero.
    matrix.setSelfRoutingEnabled(false);
    ASSERT_TRUE(b.process(matrix, 128, 64).ok());
    EXPECT_EQ(b.destinationLeft[2][5], 0.0);
    EXPECT_EQ(matrix.getLoopRouteGain(2, 2).value.left, 0.0);
}

TEST(RoutingMatrix, GainsClampAndBadArgumentsAreRefused)
{
    RoutingMatrix matrix(kVoices);
    // Gains clamp to 0..1: 2.0 becomes 1.0 and -1.0 becomes 0.0.
    ASSERT_TRUE(matrix.setMainInputGain(0, 2.0, -1.0).ok());
    EXPECT_EQ(matrix.getMainInputGain(0).value.left, 1.0);
    EXPECT_EQ(matrix.getMainInputGain(0).value.right, 0.0);
    ASSERT_TRUE(matrix.setLoopRouteGain(0, 1, -0.5, 7.0).ok());
    EXPECT_EQ(matrix.getLoopRouteGain(0, 1).value.left, 0.0);
    EXPECT_EQ(matrix.getLoopRouteGain(0, 1).value.right, 1.0);

    // A NaN gain would poison every sample the loop records.
    EXPECT_EQ(matrix.setMainInputGain(0, kNaN, 0.5).code, StatusCode::InvalidArgument);
    EXPECT_EQ(matrix.setLoopRouteGain(0, 1, 0.5, kNaN).code, StatusCode::InvalidArgument);
    EXPECT_EQ(matrix.scheduleMainInputGainChange(0, 10, kNaN, 0.0).code, StatusCode::InvalidArgument);
    // The refused NaN leaves the earlier value 1.0 in place.
    EXPECT_EQ(matrix.getMainInputGain(0).value.left, 1.0);

    // kVoices is one past the last voice; kInvalidVoiceId is the reserved invalid id.
    for (VoiceId bad : {kVoices, kInvalidVoiceId})
    {
        EXPECT_EQ(matrix.setMainInputGain(bad, 1.0, 1.0).code, StatusCode::InvalidVoiceId);
        EXPECT_EQ(matrix.getMainInputGain(bad).status.code, StatusCode::InvalidVoiceId);
        EXPECT_EQ(matrix.setLoopRouteGain(bad, 0, 1.0, 1.0).code, StatusCode::InvalidVoiceId);
        EXPECT_EQ(matrix.setLoopRouteGain(0, bad, 1.0, 1.0).code, StatusCode::InvalidVoiceId);
        EXPECT_EQ(matrix.getLoopRouteGain(0, bad).status.code, StatusCode::InvalidVoiceId);
        EXPECT_EQ(matrix.scheduleMainInputGainChange(bad, 0, 1.0, 1.0).code, StatusCode::InvalidVoiceId);
        EXPECT_EQ(matrix.scheduleLoopRouteGainChange(0, bad, 0, 1.0, 1.0).code, StatusCode::InvalidVoiceId);
    }
    // None of the refused schedule calls left a pending update.
    EXPECT_EQ(matrix.pendingUpdateCount(), 0u);
}

TEST(RoutingMatrix, ProcessChecksPointersAndIds)
{
    RoutingMatrix matrix(kVoices);
    Buffers b;
    // A zero-frame block succeeds even with every pointer null.
    EXPECT_TRUE(
        matrix.processBlock(0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0).ok())
        << "an empty block needs nothing";
    EXPECT_EQ(matrix
                  .processBlock(0, 64, nullptr, b.mainRight.data(), b.sourceLeftTable.data(),
                                b.sourceRightTable.data(), b.destinationLeftTable.data(),
                                b.destinationRightTable.data(), nullptr, 0)
                  .code,
              StatusCode::NullPointer);
    // A single null destination pointer makes the whole block fail.
    b.destinationRightTable[3] = nullptr;
    EXPECT_EQ(b.process(matrix, 0, 64).code, StatusCode::NullPointer) << "every loop needs its buffers";
    EXPECT_EQ(b.saveSources(matrix, 64).code, StatusCode::Ok);
    b.sourceLeftTable[2] = nullptr;
    EXPECT_EQ(b.saveSources(matrix, 64).code, StatusCode::NullPointer);

    // Fresh buffers are used because b now holds null table entries, so only the id list can cause
    // the failure.
    Buffers fresh;
    const std::vector<VoiceId> badIds = {0, kVoices};
    EXPECT_EQ(fresh.process(matrix, 0, 64, &badIds).code, StatusCode::InvalidVoiceId);
}

TEST(RoutingMatrix, OnlyListedLoopsAreComputedAndHeard)
{
    RoutingMatrix matrix(kVoices);
    Buffers b;
    ASSERT_TRUE(matrix.setLoopRouteGain(0, 1, 1.0, 1.0).ok());
    ASSERT_TRUE(matrix.setLoopRouteGain(0, 2, 1.0, 1.0).ok());
    ASSERT_TRUE(b.saveSources(matrix, 64).ok());
    const std::vector<VoiceId> ids = {0, 2};
    ASSERT_TRUE(b.process(matrix, 64, 64, &ids).ok());
    // Voice 1 is not listed, so its gain-1 route into voice 0 contributes nothing and voice 0
    // hears only voice 2.
    EXPECT_EQ(b.destinationLeft[0][3], b.sourceLeft[2][3]) << "loop 1 is not rendering, so it is not heard";
    EXPECT_EQ(b.destinationLeft[1][3], kUntouched) << "nor computed";
}

TEST(RoutingMatrix, ScheduledChangesApplyAtTheirSampleInOrderAndOnlyOnce)
{
    RoutingMatrix matrix(kVoices);
    Buffers b;
    ASSERT_TRUE(matrix.setMainInputGain(0, 1.0, 1.0).ok());
    // The block starts at 64, so the change at sample 74 takes effect at offset 10.
    ASSERT_TRUE(matrix.scheduleMainInputGainChange(0, 74, 0.5, 0.5).ok());
    ASSERT_TRUE(matrix.scheduleMainInputGainChange(0, 1000, 0.125, 0.125).ok());
    // Two changes of one pair at one sample: the later one wins.
    ASSERT_TRUE(matrix.scheduleLoopRouteGainChange(1, 0, 80, 1.0, 1.0).ok());
    ASSERT_TRUE(matrix.scheduleLoopRouteGainChange(1, 0, 80, 0.25, 0.25).ok());
    // Already due: applies at the first frame.
    ASSERT_TRUE(matrix.scheduleMainInputGainChange(2, 3, 1.0, 1.0).ok());
    ASSERT_TRUE(b.saveSources(matrix, 64).ok());

    ASSERT_TRUE(b.process(matrix, 64, 64).ok());
    for (std::uint32_t i = 0; i < 64; ++i)
    {
        EXPECT_EQ(b.destinationLeft[0][i], (i < 10 ? 1.0 : 0.5) * b.mainLeft[i]) << i;
        // Voice 1 has no main gain, so it is silent until the route change at sample 80 takes
        // effect at offset 16.
        EXPECT_EQ(b.destinationLeft[1][i], i < 16 ? 0.0 : 0.25 * b.sourceLeft[0][i]) << i;
        EXPECT_EQ(b.destinationLeft[2][i], b.mainLeft[i]) << i;
    }
    EXPECT_EQ(matrix.getLoopRouteGain(1, 0).value.left, 0.25);
    // Only the change at sample 1000 is still pending.
    EXPECT_EQ(matrix.pendingUpdateCount(), 1u);

    // A direct change after the block is not undone by the applied updates.
    ASSERT_TRUE(matrix.setMainInputGain(0, 0.75, 0.75).ok());
    ASSERT_TRUE(b.process(matrix, 128, 64).ok());
    EXPECT_EQ(b.destinationLeft[0][0], 0.75 * b.mainLeft[0]);

    // Block 960..1024 reaches the change at sample 1000 at offset 40.
    ASSERT_TRUE(b.process(matrix, 960, 64).ok());
    EXPECT_EQ(b.destinationLeft[0][39], 0.75 * b.mainLeft[39]);
    EXPECT_EQ(b.destinationLeft[0][40], 0.125 * b.mainLeft[40]);
    EXPECT_EQ(matrix.pendingUpdateCount(), 0u);
}

TEST(RoutingMatrix, PendingListHoldsAFixedNumberOfChanges)
{
    RoutingMatrix matrix(kVoices);
    for (std::uint32_t i = 0; i < RoutingMatrix::kMaxPendingUpdates; ++i)
        ASSERT_TRUE(matrix.scheduleMainInputGainChange(i % kVoices, 100 + i, 0.5, 0.5).ok()) << i;
    // Once the list is full, any kind of change is refused.
    EXPECT_EQ(matrix.scheduleLoopRouteGainChange(0, 1, 5, 1.0, 1.0).code, StatusCode::CapacityExceeded);
    matrix.clearScheduledUpdates();
    EXPECT_EQ(matrix.pendingUpdateCount(), 0u);
    EXPECT_TRUE(matrix.scheduleLoopRouteGainChange(0, 1, 5, 1.0, 1.0).ok());
}

TEST(RoutingMatrix, ClearingGains)
{
    RoutingMatrix matrix(kVoices);
    matrix.setMainInputGain(1, 1.0, 1.0);
    matrix.setLoopRouteGain(1, 0, 1.0, 1.0);
    // Each clear call empties only its own kind of gain, and clearAllGains empties both.
    matrix.clearMainInputGains();
    EXPECT_EQ(matrix.getMainInputGain(1).value.left, 0.0);
    EXPECT_EQ(matrix.getLoopRouteGain(1, 0).value.left, 1.0);
    matrix.setMainInputGain(1, 1.0, 1.0);
    matrix.clearLoopRouteGains();
    EXPECT_EQ(matrix.getLoopRouteGain(1, 0).value.left, 0.0);
    EXPECT_EQ(matrix.getMainInputGain(1).value.left, 1.0);
    matrix.setLoopRouteGain(1, 0, 1.0, 1.0);
    matrix.clearAllGains();
    EXPECT_EQ(matrix.getMainInputGain(1).value.left, 0.0);
    EXPECT_EQ(matrix.getLoopRouteGain(1, 0).value.left, 0.0);
}

} // namespace
