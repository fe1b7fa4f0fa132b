/*
 * Exercises SubHead's equal-power fade gain and wrapping Hermite reads, then ReadWriteHead's pool
 * of sub-heads through cuts, loop wraps, stop and restart fades, rate-zero stalls and argument
 * clamping. The rampBuffer content makes each output equal to the position read, so phases can be
 * checked from the audio. Constant buffers make the output equal to the summed head gains, so any
 * jump in gain shows up. The step helper drives one processFrame call per output frame.
 */
#include "engine/tape/ReadWriteHead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace
{

using namespace tolv;

struct StereoBuffer
{
    // Both channels are sized alike; frames() reports the left one.
    explicit StereoBuffer(std::uint32_t frames) : left(frames, 0.0), right(frames, 0.0) {}
    std::uint32_t frames() const { return static_cast<std::uint32_t>(left.size()); }
    std::vector<double> left;
    std::vector<double> right;
};

// Content that tells where it was read from: left = index, right = -index.
StereoBuffer rampBuffer(std::uint32_t frames)
{
    StereoBuffer buffer(frames);
    for (std::uint32_t i = 0; i < frames; ++i)
    {
        buffer.left[i] = i;
        buffer.right[i] = -static_cast<double>(i);
    }
    return buffer;
}

// Runs the head for one frame over the whole buffer and returns that frame's output.
ReadWriteHead::Frame step(ReadWriteHead& head, StereoBuffer& buffer)
{
    return head.processFrame(buffer.left.data(), buffer.right.data(), buffer.frames());
}

TEST(SubHead, EqualPowerGainKeepsConstantPowerAcrossACrossfade)
{
    SubHead in;
    SubHead out;
    // 1/64 is exact in binary, so the sum reaches 1.0 exactly and both endpoints are tested.
    for (double f = 0.0; f <= 1.0; f += 1.0 / 64.0)
    {
        in.setFadeValue(f);
        out.setFadeValue(1.0 - f);
        const double power =
            in.equalPowerGain() * in.equalPowerGain() + out.equalPowerGain() * out.equalPowerGain();
        EXPECT_NEAR(power, 1.0, 1e-12) << "fade " << f;
    }
    in.setFadeValue(1.0);
    EXPECT_EQ(in.equalPowerGain(), 1.0);
    // Fade values below 0 are clamped to 0, and the gain follows.
    in.setFadeValue(-3.0);
    EXPECT_EQ(in.fadeValue(), 0.0);
    EXPECT_EQ(in.equalPowerGain(), 0.0);
}

TEST(SubHead, HermiteReadWrapsAroundTheWholeBuffer)
{
    const double buffer[4] = {10.0, 20.0, 35.0, 40.0};
    SubHead head;
    // Phase 0.5 in 4 frames has integer part 0, so the taps -1, 0, 1, 2 wrap to 3, 0, 1, 2 with
    // fraction 0.5.
    head.setPhase(0.5);
    // Taps 3, 0, 1, 2.
    EXPECT_DOUBLE_EQ(head.readHermite(buffer, 4),
                     SubHead::hermite4Point3rdOrder(40.0, 10.0, 20.0, 35.0, 0.5));
    // Phase 3.25 gives taps 2, 3, 0, 1 with fraction 0.25.
    head.setPhase(3.25);
    EXPECT_DOUBLE_EQ(head.readHermite(buffer, 4),
                     SubHead::hermite4Point3rdOrder(35.0, 40.0, 10.0, 20.0, 0.25));
    // -0.75 wraps to 3.25, so the taps and fraction match the case above.
    head.setPhase(-0.75);
    EXPECT_DOUBLE_EQ(head.readHermite(buffer, 4),
                     SubHead::hermite4Point3rdOrder(35.0, 40.0, 10.0, 20.0, 0.25));
    // A null buffer or a zero length reads 0.
    EXPECT_EQ(head.readHermite(nullptr, 4), 0.0);
    EXPECT_EQ(head.readHermite(buffer, 0), 0.0);
    // Exact on a straight line, and t is clamped.
    EXPECT_DOUBLE_EQ(SubHead::hermite4Point3rdOrder(1.0, 2.0, 3.0, 4.0, 0.3), 2.3);
    EXPECT_DOUBLE_EQ(SubHead::hermite4Point3rdOrder(1.0, 2.0, 3.0, 4.0, 1.7), 3.0);
}

// Both channels read at once give each channel's own read bit for bit, at the
// buffer's ends too.
TEST(SubHead, StereoReadIsTwoChannelReads)
{
    const double left[6] = {0.1, -0.7, 0.35, 0.9, -0.2, 0.55};
    const double right[6] = {-0.4, 0.25, 0.8, -0.65, 0.05, 0.3};
    SubHead head;
    // The phases include negative ones and ones past the end, and EXPECT_EQ demands identical
    // bits.
    for (const double phase : {0.0, 0.37, 1.5, 2.99, 4.2, 5.75, -0.3, 6.1})
    {
        head.setPhase(phase);
        const StereoPair both = head.readHermiteStereo(left, right, 6);
        EXPECT_EQ(both[0], head.readHermite(left, 6)) << phase;
        EXPECT_EQ(both[1], head.readHermite(right, 6)) << phase;
    }
}

TEST(ReadWriteHead, FadeIncrementsFollowRateAndStopsFadeInRealTime)
{
    struct Case
    {
        double crossfadeSeconds;
        double rate;
        double expectedIncrement;
    };
    // The increment is |rate| / L. L is 1 frame at crossfade 0, and 0.01 s * 48000 = 480 frames.
    // Rate 0 uses a 1e-6 floor, and -2 counts as 2.
    const Case cases[] = {
        {0.0, 1.0, 1.0},         {0.0, 0.25, 0.25},      {0.0, 0.0, 1e-6},
        {0.0, 2.0, 2.0},         {0.01, 1.0, 1.0 / 480}, {0.01, 0.25, 0.25 / 480},
        {0.01, 0.0, 1e-6 / 480}, {0.01, 2.0, 2.0 / 480}, {0.01, -2.0, 2.0 / 480},
    };
    for (const auto& c : cases)
    {
        ReadWriteHead head;
        // Across these tests the reset arguments act as buffer frames, loop start, loop end,
        // sample rate and crossfade seconds.
        head.reset(48000, 0, 48000, 48000.0, c.crossfadeSeconds);
        head.setPlaybackRate(c.rate);
        head.cutToPositionAndRate(100.0, c.rate);
        EXPECT_DOUBLE_EQ(head.activeHead().fadeIncrement(), c.expectedIncrement)
            << "crossfade " << c.crossfadeSeconds << " rate " << c.rate;

        // Stopping fades out at 1 / L whatever the rate.
        head.setPlaybackEnabled(false);
        // L is at least one frame, so a crossfade of 0 still gives an increment of 1.
        const double length = std::max(1.0, 48000.0 * c.crossfadeSeconds);
        EXPECT_DOUBLE_EQ(head.activeHead().fadeIncrement(), 1.0 / length);
    }
}

TEST(ReadWriteHead, FadeDurationsInFramesAtCrossfadeZero)
{
    struct Case
    {
        double rate;
        int framesToPlaying;
    };
    // With L = 1 the fade-in takes 1 / rate frames, rounded up: 4 at rate 0.25, and 1 at rates 1
    // and 2.
    for (const Case c : {Case{1.0, 1}, Case{0.25, 4}, Case{2.0, 1}})
    {
        auto buffer = rampBuffer(1000);
        ReadWriteHead head;
        head.reset(1000, 0, 1000, 48000.0, 0.0);
        head.cutToPositionAndRate(100.0, c.rate);
        int frames = 0;
        while (head.activeHeadState() != HeadState::Playing && frames < 100)
        {
            step(head, buffer);
            ++frames;
        }
        EXPECT_EQ(frames, c.framesToPlaying) << "rate " << c.rate;
    }
}

TEST(ReadWriteHead, ForwardWrapCrossfadesMaterialPastTheEndWithTheLoopStart)
{
    auto buffer = rampBuffer(200);
    ReadWriteHead head;
    head.reset(200, 0, 100, 48000.0, 0.001); // L = 48 frames
    // Stopping first makes the cut land silently, so enabling playback starts exactly at 99.6.
    head.forceStopAtCurrentPhase();
    head.cutToPositionAndRate(99.6, 1.0);
    head.setPlaybackEnabled(true);

    // One frame at rate 1 moves 99.6 to 100.6, past loop end 100. The new head starts at loop
    // start 0, while the old one keeps reading past the loop end.
    const auto frame = step(head, buffer);
    EXPECT_TRUE(frame.wrapped);
    EXPECT_EQ(head.activeHeadState(), HeadState::FadeIn);
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), 0.0);
    EXPECT_EQ(head.inactiveHeadState(), HeadState::FadeOut);
    EXPECT_DOUBLE_EQ(head.inactiveHeadPhase(), 100.6);

    step(head, buffer);
    EXPECT_DOUBLE_EQ(head.inactiveHeadPhase(), 101.6);
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), 1.0);
    // 60 frames exceed the 48-frame fade, yet the new head only reaches about 61, so it does not
    // wrap again.
    for (int i = 0; i < 60; ++i)
        EXPECT_FALSE(step(head, buffer).wrapped);
    EXPECT_EQ(head.activeHeadState(), HeadState::Playing);
    EXPECT_EQ(head.inactiveHeadState(), HeadState::Stopped);
}

