/*
 * Tests the FVerbDSP plate reverb and the ReverbAdapter that drives it. TranscribedPlate computes
 * the plate one sample at a time from the processor's own controls and delay lengths, and the
 * chunked processor must match it exactly. Other tests check the delay lengths against ones given
 * at 29761 Hz, impulse timing, the predelay glide, a steady decay that flushes to zero,
 * boundedness at full decay, the declared controls, and clamping and NaN refusal. The adapter
 * tests check its prepare defaults, its no-op cases, that block size and reset leave the output
 * unchanged, and that non-finite input counts as silence.
 */
#include "dsp/DspUserInterface.h"
#include "dsp/FVerbDSP.h"
#include "dsp/ReverbAdapter.h"
#include "dsp/ScopedDenormalFlush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace tolv;
using Control = FVerbDSP::Control;

// The delay lengths below are given at this rate; at rate r each is expected to be within one
// sample of length · r / 29761.
constexpr double kPublishedRate = 29761.0;

// The plate's recurrences written out sample by sample, straight from their
// description, with no chunking: the real processor must match it exactly.
class TranscribedPlate
{
public:
    // Rate and pole both use the rate clamped to [1, 192000]. At 48 kHz the pole is 1 - 44.1/48000
    // = 0.99908125, a time constant of about 1088 samples, or 23 ms.
    explicit TranscribedPlate(const FVerbDSP& processor)
        : processor(processor), lengths(processor.delayLengths()),
          rate(static_cast<float>(std::clamp(processor.getSampleRate(), 1, 192000))),
          pole(static_cast<float>(1.0 - 44.1 / std::clamp(processor.getSampleRate(), 1, 192000)))
    {
        // One sine period in 65536 entries, indexed by phase · 65536.
        for (int i = 0; i < 65536; ++i)
            sine[static_cast<std::size_t>(i)] = static_cast<float>(std::sin(6.283185307179586 * i / 65536));
    }

    void process(const float* inLeft, const float* inRight, float* outLeft, float* outRight, int frames)
    {
        ScopedDenormalFlush flush;
        // Read once per call, so a control set between calls takes effect from that call's first
        // sample. Percentages become 0 to 1, and cutoffs become poles at the clamped rate.
        const float targets[11] = {get(Control::Predelay),
                                   get(Control::InputAmount) / 100.0f,
                                   FVerbDSP::onePolePole(get(Control::InputLowpass), rate),
                                   FVerbDSP::onePolePole(get(Control::InputHighpass), rate),
                                   get(Control::InputDiffusion1) / 100.0f,
                                   get(Control::InputDiffusion2) / 100.0f,
                                   get(Control::TailDensity) / 100.0f,
                                   get(Control::Decay) / 100.0f,
                                   FVerbDSP::onePolePole(get(Control::Damping), rate),
                                   get(Control::ModulatorFrequency),
                                   get(Control::ModulatorDepth)};
        for (int i = 0; i < frames; ++i)
        {
            // Every control is smoothed each sample by the same one-pole toward its target.
            for (int k = 0; k < 11; ++k)
                s[k] = pole * s[k] + (1.0f - pole) * targets[k];
            const float predelayMs = s[0], G = s[1], F = s[2], E = s[3], D1 = s[4], D2 = s[5], B = s[6],
                        K = s[7], A = s[8], modHz = s[9], depthMs = s[10];
            // The second tank allpass gain. Decay 0.82 gives 0.5, 0.10 gives 0.25 and 0.2 gives
            // 0.35, as DerivedGainsAtTheirLimits expects.
            const float K2 = std::clamp(K + 0.15f, 0.25f, 0.5f);

            // Milliseconds to whole samples, truncated: 150 ms at 48 kHz is 7200.
            const int predelay = std::clamp(static_cast<int>(predelayMs * (rate / 1000.0f)), 0, 65536);
            // The input is written before the predelayed read, so a predelay of 0 reads this
            // sample's input.
            at(preL, n) = G * inLeft[i];
            at(preR, n) = G * inRight[i];
            float x[2] = {at(preL, n - predelay), at(preR, n - predelay)};

            for (int ch = 0; ch < 2; ++ch)
            {
                // Input filtering per channel: u and v hold the lowpass (pole F) and highpass
                // (pole E) state, and the highpass output replaces x.
                u[ch] = x[ch] + F * u[ch];
                const float vNew = (1.0f - F) * u[ch] + E * v[ch];
                x[ch] = (1.0f + E) * 0.5f * (vNew - v[ch]);
                v[ch] = vNew;
                const auto& lattice = ch == 0 ? lengths.leftDiffusers : lengths.rightDiffusers;
                // Four input allpasses in series, the first two with gain D1 and the last two with
                // D2, at each channel's own lengths.
                for (std::size_t k = 0; k < 4; ++k)
                {
                    const float g = k < 2 ? D1 : D2;
                    const float d = at(diffusers[ch][k], n - lattice[k]);
                    const float q = x[ch] - g * d;
                    at(diffusers[ch][k], n) = q;
                    x[ch] = g * q + d;
                }
            }

            phase += modHz * (1.0f / rate);
            // Keeps the phase in [0, 1) by dropping its whole part.
            phase -= static_cast<float>(static_cast<int>(phase));
            // Half A's modulation runs a quarter period ahead of half B's.
            const float phaseA = phase + 0.25f >= 1.0f ? phase + 0.25f - 1.0f : phase + 0.25f;
            const float depth = depthMs * (rate / 1000.0f);
            // Each half takes the other channel's diffused input plus K times the other half's
            // cross output, delayed.
            const float intoA = x[1] + K * at(b.cross, n - lengths.crossBToA);
            const float intoB = x[0] + K * at(a.cross, n - lengths.crossAToB);
            // The target read tap is the centre plus depth times the sine, minus 1, truncated to
            // an int.
            half(a, intoA, static_cast<int>(lengths.modulatedCentreA + depth * lookup(phaseA)) - 1,
                 lengths.delayA, lengths.allpassA, B, K, K2, A);
            half(b, intoB, static_cast<int>(lengths.modulatedCentreB + depth * lookup(phase)) - 1,
                 lengths.delayB, lengths.allpassB, B, K, K2, A);

            // The left output treats half a as its own and b as the other; the right output swaps
            // them.
            outLeft[i] = output(a, b, lengths.leftTaps);
            outRight[i] = output(b, a, lengths.rightTaps);
            ++n;
        }
    }

private:
    using History = std::vector<float>;
    // Per tank half: histories for the modulated allpass, delay, damped signal, second allpass and
    // cross output, plus the two crossfaded read taps and the damping state.
    struct Half
    {
        History mod = History(kSize), delay = History(kSize), damped = History(kSize),
                allpass = History(kSize), cross = History(kSize);
        int tapA = 0, tapB = 0;
        float fade = 0.0f, step = 0.0f, read = 0.0f, damp = 0.0f;
    };
    // A power of two, so index & (kSize - 1) wraps every index, negative ones included. It is well
    // above the longest tap of 65536.
    static constexpr long long kSize = 1 << 18;

