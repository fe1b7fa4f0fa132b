/*
 * Tests FxBus's reverb send bus at 48 kHz with 64-frame blocks and four voices. Each block is
 * driven as the engine drives it: beginBlock, a tap of voice 0's output, then mixing the reverb
 * return into an output pre-filled with a marker. Any change from the marker shows that the return
 * added something. The tests check the gate envelope's timing (a 2400-frame fade and a 48000-frame
 * hold), that the reverb is skipped while the gate is closed, control clamping, NaN refusal and
 * glides, argument checks, send slew and reset.
 */
#include "dsp/FxBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{

using namespace tolv;
using Control = FxBus::ReverbControl;

// 50 ms of fade is 2400 frames at this rate, and one second of hold is 48000.
constexpr double kRate = 48000.0;
constexpr std::uint32_t kBlock = 64;
// Voice ids run from 0 to 3, so kVoices itself is the first invalid id.
constexpr std::uint32_t kVoices = 4;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A stereo block of kBlock zeros; the fixture's silence is a default Block.
struct Block
{
    std::vector<double> left = std::vector<double>(kBlock, 0.0);
    std::vector<double> right = std::vector<double>(kBlock, 0.0);
};

Block noiseBlock(unsigned seed)
{
    // Seeded per call, so the same seed gives the same block in two buses.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    Block b;
    for (std::uint32_t i = 0; i < kBlock; ++i)
    {
        b.left[i] = noise(random);
        b.right[i] = noise(random);
    }
    return b;
}

// Pre-filled so that "untouched" is visible.
Block marker()
{
    Block b;
    std::fill(b.left.begin(), b.left.end(), 0.25);
    std::fill(b.right.begin(), b.right.end(), -0.25);
    return b;
}

class FxBusTest : public ::testing::Test
{
protected:
    void SetUp() override { prepare(bus); }

    static void prepare(FxBus& b) { b.prepare(kBlock, kVoices, kRate); }

    // One engine block in which only voice 0 renders, with the given output.
    static Block runBlock(FxBus& b, const Block& voiceOutput)
    {
        // Mixing adds to this marker, so an output equal to marker() means nothing was mixed in.
        Block out = marker();
        // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions
        // returning void.
        EXPECT_TRUE(b.beginBlock(kBlock).ok());
        EXPECT_TRUE(b.tapPostOutput(0, voiceOutput.left.data(), voiceOutput.right.data(), kBlock).ok());
        EXPECT_TRUE(b.mixReverbReturnIntoOutput(out.left.data(), out.right.data(), kBlock).ok());
        return out;
    }

    static bool untouched(const Block& out)
    {
        const Block m = marker();
        return out.left == m.left && out.right == m.right;
    }

    // One block of loud input on a 0.5 send, then the send is cut.
    static void sendOneBlock(FxBus& b)
    {
        // ASSERT is allowed here because this helper returns void. The setter fails the test on
        // error instead of going on with a wrong send.
        ASSERT_TRUE(b.setSendBus1(0, 0.5).ok());
        runBlock(b, noiseBlock(1));
        ASSERT_TRUE(b.setSendBus1(0, 0.0).ok());
    }

    FxBus bus;
    const Block silence;
};

// Noise on voice 0 with every send at 0 never opens the gate, so the output stays exactly the
// marker.
TEST_F(FxBusTest, AllSendsZeroNeverRunsTheReverb)
{
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(untouched(runBlock(bus, noiseBlock(static_cast<unsigned>(i)))));
    EXPECT_FALSE(bus.isReverbRunning());
    EXPECT_EQ(bus.reverbEnvelope(), 0.0);
}

