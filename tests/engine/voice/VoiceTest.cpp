/*
 * Unit tests of Voice run through VoiceRig. They cover configuration checks, the playback path
 * rebuilt by hand from CoreTransport, LinearSmoother and StereoTapeStage and compared bit for bit,
 * the post filters and their clamps, and constant-power pan with post-fader sends and their ramps.
 * Further tests cover the tape-stop modes, periodic reset, wrap and record events on their exact
 * frames, loading, clearing and moving the loop, and the combined slew setters. Many tests build
 * two rigs with identical tapes, change one and compare its output against the other or against a
 * computed reference.
 */
#include "VoiceTestSupport.h"

#include "dsp/StereoTapeStage.h"
#include "engine/tape/CoreTransport.h"
#include "engine/core/LinearSmoother.h"
#include "engine/core/ParameterRanges.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace
{

using namespace tolv;
using tolv::testing::kPi;
using tolv::testing::sine;
using tolv::testing::VoiceRig;

// Each channel gets its own seeded uniform noise in ±0.5, so every read position is distinct and a
// seed always gives the same tape.
void fillNoise(VoiceRig& rig, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    for (std::size_t i = 0; i < rig.left.size(); ++i)
    {
        rig.left[i] = dist(random);
        rig.right[i] = dist(random);
    }
}

TEST(Voice, RefusesUseBeforeInitialisationAndBadConfigurations)
{
    Voice voice;
    Voice::ProcessContext context;
    context.numFrames = 1;
    // Before initialize each call must report InvalidState rather than touch a buffer.
    EXPECT_EQ(voice.processBlock(context).code, StatusCode::InvalidState);
    double frame[1] = {0.0};
    EXPECT_EQ(voice.loadAudioData(frame, frame, 1).code, StatusCode::InvalidState);
    EXPECT_EQ(voice.clearAudioData().code, StatusCode::InvalidState);
    EXPECT_EQ(voice.setLoopBoundariesFrames(0, 1).code, StatusCode::InvalidState);
    EXPECT_EQ(voice.cutToNormalizedPosition(0.5).code, StatusCode::InvalidState);

    std::vector<double> buffer(100);
    // The baseline: 100 frames with the loop from 10 to 100; the default sample rate is accepted,
    // as the unchanged copy shows.
    Voice::Configuration good;
    good.bufferLeft = buffer.data();
    good.bufferRight = buffer.data();
    good.bufferFrames = 100;
    good.loopStartFrame = 10;
    good.loopEndFrame = 100;
    // Each case starts from a fresh copy of the baseline, applies one change and initializes the
    // same voice, so each failure is caused by that change alone.
    auto with = [&](auto change)
    {
        Voice::Configuration c = good;
        change(c);
        return voice.initialize(c).code;
    };
    EXPECT_EQ(with([](auto& c) { c.bufferLeft = nullptr; }), StatusCode::InvalidArgument);
    EXPECT_EQ(with([](auto& c) { c.bufferFrames = 0; }), StatusCode::InvalidArgument);
    EXPECT_EQ(with([](auto& c) { c.sampleRate = 0.0; }), StatusCode::InvalidArgument);
    // A start equal to the buffer length is refused and an end of 101 is refused, while an end of
    // 100 passes, so the loop end may reach the buffer length but not go past it.
    EXPECT_EQ(with([](auto& c) { c.loopStartFrame = 100; }), StatusCode::InvalidArgument);
    EXPECT_EQ(with([](auto& c) { c.loopEndFrame = 101; }), StatusCode::InvalidArgument);
    // The accepted case runs last and leaves the voice initialized for the checks below.
    EXPECT_EQ(with([](auto&) {}), StatusCode::Ok);

    // An empty block succeeds even with every pointer null.
    context.numFrames = 0;
    EXPECT_TRUE(voice.processBlock(context).ok());
    context.numFrames = 1;
    // The same context with one frame now fails on its null buffers instead.
    EXPECT_EQ(voice.processBlock(context).code, StatusCode::NullPointer);
}

// The voice's playback path must be exactly: rate smoother × tape-stop factor
// into the transport, the transport's read, the tape stage, then pan and
// volume; the pre, post and biquad filters are exact bypasses by default.
TEST(Voice, PlaybackPathMatchesTheChainOfItsComponentsBitForBit)
{
    VoiceRig rig(20000, 1000, 9000, 0.01);
    fillNoise(rig, 5);
    // The copies give the hand-built reference the same tape and show at the end that playback
    // alone leaves the tape untouched.
    const std::vector<double> copyLeft = rig.left;
    const std::vector<double> copyRight = rig.right;
    Voice& voice = rig.voice;
    voice.setPlaybackRateSlewTime(0.02);
    voice.setPostPanPosition(0.3);
    voice.setPostOutputGain(0.5);
    voice.setPlaybackEnabled(true);
    voice.setPlaybackRate(0.73);

    std::vector<double> refLeft = copyLeft;
    std::vector<double> refRight = copyRight;
    CoreTransport transport;
    // Same sample rate, buffer length, loop of 1000 to 9000 and crossfade as the rig, but reading
    // its own copy of the noise.
    transport.initialize(48000.0, refLeft.data(), refRight.data(), 20000, 1000, 9000, 0.01);
    transport.forceStopAtCurrentPhase();
    transport.setPlaybackEnabled(true);
    // Glides from rate 1 to 0.73 over 0.02 s, which is 960 frames, one step per frame as the voice
    // is expected to do.
    LinearSmoother rate(1.0);
    rate.setRampTimeSeconds(0.02, 48000.0);
    rate.setTarget(0.73);
    StereoTapeStage tape;
    // Pan 0.3 gives theta = 1.3·π/4; the left gain is cos theta and the right sin theta, and the
    // reference applies them and volume 0.5 in full from frame 0.
    const double theta = (0.3 + 1.0) * kPi / 4.0;

    rig.run(30000);
    for (std::size_t i = 0; i < 30000; ++i)
    {
        // The tape-stop factor is 1 while playing, so only the clamped smoothed rate reaches the
        // transport.
        transport.setPlaybackRate(clampPlaybackRate(rate.step()));
        double left = 0.0;
        double right = 0.0;
        CoreTransport::ProcessContext frame;
        frame.outputLeft = &left;
        frame.outputRight = &right;
        frame.numFrames = 1;
        // One frame per call, so the rate can change on every frame.
        transport.processBlock(frame);
        tape.processSample(left, right);
        // Exact equality holds only with the same grouping: the pan gain times the volume first,
        // then the sample.
        ASSERT_EQ(rig.outputLeft[i], left * (std::cos(theta) * 0.5)) << i;
        ASSERT_EQ(rig.outputRight[i], right * (std::sin(theta) * 0.5)) << i;
    }
    EXPECT_EQ(rig.left, copyLeft);
}

TEST(Voice, PostFiltersBypassBitExactlyAndEngageAwayFromTheirDefaults)
{
    VoiceRig plain(48000, 0, 48000, 0.01);
    VoiceRig touched(48000, 0, 48000, 0.01);
    for (VoiceRig* rig : {&plain, &touched})
    {
        fillNoise(*rig, 9);
        rig->voice.setPlaybackEnabled(true);
    }
    // Both post filters start bypassed.
    EXPECT_TRUE(touched.voice.isPostHpfBypassed());
    EXPECT_TRUE(touched.voice.isPostLpfBypassed());
    // 11 Hz engages the high-pass, and the two outputs must then differ.
    touched.voice.setPostHpfCutoffHz(11.0);
    EXPECT_FALSE(touched.voice.isPostHpfBypassed());
    plain.run(2000);
    touched.run(2000);
    EXPECT_NE(plain.outputLeft, touched.outputLeft);

    // Back at 10 Hz it is bypassed again, and the next 2000 frames equal the plain voice bit for
    // bit, so nothing of the filter's state carries over.
    touched.voice.setPostHpfCutoffHz(10.0);
    EXPECT_TRUE(touched.voice.isPostHpfBypassed());
    // Clearing the capture limits the comparison to the new frames.
    plain.clearCapture();
    touched.clearCapture();
    plain.run(2000);
    touched.run(2000);
    EXPECT_EQ(plain.outputLeft, touched.outputLeft);
    EXPECT_EQ(plain.outputRight, touched.outputRight);
}

TEST(Voice, PostFilterSettingsClampToTheSampleRate)
{
    // At 32 kHz an 18 kHz low-pass cutoff clamps to 14400, which is 0.45 × 32000, and the filter
    // stays engaged.
    VoiceRig rig(1000, 0, 1000, 0.0, 32000.0);
    Voice& voice = rig.voice;
    voice.setPostLpfCutoffHz(18000.0);
    EXPECT_EQ(voice.getPostLpfCutoffHz(), 14400.0);
    EXPECT_FALSE(voice.isPostLpfBypassed());
    voice.setPostHpfQ(std::nan(""));
    // A NaN Q falls back to 1/√2.
    EXPECT_EQ(voice.getPostHpfQ(), 0.7071067811865476);
    voice.setPostOutputGain(10.0);
    // A gain of 10 clamps to 10^(12/20); a negative gain through setPostGain clamps to 0 on the
    // same target.
    EXPECT_EQ(voice.postOutputGainTarget(), 3.9810717055349722);
    voice.setPostGain(-1.0);
    EXPECT_EQ(voice.postOutputGainTarget(), 0.0);
}

TEST(Voice, PanIsConstantPowerAndSendsArePostFader)
{
    struct Case
    {
        double pan;
        double leftGain;
        double rightGain;
    };
    // Hard left, centre at equal power, hard right, and -7, which must clamp to hard left.
    const Case cases[] = {
        {-1.0, 1.0, 0.0}, {0.0, std::cos(kPi / 4.0), std::sin(kPi / 4.0)}, {1.0, 0.0, 1.0}, {-7.0, 1.0, 0.0}};
    VoiceRig reference(48000, 0, 48000, 0.01);
    for (std::size_t i = 0; i < 48000; ++i)
        reference.left[i] = reference.right[i] = 0.4 * std::sin(2.0 * kPi * 300.0 * i / 48000.0);
    VoiceRig rig = VoiceRig(48000, 0, 48000, 0.01);
    (void)rig;
    for (const Case& c : cases)
    {
        VoiceRig panned(48000, 0, 48000, 0.01);
        panned.left = reference.left;
        panned.right = reference.right;
        panned.voice.setPostPanPosition(c.pan);
        panned.voice.setPostOutputGain(2.0);
        panned.voice.setSendReverb(0.25);
        panned.voice.setPlaybackEnabled(true);
        panned.run(4000);

        // The same voice centred and at unity gives the signal before pan.
        VoiceRig centred(48000, 0, 48000, 0.01);
        centred.left = reference.left;
        centred.right = reference.right;
        centred.voice.setPlaybackEnabled(true);
        centred.run(4000);
        // A centred voice at unity carries cos π/4 on the left, so dividing that out recovers the
        // signal before pan.
        const double centre = std::cos(kPi / 4.0);
        for (std::size_t i = 100; i < 4000; i += 97)
        {
            const double before = centred.outputLeft[i] / centre;
            // The tolerance covers the rounding of that division.
            EXPECT_NEAR(panned.outputLeft[i], before * c.leftGain * 2.0, 1e-12) << c.pan;
            EXPECT_NEAR(panned.outputRight[i], before * c.rightGain * 2.0, 1e-12) << c.pan;
            // Exact equality: each send is the output after pan and volume times the send level,
            // so sends are post-fader.
            EXPECT_EQ(panned.sendLeft[i], panned.outputLeft[i] * 0.25);
            EXPECT_EQ(panned.sendRight[i], panned.outputRight[i] * 0.25);
        }
    }
}

// Pan, volume and send ramps move on every frame and end mid-block: each
// output frame is the signal before pan under the three ramps' values at
// that frame.
TEST(Voice, PanVolumeAndSendRampsStepEveryFrame)
{
    VoiceRig centred(48000, 0, 48000, 0.01);
    fillNoise(centred, 4);
    VoiceRig ramped(48000, 0, 48000, 0.01);
    ramped.left = centred.left;
    ramped.right = centred.right;
    Voice& voice = ramped.voice;
    // Ramps of 480, 960 and 240 frames; with 100-frame blocks each ends in the middle of a block.
    voice.setPostPanSlewTime(0.01);
    voice.setPostOutputGainSlewTime(0.02);
    voice.setSendSlewTime(0.005);
    voice.setPostPanPosition(-0.6);
    voice.setPostGain(1.7);
    voice.setSendReverb(0.4);
    for (VoiceRig* rig : {&centred, &ramped})
    {
        rig->voice.setPlaybackEnabled(true);
        rig->run(2000, {}, 100);
    }

    // The reference smoothers start from the voice's defaults, pan 0, gain 1 and send 0, and step
    // once per frame.
    LinearSmoother pan(0.0);
    LinearSmoother gain(1.0);
    LinearSmoother send(0.0);
    pan.setRampTimeSeconds(0.01, 48000.0);
    gain.setRampTimeSeconds(0.02, 48000.0);
    send.setRampTimeSeconds(0.005, 48000.0);
    pan.setTarget(-0.6);
    gain.setTarget(1.7);
    send.setTarget(0.4);
    const double centre = std::cos(kPi / 4.0);
    for (std::size_t i = 0; i < 2000; ++i)
    {
        const double theta = (pan.step() + 1.0) * kPi / 4.0;
        const double g = gain.step();
        const double s = send.step();
        ASSERT_NEAR(ramped.outputLeft[i], centred.outputLeft[i] / centre * std::cos(theta) * g, 1e-12) << i;
        ASSERT_NEAR(ramped.outputRight[i], centred.outputRight[i] / centre * std::sin(theta) * g, 1e-12) << i;
        ASSERT_EQ(ramped.sendLeft[i], ramped.outputLeft[i] * s) << i;
        ASSERT_EQ(ramped.sendRight[i], ramped.outputRight[i] * s) << i;
    }
    // The pan ramp lands exactly on its target.
    EXPECT_EQ(voice.postPanCurrent(), -0.6);
}

// Bus 2 gets only its left pointer, pre-filled with 7.0 so any write to it would show; bus 3 gets
// both pointers.
void checkSendPairs(VoiceRig& rig, double slew)
{
    std::vector<double> in(64, 0.0), outL(64), outR(64), bus2L(64, 7.0), bus3L(64), bus3R(64);
    Voice::ProcessContext context;
    context.inputLeft = in.data();
    context.inputRight = in.data();
    context.outputLeft = outL.data();
    context.outputRight = outR.data();
    context.sendBus2Left = bus2L.data();
    context.sendBus3Left = bus3L.data();
    context.sendBus3Right = bus3R.data();
    context.numFrames = 64;
    ASSERT_TRUE(rig.voice.processBlock(context).ok());
    for (std::size_t i = 0; i < 64; ++i)
    {
        // Untouched, since only one pointer of the pair was set.
        EXPECT_EQ(bus2L[i], 7.0);
        // Clamped to 1; ramping from 0 when slewed.
        const double send3 = slew > 0.0 ? (i + 1) / 480.0 : 1.0;
        EXPECT_NEAR(bus3L[i], outL[i] * send3, 1e-12 * std::fabs(outL[i]));
        EXPECT_NEAR(bus3R[i], outR[i] * send3, 1e-12 * std::fabs(outR[i]));
    }
}

TEST(Voice, SendPairsAreWrittenOnlyWhenBothPointersAreSet)
{
    for (double slew : {0.0, 0.01})
    {
        VoiceRig rig(4800, 0, 4800, 0.01);
        fillNoise(rig, 2);
        rig.voice.setPlaybackEnabled(true);
        rig.voice.setSendSlewTime(slew);
        rig.voice.setSendBus2(0.5);
        rig.voice.setSendBus3(2.0);
        checkSendPairs(rig, slew);
    }
}

TEST(Voice, TapeStopRampsFollowTheirModes)
{
    // A 1 s crossfade makes each tape-stop ramp 48000 frames long, as the checks below show.
    VoiceRig rig(96000, 0, 96000, 1.0);
    Voice& voice = rig.voice;
    fillNoise(rig, 4);
    voice.setTapeStopMode(Voice::TapeStopMode::Stop);
    voice.setPlaybackEnabled(true);
    EXPECT_EQ(voice.tapeStopFactor(), 1.0);
    rig.run(1000);

    voice.setPlaybackEnabled(false);
    EXPECT_TRUE(voice.isTapeStopRampActive());
    // 24000 frames is half the ramp; the square root of 0.0078125 is about 0.0884.
    rig.run(24000);
    // Half way in time the speed is the geometric mean: exponential glide,
    // symmetric smoothstep timing.
    EXPECT_NEAR(voice.tapeStopFactor(), std::sqrt(0.0078125), 1e-3);
    // 24000 + 23999 frames and the ramp is still active; the next frame ends it at exactly 48000.
    rig.run(23999);
    EXPECT_TRUE(voice.isTapeStopRampActive());
    rig.run(1);
    EXPECT_FALSE(voice.isTapeStopRampActive());
    // The stop ends at this floor, not at zero.
    EXPECT_EQ(voice.tapeStopFactor(), 0.0078125);

    // In Stop mode, starting again jumps straight back to full speed.
    voice.setPlaybackEnabled(true);
    EXPECT_EQ(voice.tapeStopFactor(), 1.0);

    // In StartAndStop mode, after a full stop the start begins at the floor and glides up over
    // another 48000 frames (100 + 47900).
    voice.setTapeStopMode(Voice::TapeStopMode::StartAndStop);
    voice.setPlaybackEnabled(false);
    rig.run(48000);
    voice.setPlaybackEnabled(true);
    EXPECT_EQ(voice.tapeStopFactor(), 0.0078125);
    rig.run(100);
    // The head runs at the factor times the asked rate.
    EXPECT_NEAR(voice.activeHeadPlaybackRate(), voice.tapeStopFactor(), 1e-15);
    EXPECT_LT(voice.activeHeadPlaybackRate(), 0.01);
    rig.run(47900);
    EXPECT_EQ(voice.tapeStopFactor(), 1.0);
    EXPECT_EQ(voice.activeHeadPlaybackRate(), 1.0);

    voice.setPlaybackEnabled(false);
    rig.run(100);
    // Switching to None mid-ramp ends the ramp and restores full speed at once.
    voice.setTapeStopMode(Voice::TapeStopMode::None);
    EXPECT_EQ(voice.tapeStopFactor(), 1.0);
    EXPECT_FALSE(voice.isTapeStopRampActive());
}

TEST(Voice, ZeroCrossfadeMakesEveryTapeStopChangeImmediate)
{
    // With no crossfade the stop lands on the floor at once, with no ramp.
    VoiceRig rig(4800, 0, 4800, 0.0);
    rig.voice.setTapeStopMode(Voice::TapeStopMode::StartAndStop);
    rig.voice.setPlaybackEnabled(true);
    EXPECT_EQ(rig.voice.tapeStopFactor(), 1.0);
    rig.voice.setPlaybackEnabled(false);
    EXPECT_EQ(rig.voice.tapeStopFactor(), 0.0078125);
    EXPECT_FALSE(rig.voice.isTapeStopRampActive());
}

TEST(Voice, PeriodicResetCutsEveryIntervalOfPlayback)
{
    // Reset every 2 s, or 0 for no reset, always to 50% of the 96000-frame loop.
    for (double every : {2.0, 0.0})
    {
        VoiceRig rig(100000, 0, 96000, 0.0);
        rig.voice.setResetEverySeconds(every);
        rig.voice.setResetToPercent(50.0);
        rig.voice.setPlaybackEnabled(true);
        // 96000 frames is both one pass of the loop and 2 s, so the head has just wrapped to 0 and
        // the first reset is due.
        rig.run(96000);
        EXPECT_NEAR(rig.voice.activeHeadPositionSeconds(), 0.0, 1e-9);
        rig.run(1);
        // With the reset on, the head jumps to 50% of 96000, which is 48000, then moves one frame;
        // without it, it simply moves to 1.
        const double expected = every > 0.0 ? 48001.0 : 1.0;
        EXPECT_NEAR(rig.voice.activeHeadPositionSeconds() * 48000.0, expected, 1e-6) << every;
        rig.run(95999);
        rig.run(1);
        // After another 96000 frames the reset fires again at 48001; without it the head has
        // wrapped once more, to 1.
        EXPECT_NEAR(rig.voice.activeHeadPositionSeconds() * 48000.0,
                    every > 0.0 ? 48001.0 : 96001.0 - 96000.0, 1e-6);
    }
}

TEST(Voice, PeriodicResetJumpingBackIsNotAWrap)
{
    // Every 0.5 s is 24000 frames, always back to 0. After 60000 frames the resets at 24000 and
    // 48000 leave the head at 12000, and it never reaches the loop end.
    VoiceRig rig(100000, 0, 96000, 0.01);
    rig.voice.setResetEverySeconds(0.5);
    rig.voice.setResetToPercent(0.0);
    rig.voice.setPlaybackEnabled(true);
    rig.run(60000);
    EXPECT_NEAR(rig.voice.activeHeadPositionSeconds() * 48000.0, 12000.0, 1e-6);
    EXPECT_EQ(rig.voice.wrapCount(), 0u);
    EXPECT_TRUE(rig.eventsOfType(EventType::LoopWrapped).empty());
}

TEST(Voice, PeriodicResetRealignsWhenTheIntervalChangesWhilePlaying)
{
    VoiceRig rig(200000, 0, 200000, 0.0);
    rig.voice.setResetToPercent(0.0);
    rig.voice.setPlaybackEnabled(true);
    rig.run(1000);
    // 0.5 s = 24000 frames: the next reset is at the next multiple after 1000.
    rig.voice.setResetEverySeconds(0.5);
    // The head is at 24000 after 24000 frames in all, so the reset, counted from the playback
    // start, falls on the next frame and brings the head to 0, then 1.
    rig.run(23000);
    EXPECT_NEAR(rig.voice.activeHeadPositionSeconds() * 48000.0, 24000.0, 1e-6);
    rig.run(1);
    EXPECT_NEAR(rig.voice.activeHeadPositionSeconds() * 48000.0, 1.0, 1e-6);
}

TEST(Voice, WrapsAreDetectedInBothDirections)
{
    struct Case
    {
        double rate;
        std::uint64_t firstWrapFrame;
        // Backwards the new head starts at the loop end itself, one frame
        // beyond the last frame of the loop, so a pass takes one frame more.
        std::uint64_t period;
    };
    // Loop 1000 to 2000. Forwards the first wrap falls on frame 999 and then every 1000 frames;
    // backwards it falls on frame 0 and then every 1001 frames.
    for (Case c : {Case{1.0, 999, 1000}, Case{-1.0, 0, 1001}})
    {
        VoiceRig rig(4000, 1000, 2000, 0.001);
        rig.voice.setPlaybackRate(c.rate);
        rig.voice.setPlaybackEnabled(true);
        // Each run has exactly ten wraps: forwards the last is on 9999, backwards on 9009, and the
        // next would be 10010.
        rig.run(10000, {}, 100);
        EXPECT_EQ(rig.voice.wrapCount(), 10u) << c.rate;
        const auto wraps = rig.eventsOfType(EventType::LoopWrapped);
        ASSERT_EQ(wraps.size(), 10u);
        for (std::size_t k = 0; k < wraps.size(); ++k)
        {
            EXPECT_EQ(wraps[k].timelineSample, c.firstWrapFrame + c.period * k) << c.rate;
            // frameOffset is the wrap's position inside its 100-frame block.
            EXPECT_EQ(wraps[k].frameOffset, wraps[k].timelineSample % 100);
            EXPECT_EQ(wraps[k].voiceId, 3u);
        }
    }
}

TEST(Voice, TransportAndRecordEventsLandOnTheirFrames)
{
    VoiceRig rig(48000, 0, 48000, 0.01);
    Voice& voice = rig.voice;
    voice.setPlaybackEnabled(true);
    voice.setRecordEnabled(true);
    // Recording starting at frame 0 gives exactly one TransportChanged event, at 0.
    rig.run(1000, {}, 100);
    auto changed = rig.eventsOfType(EventType::TransportChanged);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].timelineSample, 0u);

    voice.setRecordEnabled(false);
    // Stopping at frame 1000 gives the second TransportChanged event and RecordStopping there;
    // RecordFinished comes 480 frames later, and its offset 80 is 1480 mod 100.
    rig.run(2000, {}, 100);
    changed = rig.eventsOfType(EventType::TransportChanged);
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[1].timelineSample, 1000u);
    const auto stopping = rig.eventsOfType(EventType::RecordStopping);
    const auto finished = rig.eventsOfType(EventType::RecordFinished);
    ASSERT_EQ(stopping.size(), 1u);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(stopping[0].timelineSample, 1000u);
    // Post-roll 0 still holds one frame, then the 480-frame ramp.
    EXPECT_EQ(finished[0].timelineSample, 1480u);
    EXPECT_EQ(finished[0].frameOffset, 80u);
    EXPECT_EQ(voice.recordState(), RecordState::Idle);

    // Without a voice id or scheduler nothing is emitted, and nothing breaks.
    voice.setScheduler(nullptr);
    voice.setPlaybackEnabled(false);
    rig.run(100);
    // Draining with no scheduler set only has to run through.
    rig.drainEvents();
}