    static float& at(History& h, long long index) { return h[static_cast<std::size_t>(index & (kSize - 1))]; }
    float get(Control c) const { return processor.getControl(c); }
    float lookup(float p) const
    {
        // The clamp keeps a phase that rounds up to 1 inside the table.
        return sine[static_cast<std::size_t>(std::clamp(int(p * 65536), 0, 65535))];
    }

    void half(Half& h, float in, int target, int delayLength, int allpassLength, float B, float K, float K2,
              float A)
    {
        // The modulated allpass uses last sample's crossfaded read as its delayed value.
        const float q = in + B * h.read;
        at(h.mod, n) = q;
        const float y = h.read - B * q;

        // A running crossfade stops once fade reaches either end.
        if (h.step != 0.0f && (h.fade <= 0.0f || h.fade >= 1.0f))
            h.step = 0.0f;
        const float before = h.fade;
        // At rest on tap A (fade 0), a new target becomes tap B and the fade rises over
        // modulationCrossfade samples. At rest on B (fade 1), the target becomes tap A and the
        // fade falls. The tap being left keeps its value.
        if (h.step == 0.0f && before == 0.0f && target != h.tapA)
            h.step = 1.0f / static_cast<float>(std::max(1, lengths.modulationCrossfade));
        else if (h.step == 0.0f && before == 1.0f && target != h.tapB)
            h.step = -1.0f / static_cast<float>(std::max(1, lengths.modulationCrossfade));
        if (before == 1.0f && target != h.tapB)
            h.tapA = target;
        if (before == 0.0f && target != h.tapA)
            h.tapB = target;
        h.fade = std::clamp(h.fade + h.step, 0.0f, 1.0f);
        // Taps below 1 read the current sample; taps above 65536 are held at 65536.
        auto tap = [](int t) { return t < 1 ? 0 : std::min(t, 65536); };
        const float ra = at(h.mod, n - tap(h.tapA));
        // fade 0 reads tap A only, and fade 1 reads tap B only.
        h.read = ra + h.fade * (at(h.mod, n - tap(h.tapB)) - ra);

        at(h.delay, n) = y;
        // One-pole damping with pole A. Scaling by 1 - A gives unit gain at DC.
        h.damp = at(h.delay, n - delayLength) + A * h.damp;
        const float damped = (1.0f - A) * h.damp;
        at(h.damped, n) = damped;
        const float d = at(h.allpass, n - allpassLength);
        const float q2 = K * damped + K2 * d;
        at(h.allpass, n) = q2;
        // The cross output is the second allpass's output, which feeds the other half.
        at(h.cross, n) = d - K2 * q2;
    }

