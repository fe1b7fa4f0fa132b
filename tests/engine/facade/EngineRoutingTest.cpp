/*
 * Checks routing one loop's output into another loop's recording. A routed copy must land exactly
 * one block late, shifted by the write trail. It also checks that a unity cycle between two loops
 * stays bounded and that scheduled input and route gain changes take effect at their sample. A
 * destroyed loop's gains and schedules must not carry over to the loop that reuses its slot, and a
 * batch route setter must judge each route separately. Helpers fill a buffer with a sine, arm a
 * loop to record over its tape, and find the lag between the recorded tape and the source's
 * output.
 */
#include "EngineTestSupport.h"

#include "engine/tape/CoreTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace
{

using namespace tolv;
using tolv::testing::EngineRig;
using tolv::testing::engineSine;
using tolv::testing::peakOf;

// Passed to setVolume to silence the recorder, so the engine output holds the source alone.
constexpr double kMinusInf = -std::numeric_limits<double>::infinity();
// Every loop here starts at 0.1 s, so tape offsets are counted from this frame.
constexpr std::uint32_t kLoopStart = 4800; // 0.1 s

void fillSine(std::vector<double>& channel, double step, double amplitude)
{
    for (std::size_t i = 0; i < channel.size(); ++i)
        channel[i] = amplitude * std::sin(i * step);
}

// A recorder that replaces its tape with what it is given.
void recordReplacing(Engine& engine, VoiceHandle loop)
{
    // A keep gain of 0 drops what the tape held, and a write gain of 1 writes the input at full
    // level.
    ASSERT_TRUE(engine.setBufferKeepGain(loop, 0.0).ok());
    ASSERT_TRUE(engine.setInputWriteGain(loop, 1.0).ok());
    ASSERT_TRUE(engine.pressRecord(loop).ok());
}

struct RouteRun
{
    std::vector<double> sourceOutput; // the engine output, which is the source alone
    std::vector<double> recorderTape; // the recorder's buffer, from its loop start
};

// Loop B plays a sine; loop A, silent, records B's output and nothing else.
RouteRun recordRoutedCopy(std::uint32_t blockSize)
{
    EngineRig rig(2, 256);
    const VoiceHandle recorder = rig.createLoop(0.1, 1.0, 1.5);
    const VoiceHandle source = rig.createLoop(0.1, 1.0, 1.5);
    // Left and right use different steps so the channels differ; only the left channel is
    // compared.
    fillSine(rig.bufferLeft(1), 0.021, 0.5);
    fillSine(rig.bufferRight(1), 0.017, 0.5);
    EXPECT_TRUE(rig.engine.setVolume(recorder, kMinusInf, 0.0).ok());
    // The recorder takes the source at unity; its main input gain is never raised, so the main
    // input sine must not reach the tape.
    EXPECT_TRUE(rig.engine.setLoopRouteGain(recorder, source, 1.0, 1.0).ok());
    EXPECT_TRUE(rig.engine.pressPlay(source).ok());
    recordReplacing(rig.engine, recorder);
    // 24000 frames is 0.5 s, half of the 1 s loop, so no recorded frame is written over by a
    // second pass.
    rig.run(24000, engineSine(440.0, 0.9) /* main input, not routed */, blockSize);
    RouteRun run;
    run.sourceOutput = rig.outputLeft;
    run.recorderTape.assign(rig.bufferLeft(0).begin() + kLoopStart,
                            rig.bufferLeft(0).begin() + kLoopStart + 24000);
    return run;
}

// The delay d at which tape[k] == output[k + d] over the steady part.
int bestLag(const RouteRun& run)
{
    int best = -1;
    double bestError = std::numeric_limits<double>::infinity();
    // Tries every lag from -600 to 600 and keeps the one whose largest error over frames 2000 to
    // 19999 is smallest. k + lag stays between 1400 and 20599, inside the 24000 recorded frames.
    for (int lag = -600; lag <= 600; ++lag)
    {
        double error = 0.0;
        for (int k = 2000; k < 20000; ++k)
            error = std::max(error, std::fabs(run.recorderTape[k] - run.sourceOutput[k + lag]));
        if (error < bestError)
        {
            bestError = error;
            best = lag;
        }
    }
    EXPECT_LT(bestError, 1e-9) << "the copy is exact once aligned";
    return best;
}

TEST(EngineRouting, ALoopRecordsAnotherLoopsOutputOneBlockLater)
{
    // The tape at frame k was written k + trail frames into the recording,
    // with the source's output of one block earlier.
    const double trail = CoreTransport::kWriteTrailFrames;
    // The lag must be the trail minus the block size, so the results for blocks of 64 and 256
    // differ by 192 frames: the copy is one block late.
    for (const std::uint32_t block : {64u, 256u})
        EXPECT_EQ(bestLag(recordRoutedCopy(block)), trail - static_cast<int>(block)) << "block " << block;
}

TEST(EngineRouting, ACycleOfUnityRoutesStaysBounded)
{
    EngineRig rig(2);
    // Loop lengths of 0.5 s and 0.7 s keep the two loops' passes out of step.
    const VoiceHandle a = rig.createLoop(0.1, 0.5, 1.0);
    const VoiceHandle b = rig.createLoop(0.1, 0.7, 1.0);
    for (const VoiceHandle loop : {a, b})
    {
        ASSERT_TRUE(rig.engine.setBufferKeepGain(loop, 0.9).ok());
        ASSERT_TRUE(rig.engine.pressRecord(loop).ok());
    }
    ASSERT_TRUE(rig.engine.setLoopRouteGain(a, b, 1.0, 1.0).ok());
    ASSERT_TRUE(rig.engine.setLoopRouteGain(b, a, 1.0, 1.0).ok());
    // A burst into A only, then the cycle feeds itself.
    ASSERT_TRUE(rig.engine.setMainInputGain(a, 1.0, 1.0).ok());
    rig.run(4800, engineSine(220.0, 1.0));
    ASSERT_TRUE(rig.engine.setMainInputGain(a, 0.0, 0.0).ok());
    // A 0.1 s burst at 220 Hz went into A only; the next 8 s have no input, and the cycle feeds
    // itself.
    rig.run(48000 * 8);

    ASSERT_TRUE(rig.lastStatus.ok());
    for (const std::vector<double>* channel : {&rig.outputLeft, &rig.outputRight})
    {
        EXPECT_TRUE(std::all_of(channel->begin(), channel->end(), [](double x) { return std::isfinite(x); }));
        EXPECT_LE(peakOf(*channel, 0, channel->size()), 2.0);
    }
    // Each tape's peak must stay within 10, which is 1 / (1 - 0.9), the sum of a unit-level input
    // kept at 0.9 on every pass.
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_LE(peakOf(rig.bufferLeft(i), 0, rig.bufferLeft(i).size()), 10.0) << "keep 0.9 limits the sum";
    // The last second must still hold signal, so the bounds above do not come from the material
    // dying out.
    EXPECT_GT(peakOf(rig.outputLeft, rig.outputLeft.size() - 48000, rig.outputLeft.size()), 0.01)
        << "the material still circulates";
}

// The first frame of the tape, from the loop start, that holds anything.
std::size_t firstRecordedFrame(const std::vector<double>& tape)
{
    // Searches from the loop start and returns the offset from it; on a tape holding nothing it
    // returns the tape size minus kLoopStart.
    const auto found = std::find_if(tape.begin() + kLoopStart, tape.end(), [](double x) { return x != 0.0; });
    return static_cast<std::size_t>(found - tape.begin()) - kLoopStart;
}

TEST(EngineRouting, ScheduledGainChangesApplyAtTheirSample)
{
    EngineRig rig(3);
    const VoiceHandle mainRecorder = rig.createLoop(0.1, 1.0, 1.5);
    const VoiceHandle routeRecorder = rig.createLoop(0.1, 1.0, 1.5);
    const VoiceHandle source = rig.createLoop(0.1, 1.0, 1.5);
    fillSine(rig.bufferLeft(2), 0.021, 0.5);
    ASSERT_TRUE(rig.engine.pressPlay(source).ok());
    recordReplacing(rig.engine, mainRecorder);
    recordReplacing(rig.engine, routeRecorder);
    // One recorder's main input opens at sample 1000 and the other's route from the source opens
    // at 1700; until then both gains stay at 0.
    ASSERT_TRUE(rig.engine.scheduleMainInputGainChange(mainRecorder, 1000, 1.0, 1.0).ok());
    ASSERT_TRUE(rig.engine.scheduleLoopRouteGainChange(routeRecorder, source, 1700, 1.0, 1.0).ok());
    rig.run(4096, engineSine(440.0, 0.5));

    const std::size_t trail = static_cast<std::size_t>(CoreTransport::kWriteTrailFrames);
    // Writing trails by kWriteTrailFrames, so input from sample 1000 lands that many frames
    // earlier on the tape.
    EXPECT_EQ(firstRecordedFrame(rig.bufferLeft(0)), 1000 - trail);
    EXPECT_EQ(firstRecordedFrame(rig.bufferLeft(1)), 1700 - trail);
}

TEST(EngineRouting, ADestroyedLoopsRoutingDoesNotReachTheNextLoopInItsSlot)
{
    EngineRig rig(2);
    const VoiceHandle old = rig.createLoop(0.1, 1.0, 1.5);
    const VoiceHandle source = rig.createLoop(0.1, 1.0, 1.5);
    fillSine(rig.bufferLeft(1), 0.021, 0.5);
    ASSERT_TRUE(rig.engine.pressPlay(source).ok());
    ASSERT_TRUE(rig.engine.setMainInputGain(old, 1.0, 1.0).ok());
    ASSERT_TRUE(rig.engine.setLoopRouteGain(old, source, 1.0, 1.0).ok());
    // Both schedules at sample 2000 are still pending after 512 frames, when the loop is
    // destroyed.
    ASSERT_TRUE(rig.engine.scheduleMainInputGainChange(old, 2000, 1.0, 1.0).ok());
    ASSERT_TRUE(rig.engine.scheduleLoopRouteGainChange(old, source, 2000, 1.0, 1.0).ok());
    rig.run(512);
    ASSERT_TRUE(rig.engine.destroyLoop(old).ok());

    const VoiceHandle reused = rig.createLoop(0.1, 1.0, 1.5);
    // The new loop takes the freed slot, so any leftover gain or pending schedule would reach it.
    ASSERT_EQ(reused.id, old.id);
    EXPECT_EQ(rig.engine.getMainInputGain(reused).value.left, 0.0);
    EXPECT_EQ(rig.engine.getLoopRouteGain(reused, source).value.left, 0.0);
    recordReplacing(rig.engine, reused);
    rig.run(4096, engineSine(440.0, 0.5));
    // Buffer 2 belongs to the reused loop. The 4096 frames pass sample 2000, so a leftover
    // schedule would have written into it.
    EXPECT_EQ(peakOf(rig.bufferLeft(2), 0, rig.bufferLeft(2).size()), 0.0) << "it records nothing";
    EXPECT_EQ(rig.engine.getMainInputGain(reused).value.left, 0.0);
}

// Routes into one loop set at once: each is checked and clamped as the single
// setter does it, one refused keeps its gain, and the first refusal is returned.
TEST(EngineRouting, ABatchOfRoutesChecksEachRouteOnItsOwn)
{
    enum Role
    {
        Destination,
        A,
        B,
        Dead,
    };
    // Every case starts with both routes into Destination at 0.3, so a route left untouched still
    // reads 0.3.
    constexpr double kKept = 0.3;
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        Role destination;
        std::vector<Role> sources;
        std::vector<double> gains;
        StatusCode status;
        double fromA;
        double fromB;
    };
    // Gains clamp to [0, 1], and a refused route keeps 0.3 while the others in the batch are still
    // set. In the last case A is set, Dead gives InvalidVoiceId and the self-route gives
    // InvalidArgument, and only the first refusal is returned.
    const Case cases[] = {
        {"both set", Destination, {A, B}, {0.25, 0.5}, StatusCode::Ok, 0.25, 0.5},
        {"nothing to set", Destination, {}, {}, StatusCode::Ok, kKept, kKept},
        {"gains clamp", Destination, {A, B}, {1.5, -0.5}, StatusCode::Ok, 1.0, 0.0},
        {"a dead destination", Dead, {A, B}, {0.25, 0.5}, StatusCode::InvalidVoiceId, kKept, kKept},
        {"a dead source", Destination, {Dead, B}, {0.25, 0.5}, StatusCode::InvalidVoiceId, kKept, 0.5},
        {"a NaN gain", Destination, {A, B}, {kNaN, 0.5}, StatusCode::InvalidArgument, kKept, 0.5},
        {"a loop into itself", Destination, {Destination, B}, {0.5, 0.5}, StatusCode::InvalidArgument, kKept, 0.5},
        {"the first refusal", Destination, {A, Dead, Destination}, {0.25, 0.5, 0.5}, StatusCode::InvalidVoiceId, 0.25,
         kKept},
    };
    for (const Case& c : cases)
    {
        EngineRig rig(4);
        VoiceHandle handles[4];
        for (VoiceHandle& handle : handles)
            handle = rig.createLoop(0.1, 1.0, 1.5);
        // The Dead slot is destroyed, so its handle is stale for every case.
        ASSERT_TRUE(rig.engine.destroyLoop(handles[Dead]).ok());
        for (Role source : {A, B})
            ASSERT_TRUE(rig.engine.setLoopRouteGain(handles[Destination], handles[source], kKept, kKept).ok());
        std::vector<VoiceHandle> sources;
        for (Role source : c.sources)
            sources.push_back(handles[source]);

        const Status status =
            rig.engine.setLoopRouteGains(handles[c.destination], sources.data(), c.gains.data(), sources.size());
        EXPECT_EQ(status.code, c.status) << c.name;
        // Only the routes from A and B into Destination are read, whatever destination the case
        // used.
        for (const auto& [source, expected] : {std::pair{A, c.fromA}, std::pair{B, c.fromB}})
        {
            const auto gain = rig.engine.getLoopRouteGain(handles[Destination], handles[source]).value;
            EXPECT_EQ(gain.left, expected) << c.name << ", source " << source;
            EXPECT_EQ(gain.right, expected) << c.name << ", source " << source;
        }
    }
}

} // namespace
