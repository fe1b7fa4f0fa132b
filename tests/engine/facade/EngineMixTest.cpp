/*
 * Checks the engine's output mix, rendered through EngineRig. The global input, dry and wet gains
 * clamp and refuse NaN, and the dry path ramps linearly over its lag. Bad blocks are refused
 * without touching outputs or the timeline. Split and interleaved stereo blocks render identical
 * samples. The reverb return is exactly silent before any send and gates off after its sends stop.
 * Each test renders blocks and reads the captured outputs by index or with peakOf.
 */
#include "EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{

using namespace tolv;
using tolv::testing::EngineRig;
using tolv::testing::engineSine;
using tolv::testing::peakOf;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(EngineMix, GlobalGainsClampAndRefuseNaN)
{
    EngineRig rig;
    Engine& e = rig.engine;
    // Defaults: input and wet at 0 dB and dry at -inf.
    EXPECT_EQ(e.getInputDb().value, 0.0);
    EXPECT_EQ(e.getDryDb().value, -kInf);
    EXPECT_EQ(e.getWetDb().value, 0.0);
    EXPECT_TRUE(e.setInputDb(30.0).ok());
    // Both 30 dB and +inf clamp to the 24 dB ceiling, while -200 dB for dry is kept as given.
    EXPECT_EQ(e.getInputDb().value, 24.0);
    EXPECT_TRUE(e.setWetDb(kInf).ok());
    EXPECT_EQ(e.getWetDb().value, 24.0);
    EXPECT_TRUE(e.setDryDb(-200.0).ok());
    EXPECT_EQ(e.getDryDb().value, -200.0);
    EXPECT_EQ(e.setInputDb(kNaN).code, StatusCode::InvalidArgument);
    // A refused NaN leaves the earlier 24 dB in place.
    EXPECT_EQ(e.getInputDb().value, 24.0);
    for (const double bad : {-0.1, kNaN})
    {
        EXPECT_EQ(e.setInputDbLagTime(bad).code, StatusCode::InvalidArgument);
        EXPECT_EQ(e.setDryDbLagTime(bad).code, StatusCode::InvalidArgument);
        EXPECT_EQ(e.setWetDbLagTime(bad).code, StatusCode::InvalidArgument);
    }
    EXPECT_EQ(Engine::dbToAmplitude(-kInf), 0.0);
    // 10^(-6/20) is about 0.5012, and -inf maps to exactly 0.
    EXPECT_NEAR(Engine::dbToAmplitude(-6.0), 0.5011872336272722, 1e-15);
}

TEST(EngineMix, DryCarriesTheGainedInputAndRampsOverItsLag)
{
    EngineRig rig;
    ASSERT_TRUE(rig.engine.setDryDb(0.0).ok());
    // Constant +1 on the left and -1 on the right, so each output sample reads the applied gain
    // directly.
    const auto one = [](std::uint64_t, int channel) { return channel == 0 ? 1.0 : -1.0; };
    rig.run(256, one);
    EXPECT_EQ(rig.outputLeft[0], 1.0) << "no lag: dry at once";
    EXPECT_EQ(rig.outputRight[255], -1.0);

    ASSERT_TRUE(rig.engine.setInputDbLagTime(0.01).ok()); // 480 frames
    ASSERT_TRUE(rig.engine.setInputDb(-6.0).ok());
    rig.clearCapture();
    // 100-frame blocks put a block edge inside the 480-frame ramp, checked at frames 99 and 100.
    rig.run(1024, one, 100);
    const double target = Engine::dbToAmplitude(-6.0);
    // Linear ramp in which frame i has taken i + 1 steps, so frame 0 has already moved; each step
    // is about (0.5012 - 1) / 480, or -0.00104.
    const double step = (target - 1.0) / 480.0;
    for (const std::size_t i : {0u, 99u, 100u, 240u, 478u})
        EXPECT_NEAR(rig.outputLeft[i], 1.0 + step * (i + 1), 1e-12) << "frame " << i;
    EXPECT_EQ(rig.outputLeft[479], target) << "the ramp ends exactly on the target";
    EXPECT_EQ(rig.outputLeft[1000], target);
    EXPECT_EQ(rig.outputRight[1000], -target);

    ASSERT_TRUE(rig.engine.setDryDb(-kInf).ok());
    rig.clearCapture();
    rig.run(256, one);
    // A peak of exactly 0 over all 256 frames means the -inf dry gain applies from the first
    // frame.
    EXPECT_EQ(peakOf(rig.outputLeft, 0, 256), 0.0) << "dry -inf is exactly 0";
}

TEST(EngineMix, BlockChecks)
{
    // Two loops and a 128-frame block limit.
    EngineRig rig(2, 128);
    rig.createLoop();
    rig.run(128);
    std::vector<double> in(129, 0.25), outLeft(129, 7.0), outRight(129, 7.0);
    Engine& e = rig.engine;
    EXPECT_TRUE(e.processBlock({in.data(), in.data(), outLeft.data(), outRight.data(), 0}).ok());
    EXPECT_EQ(e.timelineSample(), 128u) << "a 0-frame block leaves the timeline";
    // 129 frames exceed the 128-frame limit.
    EXPECT_EQ(e.processBlock({in.data(), in.data(), outLeft.data(), outRight.data(), 129}).code,
              StatusCode::InvalidArgument);
    EXPECT_EQ(e.processBlock({nullptr, in.data(), outLeft.data(), outRight.data(), 1}).code,
              StatusCode::NullPointer);
    EXPECT_EQ(e.processBlock({in.data(), in.data(), outLeft.data(), nullptr, 1}).code,
              StatusCode::NullPointer);
    EXPECT_EQ(e.processBlockInterleaved({in.data(), outLeft.data(), 0}).code, StatusCode::Ok);
    EXPECT_EQ(e.processBlockInterleaved({in.data(), nullptr, 1}).code, StatusCode::NullPointer);
    EXPECT_EQ(e.processBlockInterleaved({in.data(), outLeft.data(), 129}).code, StatusCode::InvalidArgument);
    // Neither the refused calls nor the 0-frame ones wrote any output; every sample still holds
    // 7.0.
    EXPECT_EQ(outLeft, std::vector<double>(129, 7.0));
    EXPECT_EQ(e.timelineSample(), 128u);

    EventRecord events[4];
    // A null event array is refused unless zero events are asked for.
    EXPECT_EQ(e.popEvents(nullptr, 4).status.code, StatusCode::NullPointer);
    EXPECT_TRUE(e.popEvents(nullptr, 0).status.ok());
    EXPECT_TRUE(e.popEvents(events, 4).status.ok());
}