    // Taps 0 and 1 read the own delay and tap 2 the own cross output; these are added. Tap 3 reads
    // the own damped signal and taps 4 to 6 read the other half's delay, damped and cross; these
    // are subtracted. The sum is scaled by 0.6.
    float output(Half& own, Half& other, const std::array<int, 7>& t)
    {
        const float plus = at(own.delay, n - t[0]) + at(own.delay, n - t[1]) + at(own.cross, n - t[2]);
        const float minus = at(own.damped, n - t[3]) + at(other.delay, n - t[4]) +
                            at(other.damped, n - t[5]) + at(other.cross, n - t[6]);
        return 0.6f * (plus - minus);
    }

    const FVerbDSP& processor;
    FVerbDSP::DelayLengths lengths;
    float rate;
    float pole;
    std::array<float, 65536> sine{};
    // The smoothed controls start at 0, so each glides up from 0 over the first samples.
    float s[11] = {};
    float u[2] = {}, v[2] = {};
    float phase = 0.0f;
    History preL = History(kSize), preR = History(kSize);
    History diffusers[2][4] = {{History(kSize), History(kSize), History(kSize), History(kSize)},
                               {History(kSize), History(kSize), History(kSize), History(kSize)}};
    Half a, b;
    // The absolute sample count; history indices are taken relative to it.
    long long n = 0;
};

struct Stereo
{
    std::vector<float> left, right;
    explicit Stereo(std::size_t frames) : left(frames, 0.0f), right(frames, 0.0f) {}
};

// Passes channel pointers offset by begin, so a long buffer can be processed in pieces.
void run(FVerbDSP& plate, const Stereo& in, Stereo& out, std::size_t begin, std::size_t frames)
{
    const float* inputs[2] = {in.left.data() + begin, in.right.data() + begin};
    float* outputs[2] = {out.left.data() + begin, out.right.data() + begin};
    plate.compute(static_cast<int>(frames), inputs, outputs);
}

// The five values ReverbAdapter::prepare fixes, as checked in
// PrepareFixesFourSettingsAndPercentagesClamp.
void setSystemValues(FVerbDSP& plate)
{
    plate.setControl(Control::Predelay, 150.0f);
    plate.setControl(Control::Decay, 82.0f);
    plate.setControl(Control::TailDensity, 80.0f);
    plate.setControl(Control::InputDiffusion1, 70.0f);
    plate.setControl(Control::InputDiffusion2, 75.0f);
}

// Returns signal.size() when every sample from from on is zero.
std::size_t firstNonZero(const std::vector<float>& signal, std::size_t from)
{
    for (std::size_t i = from; i < signal.size(); ++i)
        if (signal[i] != 0.0f)
            return i;
    return signal.size();
}

double energy(const std::vector<float>& signal, std::size_t begin, std::size_t end)
{
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i)
        sum += static_cast<double>(signal[i]) * signal[i];
    return sum;
}

