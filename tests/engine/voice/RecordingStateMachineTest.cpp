/*
 * Tests RecordingStateMachine, which decides, frame by frame, how much of the buffer to keep and
 * how much input to write while recording starts, holds and stops. Each processFrame call returns
 * a RecordingFrameDecision with the state (Idle, Active or Stopping), both gains and flags for the
 * start of stopping. Starting and stopping use equal-power ramps of 10 ms. After recording is
 * disabled, the machine stays in Stopping for the post-roll and then for a ramp out. Tests also
 * cover setter clamping, Once mode's fixed span and processFrames matching repeated single frames.
 */
#include "engine/voice/RecordingStateMachine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

using namespace tolv;

struct Trace
{
    std::uint64_t activeFrames = 0;
    std::uint64_t stoppingFrames = 0;
    int stoppingStartedCount = 0;
};

// Runs until the machine is idle again (or a frame budget runs out).
Trace runUntilIdle(RecordingStateMachine& machine, double rate, std::uint64_t budget)
{
    Trace trace;
    for (std::uint64_t i = 0; i < budget; ++i)
    {
        const auto decision = machine.processFrame(rate);
        // A bool adds 0 or 1, so these counts tally frames per state.
        trace.activeFrames += decision.state == RecordState::Active;
        trace.stoppingFrames += decision.state == RecordState::Stopping;
        trace.stoppingStartedCount += decision.stoppingStarted;
        // The frame that ends the ramp out still reports Stopping while recordState() is already
        // Idle, so the loop stops after counting it.
        if (machine.recordState() == RecordState::Idle && decision.state != RecordState::Active)
            break;
    }
    return trace;
}

