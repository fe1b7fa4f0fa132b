/*
 * Exercises StereoSvfStage one stereo frame at a time through processSample, with the dry,
 * low-pass, high-pass and band-pass outputs blended by their mix settings. The tests check
 * bit-exact pass-through at the defaults and how the low-pass and band-pass settle on a constant
 * input. They also check the sum identity that ties the outputs together and how the cutoff is
 * limited by the sample rate. The rest cover how mix changes ramp over the control slew time and
 * that bypass does not move the filter state. Each test builds fresh stages, so no state carries
 * from one test to the next.
 */
#include "dsp/StereoSvfStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace
{

using namespace tolv;

TEST(StereoSvfStage, DefaultsPassAnyInputBitForBit)
{
    StereoSvfStage stage;
    std::mt19937 random(7);
    std::uniform_real_distribution<double> dist(-10.0, 10.0);
    // The first five left samples are these specials: both signed zeros, a subnormal, infinity and
    // NaN. Every other sample is random in [-10, 10).
    const double specials[] = {0.0, -0.0, 1e-310, std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN()};
    for (int i = 0; i < 10000; ++i)
    {
        const double l = i < 5 ? specials[i] : dist(random);
        const double r = dist(random);
        double outL = 0.0, outR = 0.0;
        stage.processSample(l, r, outL, outR);
        EXPECT_EQ(std::memcmp(&l, &outL, sizeof l), 0);
        EXPECT_EQ(std::memcmp(&r, &outR, sizeof r), 0);
    }
}

// A constant 1.0 for 48000 frames is long enough for the low-pass to reach the constant within
// 1e-9, and for the band-pass, which passes nothing at DC, to fall to zero.
TEST(StereoSvfStage, LowpassSettlesToTheConstantAndBandpassToZero)
{
    StereoSvfStage stage;
    stage.setDryMix(0.0);
    stage.setLowpassMix(1.0);
    double outL = 0.0, outR = 0.0;
    for (int i = 0; i < 48000; ++i)
        stage.processSample(1.0, 1.0, outL, outR);
    EXPECT_NEAR(outL, 1.0, 1e-9);
    EXPECT_NEAR(outR, 1.0, 1e-9);

    // The same stage is kept, so the band-pass is read from a filter that has already settled on
    // the constant.
    stage.setLowpassMix(0.0);
    stage.setBandpassMix(1.0);
    for (int i = 0; i < 48000; ++i)
        stage.processSample(1.0, 1.0, outL, outR);
    EXPECT_NEAR(outL, 0.0, 1e-9);
}

TEST(StereoSvfStage, FourOutputsSumConsistently)
{
    // Band-reject = x - k bp and high-pass = br - lp hold for every frame, so
    // lp + hp + k bp = x: mixing lp, hp and bp equally with k = 1 returns x.
    StereoSvfStage stage;
    stage.setDryMix(0.0);
    stage.setLowpassMix(1.0);
    stage.setHighpassMix(1.0);
    stage.setBandpassMix(1.0);
    // A resonance of 1.0 is the k = 1 the identity above relies on.
    stage.setResonance(1.0);
    std::mt19937 random(3);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    for (int i = 0; i < 1000; ++i)
    {
        const double x = dist(random);
        double outL = 0.0, outR = 0.0;
        // Feeding -x on the right checks the same identity on both channels with opposite signs in
        // a single pass.
        stage.processSample(x, -x, outL, outR);
        EXPECT_NEAR(outL, x, 1e-12);
        EXPECT_NEAR(outR, -x, 1e-12);
    }
}

// The stored cutoff is clamped at 0.4 of the sample rate (44100 × 0.4 = 17640, 48000 × 0.4 =
// 18000) and at 20 Hz from below.
TEST(StereoSvfStage, CutoffIsLimitedBySampleRate)
{
    struct Case
    {
        double sampleRate;
        double requested;
        double stored;
    };
    const Case cases[] = {{44100.0, 30000.0, 17640.0}, {48000.0, 30000.0, 18000.0}, {48000.0, 5.0, 20.0}};
    for (const Case& c : cases)
    {
        StereoSvfStage stage;
        stage.prepare(c.sampleRate);
        stage.setCutoffHz(c.requested);
        EXPECT_DOUBLE_EQ(stage.getCutoffHz(), c.stored) << c.sampleRate;
    }
}

// prepare re-clamps a cutoff stored earlier to the new rate's ceiling: 0.4 × 32000 = 12800.
TEST(StereoSvfStage, PrepareClampsAnEarlierCutoffToTheNewRate)
{
    StereoSvfStage stage;
    stage.setCutoffHz(18000.0);
    stage.prepare(32000.0);
    EXPECT_DOUBLE_EQ(stage.getCutoffHz(), 12800.0);
}

// With a 10 ms slew the low-pass mix has only just begun to rise. Even so, the first frame after
// the change must leave bit-exact bypass, so the output is no longer exactly the 0.5 input.
TEST(StereoSvfStage, BypassEndsOnTheFirstRampFrame)
{
    StereoSvfStage stage;
    stage.setControlSlewTime(0.01);
    stage.setLowpassMix(1.0);
    double outL = 0.0, outR = 0.0;
    stage.processSample(0.5, 0.5, outL, outR);
    EXPECT_NE(outL, 0.5);
}

TEST(StereoSvfStage, SmoothedMixReachesTargetAfterExactlyTheRampFrames)
{
    // Low-pass mix 0 -> 1 over 10 ms at 48 kHz, read as the ratio to an
    // identical filter at full mix.
    StereoSvfStage stage;
    stage.setDryMix(0.0);
    stage.setControlSlewTime(0.01);
    stage.setLowpassMix(1.0);
    StereoSvfStage full;
    full.setDryMix(0.0);
    full.setLowpassMix(1.0);
    // Both stages see the same input from rest, so y / yFull isolates the ramped mix. At 48 kHz,
    // 10 ms is 480 frames: frame 479 carries 479/480, and frame 480 must land on exactly 1, with
    // no rounding left over.
    double mixAt479 = 0.0;
    double mixAt480 = 0.0;
    for (int i = 1; i <= 481; ++i)
    {
        double y = 0.0, yFull = 0.0, ignored = 0.0;
        stage.processSample(1.0, 1.0, y, ignored);
        full.processSample(1.0, 1.0, yFull, ignored);
        if (i == 479)
            mixAt479 = y / yFull;
        if (i == 480)
            mixAt480 = y / yFull;
    }
    EXPECT_NEAR(mixAt479, 479.0 / 480.0, 1e-9);
    EXPECT_EQ(mixAt480, 1.0);
}

// A negative slew time makes the mixes jump to their targets. With dry at 0 and high-pass at 1
// from the very first frame, the high-pass of a step shows nearly the whole step.
TEST(StereoSvfStage, NegativeSlewMeansJump)
{
    StereoSvfStage stage;
    stage.setControlSlewTime(-1.0);
    stage.setDryMix(0.0);
    stage.setHighpassMix(1.0);
    double outL = 0.0, outR = 0.0;
    stage.processSample(1.0, 1.0, outL, outR);
    // First frame high-pass of a step from rest is close to the step.
    EXPECT_GT(outL, 0.8);
}

TEST(StereoSvfStage, BypassLeavesChannelStatesWhereTheyWere)
{
    StereoSvfStage a;
    StereoSvfStage b;
    for (StereoSvfStage* s : {&a, &b})
    {
        s->setDryMix(0.0);
        s->setLowpassMix(1.0);
    }
    double l = 0.0, r = 0.0;
    for (int i = 0; i < 10; ++i)
    {
        a.processSample(1.0, 1.0, l, r);
        b.processSample(1.0, 1.0, l, r);
    }
    // a passes through bypass for a while; its filter state must not move.
    a.setDryMix(1.0);
    a.setLowpassMix(0.0);
    for (int i = 0; i < 100; ++i)
        a.processSample(-3.0, 7.0, l, r);
    a.setDryMix(0.0);
    a.setLowpassMix(1.0);
    double la = 0.0, lb = 0.0;
    a.processSample(1.0, 1.0, la, r);
    b.processSample(1.0, 1.0, lb, r);
    // a spent 100 frames in bypass on different input. An exact match with b, which stayed on the
    // filter path, shows that bypass left a's filter states where they were.
    EXPECT_EQ(la, lb);
}

} // namespace