// Example: delay A, 4217 at 29761 Hz, should be 4217 · 48000 / 29761 ≈ 6801.4 at 48 kHz, give or
// take one sample.
TEST(FVerbDSP, TankAndTapLengthsAreThePublishedOnesAtEveryRate)
{
    const int publishedTank[] = {4217, 4453, 3720, 3163};
    const int publishedAllpass[] = {2656, 1800};
    const int publishedLeftTaps[] = {266, 2974, 1913, 1990, 187, 1066};
    const int publishedRightTaps[] = {353, 3627, 1228, 2111, 335, 121};
    for (int rate : {44100, 48000, 96000, 192000})
    {
        FVerbDSP plate;
        plate.init(rate);
        const auto& l = plate.delayLengths();
        auto expectNear = [rate](int actual, int published, const char* what)
        { EXPECT_NEAR(actual, published * rate / kPublishedRate, 1.0) << what << " at " << rate; };
        expectNear(l.delayA, publishedTank[0], "delay A");
        expectNear(l.delayB, publishedTank[1], "delay B");
        // The cross delays are one sample longer than the given lengths.
        expectNear(l.crossAToB - 1, publishedTank[2], "cross A to B");
        expectNear(l.crossBToA - 1, publishedTank[3], "cross B to A");
        expectNear(l.allpassA, publishedAllpass[0], "allpass A");
        expectNear(l.allpassB, publishedAllpass[1], "allpass B");
        EXPECT_NEAR(l.modulatedCentreA, 908 * rate / kPublishedRate, 1.0);
        EXPECT_NEAR(l.modulatedCentreB, 762 * rate / kPublishedRate, 1.0);
        // Taps in the published order: delay, delay, damped(own), other delay,
        // other damped, other allpass; the own allpass tap is checked apart.
        const std::size_t order[] = {0, 1, 3, 4, 5, 6};
        for (std::size_t k = 0; k < 6; ++k)
        {
            expectNear(l.leftTaps[order[k]], publishedLeftTaps[k], "left tap");
            expectNear(l.rightTaps[order[k]], publishedRightTaps[k], "right tap");
        }
        expectNear(l.leftTaps[2], 1996, "left allpass tap");
        expectNear(l.rightTaps[2], 2673, "right allpass tap");
        // A 10 ms crossfade: 480 samples at 48 kHz.
        EXPECT_EQ(l.modulationCrossfade, rate / 100);
        for (std::size_t k = 0; k < 4; ++k)
            EXPECT_NE(l.leftDiffusers[k], l.rightDiffusers[k]) << "diffusers are per channel";
    }

    FVerbDSP at48, at96;
    at48.init(48000);
    at96.init(96000);
    // Doubling the rate doubles the tank and diffuser lengths, to within a sample.
    EXPECT_NEAR(at96.delayLengths().delayA, 2 * at48.delayLengths().delayA, 1);
    EXPECT_NEAR(at96.delayLengths().leftDiffusers[2], 2 * at48.delayLengths().leftDiffusers[2], 1);
}

TEST(FVerbDSP, MatchesTheSampleBySampleTranscription)
{
    // Low rates make chunks shorter than the largest one; the control changes
    // exercise the per-sample smoothing and the modulation crossfades.
    for (int rate : {8000, 44100, 48000, 96000})
    {
        FVerbDSP plate;
        plate.init(rate);
        setSystemValues(plate);
        TranscribedPlate reference(plate);

        // Three quarters of a second. Noise fills the first eighth and silence the rest, so the
        // tail is compared too.
        const std::size_t frames = static_cast<std::size_t>(rate) * 3 / 4;
        Stereo in(frames), out(frames), expected(frames);
        std::mt19937 random(7);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (std::size_t i = 0; i < frames / 8; ++i)
        {
            in.left[i] = noise(random);
            in.right[i] = noise(random);
        }

        std::size_t done = 0;
        for (int block = 0; done < frames; ++block)
        {
            // Changing controls mid-run checks that smoothing carries across chunk boundaries
            // exactly as in the sample-by-sample loop.
            if (block == 20)
            {
                plate.setControl(Control::Predelay, 20.0f);
                plate.setControl(Control::ModulatorDepth, 10.0f);
                plate.setControl(Control::ModulatorFrequency, 4.0f);
                plate.setControl(Control::Damping, 2000.0f);
                plate.setControl(Control::InputAmount, 50.0f);
            }
            // Random chunks of 1 to 700 frames, drawn from the same generator as the noise.
            const std::size_t n = std::min<std::size_t>(frames - done, 1 + (random() % 700));
            run(plate, in, out, done, n);
            reference.process(in.left.data() + done, in.right.data() + done, expected.left.data() + done,
                              expected.right.data() + done, static_cast<int>(n));
            done += n;
        }
        for (std::size_t i = 0; i < frames; ++i)
        {
            // Exact float equality, so any reordering of arithmetic in the processor fails here.
            ASSERT_EQ(out.left[i], expected.left[i]) << "frame " << i << " at " << rate;
            ASSERT_EQ(out.right[i], expected.right[i]) << "frame " << i << " at " << rate;
        }
    }
}

