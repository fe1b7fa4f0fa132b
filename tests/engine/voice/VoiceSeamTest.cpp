#include "SeamClickDetector.h"
#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace
{

using namespace tolv;
using tolv::testing::kPi;
using tolv::testing::SeamReport;
using tolv::testing::sine;
using tolv::testing::VoiceRig;

constexpr double kRate = 48000.0;
// 440.5 periods per loop: a careless seam jumps between opposite phases
// of the sine.
constexpr double kFrequency = 440.5;
constexpr double kAmplitude = 0.5;

double largestJump(const VoiceRig& rig, std::size_t i)
{
    return tolv::testing::largestJump(rig.outputLeft, rig.outputRight, i);
}

// The click detector around every LoopWrapped event.
SeamReport measureSeams(const VoiceRig& rig, std::uint64_t fromFrame, std::uint32_t window)
{
    std::vector<std::uint64_t> wraps;
    for (const EventRecord& e : rig.events)
        if (e.type == EventType::LoopWrapped)
            wraps.push_back(e.timelineSample);
    return tolv::testing::measureSeams(rig.outputLeft, rig.outputRight, wraps, fromFrame, window);
}

// Records the sine from the loop start (the loop end backwards) for the given
// number of frames, replacing what was there, with a post-roll; then plays
// several passes with no input and checks every seam.
void recordThenCheckSeams(double rate, std::uint64_t recordFrames, const char* label)
{
    constexpr std::uint32_t kLoopStart = 24000;
    constexpr std::uint32_t kLoopEnd = 72000;
    VoiceRig rig(120000, kLoopStart, kLoopEnd, 0.02);
    Voice& voice = rig.voice;
    voice.setPostRollDurationSeconds(0.1);
    voice.setBufferKeepGain(0.0);
    voice.setPlaybackRate(rate);
    if (rate < 0)
        voice.cutToPositionAndRate(kLoopEnd / kRate, rate);
    voice.setPlaybackEnabled(true);
    voice.setRecordEnabled(true);
    const auto input = sine(kFrequency, kAmplitude);
    rig.run(recordFrames, input);
    voice.setRecordEnabled(false);
    // The performance goes on through the post-roll.
    rig.run(10000, input);
    ASSERT_EQ(voice.recordState(), RecordState::Idle) << label;

    const std::uint64_t playFrom = voice.getTimelineStartSample();
    rig.run(4 * 48000 + 1000);
    const SeamReport report = measureSeams(rig, playFrom + 2000, 1500);
    EXPECT_GE(report.wraps, 4u) << label;

    // The recorded sine's own largest step, away from seams and the stop.
    double clean = 0.0;
    for (std::size_t i = playFrom + 2000 + 8000; i < playFrom + 2000 + 12000; ++i)
        clean = std::max(clean, largestJump(rig, i));
    EXPECT_GT(clean, 0.01) << label;
    // Where two heads or two recordings cross with equal power, the sum of
    // two phases of the sine may be up to sqrt 2 louder; a click is far more.
    EXPECT_LT(report.largestJumpNearWraps, 1.5 * clean)
        << label << ": near wraps " << report.largestJumpNearWraps << ", clean " << clean;
    EXPECT_LT(report.largestJumpElsewhere, 1.5 * clean)
        << label << ": elsewhere " << report.largestJumpElsewhere << ", clean " << clean;
}

TEST(VoiceSeams, OnePassRecordedForwardsLoopsWithoutAClick)
{
    recordThenCheckSeams(1.0, 48000, "forwards");
}

TEST(VoiceSeams, OnePassRecordedBackwardsLoopsWithoutAClick)
{
    recordThenCheckSeams(-1.0, 48000, "backwards");
}

TEST(VoiceSeams, RecordingStoppedMidLoopLoopsWithoutAClick)
{
    recordThenCheckSeams(1.0, 48000 + 20000, "stopped mid-loop");
}

// Energy in each octave band of buffer[from, from + 480): bins 1, 2-3, 4-7,
// ..., 128-239 of its 100 Hz grid, in dB.
std::vector<double> octaveBandLevels(const std::vector<double>& buffer, std::size_t from)
{
    constexpr std::size_t kWindow = 480;
    std::vector<double> levels;
    for (std::size_t low = 1; low < kWindow / 2; low *= 2)
    {
        double energy = 0.0;
        for (std::size_t bin = low; bin < std::min(2 * low, kWindow / 2); ++bin)
        {
            std::complex<double> sum = 0.0;
            for (std::size_t i = 0; i < kWindow; ++i)
                sum +=
                    buffer[from + i] * std::polar(1.0, -2.0 * kPi * static_cast<double>(bin * i) / kWindow);
            energy += std::norm(sum);
        }
        levels.push_back(10.0 * std::log10(energy));
    }
    return levels;
}

// Thirty overdub passes of broadband material at keep 0.8: the keep filter
// runs on across the seam, so the material after the loop start ages as the
// rest of the loop does, at any keep cutoff.
TEST(VoiceOverdub, TheSeamAgesLikeTheRestOfTheLoop)
{
    constexpr std::uint32_t kLoopStart = 2000;
    constexpr std::uint32_t kLength = 48000;
    // Every harmonic of 100 Hz up to 23.9 kHz, at random phases: one period
    // is 480 frames, a whole number of them per loop, so that once the
    // passes have settled every 10 ms of the loop holds the same material.
    std::vector<double> period(480, 0.0);
    std::mt19937 random(5);
    for (int harmonic = 1; harmonic < 240; ++harmonic)
    {
        const double phase = std::uniform_real_distribution<double>(0.0, 2.0 * kPi)(random);
        for (std::size_t i = 0; i < period.size(); ++i)
            period[i] += 0.01 * std::sin(2.0 * kPi * harmonic * static_cast<double>(i) / 480.0 + phase);
    }
    const VoiceRig::Source broadband = [&](std::uint64_t frame, int) { return period[frame % 480]; };

    for (const double cutoff : {20.0, 200.0, 2000.0})
    {
        VoiceRig rig(kLoopStart + kLength + 4000, kLoopStart, kLoopStart + kLength, 0.01);
        Voice& voice = rig.voice;
        voice.setBufferKeepGain(0.8);
        voice.setBufferKeepFilterCutoffHz(cutoff);
        voice.setPlaybackEnabled(true);
        voice.setRecordEnabled(true);
        rig.run(30 * kLength + 960, broadband);
        const std::vector<double> tape = rig.left;

        const std::vector<double> seam = octaveBandLevels(tape, kLoopStart);
        const std::vector<double> middle = octaveBandLevels(tape, kLoopStart + kLength / 2);
        for (std::size_t band = 0; band < seam.size(); ++band)
            EXPECT_NEAR(seam[band], middle[band], 0.5) << "cutoff " << cutoff << " band " << band;

        voice.setRecordEnabled(false);
        rig.run(10000, broadband);
        const std::uint64_t playFrom = voice.getTimelineStartSample();
        rig.run(3 * kLength);
        const SeamReport report = measureSeams(rig, playFrom + 2000, 480);
        EXPECT_GE(report.wraps, 2u);
        EXPECT_LT(report.largestJumpNearWraps, report.largestJumpElsewhere) << "cutoff " << cutoff;
    }
}

// Amplitude of one frequency in buffer[from, from + n), by least squares on
// a whole number of periods.
double amplitudeAt(const std::vector<double>& buffer, std::size_t from, std::size_t n, double frequency)
{
    std::complex<double> sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += buffer[from + i] * std::polar(1.0, -2.0 * kPi * frequency * i / kRate);
    return 2.0 * std::abs(sum) / static_cast<double>(n);
}

// Ten overdub passes with keep 0.8 and the keep filter at 2 kHz: each pass
// multiplies old material by 0.8 and by the one-pole low-pass's gain, so the
// old material falls by (0.8 |H(f)|)^10, more at high frequencies.
TEST(VoiceOverdub, TenGenerationsDecayAsTheKeepGainAndFilterPredict)
{
    constexpr std::uint32_t kLength = 48000;
    const double frequencies[] = {200.0, 2000.0, 6000.0};
    VoiceRig rig(kLength + 1000, 0, kLength, 0.01);
    for (std::uint32_t i = 0; i < kLength; ++i)
    {
        double v = 0.0;
        for (double f : frequencies)
            v += 0.2 * std::sin(2.0 * kPi * f * i / kRate);
        rig.left[i] = rig.right[i] = v;
    }
    Voice& voice = rig.voice;
    voice.setBufferKeepGain(0.8);
    voice.setBufferKeepFilterCutoffHz(2000.0);
    voice.setPlaybackEnabled(true);
    voice.setRecordEnabled(true);
    // Ten passes over silence; the head starts at the loop start and writes
    // trail it by 8 frames, so every frame of the middle is passed ten times.
    rig.run(10 * kLength);
    voice.setRecordEnabled(false);
    rig.run(2000);

    const double a = 1.0 - std::exp(-2.0 * kPi * 2000.0 / kRate);
    auto predicted = [&](double f)
    {
        const std::complex<double> z = std::polar(1.0, -2.0 * kPi * f / kRate);
        const double h = std::abs(a / (1.0 - (1.0 - a) * z));
        return 0.2 * std::pow(0.8 * h, 10.0);
    };
    // The middle half: far from the record ramps at the loop start.
    const std::size_t from = kLength / 4;
    const std::size_t n = 24000; // whole periods of all three frequencies
    double measured[3];
    for (int k = 0; k < 3; ++k)
    {
        measured[k] = amplitudeAt(rig.left, from, n, frequencies[k]);
        EXPECT_NEAR(measured[k] / predicted(frequencies[k]), 1.0, 0.01) << frequencies[k];
    }
    // The tilt: high frequencies lose far more than the keep gain alone.
    EXPECT_NEAR(measured[2] / measured[0], predicted(6000.0) / predicted(200.0),
                0.01 * measured[2] / measured[0]);
    EXPECT_LT(measured[2] / measured[0], 0.01);
}

} // namespace