TEST(Voice, LoadAudioDataReplacesTheLoop)
{
    VoiceRig rig(48000, 100, 40000, 0.01);
    fillNoise(rig, 1);
    rig.voice.setPlaybackEnabled(true);
    rig.run(5000);
    std::vector<double> data(1000, 0.25);
    // A null channel, zero frames, or more frames than the 48000-frame buffer are refused, and the
    // failed calls come before the valid load.
    EXPECT_EQ(rig.voice.loadAudioData(nullptr, data.data(), 1000).code, StatusCode::NullPointer);
    EXPECT_EQ(rig.voice.loadAudioData(data.data(), data.data(), 0).code, StatusCode::InvalidArgument);
    EXPECT_EQ(rig.voice.loadAudioData(data.data(), data.data(), 48001).code, StatusCode::InvalidArgument);
    ASSERT_TRUE(rig.voice.loadAudioData(data.data(), data.data(), 1000).ok());
    // After loading 1000 frames the rest of the buffer is zeroed, and the loop, the recorded span
    // and the reference span all become 0 to 1000.
    for (std::size_t i = 0; i < 48000; ++i)
        ASSERT_EQ(rig.left[i], i < 1000 ? 0.25 : 0.0) << i;
    Voice& v = rig.voice;
    EXPECT_EQ(v.loopStartFrame(), 0u);
    EXPECT_EQ(v.loopEndFrame(), 1000u);
    EXPECT_EQ(v.recordedStartFrame(), 0u);
    EXPECT_EQ(v.recordedEndFrame(), 1000u);
    EXPECT_TRUE(v.hasRecordedReferenceSpan());
    EXPECT_EQ(v.recordedReferenceEndFrame(), 1000u);
    EXPECT_TRUE(v.isBufferModified());
    EXPECT_EQ(v.wrapCount(), 0u);
    // The new head starts at the loop start.
    EXPECT_EQ(v.activeHeadPositionSeconds(), 0.0);
    rig.run(3000);
    // The load reset the wrap count, so 3000 frames over the 1000-frame loop give exactly 3 wraps.
    EXPECT_EQ(v.wrapCount(), 3u);

    // Backwards, loading starts the head at the end.
    v.setPlaybackRate(-1.0);
    rig.run(10);
    ASSERT_TRUE(v.loadAudioData(data.data(), data.data(), 500).ok());
    // While running backwards, loading 500 frames puts the head at the new loop end, 500.
    EXPECT_EQ(v.activeHeadPositionSeconds() * 48000.0, 500.0);
}

