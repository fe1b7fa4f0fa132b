/*
 * Tests small engine value types: status names, the lifetime of VoiceRegistry handles,
 * AtomicPositionSnapshot under a concurrent store and load, and LinearSmoother ramps. A voice
 * handle pairs a slot id with a generation that rises when the slot is reused, so a handle kept
 * past destroyVoice is refused by every call. The smoother tests build a reference by calling
 * step() frame by frame. They require stepInto and stepPairInto to give identical values, the same
 * current value and the same ramping flag, including after a retarget partway through.
 */
#include "engine/core/AtomicPositionSnapshot.h"
#include "engine/core/LinearSmoother.h"
#include "engine/core/Status.h"
#include "engine/facade/VoiceRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace tolv;

TEST(Status, NamesEveryCodeAndUnknownValues)
{
    EXPECT_STREQ(statusCodeToString(StatusCode::Ok), "Ok");
    EXPECT_STREQ(statusCodeToString(StatusCode::InvalidArgument), "InvalidArgument");
    EXPECT_STREQ(statusCodeToString(StatusCode::InvalidVoiceId), "InvalidVoiceId");
    EXPECT_STREQ(statusCodeToString(StatusCode::CapacityExceeded), "CapacityExceeded");
    EXPECT_STREQ(statusCodeToString(StatusCode::NullPointer), "NullPointer");
    EXPECT_STREQ(statusCodeToString(StatusCode::QueueOverflow), "QueueOverflow");
    EXPECT_STREQ(statusCodeToString(StatusCode::InvalidState), "InvalidState");
    // A value outside the named codes gets the fallback name.
    EXPECT_STREQ(statusCodeToString(static_cast<StatusCode>(7)), "UnknownStatus");
}