TEST_F(FxBusTest, GateFadesInOverFiftyMsHoldsOneSecondAndFadesOut)
{
    // 2400 frames of fade, 48000 frames of hold, 64-frame blocks.
    sendOneBlock(bus);
    // A 0.5 send on loud input opens the gate by one block's worth: 64 / 2400.
    EXPECT_NEAR(bus.reverbEnvelope(), 64.0 / 2400.0, 1e-12);
    int block = 1;
    // Blocks 1 to 36 plus the first make 37 blocks, or 2368 frames.
    for (; block <= 36; ++block)
        runBlock(bus, silence);
    EXPECT_NEAR(bus.reverbEnvelope(), 2368.0 / 2400.0, 1e-12);
    // A 38th block would reach 2432 / 2400, so the envelope stops at exactly 1.
    runBlock(bus, silence);
    ++block;
    EXPECT_EQ(bus.reverbEnvelope(), 1.0);

    // Held while the tail rings: block 749 ends 47936 frames after the input.
    Block out;
    for (; block <= 749; ++block)
        out = runBlock(bus, silence);
    EXPECT_EQ(bus.reverbEnvelope(), 1.0);
    EXPECT_FALSE(untouched(out)) << "the tail is still heard";

    // Block 750 ends 48000 frames after the input, so the hold has run out.
    out = runBlock(bus, silence); // 48000 silent frames: the fade-out starts
    ++block;
    EXPECT_NEAR(bus.reverbEnvelope(), 1.0 - 64.0 / 2400.0, 1e-12);
    // Blocks 750 to 786 are 37 blocks of fading, which leaves 1 - 2368 / 2400 = 32 / 2400, still
    // above 0.
    for (; block <= 786; ++block)
        runBlock(bus, silence);
    EXPECT_GT(bus.reverbEnvelope(), 0.0);
    EXPECT_TRUE(bus.isReverbRunning());
    // The 38th fading block reaches 0, and the reverb stops.
    runBlock(bus, silence);
    EXPECT_EQ(bus.reverbEnvelope(), 0.0);
    EXPECT_FALSE(bus.isReverbRunning());
    EXPECT_TRUE(untouched(runBlock(bus, silence))) << "processing has stopped";
}

TEST_F(FxBusTest, SteadySendsReachFullReturnAfterExactlyFiftyMs)
{
    ASSERT_TRUE(bus.setSendBus1(0, 0.5).ok());
    for (int block = 0; block < 37; ++block)
    {
        runBlock(bus, noiseBlock(static_cast<unsigned>(block)));
        EXPECT_NEAR(bus.reverbEnvelope(), 64.0 * (block + 1) / 2400.0, 1e-12)
            << "a straight line, block " << block;
    }
    runBlock(bus, noiseBlock(99));
    EXPECT_EQ(bus.reverbEnvelope(), 1.0);
}

TEST_F(FxBusTest, ClosedGateSkipsTheReverbAndTheOldTailResumes)
{
    // longer gets the same input as bus and then runs 100 closed blocks more. If processing went
    // on while closed, its stored tail would move on and stop matching bus.
    FxBus longer;
    prepare(longer);
    sendOneBlock(bus);
    sendOneBlock(longer);
    // 800 blocks is more than the 787 the gate needs to close.
    for (int block = 1; block <= 800; ++block)
    {
        runBlock(bus, silence);
        runBlock(longer, silence);
    }
    ASSERT_FALSE(bus.isReverbRunning());
    // Had the reverb run while closed, its tail would now differ.
    for (int block = 0; block < 100; ++block)
        ASSERT_TRUE(untouched(runBlock(longer, silence)));

    // A silent loop with a non-zero send opens the gate again.
    ASSERT_TRUE(bus.setSendBus1(0, 0.2).ok());
    ASSERT_TRUE(longer.setSendBus1(0, 0.2).ok());
    // 38 blocks take the envelope to 1. The two buses must give identical, non-marker outputs all
    // the way.
    for (int block = 0; block < 38; ++block)
    {
        const Block a = runBlock(bus, silence);
        const Block b = runBlock(longer, silence);
        ASSERT_EQ(a.left, b.left) << block;
        ASSERT_EQ(a.right, b.right) << block;
        ASSERT_FALSE(untouched(a)) << "the stored tail comes back, block " << block;
    }
    EXPECT_EQ(bus.reverbEnvelope(), 1.0);
}

TEST_F(FxBusTest, ShimmerJoinsTheReturnOnlyWhenItsAmountIsAboveZero)
{
    FxBus withShimmer;
    prepare(withShimmer);
    ASSERT_TRUE(withShimmer.setReverbShimmerAmountPercent(100.0).ok());
    ASSERT_TRUE(bus.setSendBus1(0, 0.5).ok());
    ASSERT_TRUE(withShimmer.setSendBus1(0, 0.5).ok());
    // One differing left block anywhere in 200 is enough; shimmer at 0 in bus must still give a
    // return.
    bool differs = false;
    for (int block = 0; block < 200; ++block)
    {
        const Block input = noiseBlock(static_cast<unsigned>(block));
        differs = differs || runBlock(bus, input).left != runBlock(withShimmer, input).left;
    }
    EXPECT_TRUE(differs);
}