TEST(Voice, ClearAudioDataSilencesTheBufferAndForgetsTheRecording)
{
    VoiceRig rig(48000, 100, 40000, 0.01);
    std::vector<double> data(2000, 0.5);
    ASSERT_TRUE(rig.voice.loadAudioData(data.data(), data.data(), 2000).ok());
    ASSERT_TRUE(rig.voice.setLoopBoundariesFrames(100, 1500).ok());
    rig.voice.setPlaybackEnabled(true);
    rig.run(3000);
    // Clearing zeroes the whole buffer and drops the reference span, the modified flag and the
    // wrap count. The recorded span falls back to the loop, 100 to 1500, and the loop itself
    // stays.
    ASSERT_TRUE(rig.voice.clearAudioData().ok());
    for (double sample : rig.left)
        ASSERT_EQ(sample, 0.0);
    Voice& v = rig.voice;
    EXPECT_EQ(v.recordedStartFrame(), 100u);
    EXPECT_EQ(v.recordedEndFrame(), 1500u);
    EXPECT_FALSE(v.hasRecordedReferenceSpan());
    EXPECT_FALSE(v.isBufferModified());
    EXPECT_EQ(v.wrapCount(), 0u);
    EXPECT_EQ(v.loopEndFrame(), 1500u);
}

