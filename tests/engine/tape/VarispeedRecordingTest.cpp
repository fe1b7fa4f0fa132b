#include "engine/tape/CoreTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <random>
#include <vector>

namespace
{

using namespace tolv;

constexpr double kSampleRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;
constexpr double kToneAmplitude = 0.5;
constexpr std::uint32_t kBufferFrames = 200000;
constexpr double kStartPhase = 100000.0;
constexpr std::uint32_t kAnalysisFrames = 8192;
constexpr std::uint32_t kPlaybackLeadIn = 64;

double decibels(double gain)
{
    return 20.0 * std::log10(std::max(gain, 1e-12));
}

// Level of the component at frequency hz relative to the recorded tone,
// through a 4-term Blackman-Harris window (side lobes below -92 dB).
double levelDb(const std::vector<double>& signal, double hz)
{
    std::complex<double> sum{};
    double windowSum = 0.0;
    const double n = static_cast<double>(signal.size());
    for (std::size_t i = 0; i < signal.size(); ++i)
    {
        const double x = 2.0 * kPi * static_cast<double>(i) / (n - 1.0);
        const double w =
            0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2.0 * x) - 0.01168 * std::cos(3.0 * x);
        windowSum += w;
        sum += w * signal[i] * std::polar(1.0, -2.0 * kPi * hz * static_cast<double>(i) / kSampleRate);
    }
    return decibels(2.0 * std::abs(sum) / windowSum / kToneAmplitude);
}

// Where a frequency lands once sampled at rate fs: in [0, fs / 2].
double folded(double hz, double fs)
{
    const double f = std::fmod(hz, fs);
    return f > 0.5 * fs ? fs - f : f;
}

struct Transport
{
    Transport() : left(kBufferFrames, 0.0), right(kBufferFrames, 0.0)
    {
        transport.initialize(kSampleRate, left.data(), right.data(), kBufferFrames, 0, kBufferFrames, 0.0);
    }

    // Records input (the same on both channels) with keep 0 and write 1, or
    // plays when input is empty; returns the left output.
    std::vector<double> run(const std::vector<double>& input, std::uint32_t frames)
    {
        std::vector<double> outL(frames), outR(frames);
        CoreTransport::ProcessContext context;
        context.inputLeft = input.empty() ? nullptr : input.data();
        context.inputRight = context.inputLeft;
        context.outputLeft = outL.data();
        context.outputRight = outR.data();
        context.numFrames = frames;
        context.bufferKeepGain = 0.0;
        context.inputWriteGain = 1.0;
        transport.processBlock(context);
        return outL;
    }

    std::vector<double> left, right;
    CoreTransport transport;
};