TEST(FVerbDSP, LeftImpulseReachesBothOutputsAfterPredelayAndShortestTap)
{
    for (int rate : {44100, 48000, 96000})
    {
        FVerbDSP plate;
        plate.init(rate);
        setSystemValues(plate);
        // A second of silence first lets the controls glide from 0 to their set values.
        const std::size_t settle = static_cast<std::size_t>(rate);
        Stereo in(settle * 2), out(settle * 2);
        in.left[settle] = 1.0f;
        run(plate, in, out, 0, settle * 2);

        // Half B (the left input) feeds the right output at its early delay
        // tap and the left output at the other-half delay tap.
        const auto& l = plate.delayLengths();
        const double predelay = 0.150 * rate;
        // The left output starts later than the right by the difference between their first taps.
        EXPECT_EQ(firstNonZero(out.left, 0), firstNonZero(out.right, 0) + l.leftTaps[4] - l.rightTaps[0]);
        // The single-precision smoothing settles a few hundredths of a
        // millisecond short of 150 ms.
        EXPECT_NEAR(static_cast<double>(firstNonZero(out.right, 0)), settle + predelay + l.rightTaps[0], 3.0)
            << rate;
        // 353 samples at 29761 Hz is 0.01186116 s.
        EXPECT_NEAR(static_cast<double>(l.rightTaps[0]), 0.01186116 * rate, 1.0);
    }
}

TEST(FVerbDSP, PredelayChangeGlidesWithTheSmoothingPole)
{
    for (int rate : {48000, 96000})
    {
        FVerbDSP plate;
        plate.init(rate);
        setSystemValues(plate);
        const std::size_t settle = static_cast<std::size_t>(rate);
        // The pulse starts about one smoothing time constant after predelay drops to 0.
        const std::size_t start = settle + static_cast<std::size_t>(0.023 * rate); // about one time constant
        Stereo in(settle * 2), out(settle * 2);
        // A long pulse: the gliding read skips samples, so an impulse could be missed.
        std::fill(in.right.begin() + static_cast<long>(start), in.right.end(), 1.0f);
        run(plate, in, out, 0, settle);
        plate.setControl(Control::Predelay, 0.0f);
        run(plate, in, out, settle, settle);

        // The read reaches the pulse once n - predelay(n) passes its start,
        // with predelay(n) = 150 ms x pole^(n - settle + 1).
        const double pole = 1.0 - 44.1 / rate;
        std::size_t arrival = start;
        // Finds the first sample whose read position, n minus the gliding predelay in whole
        // samples, has reached the pulse start.
        while (arrival - std::floor(150.0 * std::pow(pole, double(arrival - settle + 1)) * rate / 1000.0) <
               start)
            ++arrival;
        EXPECT_NEAR(static_cast<double>(firstNonZero(out.left, settle)),
                    static_cast<double>(arrival + static_cast<std::size_t>(plate.delayLengths().leftTaps[0])),
                    3.0)
            << rate;
        // 0.150 / (1 + 150/23) ≈ 19.9 ms after the pulse starts, give or take 2 ms.
        EXPECT_NEAR(static_cast<double>(arrival - start) / rate, 0.150 / (1.0 + 150.0 / 23.0), 0.002)
            << "the read catches up about two thirds of the way through a 23 ms glide";
    }
}

TEST(FVerbDSP, TailDecaysSteadilyAndFlushesToExactZeroAfterALoudBurst)
{
    constexpr std::size_t kRate = 48000;
    // Quarter-second blocks; 720 of them make three minutes.
    constexpr std::size_t kBlock = kRate / 4;
    FVerbDSP plate;
    plate.init(static_cast<int>(kRate));
    setSystemValues(plate);
    Stereo in(kBlock), out(kBlock);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-4.0f, 4.0f);

    // Half a second of loud noise, then silence, a quarter second at a time.
    // The late tail decays at about 5 dB/s, so it takes minutes to fall below
    // the smallest normal float; from there it must flush to exact zero
    // rather than crawl through subnormals.
    double previous[2] = {0.0, 0.0};
    double last[2] = {0.0, 0.0};
    for (std::size_t block = 0; block < 180 * 4; ++block)
    {
        for (std::size_t i = 0; i < kBlock; ++i)
        {
            // Only the first two blocks, half a second, carry noise.
            in.left[i] = block < 2 ? noise(random) : 0.0f;
            in.right[i] = block < 2 ? noise(random) : 0.0f;
        }
        run(plate, in, out, 0, kBlock);
        for (std::size_t i = 0; i < kBlock; ++i)
            for (float x : {out.left[i], out.right[i]})
                ASSERT_TRUE(std::isfinite(x) && (x == 0.0f || std::fabs(x) >= FLT_MIN)) << block << ":" << i;
        const double e[2] = {energy(out.left, 0, kBlock), energy(out.right, 0, kBlock)};
        for (int ch = 0; ch < 2; ++ch)
        {
            // From 1 s to 10 s, each block's energy must be below the one before.
            if (block >= 4 && block < 40)
            {
                EXPECT_LT(e[ch], previous[ch]) << "channel " << ch << " block " << block;
            }
            if (block == 3)
            {
                // Block 3, 0.75 s in, must still carry a loud tail.
                EXPECT_GT(e[ch], 1.0);
            }
            previous[ch] = e[ch];
            last[ch] = e[ch];
        }
    }
    // After three minutes, both channels' last blocks are exactly zero.
    EXPECT_EQ(last[0], 0.0);
    EXPECT_EQ(last[1], 0.0);
}