TEST(Voice, LoopBoundariesMoveTheHeadInsideAndTheRecordedSpan)
{
    // No crossfade, so boundary changes and cuts act at once.
    VoiceRig rig(48000, 0, 10000, 0.0);
    Voice& v = rig.voice;
    v.setPlaybackEnabled(true);
    rig.run(5000);
    // A loop with equal start and end, or one ending past the 48000-frame buffer, is refused.
    EXPECT_EQ(v.setLoopBoundariesFrames(10, 10).code, StatusCode::InvalidArgument);
    EXPECT_EQ(v.setLoopBoundariesFrames(0, 48001).code, StatusCode::InvalidArgument);
    // Phase 5000 lies outside [20000, 21000): cut to 20000 + (5000 - 20000) mod 1000.
    ASSERT_TRUE(v.setLoopBoundariesFrames(20000, 21000).ok());
    rig.run(1);
    // (5000 - 20000) mod 1000 is 0, so the head lands on 20000 and then moves one frame.
    EXPECT_NEAR(v.activeHeadPositionSeconds() * 48000.0, 20001.0, 1e-9);
    // Entirely after the recorded span [0, 10000): its end moves to the region's end.
    EXPECT_EQ(v.recordedEndFrame(), 21000u);
    EXPECT_EQ(v.recordedStartFrame(), 0u);

    // Positions outside [0, 1], such as 1.5, and NaN are refused.
    EXPECT_EQ(v.cutToNormalizedPosition(1.5).code, StatusCode::InvalidArgument);
    EXPECT_EQ(v.cutToNormalizedPosition(std::nan("")).code, StatusCode::InvalidArgument);
    ASSERT_TRUE(v.cutToNormalizedPosition(0.25).ok());
    rig.run(1);
    // A quarter of the 1000-frame loop is 250, which gives 20250 and then one frame on.
    EXPECT_NEAR(v.activeHeadPositionSeconds() * 48000.0, 20251.0, 1e-9);
}