TEST(ReadWriteHead, BackwardWrapStartsAtLoopEndAndOldHeadReadsTheBufferEnd)
{
    auto buffer = rampBuffer(200);
    ReadWriteHead head;
    // Going backwards from 0.4 crosses below loop start 0, so the new head starts at loop end 100.
    head.reset(200, 0, 100, 48000.0, 0.0);
    head.cutToPositionAndRate(0.4, -1.0);
    step(head, buffer); // fade-in completes at L = 1: reads 0.4, moves to -0.6
    EXPECT_EQ(head.activeHeadState(), HeadState::FadeIn);
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), 100.0);
    EXPECT_EQ(head.inactiveHeadState(), HeadState::FadeOut);
    EXPECT_DOUBLE_EQ(head.inactiveHeadPhase(), -0.6);

    // The old head's taps are -2, -1, 0, 1: the end of the buffer, then its start.
    const SubHead& old = head.inactiveHead();
    // At -0.6 the floor is -1 with fraction 0.4, and the taps wrap over the whole 200-frame buffer
    // to 198, 199, 0, 1 rather than within the loop.
    EXPECT_DOUBLE_EQ(old.readHermite(buffer.left.data(), buffer.frames()),
                     SubHead::hermite4Point3rdOrder(198.0, 199.0, 0.0, 1.0, 0.4));
}