TEST(FVerbDSP, FullDecayStaysBounded)
{
    constexpr std::size_t kRate = 48000;
    FVerbDSP plate;
    plate.init(static_cast<int>(kRate));
    setSystemValues(plate);
    plate.setControl(Control::Decay, 100.0f);
    Stereo in(kRate), out(kRate);
    // A square wave with a period of 97 samples for the first 0.1 s of each channel.
    for (std::size_t i = 0; i < kRate / 10; ++i)
        in.left[i] = in.right[i] = (i % 97 < 48) ? 1.0f : -1.0f;
    // The first two seconds hold the build-up; no later second may exceed them.
    double buildUp = 0.0;
    for (int second = 0; second < 20; ++second)
    {
        run(plate, in, out, 0, kRate);
        std::fill(in.left.begin(), in.left.end(), 0.0f);
        std::fill(in.right.begin(), in.right.end(), 0.0f);
        const double e = energy(out.left, 0, kRate) + energy(out.right, 0, kRate);
        ASSERT_TRUE(std::isfinite(e));
        // The loudest of the first two seconds is the bound for every later second.
        if (second < 2)
            buildUp = std::max(buildUp, e);
        else
            EXPECT_LE(e, buildUp) << "second " << second;
    }
}

TEST(FVerbDSP, InputAmountZeroIsSilent)
{
    FVerbDSP plate;
    plate.init(48000);
    // With the input gain's target at 0, gliding from 0, no input ever reaches the tank.
    plate.setControl(Control::InputAmount, 0.0f);
    Stereo in(48000), out(48000);
    std::fill(in.left.begin(), in.left.end(), 0.5f);
    in.right[100] = 1.0f;
    run(plate, in, out, 0, 48000);
    EXPECT_EQ(energy(out.left, 0, 48000) + energy(out.right, 0, 48000), 0.0);
}

TEST(FVerbDSP, DerivedGainsAtTheirLimits)
{
    struct Case
    {
        float decay;
        float secondAllpass;
    };
    for (const Case c : {Case{0.82f, 0.5f}, Case{0.10f, 0.25f}, Case{0.2f, 0.35f}, Case{1.0f, 0.5f}})
        EXPECT_FLOAT_EQ(FVerbDSP::secondAllpassGain(c.decay), c.secondAllpass) << c.decay;
    // The pole is e^(-2π · cutoff / rate).
    EXPECT_FLOAT_EQ(FVerbDSP::onePolePole(20000.0f, 48000.0f),
                    static_cast<float>(std::exp(-6.283185307179586 * 20000 / 48000)));
}

// Records each slider together with the metadata declared before it, and counts the boxes opened.
class RecordingInterface : public DspUserInterface
{
public:
    struct Slider
    {
        std::string label, symbol, unit, scale;
        float* zone;
        float init, min, max, step;
    };
    std::vector<Slider> sliders;
    int boxes = 0;

    void openVerticalBox(const char*) override { ++boxes; }
    void closeBox() override {}
    void declare(float*, const char* key, const char* value) override
    {
        std::string k = key;
        (k == "symbol" ? pending.symbol : k == "unit" ? pending.unit : pending.scale) = value;
    }
    void addHorizontalSlider(const char* label, float* zone, float init, float min, float max,
                             float step) override
    {
        pending.label = label;
        pending.zone = zone;
        pending.init = init;
        pending.min = min;
        pending.max = max;
        pending.step = step;
        sliders.push_back(pending);
        // Cleared, so metadata never carries over to the next slider.
        pending = {};
    }

private:
    Slider pending{};
};

