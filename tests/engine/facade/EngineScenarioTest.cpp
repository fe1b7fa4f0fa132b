// The looper end to end, from the outside: three loops record, route, play
// backwards with a tape stop and send to the reverb; the output is checked
// against what each stage should produce.

#include "EngineTestSupport.h"

#include "dsp/StereoTapeStage.h"
#include "engine/tape/CoreTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

using namespace tolv;
using tolv::testing::EngineRig;
using tolv::testing::peakOf;
using Command = Engine::LoopCommand;

constexpr std::uint32_t kBlock = 256;
constexpr std::uint32_t kStart = 4800;               // every loop starts 0.1 s into its buffer
constexpr std::uint32_t kLength = 48000;             // loops 1 and 2: one second
constexpr std::uint32_t kReverseLength = 24000;      // loop 3: half a second
constexpr std::uint64_t kRecordEnd = 188 * kBlock;   // just after loop 1's first wrap
constexpr std::uint64_t kRoutedEnd = 2 * kRecordEnd; // loop 2 has recorded one pass
constexpr std::uint64_t kReverseStop = kRoutedEnd + 3 * 2 * kReverseLength;
constexpr std::uint64_t kEnd = kReverseStop + 48000;
constexpr double kTwoPi = 6.283185307179586;

// 440 Hz: a whole number of cycles per loop pass.
double inputAt(std::uint64_t frame)
{
    return 0.5 * std::sin(kTwoPi * 440.0 * static_cast<double>(frame) / 48000.0);
}

// Rising ramps: played backwards they fall.
double sawtoothAt(std::size_t i)
{
    const double phase = static_cast<double>(i % 64) / 64.0;
    return 0.3 * (2.0 * phase - 1.0);
}

struct Scenario
{
    std::vector<double> left;
    std::vector<double> right;
    std::vector<double> tape1;
    std::vector<double> tape2;
    std::vector<EventRecord> events;
    std::vector<VoiceHandle> loops;
};

Scenario runScenario(double send)
{
    EngineRig rig(3, kBlock);
    Engine& e = rig.engine;
    std::vector<VoiceHandle> loops;
    for (int i = 0; i < 3; ++i)
    {
        loops.push_back(rig.createLoop(0.1, i == 2 ? 0.5 : 1.0, 1.5));
        EXPECT_TRUE(e.setSendReverb(loops.back(), send).ok());
    }
    const VoiceHandle recorder = loops[0], copier = loops[1], reverse = loops[2];
    for (const VoiceHandle loop : {recorder, copier})
    {
        EXPECT_TRUE(e.setBufferKeepGain(loop, 0.0).ok());
        EXPECT_TRUE(e.setInputWriteGain(loop, 1.0).ok());
    }
    EXPECT_TRUE(e.setMainInputGain(recorder, 1.0, 1.0).ok());
    EXPECT_TRUE(e.setLoopRouteGain(copier, recorder, 1.0, 1.0).ok());
    for (std::size_t i = 0; i < rig.bufferLeft(2).size(); ++i)
        rig.bufferLeft(2)[i] = rig.bufferRight(2)[i] = sawtoothAt(i);
    EXPECT_TRUE(e.setPlaybackRate(reverse, -0.5).ok());
    EXPECT_TRUE(e.setTapeStopMode(reverse, Voice::TapeStopMode::StartAndStop).ok());
    EXPECT_TRUE(e.setCrossfadeTimeSeconds(reverse, 0.1).ok());

    const auto input = [](std::uint64_t frame, int) { return inputAt(frame); };
    EXPECT_TRUE(e.commandLoop(recorder, Command::Record).ok());
    rig.run(kRecordEnd, input, kBlock);
    EXPECT_TRUE(e.commandLoop(recorder, Command::StopRecording).ok());
    EXPECT_TRUE(e.commandLoop(copier, Command::Record).ok());
    rig.run(kRoutedEnd - kRecordEnd, input, kBlock);
    EXPECT_TRUE(e.commandLoop(recorder, Command::Stop).ok());
    EXPECT_TRUE(e.commandLoop(copier, Command::StopRecording).ok());
    EXPECT_TRUE(e.commandLoop(copier, Command::Stop).ok());
    EXPECT_TRUE(e.commandLoop(reverse, Command::Play).ok());
    rig.run(kReverseStop - kRoutedEnd, input, kBlock);
    EXPECT_TRUE(e.pressPlay(reverse).ok());
    rig.run(kEnd - kReverseStop, input, kBlock);
    EXPECT_TRUE(rig.lastStatus.ok());

    return {rig.outputLeft, rig.outputRight, rig.bufferLeft(0), rig.bufferLeft(1), rig.events, loops};
}