TEST(VoiceRegistry, FillsToCapacityAndReusesSlotsWithNewGeneration)
{
    VoiceRegistry registry(4);
    VoiceHandle handles[4];
    // Slots are handed out in id order 0..3, each at generation 1.
    for (std::uint32_t i = 0; i < 4; ++i)
    {
        auto created = registry.createVoice();
        ASSERT_TRUE(created.status.ok());
        EXPECT_EQ(created.value.id, i);
        EXPECT_EQ(created.value.generation, 1u);
        handles[i] = created.value;
    }
    // A fifth voice goes over capacity and comes back with the invalid handle.
    auto full = registry.createVoice();
    EXPECT_EQ(full.status.code, StatusCode::CapacityExceeded);
    EXPECT_EQ(full.value, kInvalidVoiceHandle);

    ASSERT_TRUE(registry.destroyVoice(handles[3]).ok());
    EXPECT_EQ(registry.activeVoiceCount(), 3u);
    // Freed slot 3 is reused, with its generation raised to 2.
    auto again = registry.createVoice();
    ASSERT_TRUE(again.status.ok());
    EXPECT_EQ(again.value.id, 3u);
    EXPECT_EQ(again.value.generation, 2u);

    // The stale handle fails every check.
    EXPECT_EQ(registry.validateHandle(handles[3]).code, StatusCode::InvalidVoiceId);
    EXPECT_FALSE(registry.isHandleActive(handles[3]));
    EXPECT_EQ(registry.destroyVoice(handles[3]).code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(registry.setSavedPosition(handles[3], 0, 1.0).code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(registry.getSavedPosition(handles[3]).status.code, StatusCode::InvalidVoiceId);
}

TEST(VoiceRegistry, RejectsMalformedHandles)
{
    VoiceRegistry registry(2);
    const auto live = registry.createVoice().value;
    // These are refused: the invalid handle, generation 0, an id past capacity, the never-created
    // slot 1, and the live slot with a generation it has not reached.
    const VoiceHandle bad[] = {kInvalidVoiceHandle, {live.id, 0}, {5, 1}, {1, 1}, {live.id, 2}};
    for (const auto& handle : bad)
        EXPECT_EQ(registry.validateHandle(handle).code, StatusCode::InvalidVoiceId)
            << handle.id << "/" << handle.generation;
    EXPECT_EQ(registry.getHandleForVoiceId(1).status.code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(registry.getHandleForVoiceId(live.id).value, live);
}

TEST(VoiceRegistry, SavedPositionRejectsNonFiniteAndKeepsOldValue)
{
    VoiceRegistry registry(1);
    const auto handle = registry.createVoice().value;
    ASSERT_TRUE(registry.setSavedPosition(handle, 480, 0.01).ok());
    // NaN and infinite positions are refused, and the stored pair of 480 and 0.01 is left
    // untouched.
    EXPECT_EQ(registry.setSavedPosition(handle, 960, std::nan("")).code, StatusCode::InvalidArgument);
    EXPECT_EQ(registry.setSavedPosition(handle, 960, std::numeric_limits<double>::infinity()).code,
              StatusCode::InvalidArgument);
    const auto saved = registry.getSavedPosition(handle);
    EXPECT_EQ(saved.positionSeconds, 0.01);
    EXPECT_EQ(saved.timelineSample, 480u);
}

// Every pair stored below has its position at half its timeline sample, so
// a load that mixes two stores shows as a pair that breaks the rule. Runs
// write(i) for i = 1..kStores on a writer thread while this thread loads.
struct TornLoads
{
    // The total number of loads made.
    std::uint64_t reads = 0;
    // The number of loads whose position is not half their timeline sample.
    std::uint64_t torn = 0;
};

template <typename Write> TornLoads loadWhileWriting(AtomicPositionSnapshot& snapshot, Write write)
{
    constexpr std::uint64_t kStores = 200000;
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    // The writer waits for the reader: on a loaded machine it could otherwise
    // finish before the reader's first look.
    std::thread writer(
        [&]
        {
            while (!reading.load())
                std::this_thread::yield();
            for (std::uint64_t i = 1; i <= kStores; ++i)
                write(i);
            done = true;
        });
    TornLoads result;
    // The writer starts storing only after this flag is set, just before the first load.
    reading = true;
    // A do-while makes at least one load even if the writer is already done, which the reads > 0
    // checks rely on.
    do
    {
        const auto value = snapshot.load();
        // Exact comparison works because i * 0.5 is exact in double for every i stored, and the
        // all-zero reset pair also keeps the rule.
        if (value.positionSeconds != static_cast<double>(value.timelineSample) * 0.5)
            ++result.torn;
        ++result.reads;
    } while (!done.load());
    writer.join();
    return result;
}

TEST(AtomicPositionSnapshotThreads, ReaderNeverSeesAMixOfTwoStores)
{
    AtomicPositionSnapshot snapshot;
    const auto result =
        loadWhileWriting(snapshot, [&](std::uint64_t i) { snapshot.store(static_cast<double>(i) * 0.5, i); });
    EXPECT_EQ(result.torn, 0u);
    EXPECT_GT(result.reads, 0u);
}

// A reset is a store of zeros: a reader overlapping it gets the pair before
// or the zeros, never the old timeline sample with a zero position.
TEST(AtomicPositionSnapshotThreads, ReaderNeverSeesAMixOfAStoreAndAReset)
{
    AtomicPositionSnapshot snapshot;
    const auto result = loadWhileWriting(snapshot,
                                         [&](std::uint64_t i)
                                         {
                                             snapshot.store(static_cast<double>(i) * 0.5, i);
                                             // Each stored pair is at once replaced by zeros. Both
                                             // keep the half rule, so only a load that mixes them
                                             // fails.
                                             snapshot.reset();
                                         });
    EXPECT_EQ(result.torn, 0u);
    EXPECT_GT(result.reads, 0u);
    // The last write was a reset, so the final state is all zeros.
    const auto last = snapshot.load();
    EXPECT_EQ(last.positionSeconds, 0.0);
    EXPECT_EQ(last.timelineSample, 0u);
}

TEST(LinearSmoother, RampReachesTargetExactlyAndRetargetRestarts)
{
    LinearSmoother smoother(0.0);
    // 0.01 s at 48 kHz is 480 samples, so step 240 is halfway.
    smoother.setRampTimeSeconds(0.01, 48000.0); // 480 samples
    smoother.setTarget(1.0);
    for (int i = 1; i < 480; ++i)
    {
        const double value = smoother.step();
        ASSERT_LT(value, 1.0) << "step " << i;
        if (i == 240)
        {
            EXPECT_NEAR(value, 0.5, 1e-12);
        }
    }
    // The 480th step lands exactly on the target, not merely near it.
    EXPECT_EQ(smoother.step(), 1.0);

    smoother.setCurrentAndTarget(0.0);
    smoother.setTarget(1.0);
    for (int i = 0; i < 240; ++i)
        smoother.step();
    const double halfway = smoother.current();
    // A retarget during a ramp starts a full 480-sample ramp from the current value rather than
    // using the time left.
    smoother.setTarget(0.25);
    EXPECT_TRUE(smoother.isRamping());
    // With halfway near 0.5, each step is about (0.25 - 0.5) / 480, roughly -0.00052.
    const double expectedIncrement = (0.25 - halfway) / 480.0;
    EXPECT_NEAR(smoother.step(), halfway + expectedIncrement, 1e-15);
    for (int i = 1; i < 479; ++i)
        smoother.step();
    EXPECT_EQ(smoother.step(), 0.25);
}

// A ramp from one value to another over rampSamples frames, processed in blocks of block frames. A
// block of 0 checks that an empty call changes nothing.
struct RampCase
{
    double from, to;
    std::uint32_t rampSamples;
    std::uint32_t block;
};

// Ramps that end inside a block, at its last frame, on an epsilon landing
// (1.5e-12 lands inside its first block, which the ramp outlasts; 1e-11 in
// its second, where the ramp ends), one that outlasts every block, and jumps.
const RampCase kRampCases[] = {
    {0.0, 1.0, 480, 256}, {0.0, 1.0, 256, 256}, {0.0, 1.0, 255, 256}, {1.0, 0.2, 7, 3},
    {0.3, 0.3 + 5e-13, 480, 64}, {0.0, 1e-11, 480, 256}, {0.0, 1e-11, 480, 432}, {0.5, -0.5, 1, 16},
    {0.0, 1.0, 3, 1}, {0.1, 0.9, 1000, 0}, {0.1, 0.7, 7, 5}, {0.3, 0.01, 11, 11}, {0.0, 3e5, 7, 4},
    {-0.2, 0.6, 2400, 256}, {0.0, 1.5e-12, 480, 256},
};

void startRamp(LinearSmoother& smoother, const RampCase& c)
{
    smoother.setCurrentAndTarget(c.from);
    // rampSamples / 48000 seconds at 48 kHz gives exactly rampSamples frames. The ramp time is set
    // before the target, so the new target uses it.
    smoother.setRampTimeSeconds(c.rampSamples / 48000.0, 48000.0);
    smoother.setTarget(c.to);
}

// Six blocks per case: three before the turn back to the start and three after it.
constexpr std::size_t kRounds = 6;

// The fourth block begins by turning back to the start from wherever the
// ramp is.
void retargetBeforeRound(LinearSmoother& smoother, const RampCase& c, std::size_t round)
{
    if (round == 3)
        smoother.setTarget(c.from);
}

struct SteppedBlock
{
    std::vector<double> values;
    double current;
    bool ramping;
};

// Steps one frame at a time and records each block's values, plus the current value and the
// ramping flag after that block.
std::vector<SteppedBlock> steppedFrameByFrame(const RampCase& c, std::uint32_t block)
{
    LinearSmoother reference;
    startRamp(reference, c);
    std::vector<SteppedBlock> blocks;
    for (std::size_t round = 0; round < kRounds; ++round)
    {
        retargetBeforeRound(reference, c, round);
        std::vector<double> values(block);
        for (double& value : values)
            value = reference.step();
        blocks.push_back({values, reference.current(), reference.isRamping()});
    }
    return blocks;
}

void expectSameBlock(const std::vector<double>& values, const LinearSmoother& smoother, const SteppedBlock& expected,
                     const RampCase& c, std::size_t round)
{
    // Exact equality, with no tolerance: the block methods must produce every frame just as step()
    // does.
    ASSERT_EQ(values, expected.values) << c.rampSamples << " block " << values.size() << " round " << round;
    ASSERT_EQ(smoother.current(), expected.current) << c.rampSamples << " round " << round;
    ASSERT_EQ(smoother.isRamping(), expected.ramping) << c.rampSamples << " round " << round;
}

// stepInto gives what as many step() calls give, and leaves the smoother in
// the same state.
TEST(LinearSmoother, StepIntoMatchesSteppingFrameByFrame)
{
    for (const RampCase& c : kRampCases)
    {
        const auto expected = steppedFrameByFrame(c, c.block);
        LinearSmoother batched;
        startRamp(batched, c);
        std::vector<double> actual(c.block);
        for (std::size_t round = 0; round < kRounds; ++round)
        {
            retargetBeforeRound(batched, c, round);
            batched.stepInto(actual.data(), c.block);
            expectSameBlock(actual, batched, expected[round], c, round);
        }
    }
}

// Two smoothers stepped together give each one's own values, whichever of
// them lands, ends or jumps first.
TEST(LinearSmoother, StepPairIntoMatchesEachSteppedFrameByFrame)
{
    for (const RampCase& a : kRampCases)
        for (const RampCase& b : kRampCases)
        {
            const auto expectedA = steppedFrameByFrame(a, a.block);
            // b's reference uses a's block size because the pair call steps both smoothers by the
            // same count.
            const auto expectedB = steppedFrameByFrame(b, a.block);
            LinearSmoother smootherA;
            LinearSmoother smootherB;
            startRamp(smootherA, a);
            startRamp(smootherB, b);
            std::vector<double> actualA(a.block);
            std::vector<double> actualB(a.block);
            for (std::size_t round = 0; round < kRounds; ++round)
            {
                retargetBeforeRound(smootherA, a, round);
                retargetBeforeRound(smootherB, b, round);
                LinearSmoother::stepPairInto(smootherA, actualA.data(), smootherB, actualB.data(), a.block);
                expectSameBlock(actualA, smootherA, expectedA[round], a, round);
                expectSameBlock(actualB, smootherB, expectedB[round], b, round);
            }
        }
}

TEST(LinearSmoother, ZeroRampOrBadRateJumps)
{
    LinearSmoother smoother(0.0);
    // A zero ramp time makes setTarget jump straight to the target.
    smoother.setRampTimeSeconds(0.0, 48000.0);
    smoother.setTarget(0.7);
    EXPECT_EQ(smoother.current(), 0.7);
    // A zero sample rate likewise turns the next target into a jump.
    smoother.setRampTimeSeconds(0.5, 0.0);
    smoother.setTarget(0.2);
    EXPECT_EQ(smoother.current(), 0.2);
    // After a jump, step returns the target.
    EXPECT_EQ(smoother.step(), 0.2);
}

} // namespace