TEST(FVerbDSP, DeclaresItsElevenControlsInOneGroup)
{
    FVerbDSP plate;
    plate.init(48000);
    RecordingInterface ui;
    plate.buildUserInterface(&ui);
    ASSERT_EQ(ui.sliders.size(), 11u);
    EXPECT_EQ(ui.boxes, 1);
    const char* symbols[] = {
        "predelay",     "input", "input_lowpass", "input_highpass", "input_diffusion_1", "input_diffusion_2",
        "tail_density", "decay", "damping",       "mod_frequency",  "mod_depth"};
    for (std::size_t i = 0; i < 11; ++i)
    {
        EXPECT_EQ(ui.sliders[i].symbol, symbols[i]);
        // Lowpass, highpass and damping, at indices 2, 3 and 8, are the only log-scaled sliders.
        const bool filterFrequency = i == 2 || i == 3 || i == 8;
        EXPECT_EQ(ui.sliders[i].scale, filterFrequency ? "log" : "") << symbols[i];
    }
    EXPECT_EQ(ui.sliders[9].label, "Modulator frequency");
    EXPECT_EQ(ui.sliders[10].unit, "ms");
    EXPECT_FLOAT_EQ(ui.sliders[10].step, 0.1f);
    EXPECT_FLOAT_EQ(ui.sliders[5].init, 62.5f);
    EXPECT_FLOAT_EQ(ui.sliders[8].min, 10.0f);

    // The zones are the controls themselves.
    *ui.sliders[7].zone = 33.0f;
    EXPECT_FLOAT_EQ(plate.getControl(Control::Decay), 33.0f);
}

TEST(FVerbDSP, SetControlClampsAndRefusesNaN)
{
    FVerbDSP plate;
    plate.init(48000);
    EXPECT_TRUE(plate.setControl(Control::Damping, 5.0f).ok());
    EXPECT_FLOAT_EQ(plate.getControl(Control::Damping), 10.0f);
    EXPECT_TRUE(plate.setControl(Control::Predelay, 1000.0f).ok());
    EXPECT_FLOAT_EQ(plate.getControl(Control::Predelay), 300.0f);
    EXPECT_EQ(plate.setControl(Control::Decay, std::numeric_limits<float>::quiet_NaN()).code,
              StatusCode::InvalidArgument);
    // 50 is Decay's value before any set; the refused NaN left it there.
    EXPECT_FLOAT_EQ(plate.getControl(Control::Decay), 50.0f);

    auto copy = plate.clone();
    // A clone has a sample rate of 0, which is what marks it as not initialised.
    EXPECT_EQ(copy->getSampleRate(), 0) << "a clone is not initialised";
    EXPECT_EQ(copy->getNumInputs(), 2);
}

// Adapter

std::vector<double> noiseBlock(std::size_t frames, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<double> values(frames);
    for (auto& v : values)
        v = noise(random);
    return values;
}

TEST(ReverbAdapter, PrepareFixesFourSettingsAndPercentagesClamp)
{
    ReverbAdapter adapter;
    // Setters are refused before prepare.
    EXPECT_EQ(adapter.setDecay(50.0).code, StatusCode::InvalidState);
    // The fractional rate is truncated: 44100.7 gives 44100.
    adapter.prepare(44100.7, 256);
    const FVerbDSP* plate = adapter.processor();
    ASSERT_NE(plate, nullptr);
    EXPECT_EQ(plate->getSampleRate(), 44100);
    EXPECT_FLOAT_EQ(plate->getControl(Control::Predelay), 150.0f);
    EXPECT_FLOAT_EQ(plate->getControl(Control::Decay), 82.0f);
    EXPECT_FLOAT_EQ(plate->getControl(Control::TailDensity), 80.0f);
    EXPECT_FLOAT_EQ(plate->getControl(Control::InputDiffusion1), 70.0f);
    EXPECT_FLOAT_EQ(plate->getControl(Control::InputDiffusion2), 75.0f);

    adapter.setDecay(150.0);
    adapter.setInputAmountPercent(-5.0);
    adapter.setTailDensity(1e9);
    EXPECT_FLOAT_EQ(plate->getControl(Control::Decay), 100.0f);
    EXPECT_FLOAT_EQ(plate->getControl(Control::InputAmount), 0.0f);
    EXPECT_FLOAT_EQ(plate->getControl(Control::TailDensity), 100.0f);
    EXPECT_EQ(adapter.setDampingHz(std::nan("")).code, StatusCode::InvalidArgument);
    // Damping keeps its default of 5500 Hz after the refused NaN.
    EXPECT_FLOAT_EQ(plate->getControl(Control::Damping), 5500.0f);

    ReverbAdapter unset;
    // A rate of 0 falls back to 48 kHz.
    unset.prepare(0.0, 64);
    EXPECT_EQ(unset.processor()->getSampleRate(), 48000);
}