TEST(ReadWriteHead, StopLatchesThePositionAndRestsThereAfterTheFade)
{
    auto buffer = rampBuffer(48000);
    ReadWriteHead head;
    // 0.01 s at 48 kHz gives L = 480 frames.
    head.reset(48000, 0, 48000, 48000.0, 0.01);
    for (int i = 0; i < 1000; ++i)
        step(head, buffer);
    const double stoppedAt = head.activeHeadPhase();
    head.setPlaybackEnabled(false);
    // The snapshot shows the latched position at once, while the head itself keeps moving during
    // the fade.
    EXPECT_DOUBLE_EQ(head.transportStateSnapshot().displayPhase, stoppedAt);

    for (int i = 0; i < 479; ++i)
        step(head, buffer);
    EXPECT_TRUE(head.isAudible()); // still fading
    EXPECT_GT(head.activeHeadPhase(), stoppedAt);
    // The fade ends after L frames, give or take one for rounding.
    for (int i = 0; i < 2 && head.isAudible(); ++i)
        step(head, buffer);
    EXPECT_FALSE(head.isAudible());
    const auto state = head.transportStateSnapshot();
    EXPECT_TRUE(state.fullStop);
    // After the fade both heads are put back on the latched position.
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), stoppedAt);
    EXPECT_DOUBLE_EQ(head.inactiveHeadPhase(), stoppedAt);
    EXPECT_DOUBLE_EQ(state.displayPhase, stoppedAt);

    // Silent: nothing moves, output is silence.
    const auto silent = step(head, buffer);
    EXPECT_EQ(silent.left, 0.0);
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), stoppedAt);

    // Restart fades in from the latched position.
    head.setPlaybackEnabled(true);
    EXPECT_EQ(head.activeHeadState(), HeadState::FadeIn);
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), stoppedAt);
}