TEST(RecordingStateMachine, RampLengthIsTenMillisecondsAtLeastOneFrame)
{
    struct Case
    {
        double rate;
        std::uint64_t frames;
    };
    // Fade frames are 1 % of the rate, at least one: 10 Hz gives 0.1, which becomes 1.
    for (const Case c : {Case{48000.0, 480}, Case{44100.0, 441}, Case{96000.0, 960}, Case{10.0, 1}})
    {
        RecordingStateMachine machine(c.rate);
        EXPECT_EQ(machine.getFadeFrames(), c.frames) << c.rate;
    }
    RecordingStateMachine machine;
    EXPECT_EQ(machine.setSampleRate(0.0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(machine.setSampleRate(-48000.0).code, StatusCode::InvalidArgument);
    // Both bad rates are refused, and the default 48 kHz ramp of 480 frames stays.
    EXPECT_EQ(machine.getFadeFrames(), 480u);
    EXPECT_EQ(machine.setRecordOnceSpanFrames(0).code, StatusCode::InvalidArgument);
    // A span of 0 is refused; the default span of 1 stays.
    EXPECT_EQ(machine.getRecordOnceSpanFrames(), 1u);
}

TEST(RecordingStateMachine, SettersClampAndRefuseNaN)
{
    RecordingStateMachine machine;
    machine.setPostRollDurationSeconds(30.0);
    machine.setTargetInputWriteGain(2.0);
    machine.setTargetBufferKeepGain(-1.0);
    // Post-roll is held to at most 20 s, and both gains to [0, 1].
    EXPECT_EQ(machine.getPostRollDurationSeconds(), 20.0);
    EXPECT_EQ(machine.getTargetInputWriteGain(), 1.0);
    EXPECT_EQ(machine.getTargetBufferKeepGain(), 0.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(machine.setTargetInputWriteGain(nan).code, StatusCode::InvalidArgument);
    EXPECT_EQ(machine.setTargetBufferKeepGain(nan).code, StatusCode::InvalidArgument);
    EXPECT_EQ(machine.setPostRollDurationSeconds(nan).code, StatusCode::InvalidArgument);
    // NaN is refused, and the clamped values from above stay.
    EXPECT_EQ(machine.getTargetInputWriteGain(), 1.0);
    EXPECT_EQ(machine.getTargetBufferKeepGain(), 0.0);
}

TEST(RecordingStateMachine, ContinuousRecordingRampsInHoldsAndRampsOutAfterPostRoll)
{
    RecordingStateMachine machine(48000.0);
    machine.setPostRollDurationSeconds(0.5);
    machine.setTargetBufferKeepGain(0.6);
    machine.setTargetInputWriteGain(0.9);

    // Idle frames keep everything and write nothing.
    auto idle = machine.processFrame(1.0);
    EXPECT_EQ(idle.state, RecordState::Idle);
    EXPECT_EQ(idle.bufferKeepGain, 1.0);
    EXPECT_EQ(idle.inputWriteGain, 0.0);

    machine.setRecordEnabled(true);
    double previousWrite = -1.0;
    for (int i = 0; i < 480; ++i)
    {
        const auto d = machine.processFrame(1.0);
        ASSERT_EQ(d.state, RecordState::Active);
        // x runs from 0 to 1 over the 480 frames, so frame 0 writes nothing and keeps everything,
        // and frame 479 reaches both targets.
        const double x = i / 479.0;
        ASSERT_NEAR(d.inputWriteGain, std::sin(M_PI / 2 * x) * 0.9, 1e-12) << i;
        ASSERT_NEAR(d.bufferKeepGain, std::cos(M_PI / 2 * x) + std::sin(M_PI / 2 * x) * 0.6, 1e-12) << i;
        ASSERT_GT(d.inputWriteGain, previousWrite);
        previousWrite = d.inputWriteGain;
    }
    auto steady = machine.processFrame(1.0);
    EXPECT_EQ(steady.inputWriteGain, 0.9);
    EXPECT_EQ(steady.bufferKeepGain, 0.6);

    // A target change after the ramp applies in the same frame.
    machine.setTargetBufferKeepGain(0.3);
    EXPECT_EQ(machine.processFrame(1.0).bufferKeepGain, 0.3);

    machine.setRecordEnabled(false);
    // Read before the first stopping frame, which must report this same index as its anchor.
    const std::uint64_t stopIndex = machine.timelineSampleIndex();
    // A negative rate marks the stop as reversed and its anchor as pre-roll.
    auto first = machine.processFrame(-0.5);
    EXPECT_TRUE(first.stoppingStarted);
    EXPECT_TRUE(first.stoppingReversed);
    EXPECT_EQ(first.anchorSampleIndex, stopIndex);
    EXPECT_TRUE(machine.hasBoundaryAnchor());
    EXPECT_TRUE(machine.boundaryAnchorIsPreRoll());
    EXPECT_EQ(machine.boundaryAnchorSampleIndex(), stopIndex);
    EXPECT_EQ(first.bufferKeepGain, 0.3);
    EXPECT_EQ(first.inputWriteGain, 0.9);

    // Target changes while stopping have no effect.
    machine.setTargetBufferKeepGain(1.0);
    // Starts at 1 to count the first stopping frame; 0.5 s at 48 kHz is 24000 frames of post-roll
    // including it.
    std::uint64_t postRoll = 1;
    while (machine.postRollCapturedFrames() < 24000)
    {
        const auto d = machine.processFrame(1.0);
        ASSERT_EQ(d.bufferKeepGain, 0.3);
        ASSERT_EQ(d.inputWriteGain, 0.9);
        ++postRoll;
    }
    EXPECT_EQ(postRoll, 24000u);

    std::uint64_t rampFrames = 0;
    RecordingFrameDecision last;
    while (machine.recordState() != RecordState::Idle)
    {
        last = machine.processFrame(1.0);
        ++rampFrames;
        ASSERT_EQ(last.state, RecordState::Stopping);
    }
    // Then a 480-frame ramp out that ends at write 0 and keep 1, the idle gains.
    EXPECT_EQ(rampFrames, 480u);
    EXPECT_EQ(last.inputWriteGain, 0.0);
    EXPECT_EQ(last.bufferKeepGain, 1.0);
}

TEST(RecordingStateMachine, ZeroPostRollIsOneFrameThenTheRamp)
{
    RecordingStateMachine machine(48000.0);
    machine.setRecordEnabled(true);
    for (int i = 0; i < 1000; ++i)
        machine.processFrame(1.0);
    machine.setRecordEnabled(false);
    const auto trace = runUntilIdle(machine, 1.0, 10000);
    // The default post-roll still takes one frame, then the 480-frame ramp.
    EXPECT_EQ(trace.stoppingFrames, 1u + 480u);
    EXPECT_EQ(trace.stoppingStartedCount, 1);
    EXPECT_EQ(machine.postRollFrameCount(), 1u);
}

TEST(RecordingStateMachine, OnceRecordingWritesExactlyItsSpan)
{
    RecordingStateMachine machine(48000.0);
    machine.setRecordMode(RecordMode::Once);
    ASSERT_TRUE(machine.setRecordOnceSpanFrames(96000).ok());
    machine.setRecordEnabled(true);
    for (std::uint64_t i = 0; i < 96000; ++i)
        ASSERT_EQ(machine.processFrame(1.0).state, RecordState::Active) << i;
    const auto stop = machine.processFrame(1.0);
    EXPECT_TRUE(stop.stoppingStarted);
    // The timeline counts from 0, so the frame after the 96000-frame span has index 96000.
    EXPECT_EQ(stop.anchorSampleIndex, 96000u);
    // Once mode disables recording by itself when the span ends.
    EXPECT_FALSE(machine.isRecordEnabled());
    EXPECT_FALSE(machine.boundaryAnchorIsPreRoll());
}

TEST(RecordingStateMachine, ReenablingDuringPostRollDoesNotShortenIt)
{
    RecordingStateMachine machine(48000.0);
    machine.setPostRollDurationSeconds(0.01); // 480 frames
    machine.setRecordEnabled(true);
    for (int i = 0; i < 100; ++i)
        machine.processFrame(1.0);
    machine.setRecordEnabled(false);
    machine.processFrame(1.0);
    machine.setRecordEnabled(true);
    // Counts the frame already run after disabling.
    int stoppingFrames = 1;
    RecordingFrameDecision d = machine.processFrame(1.0);
    while (d.state == RecordState::Stopping)
    {
        ++stoppingFrames;
        d = machine.processFrame(1.0);
    }
    // Re-enabling during post-roll neither cuts the 480-frame post-roll nor the 480-frame ramp.
    EXPECT_EQ(stoppingFrames, 480 + 480);
    // The new recording starts on the frame after the machine went idle, with
    // a fresh ramp from silence.
    EXPECT_EQ(d.state, RecordState::Active);
    EXPECT_EQ(d.inputWriteGain, 0.0);
}

TEST(RecordingStateMachine, WrapDuringTheStartRampFinishesIt)
{
    RecordingStateMachine machine(48000.0);
    machine.setTargetBufferKeepGain(0.5);
    machine.setRecordEnabled(true);
    for (int i = 0; i < 100; ++i)
        machine.processFrame(1.0);
    // Frame 100 of the 480-frame start ramp.
    machine.notifyLoopWrappedWhileRecording();
    const auto d = machine.processFrame(1.0);
    // A wrap while still ramping in jumps both gains to their targets on the next frame.
    EXPECT_EQ(d.inputWriteGain, 1.0);
    EXPECT_EQ(d.bufferKeepGain, 0.5);
}

TEST(RecordingStateMachine, TinySampleRateRampsInOneFrame)
{
    RecordingStateMachine machine(10.0);
    machine.setTargetBufferKeepGain(0.25);
    machine.setRecordEnabled(true);
    const auto d = machine.processFrame(1.0);
    EXPECT_EQ(d.inputWriteGain, 1.0);
    EXPECT_EQ(d.bufferKeepGain, 0.25);
    EXPECT_EQ(RecordingStateMachine::fadeProgress(0, 1), 1.0);
    EXPECT_EQ(RecordingStateMachine::fadeProgress(7, 4), 1.0);
    // Progress is i / (n - 1), clamped to 1: for n 4, frame 1 gives 1/3, and a one-frame ramp
    // gives 1 at once.
    EXPECT_DOUBLE_EQ(RecordingStateMachine::fadeProgress(1, 4), 1.0 / 3.0);
}

// Many frames at once end where as many single frames would, in every state
// and through every transition (ramps, a Once span, the post-roll).
TEST(RecordingStateMachine, ManyFramesAtOnceEqualSingleFrames)
{
    struct Step
    {
        bool enable;
        RecordMode mode;
        std::uint64_t frames;
    };
    const Step steps[] = {{false, RecordMode::Continuous, 1000}, {true, RecordMode::Continuous, 100},
                          {true, RecordMode::Continuous, 5000},  {false, RecordMode::Continuous, 3000},
                          {true, RecordMode::Once, 7000},        {false, RecordMode::Continuous, 2000}};
    RecordingStateMachine single(48000.0);
    RecordingStateMachine batched(48000.0);
    for (RecordingStateMachine* machine : {&single, &batched})
    {
        machine->setPostRollDurationSeconds(0.01);
        machine->setRecordOnceSpanFrames(3000);
    }
    for (const Step& step : steps)
    {
        for (RecordingStateMachine* machine : {&single, &batched})
        {
            machine->setRecordEnabled(step.enable);
            machine->setRecordMode(step.mode);
        }
        // done advances by 250, so the 100-frame step still runs one full batch of 250 frames. The
        // Once span of 3000 and the 480-frame post-roll both end inside a batch.
        for (std::uint64_t done = 0; done < step.frames; done += 250)
        {
            RecordingFrameDecision one;
            for (int k = 0; k < 250; ++k)
                one = single.processFrame(1.0);
            // Only the decision for the last frame of the batch is compared with the last single
            // frame.
            const RecordingFrameDecision many = batched.processFrames(1.0, 250);
            ASSERT_EQ(one.state, many.state);
            ASSERT_EQ(one.bufferKeepGain, many.bufferKeepGain);
            ASSERT_EQ(one.inputWriteGain, many.inputWriteGain);
            ASSERT_EQ(one.stoppingStarted, many.stoppingStarted);
            ASSERT_EQ(single.recordState(), batched.recordState());
            ASSERT_EQ(single.isRecordEnabled(), batched.isRecordEnabled());
            ASSERT_EQ(single.timelineSampleIndex(), batched.timelineSampleIndex());
        }
    }
}

} // namespace