std::vector<std::uint64_t> wrapTimes(const Scenario& s, VoiceHandle loop)
{
    std::vector<std::uint64_t> times;
    for (const EventRecord& event : s.events)
        if (event.type == EventType::LoopWrapped && event.voiceId == loop.id)
            times.push_back(event.timelineSample);
    return times;
}

std::size_t zeroCrossings(const std::vector<double>& v, std::size_t from, std::size_t to)
{
    std::size_t count = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        count += (v[i - 1] < 0.0) != (v[i] < 0.0);
    return count;
}

class EngineScenario : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dry = new Scenario(runScenario(0.0));
        wet = new Scenario(runScenario(0.3));
    }
    static void TearDownTestSuite()
    {
        delete dry;
        delete wet;
    }
    static Scenario* dry;
    static Scenario* wet;
};

Scenario* EngineScenario::dry = nullptr;
Scenario* EngineScenario::wet = nullptr;

TEST_F(EngineScenario, TheInputIsHeardOnlyOnceALoopPlaysItBack)
{
    // Dry is -inf and the first pass reads tape not yet written, but for the
    // last frames of the loop: the write trails the head, so the first frames of
    // input land there.
    const auto trail = static_cast<std::size_t>(CoreTransport::kWriteTrailFrames);
    EXPECT_EQ(peakOf(dry->left, 0, kLength - trail - 2), 0.0);
    EXPECT_GT(peakOf(dry->left, kLength + 1000, kLength + 2000), 0.2);
}

TEST_F(EngineScenario, LoopOneRecordsTheInputExactlyAndWrapsEveryPass)
{
    // The write trails the head: tape frame p holds the input of p + trail frames in.
    const auto trail = static_cast<std::uint64_t>(CoreTransport::kWriteTrailFrames);
    double error = 0.0;
    for (std::uint32_t k = 1000; k < kLength - 1000; ++k)
        error = std::max(error, std::fabs(dry->tape1[kStart + k] - inputAt(k + trail)));
    EXPECT_LT(error, 1e-12);

    const auto wraps = wrapTimes(*dry, dry->loops[0]);
    EXPECT_EQ(wraps, (std::vector<std::uint64_t>{kLength - 1, 2 * kLength - 1}));
}

TEST_F(EngineScenario, LoopOnePlaysItsTapeThroughTheTapeStageAtCentrePan)
{
    // From the wrap on the head reads tape frame kStart + (t - kLength).
    StereoTapeStage tape;
    tape.prepare(48000.0);
    const double gain = std::cos(0.25 * 3.14159265358979323846);
    double error = 0.0;
    for (std::uint64_t t = kLength + 600; t < kRoutedEnd - 1000; ++t)
    {
        double left = dry->tape1[kStart + (t - kLength)];
        double right = left;
        tape.processSample(left, right);
        if (t >= kLength + 600 + 4800) // the stand-in's DC blocker has caught up
            error = std::max(error, std::fabs(dry->left[t] - gain * left));
    }
    EXPECT_LT(error, 1e-9);
    EXPECT_GT(peakOf(dry->left, kLength + 6000, kLength + 7000), 0.3);
}