TEST(ReadWriteHead, RestartDuringStopFadeReversesWithoutAJump)
{
    auto buffer = rampBuffer(48000);
    // Left is constant 1, so the output equals the summed head gains.
    for (auto& v : buffer.left)
        v = 1.0; // constant content: output equals the head gain
    ReadWriteHead head;
    head.reset(48000, 0, 48000, 48000.0, 0.01);
    for (int i = 0; i < 100; ++i)
        step(head, buffer);
    head.setPlaybackEnabled(false);
    double previous = 1.0;
    for (int i = 0; i < 200; ++i)
        previous = step(head, buffer).left;
    const double phaseBeforeRestart = head.activeHeadPhase();
    head.setPlaybackEnabled(true);
    EXPECT_EQ(head.activeHeadState(), HeadState::FadeIn);
    EXPECT_FALSE(head.transportStateSnapshot().fullStop);
    const double next = step(head, buffer).left;
    // Reversing the fade keeps the gain continuous and advances the phase by one frame at rate 1.
    EXPECT_NEAR(next, previous, 0.01);
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), phaseBeforeRestart + 1.0);
    // 600 frames exceed the 480-frame fade-in.
    for (int i = 0; i < 600; ++i)
        step(head, buffer);
    EXPECT_EQ(head.activeHeadState(), HeadState::Playing);
}

TEST(ReadWriteHead, StopWhileFadingInFadesOutFromWhereItIs)
{
    auto buffer = rampBuffer(48000);
    for (auto& v : buffer.left)
        v = 1.0;
    ReadWriteHead head;
    head.reset(48000, 0, 48000, 48000.0, 0.01);
    // Runs 480 frames to a full stop, fades in for 100 frames, then stops mid fade-in. The output
    // must continue from that level and then fall.
    head.setPlaybackEnabled(false);
    for (int i = 0; i < 480; ++i)
        step(head, buffer);
    head.setPlaybackEnabled(true);
    double level = 0.0;
    for (int i = 0; i < 100; ++i)
        level = step(head, buffer).left;
    head.setPlaybackEnabled(false);
    const double next = step(head, buffer).left;
    EXPECT_NEAR(next, level, 0.01);
    EXPECT_LT(step(head, buffer).left, next);
}

TEST(ReadWriteHead, RestartAfterCutAndStopResumesOnlyOneHead)
{
    auto buffer = rampBuffer(48000);
    ReadWriteHead head;
    head.reset(48000, 0, 48000, 48000.0, 0.01);
    for (int i = 0; i < 100; ++i)
        step(head, buffer);
    // The cut leaves a fading second head. A restart after the stop must bring back only the
    // active one.
    head.cutToPositionAndRate(20000.0, 1.0);
    for (int i = 0; i < 100; ++i)
        step(head, buffer);
    head.setPlaybackEnabled(false);
    for (int i = 0; i < 50; ++i)
        step(head, buffer);
    head.setPlaybackEnabled(true);
    for (int i = 0; i < 2000; ++i)
        step(head, buffer);
    EXPECT_EQ(head.activeHeadState(), HeadState::Playing);
    EXPECT_EQ(head.inactiveHeadState(), HeadState::Stopped);
    // One head at unity on the ramp: the output is the position read.
    const double phase = head.activeHeadPhase();
    // Phases here are whole frames on a linear ramp, so the read is exact.
    EXPECT_DOUBLE_EQ(step(head, buffer).left, phase);
}