TEST(EngineMix, InterleavedRendersTheSameAsDeinterleaved)
{
    EngineRig split;
    EngineRig interleaved;
    // Both rigs get the same loop and settings, so any difference in output comes from the block
    // layout alone.
    for (EngineRig* rig : {&split, &interleaved})
    {
        const VoiceHandle loop = rig->createLoop(0.1, 0.2, 0.5);
        ASSERT_TRUE(rig->engine.setMainInputGain(loop, 1.0, 0.5).ok());
        ASSERT_TRUE(rig->engine.pressRecord(loop).ok());
        ASSERT_TRUE(rig->engine.setDryDb(-3.0).ok());
        ASSERT_TRUE(rig->engine.setPan(loop, 0.3, 0.0).ok());
    }
    // One second at 48 kHz in 200-frame blocks.
    split.run(48000, engineSine(330.0, 0.5), 200);

    // 400 doubles hold 200 stereo frames, with left at even indices and right at odd ones.
    std::vector<double> in(400), out(400);
    std::vector<double> left, right;
    const auto source = engineSine(330.0, 0.5);
    for (std::uint64_t start = 0; start < 48000; start += 200)
    {
        for (std::uint32_t i = 0; i < 200; ++i)
            in[2 * i] = in[2 * i + 1] = source(start + i, 0);
        ASSERT_TRUE(interleaved.engine.processBlockInterleaved({in.data(), out.data(), 200}).ok());
        for (std::uint32_t i = 0; i < 200; ++i)
        {
            left.push_back(out[2 * i]);
            right.push_back(out[2 * i + 1]);
        }
    }
    // Compared exactly, with no tolerance.
    EXPECT_EQ(left, split.outputLeft);
    EXPECT_EQ(right, split.outputRight);
    EXPECT_GT(peakOf(left, 24000, 48000), 0.1) << "the loop plays what it recorded";
}

// A loop panned hard left plays and sends; its right channel is then the
// reverb's return alone.
TEST(EngineMix, TheReverbGateClosesASecondAfterTheLastSendAndFadesOver50Ms)
{
    constexpr std::uint32_t kBlock = 256;
    EngineRig rig(2, kBlock);
    const VoiceHandle loop = rig.createLoop(0.1, 1.0, 1.5);
    for (std::size_t i = 0; i < rig.bufferLeft(0).size(); ++i)
        rig.bufferLeft(0)[i] = 0.5 * std::sin(i * 0.03);
    // Hard left pan and a predelay of zero, reached with no lag.
    ASSERT_TRUE(rig.engine.setPan(loop, -1.0, 0.0).ok());
    ASSERT_TRUE(rig.engine.setReverbPredelayLagTime(0.0).ok());
    ASSERT_TRUE(rig.engine.setReverbPredelayMs(0.0).ok());

    // Before any send the reverb never runs: its return is exactly silent.
    ASSERT_TRUE(rig.engine.pressPlay(loop).ok());
    rig.run(4 * kBlock);
    EXPECT_EQ(peakOf(rig.outputRight, 0, rig.outputRight.size()), 0.0);

    // The send opens the gate, and 40 blocks (10240 frames) feed the reverb.
    ASSERT_TRUE(rig.engine.setSendReverb(loop, 0.5).ok());
    rig.run(40 * kBlock);
    ASSERT_TRUE(rig.engine.pressPlay(loop).ok()); // stop; a stopped loop's send still holds the gate
    ASSERT_TRUE(rig.engine.setSendReverb(loop, 0.0).ok());
    rig.clearCapture();
    // 60000 frames cover the hold up to frame 47872, the 2400-frame fade and 9728 frames after it.
    rig.run(60000);

    // Full tail for 48000 frames counted in whole blocks, then a 2400-frame fade.
    const std::size_t fadeStart = (48000 / kBlock) * kBlock;
    const std::vector<double>& ret = rig.outputRight;
    EXPECT_GT(peakOf(ret, fadeStart - kBlock, fadeStart), 1e-4) << "still open";
    EXPECT_GT(peakOf(ret, fadeStart + 2000, fadeStart + 2399), 0.0) << "still fading";
    // Near the end of the fade the peak stays below a quarter of the peak in the 400 frames before
    // the fade.
    EXPECT_LT(peakOf(ret, fadeStart + 2000, fadeStart + 2399),
              peakOf(ret, fadeStart - 400, fadeStart) * 0.25);
    // From 2400 frames (50 ms) into the fade on, both channels are exactly zero.
    EXPECT_EQ(peakOf(ret, fadeStart + 2400, ret.size()), 0.0) << "closed";
    EXPECT_EQ(peakOf(rig.outputLeft, fadeStart + 2400, ret.size()), 0.0);
}

} // namespace
