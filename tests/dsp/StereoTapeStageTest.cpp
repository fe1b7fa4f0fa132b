/*
 * Checks StereoTapeStage, which for each stereo frame multiplies the input by the pregain and adds
 * the bias times a peak follower shared by both channels. It then saturates with tanh, removes DC,
 * saturates again and applies a low-shelf bass boost, as checkAgainstModel writes out step by
 * step. Setters clamp and keep their values across reset, while reset and prepare act only on the
 * running state and the follower's time constants. processSample works in place on one frame and
 * processBlock on arrays, and the tests require the same bits from both, however a block is split.
 * processBassSample runs the shelf alone on a caller-owned BassState so that its response can be
 * measured.
 */
#include "dsp/StereoTapeStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace
{

using namespace tolv;

constexpr double kPi = 3.14159265358979323846;

// The expected defaults: no bias, unity pregain, a 110 Hz shelf at Q 1/√2 with 0 dB of boost, and
// the follower at rest.
TEST(StereoTapeStage, DefaultsMatchTheDocumentedState)
{
    StereoTapeStage stage;
    EXPECT_EQ(stage.getTapeBias(), 0.0);
    EXPECT_EQ(stage.getTapePregain(), 1.0);
    EXPECT_EQ(stage.getTapeBassFrequency(), 110.0);
    EXPECT_EQ(stage.getTapeBassBoost(), 0.0);
    EXPECT_EQ(stage.getTapeBassQ(), 0.7071067811865476);
    EXPECT_EQ(stage.getFollowerValue(), 0.0);
}

// The bass frequency is held between about 32.70 and 261.63 Hz. Bias has a floor of -2, pregain a
// ceiling of 16, boost a floor of 0 dB and Q a floor of 0.25.
TEST(StereoTapeStage, SettersClampToTheirRanges)
{
    StereoTapeStage stage;
    stage.setTapeBassFrequency(20.0);
    EXPECT_EQ(stage.getTapeBassFrequency(), 32.70319566257483);
    stage.setTapeBassFrequency(1000.0);
    EXPECT_EQ(stage.getTapeBassFrequency(), 261.6255653005986);
    stage.setTapeBias(-5.0);
    EXPECT_EQ(stage.getTapeBias(), -2.0);
    stage.setTapePregain(100.0);
    EXPECT_EQ(stage.getTapePregain(), 16.0);
    stage.setTapeBassBoost(-3.0);
    EXPECT_EQ(stage.getTapeBassBoost(), 0.0);
    stage.setTapeBassQ(0.0);
    EXPECT_EQ(stage.getTapeBassQ(), 0.25);
}

// A constant 0.5 saturates to a constant, which the DC blocker (pole 0.99 in the model) drains.
// After 48000 frames what remains scales with 0.99^48000, which is far below 1e-9.
TEST(StereoTapeStage, ConstantInputDecaysToZeroThroughTheDcBlocker)
{
    StereoTapeStage stage;
    double left = 0.0;
    double right = 0.0;
    for (int i = 0; i < 48000; ++i)
    {
        left = 0.5;
        right = 0.5;
        stage.processSample(left, right);
    }
    EXPECT_NEAR(left, 0.0, 1e-9);
    EXPECT_NEAR(right, 0.0, 1e-9);
}

TEST(StereoTapeStage, FirstFrameFollowsTheDocumentedSteps)
{
    StereoTapeStage stage;
    stage.setTapePregain(2.0);
    stage.setTapeBias(1.0);
    double left = 0.25;
    double right = -0.1;
    stage.processSample(left, right);

    // The attack for a 1 ms time constant at 48 kHz is exp(-1/48) ≈ 0.97938. From a zero follower,
    // the first peak, max(|2 × 0.25|, |2 × -0.1|) = 0.5, moves it to (1 - attack) × 0.5.
    const double attack = std::exp(-1.0 / (0.001 * 48000.0));
    EXPECT_NEAR(attack, 0.9793821813312401, 1e-15);
    const double follower = (1.0 - attack) * 0.5;
    EXPECT_DOUBLE_EQ(stage.getFollowerValue(), follower);
    // DC blocker on the first frame passes its input (all states zero).
    EXPECT_NEAR(left, std::tanh(std::tanh(0.5 + follower)), 1e-15);
    EXPECT_NEAR(right, std::tanh(std::tanh(-0.2 + follower)), 1e-15);
}

TEST(StereoTapeStage, SaturationFollowsTanhFromSilenceToTheRails)
{
    // First frame from rest: out = tanh(tanh(drive × x)) with the follower
    // and bias at zero, so the saturator alone is visible.
    for (double x : {0.0, 1e-12, -3e-7, 0.01, -0.2, 0.5, 1.0, -2.0, 6.0, -16.0, 300.0, -1e6})
    {
        StereoTapeStage stage;
        double left = x;
        double right = -x;
        stage.processSample(left, right);
        EXPECT_NEAR(left, std::tanh(std::tanh(x)), 1e-15) << x;
        EXPECT_NEAR(right, -std::tanh(std::tanh(x)), 1e-15) << x;
        // The two tanh stages keep every output within [-1, 1], even for an input of -1e6.
        EXPECT_LE(std::fabs(left), 1.0);
    }
}

// Measures the shelf's response by evaluating its transfer function from an
// impulse response: a change of coefficients shows up as a wrong gain.
std::complex<double> shelfResponse(StereoTapeStage& stage, double frequency, double sampleRate)
{
    // A fresh BassState starts at rest, so feeding 1 and then zeros yields the shelf's impulse
    // response. Summing h[n]·e^(-jωn) over 200000 samples gives its transfer function at the
    // chosen frequency, once the response has died away.
    StereoTapeStage::BassState<double> state;
    std::complex<double> sum = 0.0;
    for (int n = 0; n < 200000; ++n)
    {
        const double h = stage.processBassSample(n == 0 ? 1.0 : 0.0, state);
        sum += h * std::polar(1.0, -2.0 * kPi * frequency / sampleRate * n);
    }
    return sum;
}

TEST(StereoTapeStage, BassShelfHasItsBoostAtDcAndUnityAtNyquist)
{
    StereoTapeStage stage;
    stage.setTapeBassBoost(12.0);
    stage.setTapeBassFrequency(110.0);
    stage.setTapeBassQ(0.7071067811865476);
    // 12 dB is 10^(12/20) ≈ 3.98107 at DC. At 24000 Hz, the Nyquist frequency for 48 kHz, the low
    // shelf leaves the gain at 1.
    EXPECT_NEAR(std::abs(shelfResponse(stage, 0.0, 48000.0)), 3.9810717055349722, 1e-9);
    EXPECT_NEAR(std::abs(shelfResponse(stage, 24000.0, 48000.0)), 1.0, 1e-9);
}

TEST(StereoTapeStage, ZeroBoostIsTheIdentityShelf)
{
    StereoTapeStage stage;
    // Going back to 0 dB after a boost must restore exact pass-through, so the coefficients set by
    // the earlier 6 dB boost must no longer scale the signal.
    stage.setTapeBassBoost(6.0);
    stage.setTapeBassBoost(0.0);
    StereoTapeStage::BassState<double> state;
    for (double x : {0.3, -0.7, 0.1, 0.9})
        EXPECT_EQ(stage.processBassSample(x, state), x);
}

// Half-wave asymmetry after the first saturator, read through the follower
// being steady: a biased tanh of a loud sine gives unequal peaks.
double halfWaveAsymmetry(double bias)
{
    StereoTapeStage stage;
    stage.setTapeBias(bias);
    double maxOut = 0.0;
    double minOut = 0.0;
    for (int i = 0; i < 48000; ++i)
    {
        // A 0.9 amplitude sine at 1 kHz runs for one second. Peaks are taken only from the second
        // half, after the follower has settled.
        double left = 0.9 * std::sin(2.0 * kPi * 1000.0 * i / 48000.0);
        double right = left;
        stage.processSample(left, right);
        if (i > 24000)
        {
            maxOut = std::max(maxOut, left);
            minOut = std::min(minOut, left);
        }
    }
    // Sum of the positive and negative peaks: zero for a symmetric waveform, and away from zero
    // once bias offsets the saturator.
    return maxOut + minOut;
}

TEST(StereoTapeStage, BiasMakesTheSaturationAsymmetric)
{
    EXPECT_NEAR(halfWaveAsymmetry(0.0), 0.0, 1e-3);
    EXPECT_GT(std::fabs(halfWaveAsymmetry(2.0)), 0.05);
}

TEST(StereoTapeStage, ResetClearsStatesButKeepsSettings)
{
    StereoTapeStage stage;
    stage.setTapeBassBoost(6.0);
    stage.setTapePregain(3.0);
    double l = 0.8;
    double r = 0.8;
    stage.processSample(l, r);
    // reset must clear the follower and filter states but keep the settings. The reset stage and a
    // fresh stage with the same settings must then give the same bits on the next frame.
    stage.reset();
    EXPECT_EQ(stage.getFollowerValue(), 0.0);
    EXPECT_EQ(stage.getTapePregain(), 3.0);

    StereoTapeStage fresh;
    fresh.setTapeBassBoost(6.0);
    fresh.setTapePregain(3.0);
    double l1 = 0.4, r1 = -0.2, l2 = 0.4, r2 = -0.2;
    stage.processSample(l1, r1);
    fresh.processSample(l2, r2);
    EXPECT_EQ(l1, l2);
    EXPECT_EQ(r1, r2);
}

TEST(StereoTapeStage, PrepareRecomputesTheFollowerForTheRate)
{
    StereoTapeStage stage;
    // After prepare(0.0) the follower still uses the 48 kHz attack, exp(-1/48). prepare(96000)
    // switches it to exp(-1/96) and also clears the follower, because the second frame's value
    // keeps no trace of the first.
    stage.prepare(0.0);
    double l = 1.0, r = 0.0;
    stage.processSample(l, r);
    EXPECT_DOUBLE_EQ(stage.getFollowerValue(), 1.0 - 0.9793821813312401);
    stage.prepare(96000.0);
    l = 1.0;
    r = 0.0;
    stage.processSample(l, r);
    EXPECT_DOUBLE_EQ(stage.getFollowerValue(), 1.0 - std::exp(-1.0 / 96.0));
}

// The stage written out step by step with the library's tanh, one channel
// at a time: block processing, the two-lane arithmetic and the fast
// saturator must all agree with it.
void checkAgainstModel(double boostDb)
{
    StereoTapeStage stage;
    stage.setTapePregain(3.0);
    stage.setTapeBias(1.5);
    stage.setTapeBassBoost(boostDb);
    stage.setTapeBassFrequency(80.0);
    stage.setTapeBassQ(2.0);

    // Low-shelf coefficients from the bilinear transform. v is the linear boost, k =
    // tan(π·80/48000), and the Q of 2 enters as k/2. Everything is scaled by n so that a0 is 1.
    const double v = std::pow(10.0, boostDb / 20.0);
    const double k = std::tan(kPi * 80.0 / 48000.0);
    const double n = 1.0 / (1.0 + k / 2.0 + k * k);
    const double b0 = (1.0 + std::sqrt(v) * k / 2.0 + v * k * k) * n;
    const double b1 = 2.0 * (v * k * k - 1.0) * n;
    const double b2 = (1.0 - std::sqrt(v) * k / 2.0 + v * k * k) * n;
    const double a1 = 2.0 * (k * k - 1.0) * n;
    const double a2 = (1.0 - k / 2.0 + k * k) * n;
    // The follower attacks over 48 frames (1 ms) and releases over 960 frames (20 ms) at 48 kHz.
    const double attack = std::exp(-1.0 / 48.0);
    const double release = std::exp(-1.0 / 960.0);

    constexpr unsigned kFrames = 5000;
    std::vector<double> left(kFrames), right(kFrames);
    for (unsigned i = 0; i < kFrames; ++i)
    {
        // The left channel switches between loud and quiet every 500 frames, so the follower both
        // attacks and releases. The right channel carries a 0.2 offset for the DC blocker to
        // remove.
        left[i] = (i % 1000 < 500 ? 1.5 : 0.05) * std::sin(2.0 * kPi * 220.0 * i / 48000.0);
        right[i] = 0.7 * std::sin(2.0 * kPi * 3000.0 * i / 48000.0) + 0.2;
    }
    std::vector<double> outLeft = left, outRight = right;
    // The input is split into two blocks at frame 1000, so all state must carry across the
    // boundary.
    stage.processBlock(outLeft.data(), outRight.data(), 1000);
    stage.processBlock(outLeft.data() + 1000, outRight.data() + 1000, kFrames - 1000);

    double follower = 0.0;
    double dcIn[2] = {0.0, 0.0}, dcOut[2] = {0.0, 0.0};
    double x1[2] = {}, x2[2] = {}, y1[2] = {}, y2[2] = {};
    for (unsigned i = 0; i < kFrames; ++i)
    {
        double x[2] = {3.0 * left[i], 3.0 * right[i]};
        const double peak = std::max(std::fabs(x[0]), std::fabs(x[1]));
        const double c = follower < peak ? attack : release;
        follower = (1.0 - c) * peak + c * follower;
        for (int ch = 0; ch < 2; ++ch)
        {
            const double s = std::tanh(x[ch] + 1.5 * follower);
            const double dc = s - dcIn[ch] + 0.99 * dcOut[ch];
            dcIn[ch] = s;
            dcOut[ch] = dc;
            const double t = std::tanh(dc);
            const double y = b0 * t + b1 * x1[ch] + b2 * x2[ch] - a1 * y1[ch] - a2 * y2[ch];
            x2[ch] = x1[ch];
            x1[ch] = t;
            y2[ch] = y1[ch];
            y1[ch] = y;
        }
        // The tolerance is 1e-12 because the stage's own saturator and lane arithmetic need not
        // round exactly like std::tanh.
        ASSERT_NEAR(outLeft[i], y1[0], 1e-12) << boostDb << " dB, frame " << i;
        ASSERT_NEAR(outRight[i], y1[1], 1e-12) << i;
    }
}

TEST(StereoTapeStage, BlockMatchesAStepByStepModelWithLibraryTanh)
{
    checkAgainstModel(9.0);
    // No boost: the shelf is skipped, and its history still kept.
    checkAgainstModel(0.0);
}

// Blocks of any length, across the internal runs, give exactly what frame
// by frame gives, with and without the shelf.
TEST(StereoTapeStage, BlocksEqualFrameByFrameExactly)
{
    for (const double boostDb : {0.0, 9.0})
    {
        StereoTapeStage byBlock, byFrame;
        for (StereoTapeStage* stage : {&byBlock, &byFrame})
        {
            stage->setTapePregain(2.5);
            stage->setTapeBias(0.8);
            stage->setTapeBassBoost(boostDb);
        }
        constexpr unsigned kFrames = 300;
        std::vector<double> left(kFrames), right(kFrames);
        for (unsigned i = 0; i < kFrames; ++i)
        {
            left[i] = std::sin(2.0 * kPi * 440.0 * i / 48000.0);
            right[i] = 0.3 * std::sin(2.0 * kPi * 90.0 * i / 48000.0) - 0.1;
        }
        std::vector<double> blockLeft = left, blockRight = right;
        // An odd split at 129 frames makes the second block start partway through the first
        // block's internal runs.
        byBlock.processBlock(blockLeft.data(), blockRight.data(), 129);
        byBlock.processBlock(blockLeft.data() + 129, blockRight.data() + 129, kFrames - 129);
        for (unsigned i = 0; i < kFrames; ++i)
        {
            byFrame.processSample(left[i], right[i]);
            ASSERT_EQ(blockLeft[i], left[i]) << boostDb << " dB, frame " << i;
            ASSERT_EQ(blockRight[i], right[i]) << boostDb << " dB, frame " << i;
        }
    }
}

} // namespace