TEST(ReverbAdapter, DoesNothingBeforePrepareOrForZeroFrames)
{
    const auto in = noiseBlock(64, 1);
    std::vector<double> left(64, 7.0), right(64, 7.0);
    ReverbAdapter adapter;
    adapter.processBlock(in.data(), in.data(), left.data(), right.data(), 64);
    EXPECT_EQ(left, std::vector<double>(64, 7.0));

    ReverbAdapter fresh;
    adapter.prepare(48000.0, 64);
    fresh.prepare(48000.0, 64);
    adapter.processBlock(in.data(), in.data(), left.data(), right.data(), 0);
    EXPECT_EQ(left, std::vector<double>(64, 7.0));
    // A null input channel makes the call do nothing.
    adapter.processBlock(in.data(), nullptr, left.data(), right.data(), 64);
    EXPECT_EQ(left, std::vector<double>(64, 7.0));

    // Neither call advanced the plate.
    const auto burst = noiseBlock(48000, 2);
    std::vector<double> outLeft(48000), outRight(48000), refLeft(48000), refRight(48000);
    // Matching a fresh adapter shows that the no-op calls left the plate's state untouched.
    adapter.processBlock(burst.data(), burst.data(), outLeft.data(), outRight.data(), 48000);
    fresh.processBlock(burst.data(), burst.data(), refLeft.data(), refRight.data(), 48000);
    EXPECT_EQ(outLeft, refLeft);
}

TEST(ReverbAdapter, BlockSizeAndResetDoNotChangeTheOutput)
{
    const std::size_t frames = 30000;
    const auto inLeft = noiseBlock(frames, 4);
    const auto inRight = noiseBlock(frames, 5);

    ReverbAdapter whole;
    // A maximum block of 100 makes the 30000-frame call run in pieces.
    whole.prepare(48000.0, 100); // longer blocks run in pieces
    std::vector<double> expectedLeft(frames), expectedRight(frames);
    whole.processBlock(inLeft.data(), inRight.data(), expectedLeft.data(), expectedRight.data(), frames);

    ReverbAdapter pieces;
    pieces.prepare(48000.0, 512);
    std::vector<double> left(frames), right(frames);
    std::mt19937 random(9);
    for (std::size_t done = 0; done < frames;)
    {
        // Random pieces of 1 to 512 frames must give exactly the one-call output.
        const std::size_t n = std::min<std::size_t>(frames - done, 1 + random() % 512);
        pieces.processBlock(inLeft.data() + done, inRight.data() + done, left.data() + done,
                            right.data() + done, static_cast<std::uint32_t>(n));
        done += n;
    }
    EXPECT_EQ(left, expectedLeft);
    EXPECT_EQ(right, expectedRight);

    // After reset, the output must equal that of a freshly prepared adapter.
    whole.reset();
    whole.processBlock(inLeft.data(), inRight.data(), left.data(), right.data(), frames);
    EXPECT_EQ(left, expectedLeft);

    // In place: the inputs are read before the outputs are written.
    std::vector<double> inPlaceLeft = inLeft, inPlaceRight = inRight;
    whole.reset();
    whole.processBlock(inPlaceLeft.data(), inPlaceRight.data(), inPlaceLeft.data(), inPlaceRight.data(),
                       frames);
    EXPECT_EQ(inPlaceLeft, expectedLeft);
}

TEST(ReverbAdapter, NonFiniteInputCountsAsSilence)
{
    const std::size_t frames = 20000;
    auto left = noiseBlock(frames, 6), right = noiseBlock(frames, 7);
    auto cleanLeft = left, cleanRight = right;
    left[10] = std::numeric_limits<double>::quiet_NaN();
    right[500] = std::numeric_limits<double>::infinity();
    left[900] = 1e300; // beyond the float range
    // NaN, infinity and 1e300 must act exactly like zeros at the same positions.
    cleanLeft[10] = cleanRight[500] = cleanLeft[900] = 0.0;

    ReverbAdapter dirty, clean;
    dirty.prepare(48000.0, 256);
    clean.prepare(48000.0, 256);
    std::vector<double> outLeft(frames), outRight(frames), expectedLeft(frames), expectedRight(frames);
    dirty.processBlock(left.data(), right.data(), outLeft.data(), outRight.data(), frames);
    clean.processBlock(cleanLeft.data(), cleanRight.data(), expectedLeft.data(), expectedRight.data(),
                       frames);
    EXPECT_EQ(outLeft, expectedLeft);
    EXPECT_EQ(outRight, expectedRight);
}

} // namespace