TEST_F(EngineScenario, LoopTwoRecordsLoopOnesOutputOneBlockLater)
{
    // Loop 2 started at kRecordEnd; tape frame kStart + k was written k + trail
    // frames later, with loop 1's output (all of the output then) one block earlier.
    const auto trail = static_cast<std::uint64_t>(CoreTransport::kWriteTrailFrames);
    double error = 0.0;
    for (std::uint64_t k = 2000; k < kLength - 2000; ++k)
        error =
            std::max(error, std::fabs(dry->tape2[kStart + k] - dry->left[kRecordEnd + k + trail - kBlock]));
    EXPECT_LT(error, 1e-12);
    EXPECT_GT(peakOf(dry->tape2, kStart + 2000, kStart + 3000), 0.2);
}

TEST_F(EngineScenario, LoopThreePlaysBackwardsAtHalfSpeedAndTapeStops)
{
    const VoiceHandle reverse = dry->loops[2];
    // Starting at the loop start and running down, it wraps to the end at once;
    // the first pass is longer by the spin-up of the tape start; then every pass
    // takes a half-second loop at half speed (plus the frame the reverse seam
    // lands on the loop end).
    const auto wraps = wrapTimes(*dry, reverse);
    ASSERT_EQ(wraps.size(), 3u);
    EXPECT_LE(wraps[0] - kRoutedEnd, 2u);
    EXPECT_GT(wraps[1] - wraps[0], 2u * kReverseLength + 1000);
    EXPECT_NEAR(static_cast<double>(wraps[2] - wraps[1]), 2.0 * kReverseLength, 1.0);

    // The sawtooth's long ramps fall when it runs backwards.
    std::size_t falling = 0;
    const std::size_t from = kRoutedEnd + 10000, to = kRoutedEnd + 20000;
    for (std::size_t i = from; i < to; ++i)
        falling += dry->left[i] < dry->left[i - 1];
    EXPECT_GT(falling, (to - from) * 3 / 4);

    // 64-frame teeth at half speed: two zero crossings every 128 frames.
    const double before = zeroCrossings(dry->left, kReverseStop - 4800, kReverseStop) / 4800.0;
    EXPECT_NEAR(before, 2.0 / 128.0, 0.002);
    // The stop glides down in speed while it fades over the 0.1 s crossfade.
    const double during = zeroCrossings(dry->left, kReverseStop, kReverseStop + 2400) / 2400.0;
    EXPECT_LT(during, 0.6 * before);
    EXPECT_EQ(peakOf(dry->left, kReverseStop + 20000, kEnd), 0.0);
    EXPECT_EQ(peakOf(dry->right, kReverseStop + 20000, kEnd), 0.0);
}

TEST_F(EngineScenario, TheReverbReturnIsTheOnlyDifferenceTheSendsMake)
{
    EXPECT_EQ(wet->tape1, dry->tape1);
    EXPECT_EQ(wet->tape2, dry->tape2) << "routing takes the loops' outputs, not the reverb";
    std::vector<double> ret(wet->left.size());
    for (std::size_t i = 0; i < ret.size(); ++i)
        ret[i] = wet->left[i] - dry->left[i];
    // Nothing before the first sent sound has passed the 150 ms predelay.
    const auto firstSound = static_cast<std::size_t>(
        std::find_if(dry->left.begin(), dry->left.end(), [](double x) { return x != 0.0; }) -
        dry->left.begin());
    EXPECT_EQ(peakOf(ret, 0, firstSound + 7200 - 1), 0.0);
    EXPECT_GT(peakOf(ret, firstSound + 7200, firstSound + 20000), 1e-3);
    EXPECT_LT(peakOf(ret, 0, ret.size()), 1.0);
    EXPECT_GT(peakOf(ret, kReverseStop + 20000, kEnd), 1e-4) << "the tail rings on after the loops stop";
}

} // namespace