TEST(ReadWriteHead, OldSideOfACutAtRateZeroFadesOnceTheTapeMoves)
{
    auto buffer = rampBuffer(48000);
    ReadWriteHead head;
    head.reset(48000, 0, 48000, 48000.0, 0.01);
    // At rate 0 the fade advances about 1e-6 / 480 per frame, so 1000 frames leave the old head
    // still fading out.
    head.setPlaybackRate(0.0);
    head.cutToPositionAndRate(20000.0, 0.0);
    for (int i = 0; i < 1000; ++i)
        step(head, buffer);
    // At rate 0 no material passes, so the crossfade waits.
    EXPECT_EQ(head.inactiveHeadState(), HeadState::FadeOut);
    head.setPlaybackRate(1.0);
    // 480 frames of fade at rate 1, plus one for rounding.
    for (int i = 0; i < 481; ++i)
        step(head, buffer);
    EXPECT_EQ(head.activeHeadState(), HeadState::Playing);
    EXPECT_EQ(head.inactiveHeadState(), HeadState::Stopped);
}

TEST(ReadWriteHead, WrapWhileFadingInContinuesFromTheLevelReached)
{
    auto buffer = rampBuffer(48000);
    for (auto& v : buffer.left)
        v = 1.0;
    ReadWriteHead head;
    // Loop end 1000 and a start at 900 make the wrap come 100 frames into a 480-frame fade-in.
    // Every frame must stay within 0.01 of the last.
    head.reset(48000, 0, 1000, 48000.0, 0.01);
    head.forceStopAtCurrentPhase();
    head.cutToPositionAndRate(900.0, 1.0);
    head.setPlaybackEnabled(true);
    double previous = 0.0;
    for (int i = 0; i < 400; ++i)
    {
        const auto frame = step(head, buffer);
        ASSERT_NEAR(frame.left, previous, 0.01) << "frame " << i;
        previous = frame.left;
    }
}

// Cuts sooner and sooner, each before the fades of the last have ended. On a
// constant buffer the output is the sum of the gains, so a head dropped early
// would show as a step: every step stays within what the sounding heads'
// gains (3 pi / 4 per 480th each) and a release ramp can move. With more
// cuts within a fade than the pool has heads, the quietest fading head is let
// go over a short ramp from the value it would have given.
TEST(ReadWriteHead, QuickCutsLetEveryFadeFinish)
{
    // About 0.0049 per frame for one head.
    const double headStep = 0.75 * M_PI / 480.0;
    const double rampStep = 1.0 / ReadWriteHead::kReleaseRampFrames;
    struct Case
    {
        std::vector<int> spacings;
        double allowedStep;
        std::uint32_t mostSounding;
        bool released;
    };
    // Six cuts never fill the pool. Twelve cuts, down to 1 frame apart, fill it and force a
    // release, so that case allows one ramp step more.
    const Case cases[] = {
        {{600, 240, 120, 60, 30, 15}, 7 * headStep, ReadWriteHead::kHeadCount - 1, false},
        {{600, 256, 128, 64, 32, 16, 8, 4, 2, 1, 1, 1},
         8 * headStep + rampStep,
         ReadWriteHead::kHeadCount,
         true},
    };
    for (const Case& c : cases)
    {
        StereoBuffer buffer(48000);
        std::fill(buffer.left.begin(), buffer.left.end(), 1.0);
        ReadWriteHead head;
        head.reset(48000, 0, 48000, 48000.0, 0.01);
        // The first frame sets the baseline for the step check.
        double previous = step(head, buffer).left;
        std::uint32_t mostSounding = 0;
        bool released = false;
        // Each cut goes 3000 frames further, so the twelfth lands at 1000 + 12 * 3000 = 37000,
        // inside the 48000-frame buffer.
        double target = 1000.0;
        auto play = [&](int frames)
        {
            for (int frame = 0; frame < frames; ++frame)
            {
                const double out = step(head, buffer).left;
                ASSERT_LE(std::fabs(out - previous), c.allowedStep) << "frame " << frame;
                previous = out;
                std::uint32_t sounding = 0;
                for (std::uint32_t i = 0; i < ReadWriteHead::kHeadCount; ++i)
                    sounding += head.subHead(i).state() != HeadState::Stopped ? 1 : 0;
                mostSounding = std::max(mostSounding, sounding);
                // A nonzero ramp step means a release ramp is running.
                released = released || head.releaseRampStep()[0] != 0.0;
            }
        };
        for (const int spacing : c.spacings)
        {
            play(spacing);
            head.cutToPositionAndRate(target += 3000.0, 1.0);
        }
        play(2000);
        // An ASSERT inside the lambda only returns from play, so this check ends the case on a
        // failed step.
        ASSERT_FALSE(HasFatalFailure()) << c.spacings.size() << " cuts";
        EXPECT_EQ(mostSounding, c.mostSounding);
        EXPECT_EQ(released, c.released);
        EXPECT_TRUE(head.onlyActiveHeadSounds());
        EXPECT_EQ(head.releaseRampStep()[0], 0.0);
        // Once every fade is over, one head at unity on a buffer of ones gives exactly 1.0.
        EXPECT_EQ(step(head, buffer).left, 1.0);
    }
}