TEST_F(FxBusTest, ReverbControlsClampRefuseNaNAndGlideOverTheirLag)
{
    // A setter as a member-function pointer, the value passed and the target expected after
    // clamping.
    struct Case
    {
        Status (FxBus::*set)(double);
        Control control;
        double value;
        double stored;
    };
    const Case cases[] = {
        {&FxBus::setReverbPredelayMs, Control::Predelay, 500.0, 300.0},
        {&FxBus::setReverbPredelayMs, Control::Predelay, -1.0, 0.0},
        {&FxBus::setReverbInputAmountPercent, Control::InputAmount, 150.0, 100.0},
        {&FxBus::setReverbInputLowpassCutoffHz, Control::InputLowpass, 0.5, 1.0},
        {&FxBus::setReverbInputHighpassCutoffHz, Control::InputHighpass, 5000.0, 1000.0},
        {&FxBus::setReverbDampingHz, Control::Damping, 5.0, 10.0},
        {&FxBus::setReverbDampingHz, Control::Damping, 30000.0, 20000.0},
        {&FxBus::setReverbModulatorFrequencyHz, Control::ModulatorFrequency, 0.0, 0.01},
        {&FxBus::setReverbModulatorDepthMs, Control::ModulatorDepth, 20.0, 10.0},
        {&FxBus::setReverbShimmerAmountPercent, Control::ShimmerAmount, 250.0, 200.0},
    };
    for (const auto& c : cases)
    {
        EXPECT_TRUE((bus.*c.set)(c.value).ok());
        EXPECT_EQ(bus.getReverbControlTarget(c.control), c.stored) << c.value;
        // NaN is refused with InvalidArgument, and the stored target stays the clamped value.
        EXPECT_EQ((bus.*c.set)(kNaN).code, StatusCode::InvalidArgument);
        EXPECT_EQ(bus.getReverbControlTarget(c.control), c.stored) << "NaN changes nothing";
    }

    // Defaults, then a 100 ms glide (4800 frames) from 150 to 0 ms predelay.
    FxBus fresh;
    prepare(fresh);
    EXPECT_EQ(fresh.getReverbControlCurrent(Control::Predelay), 150.0);
    EXPECT_EQ(fresh.getReverbControlCurrent(Control::Damping), 5500.0);
    EXPECT_EQ(fresh.getReverbControlCurrent(Control::ShimmerAmount), 0.0);
    fresh.setReverbPredelayMs(0.0);
    runBlock(fresh, silence);
    // Predelay glides in a straight line: after 64 of 4800 frames it is 150 · (1 - 64/4800) = 148
    // ms.
    EXPECT_NEAR(fresh.getReverbControlCurrent(Control::Predelay), 150.0 * (1.0 - 64.0 / 4800.0), 1e-9);
    // 75 blocks of 64 frames make 4800 frames, so the glide ends exactly at the target.
    for (int block = 1; block < 75; ++block)
        runBlock(fresh, silence);
    EXPECT_EQ(fresh.getReverbControlCurrent(Control::Predelay), 0.0);

    // A negative lag is refused here, whereas a negative send slew is accepted and means none.
    EXPECT_EQ(fresh.setReverbDampingLagTime(-1.0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(fresh.setReverbDampingLagTime(kNaN).code, StatusCode::InvalidArgument);
    ASSERT_TRUE(fresh.setReverbDampingLagTime(0.0).ok());
    fresh.setReverbDampingHz(1000.0);
    runBlock(fresh, silence);
    EXPECT_EQ(fresh.getReverbControlCurrent(Control::Damping), 1000.0) << "no lag: it jumps";
}

TEST_F(FxBusTest, CallsCheckTheirArguments)
{
    const Block input = noiseBlock(1);
    ASSERT_TRUE(bus.setSendBus1(0, 1.0).ok());
    // kVoices is one past the last prepared voice.
    EXPECT_EQ(bus.setSendBus1(kVoices, 1.0).code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(bus.setSendBus3(kInvalidVoiceId, 1.0).code, StatusCode::InvalidVoiceId);
    EXPECT_EQ(bus.setSendBus2(0, kNaN).code, StatusCode::InvalidArgument);
    EXPECT_EQ(bus.getSendBusGains(kVoices).status.code, StatusCode::InvalidVoiceId);

    // A block longer than the prepared 64 frames is refused.
    EXPECT_EQ(bus.beginBlock(kBlock + 1).code, StatusCode::InvalidArgument) << "longer than prepared";
    ASSERT_TRUE(bus.beginBlock(kBlock).ok());
    EXPECT_EQ(bus.tapPostOutput(kVoices, input.left.data(), input.right.data(), kBlock).code,
              StatusCode::InvalidVoiceId);
    EXPECT_EQ(bus.tapPostOutput(0, nullptr, input.right.data(), kBlock).code, StatusCode::NullPointer);
    // A tap must cover the whole begun block; half a block is refused.
    EXPECT_EQ(bus.tapPostOutput(0, input.left.data(), input.right.data(), kBlock / 2).code,
              StatusCode::InvalidArgument);
    Block out = marker();
    EXPECT_EQ(bus.mixReverbReturnIntoOutput(nullptr, out.right.data(), kBlock).code, StatusCode::NullPointer);
    EXPECT_EQ(bus.mixReverbReturnIntoOutput(out.left.data(), out.right.data(), kBlock / 2).code,
              StatusCode::InvalidArgument);
    ASSERT_TRUE(bus.mixReverbReturnIntoOutput(out.left.data(), out.right.data(), kBlock).ok());
    // Every tap above was refused, so nothing reached the bus and the gate stays closed.
    EXPECT_TRUE(untouched(out)) << "the refused taps added nothing";
    EXPECT_FALSE(bus.isReverbRunning());

    // A tap without beginBlock begins the block itself.
    ASSERT_TRUE(bus.tapPostOutput(0, input.left.data(), input.right.data(), kBlock).ok());
    ASSERT_TRUE(bus.mixReverbReturnIntoOutput(out.left.data(), out.right.data(), kBlock).ok());
    EXPECT_TRUE(bus.isReverbRunning());
}

TEST_F(FxBusTest, BusesTwoAndThreeAreReportedButCarryNoAudio)
{
    // The bus 2 gain of 5 is clamped to 1. Bus 1 was never set and reports 0.
    ASSERT_TRUE(bus.setSendBus2(0, 5.0).ok());
    ASSERT_TRUE(bus.setSendBus3(0, 0.75).ok());
    const auto gains = bus.getSendBusGains(0);
    ASSERT_TRUE(gains.status.ok());
    EXPECT_EQ(gains.value.bus1, 0.0);
    EXPECT_EQ(gains.value.bus2, 1.0);
    EXPECT_EQ(gains.value.bus3, 0.75);
    // Non-zero bus 2 and 3 sends never open the reverb gate.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(untouched(runBlock(bus, noiseBlock(static_cast<unsigned>(i)))));
    EXPECT_FALSE(bus.isReverbRunning());
}

TEST_F(FxBusTest, SendSlewReachesItsTargetOnTimeAlsoForALoopThatIsNotPlaying)
{
    // 0.1 s at 48 kHz is 4800 frames.
    ASSERT_TRUE(bus.setSendSlewTime(0.1).ok()); // 4800 frames
    // Voice 1 never taps, yet its gains must glide at the same pace as voice 0's.
    for (VoiceId id : {0u, 1u})
    {
        ASSERT_TRUE(bus.setSendBus1(id, 1.0).ok());
        ASSERT_TRUE(bus.setSendBus2(id, 1.0).ok());
    }
    // Only voice 0 renders; 75 blocks of 64 are 4800 frames.
    for (int block = 0; block < 74; ++block)
        runBlock(bus, silence);
    for (VoiceId id : {0u, 1u})
    {
        const auto current = bus.getCurrentSendBusGains(id).value;
        EXPECT_NEAR(current.bus1, 4736.0 / 4800.0, 1e-9) << id;
        EXPECT_NEAR(current.bus2, 4736.0 / 4800.0, 1e-9) << id;
    }
    runBlock(bus, silence);
    for (VoiceId id : {0u, 1u})
    {
        const auto current = bus.getCurrentSendBusGains(id).value;
        EXPECT_EQ(current.bus1, 1.0) << id;
        EXPECT_EQ(current.bus2, 1.0) << id;
    }

    // Negative means no slew: the next change jumps.
    ASSERT_TRUE(bus.setSendSlewTime(-3.0).ok());
    ASSERT_TRUE(bus.setSendBus1(1, 0.3).ok());
    EXPECT_EQ(bus.getCurrentSendBusGains(1).value.bus1, 0.3);
    EXPECT_EQ(bus.setSendSlewTime(kNaN).code, StatusCode::InvalidArgument);
}

TEST_F(FxBusTest, ResetForgetsTheTail)
{
    FxBus fresh;
    prepare(fresh);
    // Ten blocks in, the tail is still ringing when reset is called.
    sendOneBlock(bus);
    for (int block = 0; block < 10; ++block)
        runBlock(bus, silence);
    bus.reset();
    EXPECT_FALSE(bus.isReverbRunning());
    ASSERT_TRUE(fresh.setSendBus1(0, 0.5).ok());
    ASSERT_TRUE(bus.setSendBus1(0, 0.5).ok());
    // After reset, bus must match a bus that never had input, block for block.
    for (int block = 0; block < 50; ++block)
    {
        const Block input = noiseBlock(static_cast<unsigned>(block));
        ASSERT_EQ(runBlock(bus, input).left, runBlock(fresh, input).left) << block;
    }
}

} // namespace