std::vector<double> tone(double hz, std::uint32_t frames)
{
    std::vector<double> x(frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        x[i] = kToneAmplitude * std::sin(2.0 * kPi * hz * i / kSampleRate);
    return x;
}

// Records a tone at recordRate, then plays the middle of what was written at
// playRate. Positions are chosen so the playback reads only written frames.
std::vector<double> recordAndPlay(double hz, double recordRate, double playRate)
{
    const std::uint32_t analysisSpan =
        static_cast<std::uint32_t>(std::ceil(std::fabs(playRate) * (kAnalysisFrames + kPlaybackLeadIn))) + 64;
    const double writtenSpan = std::max(analysisSpan, 1u) + 4096.0 * std::max(1.0, std::fabs(recordRate));
    const auto recordFrames = static_cast<std::uint32_t>(std::ceil(writtenSpan / std::fabs(recordRate)));

    Transport t;
    t.transport.cutToPositionAndRate(kStartPhase, recordRate);
    t.transport.setRecordEnabled(true);
    t.run(tone(hz, recordFrames), recordFrames);
    t.transport.setRecordEnabled(false);

    const double direction = recordRate > 0.0 ? 1.0 : -1.0;
    const double middle = kStartPhase + direction * 0.5 * writtenSpan;
    const double playDirection = playRate > 0.0 ? 1.0 : -1.0;
    t.transport.cutToPositionAndRate(middle - playDirection * 0.5 * analysisSpan, playRate);
    std::vector<double> out = t.run({}, kPlaybackLeadIn + kAnalysisFrames);
    out.erase(out.begin(), out.begin() + kPlaybackLeadIn);
    return out;
}

struct Measurement
{
    double toneDb;  // the recorded tone, when the written rate can hold it
    double aliasDb; // the tone folded by the written rate, when it cannot
    // The loudest image of the tone around a multiple of the input rate
    // (which the write resampler's interpolation lets through a little),
    // folded by the written rate.
    double imageDb;
};

// Frequencies here are of the input: played back at playRate the buffer
// sounds them scaled by |playRate / recordRate|.
Measurement measure(double hz, double recordRate, double playRate)
{
    const std::vector<double> out = recordAndPlay(hz, recordRate, playRate);
    const double scale = std::fabs(playRate / recordRate);
    const double writtenRate = kSampleRate * std::fabs(recordRate);
    // Not the tone itself, nor so close to it that its main lobe counts, and
    // only what the playback can sound.
    auto audibleApart = [&](double f)
    { return std::fabs(f - hz) >= 60.0 && f * scale < 0.5 * kSampleRate - 60.0 && f * scale >= 60.0; };
    Measurement m{-240.0, -240.0, -240.0};
    if (hz < 0.5 * writtenRate)
        m.toneDb = levelDb(out, hz * scale);
    else if (audibleApart(folded(hz, writtenRate)))
        m.aliasDb = levelDb(out, folded(hz, writtenRate) * scale);
    for (const double image :
         {kSampleRate - hz, kSampleRate + hz, 2.0 * kSampleRate - hz, 2.0 * kSampleRate + hz})
    {
        const double f = folded(image, writtenRate);
        if (audibleApart(f))
            m.imageDb = std::max(m.imageDb, levelDb(out, f * scale));
    }
    return m;
}

// Tones and recording rates, played back at the recording rate and at 1.
// Below rate 1 the written Nyquist (half the sample rate times |rate|) bounds
// what the tape can hold: a tone up to half of it keeps its level, one above
// it leaves only faint aliases. From rate 1 up every tone fits, nothing folds
// and nothing is filtered: levels are what the write resampler's 4-point
// interpolation gives, within 1 dB up to 10 kHz. Its images of in-band tones
// (around the input rate) are printed but not held to a limit here.
TEST(VarispeedRecording, TonesKeepTheirLevelAndLeaveNoAliasesAtEveryRate)
{
    const double tones[] = {1000.0, 5000.0, 10000.0, 15000.0, 20000.0};
    const double rates[] = {0.25, 0.5, 0.73, -0.5, 1.5, 2.0, 4.0};
    std::printf("%8s %8s %8s %10s %10s %10s\n", "tone Hz", "rec rate", "play", "tone dB", "alias dB",
                "image dB");
    for (const double rate : rates)
    {
        const double writtenNyquist = 0.5 * kSampleRate * std::fabs(rate);
        for (const double hz : tones)
        {
            for (const double playRate : {rate, 1.0})
            {
                const Measurement m = measure(hz, rate, playRate);
                std::printf("%8.0f %8.2f %8.2f %10.2f %10.2f %10.2f\n", hz, rate, playRate, m.toneDb,
                            m.aliasDb, m.imageDb);
                SCOPED_TRACE(::testing::Message()
                             << hz << " Hz recorded at " << rate << ", played at " << playRate);
                if (std::fabs(rate) >= 1.0)
                {
                    if (hz <= 10000.0)
                    {
                        EXPECT_NEAR(m.toneDb, 0.0, 1.0);
                    }
                    continue;
                }
                if (hz <= 0.5 * writtenNyquist)
                    EXPECT_NEAR(m.toneDb, 0.0, 0.5);
                else if (hz < writtenNyquist)
                    EXPECT_LT(m.toneDb, 0.5);
                else
                {
                    EXPECT_LT(m.aliasDb, -40.0);
                    EXPECT_LT(m.imageDb, -40.0);
                }
            }
        }
    }
}

// From rate 1 up the input reaches the write resampler untouched: what is
// written is the resampler's output for the raw input, bit for bit.
TEST(VarispeedRecording, FromRateOneUpTheInputIsWrittenUnfiltered)
{
    for (const double rate : {1.0, 1.5, -2.0, 4.0})
    {
        Transport t;
        t.transport.cutToPositionAndRate(kStartPhase, rate);
        t.transport.setRecordEnabled(true);
        WriteResampler resampler;
        resampler.setStep(std::fabs(rate));
        std::mt19937 random(7);
        std::normal_distribution<double> noise(0.0, 0.3);
        for (int frame = 0; frame < 2000; ++frame)
        {
            const double x = noise(random);
            t.run({x}, 1);
            const WriteResampler::Frames expected = resampler.processFrame(makeStereoPair(x, x));
            const auto& written = t.transport.lastWriteActivitySnapshot();
            ASSERT_EQ(written.count, static_cast<std::uint32_t>(expected.count)) << "rate " << rate;
            for (int j = 0; j < expected.count; ++j)
                ASSERT_EQ(t.left[written.indices[j]], expected.sample(j)[0])
                    << "rate " << rate << " frame " << frame;
        }
    }
}

// Material from 100 Hz to 6 kHz, falling off like pink noise.
struct Partial
{
    double hz, amplitude, phase;
};
constexpr Partial kMaterial[] = {
    {100.0, 0.3, 0.1}, {370.0, 0.2, 1.3}, {1100.0, 0.14, 2.9}, {2900.0, 0.09, 0.7}, {6100.0, 0.06, 4.1}};

double material(double frame)
{
    double x = 0.0;
    for (const Partial& p : kMaterial)
        x += p.amplitude * std::sin(2.0 * kPi * p.hz * frame / kSampleRate + p.phase);
    return x;
}

// The largest second difference the material can have when sampled every
// 1 / rate input frames: a sine of amplitude a sampled at angle step w has
// second differences up to a * 4 sin^2(w / 2).
double materialCurvature(double rate)
{
    double bound = 0.0;
    for (const Partial& p : kMaterial)
    {
        const double halfStep = std::min(0.5 * kPi, kPi * p.hz / (kSampleRate * rate));
        bound += p.amplitude * 4.0 * std::sin(halfStep) * std::sin(halfStep);
    }
    return bound;
}

// Runs the material through the anti-alias filter as the transport does
// while the rate moves frame by frame: every second difference of what it
// passes on must stay within what the material itself has at the input rate.
// The filter engaging, letting go or retuning with a step would stand out.
void expectNoStepWhileTheRateMoves(const char* name, std::uint32_t frames, double (*rateAt)(std::uint32_t))
{
    AntiAliasFilter filter;
    filter.prepare(kSampleRate);
    double older = 0.0, previous = 0.0, worst = 0.0;
    for (std::uint32_t frame = 0; frame < frames; ++frame)
    {
        filter.updateCutoffForRate(rateAt(frame));
        const double x = material(frame);
        const double y = filter.process(makeStereoPair(x, -x))[0];
        if (frame >= 2)
            worst = std::max(worst, std::fabs(y - 2.0 * previous + older) / materialCurvature(1.0));
        older = previous;
        previous = y;
    }
    std::printf("%s: worst second difference %.3f of what the material allows\n", name, worst);
    EXPECT_LT(worst, 1.05) << name;
}

TEST(VarispeedRecording, FilterEngagesAndRetunesWithoutStepsAsTheRateMovesThroughOne)
{
    // Down from 1 to 0.05 in a quarter of a second and up again.
    expectNoStepWhileTheRateMoves("tape stop", 40000,
                                  [](std::uint32_t frame)
                                  {
                                      const double ramp =
                                          std::fabs(static_cast<double>(frame) - 20000.0) / 12000.0;
                                      return std::clamp(0.05 + ramp * 0.95, 0.05, 1.0);
                                  });
    // A slow slew around 1, down to 0.8 and up to 1.2, twice.
    expectNoStepWhileTheRateMoves(
        "slew", 96000, [](std::uint32_t frame) { return 1.0 + 0.2 * std::sin(2.0 * kPi * frame / 48000.0); });
}

} // namespace