TEST(ReadWriteHead, CutWhileStoppingRestsAtTheCutTarget)
{
    auto buffer = rampBuffer(48000);
    ReadWriteHead head;
    head.reset(48000, 0, 48000, 48000.0, 0.01);
    for (int i = 0; i < 100; ++i)
        step(head, buffer);
    head.setPlaybackEnabled(false);
    step(head, buffer);
    // A cut during the stop fade moves the resting place: the head ends at the cut target, not at
    // the stop latch.
    ASSERT_TRUE(head.cutToPositionAndRate(30000.0, 1.0).ok());
    for (int i = 0; i < 1000; ++i)
        step(head, buffer);
    EXPECT_FALSE(head.isAudible());
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), 30000.0);
}

TEST(ReadWriteHead, CutWhileSilentMovesBothHeadsForTheNextStart)
{
    auto buffer = rampBuffer(1000);
    ReadWriteHead head;
    head.reset(1000, 0, 1000, 48000.0, 0.0);
    head.forceStopAtCurrentPhase();
    // 1250.5 wraps into the 1000-frame buffer as 250.5, and rate -7 clamps to -4. While silent,
    // both heads move.
    ASSERT_TRUE(head.cutToPositionAndRate(1250.5, -7.0).ok());
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), 250.5);
    EXPECT_DOUBLE_EQ(head.inactiveHeadPhase(), 250.5);
    EXPECT_DOUBLE_EQ(head.activeHeadRate(), -4.0);
    EXPECT_EQ(step(head, buffer).left, 0.0);
    head.setPlaybackEnabled(true);
    // The first frame reads 250.5 at gain 0 and moves to 246.5. With L = 1 the next frame reads
    // 246.5 at full gain.
    EXPECT_EQ(step(head, buffer).left, 0.0);          // fading in from silence
    EXPECT_DOUBLE_EQ(step(head, buffer).left, 246.5); // rate -4
}

TEST(ReadWriteHead, NonFiniteRatesPositionsAndCrossfadesChangeNothing)
{
    ReadWriteHead head;
    head.reset(1000, 0, 1000, 48000.0, 0.01);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Every non-finite input returns InvalidArgument and leaves rate, phase, crossfade and state
    // as they were.
    EXPECT_EQ(head.setPlaybackRate(nan).code, StatusCode::InvalidArgument);
    EXPECT_EQ(head.cutToPositionAndRate(nan, 1.0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(head.cutToPositionAndRate(10.0, inf).code, StatusCode::InvalidArgument);
    EXPECT_EQ(head.setCrossfadeTimeSeconds(nan).code, StatusCode::InvalidArgument);
    EXPECT_DOUBLE_EQ(head.activeHeadRate(), 1.0);
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), 0.0);
    EXPECT_DOUBLE_EQ(head.crossfadeSeconds(), 0.01);
    EXPECT_EQ(head.activeHeadState(), HeadState::Playing);
    // The crossfade clamps to 10 s and the rate to 4.
    head.setCrossfadeTimeSeconds(25.0);
    EXPECT_DOUBLE_EQ(head.crossfadeSeconds(), 10.0);
    head.setPlaybackRate(9.0);
    EXPECT_DOUBLE_EQ(head.activeHeadRate(), 4.0);
}

