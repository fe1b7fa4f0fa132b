#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>

namespace
{

using namespace tolv;
using tolv::testing::kPi;
using tolv::testing::sine;
using tolv::testing::VoiceRig;

double amplitudeAt(const std::vector<double>& buffer, std::size_t from, std::size_t n, double frequency)
{
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += buffer[from + i] * std::polar(1.0, -2.0 * kPi * frequency * i / 48000.0);
    return 2.0 * std::abs(sum) / static_cast<double>(n);
}

double peak(const std::vector<double>& v, std::size_t from, std::size_t to)
{
    double p = 0.0;
    for (std::size_t i = from; i < to; ++i)
        p = std::max(p, std::fabs(v[i]));
    return p;
}

// Output, sends and tape, bit for bit.
void expectSameAudio(const VoiceRig& a, const VoiceRig& b)
{
    EXPECT_EQ(a.outputLeft, b.outputLeft);
    EXPECT_EQ(a.outputRight, b.outputRight);
    EXPECT_EQ(a.sendLeft, b.sendLeft);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

// One voice through a short session: record, overdub, cut, reverse, tape stop.
TEST(VoiceSession, RecordOverdubCutReverseAndTapeStop)
{
    constexpr std::uint32_t kStart = 4800;
    constexpr std::uint32_t kEnd = 4800 + 48000;
    VoiceRig rig(60000, kStart, kEnd, 0.01);
    Voice& voice = rig.voice;
    voice.setPostRollDurationSeconds(0.05);

    // Record new: one pass of 300 Hz replacing the (silent) tape.
    voice.setBufferKeepGain(0.0);
    voice.setPlaybackEnabled(true);
    voice.setRecordEnabled(true);
    rig.run(48000, sine(300.0, 0.3));
    voice.setRecordEnabled(false);
    rig.run(4000, sine(300.0, 0.3));
    EXPECT_EQ(voice.recordState(), RecordState::Idle);
    EXPECT_EQ(rig.eventsOfType(EventType::RecordStopping).size(), 1u);
    EXPECT_EQ(rig.eventsOfType(EventType::RecordFinished).size(), 1u);
    EXPECT_TRUE(voice.isBufferModified());
    EXPECT_NEAR(amplitudeAt(rig.left, kStart + 12000, 24000, 300.0), 0.3, 1e-3);

    // Overdub 1200 Hz on top with keep 1: both remain on the tape.
    voice.setBufferKeepGain(1.0);
    rig.run(48000 - 4000 - 960); // back to the loop start, less the post-roll frames
    voice.setRecordEnabled(true);
    rig.run(48000, sine(1200.0, 0.2));
    voice.setRecordEnabled(false);
    rig.run(4000, sine(1200.0, 0.2));
    EXPECT_NEAR(amplitudeAt(rig.left, kStart + 12000, 24000, 300.0), 0.3, 2e-3);
    EXPECT_NEAR(amplitudeAt(rig.left, kStart + 12000, 24000, 1200.0), 0.2, 2e-3);
    // What plays is the mixture through the tape stage: louder than either part.
    rig.clearCapture();
    rig.run(4800);
    EXPECT_GT(peak(rig.outputLeft, 0, 4800), 0.3);

    // Cut to the middle of the loop.
    ASSERT_TRUE(voice.cutToNormalizedPosition(0.5).ok());
    rig.run(1000);
    EXPECT_NEAR(voice.activeHeadPositionSeconds() * 48000.0, kStart + 24000 + 1000, 1.0);

    // Reverse: the head runs down and wraps at the loop start.
    voice.setPlaybackRate(-1.0);
    rig.clearCapture();
    rig.run(25000 + 100);
    EXPECT_LT(voice.activeHeadPositionSeconds() * 48000.0, kEnd);
    EXPECT_GT(voice.activeHeadPositionSeconds() * 48000.0, kEnd - 200);
    ASSERT_EQ(rig.eventsOfType(EventType::LoopWrapped).size(), 1u);

    // Tape stop: the speed glides down while the heads fade; then silence at
    // the position where the stop was pressed.
    voice.setTapeStopMode(Voice::TapeStopMode::Stop);
    const double pressedAt = voice.activeHeadPositionSeconds();
    voice.setPlaybackEnabled(false);
    rig.clearCapture();
    rig.run(480);
    EXPECT_EQ(voice.tapeStopFactor(), 0.0078125);
    rig.run(2000);
    // Only the tape stage's filter tails remain.
    EXPECT_LT(peak(rig.outputLeft, 600, 2480), 1e-4);
    EXPECT_EQ(voice.displayHeadPositionSeconds(), pressedAt);
    EXPECT_FALSE(voice.coreTransport().transportStateSnapshot().audible);
}

// One frame per block forces every frame through the full frame steps;
// larger blocks let the transport take steady runs at once. The same session
// must give the same output, sends, events and tape, bit for bit.
TEST(VoiceSession, BlockSizeDoesNotChangeTheResult)
{
    auto render = [](std::uint32_t block)
    {
        auto rig = std::make_unique<VoiceRig>(60000, 2000, 50000, 0.01);
        Voice& voice = rig->voice;
        voice.setPostRollDurationSeconds(0.2);
        voice.setBufferKeepGain(0.7);
        voice.setBufferKeepFilterCutoffHz(3000.0);
        voice.setPostHpfCutoffHz(30.0);
        voice.setResetEverySeconds(1.7);
        voice.setResetToPercent(25.0);
        voice.setSendReverb(0.5);
        voice.setPlaybackEnabled(true);
        voice.setRecordEnabled(true);
        const auto input = sine(330.0, 0.4);
        rig->run(120000, input, block); // wraps while recording: shadow writes
        voice.setPlaybackRateSlewTime(0.05);
        voice.setPlaybackRate(-0.6);
        voice.setPostPanSlewTime(0.01);
        voice.setPostPanPosition(-0.4);
        voice.setSendSlewTime(0.02);
        voice.setSendReverb(0.1);
        voice.setPostOutputGainSlewTime(0.03);
        voice.setPostGain(1.5);
        rig->run(30000, input, block);
        voice.setRecordEnabled(false);
        rig->run(20000, input, block);
        voice.setTapeStopMode(Voice::TapeStopMode::StartAndStop);
        voice.setPlaybackEnabled(false);
        rig->run(3000, input, block);
        voice.setPlaybackEnabled(true);
        voice.setPlaybackRate(1.3);
        rig->run(20000, input, block);
        EXPECT_TRUE(voice.setLoopBoundariesFrames(10000, 30000).ok());
        rig->run(30000, input, block);
        return rig;
    };
    const auto single = render(1);
    const auto blocks = render(256);
    expectSameAudio(*single, *blocks);
    ASSERT_EQ(single->events.size(), blocks->events.size());
    for (std::size_t i = 0; i < single->events.size(); ++i)
    {
        EXPECT_EQ(single->events[i].type, blocks->events[i].type);
        EXPECT_EQ(single->events[i].timelineSample, blocks->events[i].timelineSample);
    }
    EXPECT_GT(blocks->voice.wrapCount(), 3u);
    EXPECT_EQ(single->voice.recordedEndFrame(), blocks->voice.recordedEndFrame());
}

// Notes sound while the transport is stopped; a stopped, silent transport
// takes whole runs at once. Its input filter keeps its state through them, so
// recording afterwards sounds the same as with every frame stepped.
TEST(VoiceSession, BlockSizeDoesNotChangeNotesOnAStoppedTransport)
{
    auto render = [](std::uint32_t block)
    {
        auto rig = std::make_unique<VoiceRig>(60000, 2000, 50000, 0.01);
        Voice& voice = rig->voice;
        voice.preFilterStage().setDryMix(0.0);
        voice.preFilterStage().setLowpassMix(1.0);
        voice.preFilterStage().setCutoffHz(800.0);
        voice.preFilterStage().setResonance(0.6);
        const auto input = sine(330.0, 0.4);
        voice.setPlaybackEnabled(true);
        voice.setRecordEnabled(true);
        rig->run(30000, input, block);
        voice.setRecordEnabled(false);
        voice.setPlaybackEnabled(false);
        rig->run(5000, input, block);
        voice.setNotePlaybackParams({0.01, 0.02, 0.6, 0.05, Voice::NoteStartMode::LoopStart, 10.0, 0.0, 0.0});
        for (std::uint8_t note : {55, 60, 67, 72})
            voice.noteOn(note, 100);
        rig->run(20000, input, block);
        voice.setPlaybackRateSlewTime(0.01);
        voice.setPlaybackRate(0.75);
        voice.noteOff(60);
        rig->run(7000, input, block);
        voice.setPlaybackEnabled(true);
        voice.setRecordEnabled(true);
        rig->run(6000, input, block);
        return rig;
    };
    const auto single = render(1);
    const auto blocks = render(256);
    expectSameAudio(*single, *blocks);
    EXPECT_EQ(single->events.size(), blocks->events.size());
}

// In a loop a few frames long the heads read right up to the loop's edges,
// where the shadow writes of a recording that has wrapped land. Steady runs
// must not let their reads see those mirrors any later (or earlier) than
// frame-by-frame processing does.
TEST(VoiceSession, BlockSizeDoesNotChangeTheResultInATinyLoop)
{
    struct Case
    {
        double recordRate;
        double playRate;
    };
    for (const Case c : {Case{-0.5, 0.36}, Case{0.3, 0.3}, Case{-0.3, -0.3}, Case{0.8, 1.0}})
    {
        auto render = [c](std::uint32_t block)
        {
            auto rig = std::make_unique<VoiceRig>(3000, 1000, 1026, 0.0);
            Voice& voice = rig->voice;
            voice.setPostRollDurationSeconds(0.2);
            voice.setBufferKeepGain(0.8);
            voice.setPlaybackRate(c.recordRate);
            voice.setPlaybackEnabled(true);
            voice.setRecordEnabled(true);
            const auto input = sine(440.0, 0.5);
            rig->run(400, input, block); // wraps while recording: shadow writes
            voice.setPlaybackRate(c.playRate);
            rig->run(3000, input, block);
            return rig;
        };
        const auto single = render(1);
        const auto blocks = render(256);
        EXPECT_EQ(single->outputLeft, blocks->outputLeft) << c.recordRate << " " << c.playRate;
        EXPECT_EQ(single->left, blocks->left) << c.recordRate << " " << c.playRate;
        EXPECT_GT(blocks->voice.wrapCount(), 10u);
    }
}

} // namespace