// A slew time and a target set together skip the ramp restart when the ramp
// length stays: the output must match setting the two one after the other,
// frame for frame, whether the ramp is running, done, or has no length.
TEST(Voice, PanAndVolumeWithSlewRampAsTheTwoSettersDo)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Step
    {
        double pan, panSlew, gain, gainSlew;
        std::uint32_t framesAfter;
    };
    const Step steps[] = {
        {0.5, 0.05, 1.5, 0.02, 300},   // new ramp lengths
        {-0.5, 0.05, 0.5, 0.02, 100},  // same lengths, mid-ramp
        {-0.5, 0.05, 0.5, 0.02, 4000}, // same targets, to the end
        {0.2, 0.01, 1.2, 0.03, 50},    // new lengths mid-ramp
        {0.1, 0.0, 0.9, 0.0, 50},      // no ramp
        {0.3, -1.0, 1.1, nan, 50},     // invalid times count as no ramp
        {-0.3, 0.0, 0.4, 0.0, 50},
        {0.7, 0.02, nan, 0.02, 80},    // a target the voice ignores
        {-0.7, 0.02, inf, 0.02, 80},
        {0.0, 0.02, 1.0, 0.02, 2000},
    };
    // Both rigs get the same noise. One uses the slew and value setters one after the other, the
    // other uses the combined setters.
    VoiceRig apart(48000, 0, 48000, 0.01);
    fillNoise(apart, 9);
    VoiceRig together(48000, 0, 48000, 0.01);
    together.left = apart.left;
    together.right = apart.right;
    for (VoiceRig* rig : {&apart, &together})
    {
        rig->voice.setPlaybackEnabled(true);
        // 64 frames of playback first, so the steps begin on a running voice.
        rig->run(64);
    }
    for (const Step& step : steps)
    {
        apart.voice.setPostPanSlewTime(step.panSlew);
        apart.voice.setPostPanPosition(step.pan);
        apart.voice.setPostOutputGainSlewTime(step.gainSlew);
        apart.voice.setPostOutputGain(step.gain);
        together.voice.setPostPanWithSlew(step.pan, step.panSlew);
        together.voice.setPostOutputGainWithSlew(step.gain, step.gainSlew);
        // 64-frame blocks, so the ramps of different lengths end at different points inside
        // blocks.
        apart.run(step.framesAfter, {}, 64);
        together.run(step.framesAfter, {}, 64);
    }
    ASSERT_EQ(apart.outputLeft.size(), together.outputLeft.size());
    for (std::size_t i = 0; i < apart.outputLeft.size(); ++i)
    {
        // The two outputs must agree frame for frame and bit for bit.
        ASSERT_EQ(apart.outputLeft[i], together.outputLeft[i]) << i;
        ASSERT_EQ(apart.outputRight[i], together.outputRight[i]) << i;
    }
}

} // namespace