TEST(ReadWriteHead, LoopingOffPinsAtTheEndAndStaysAudibleUntilDisabled)
{
    auto buffer = rampBuffer(200);
    ReadWriteHead head;
    // With looping off over 0 to 50, crossing the end stops both heads at 50. The head still
    // counts as audible, while outputting 0, until playback is disabled.
    head.reset(200, 0, 50, 48000.0, 0.0);
    head.setLoopEnabled(false);
    bool sawCrossing = false;
    for (int i = 0; i < 60; ++i)
        sawCrossing = step(head, buffer).wrapped || sawCrossing;
    EXPECT_TRUE(sawCrossing);
    EXPECT_EQ(head.activeHeadState(), HeadState::Stopped);
    EXPECT_EQ(head.inactiveHeadState(), HeadState::Stopped);
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), 50.0);
    EXPECT_TRUE(head.isAudible());
    EXPECT_EQ(step(head, buffer).left, 0.0);
    head.setPlaybackEnabled(false);
    EXPECT_FALSE(head.isAudible());
}

TEST(ReadWriteHead, ResetAndLoopRegionClampIntoTheBuffer)
{
    struct Case
    {
        std::uint32_t frames, start, end, expectedStart, expectedEnd;
    };
    // An end past the buffer clamps to the frame count, and a start past it clamps to frames - 1.
    // An empty or reversed region gets end = start + 1, and a zero-frame buffer gives 0 to 1.
    const Case cases[] = {
        {100, 10, 50, 10, 50}, {100, 10, 500, 10, 100}, {100, 150, 200, 99, 100},
        {100, 40, 40, 40, 41}, {100, 99, 10, 99, 100},  {0, 5, 10, 0, 1},
    };
    for (const auto& c : cases)
    {
        ReadWriteHead head;
        head.reset(c.frames, 0, c.frames, 48000.0, 0.0);
        head.setLoopRegion(c.start, c.end);
        EXPECT_EQ(head.loopStart(), c.expectedStart) << c.frames << " " << c.start << " " << c.end;
        EXPECT_EQ(head.loopEnd(), c.expectedEnd) << c.frames << " " << c.start << " " << c.end;
    }

    ReadWriteHead head;
    // A reversed region 30 to 20 gives end 31. Sample rate 0 and crossfade -1 still yield one
    // frame of fade, and playback starts at loop start 30.
    head.reset(100, 30, 20, 0.0, -1.0);
    EXPECT_EQ(head.loopEnd(), 31u);
    EXPECT_DOUBLE_EQ(head.crossfadeFrames(), 1.0);
    EXPECT_EQ(head.activeHeadState(), HeadState::Playing);
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), 30.0);
    EXPECT_TRUE(head.isAudible());
}

TEST(ReadWriteHead, EmptyOrMissingBufferIsSilentAndStill)
{
    ReadWriteHead head;
    head.reset(100, 0, 100, 48000.0, 0.0);
    double data[100] = {};
    // A null channel or a zero length gives silence and leaves the phase where it was.
    const auto a = head.processFrame(nullptr, data, 100);
    const auto b = head.processFrame(data, data, 0);
    EXPECT_EQ(a.left, 0.0);
    EXPECT_EQ(b.right, 0.0);
    EXPECT_DOUBLE_EQ(head.activeHeadPhase(), 0.0);
}

} // namespace
