/*
 * Tests a stereo shimmer reverb: sizes derived from the sample rate, how the amount parameter and
 * non-finite input are handled, the octave-up output of a sine and its regeneration, boundedness,
 * repeatability after reset, and the guards for empty, null or unprepared use. Helpers make seeded
 * uniform noise, run a whole buffer through processBlock while checking that both output channels
 * match, and measure narrow-band energy with Goertzel filters. Tests other than the unprepared-use
 * check call prepare on each fresh instance before processing.
 */
#include "dsp/ReverbShimmer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{

using namespace tolv;

constexpr double kTwoPi = 6.283185307179586;

// Energy within +-10 Hz of a frequency, from Goertzel filters 1 Hz apart
// over a Hann-windowed segment.
double bandEnergy(const double* x, std::size_t n, double hz, double rate)
{
    double total = 0.0;
    // Sums 21 bins, so 880 Hz covers 870 through 890 Hz inclusive.
    for (double f = hz - 10.0; f <= hz + 10.0; f += 1.0)
    {
        const double coefficient = 2.0 * std::cos(kTwoPi * f / rate);
        double s1 = 0.0, s2 = 0.0;
        for (std::size_t i = 0; i < n; ++i)
        {
            // Hann window dividing by n - 1, so the first and last samples are weighted zero; n
            // must be at least 2.
            const double window =
                0.5 - 0.5 * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(n - 1));
            const double s = x[i] * window + coefficient * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // Squared magnitude of the bin, taken from the last two filter states.
        total += s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    }
    return total;
}

std::vector<double> render(ReverbShimmer& shimmer, const std::vector<double>& left,
                           const std::vector<double>& right, double amount)
{
    std::vector<double> outLeft(left.size()), outRight(left.size());
    shimmer.processBlock(left.data(), right.data(), outLeft.data(), outRight.data(),
                         static_cast<std::uint32_t>(left.size()), amount);
    // Because this check is in the helper, every render also checks that the two channels are
    // identical.
    EXPECT_EQ(outLeft, outRight) << "both channels carry the same signal";
    return outLeft;
}

std::vector<double> noise(std::size_t frames, unsigned seed, double level = 1.0)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-level, level);
    std::vector<double> values(frames);
    for (auto& v : values)
        v = uniform(random);
    return values;
}

TEST(ReverbShimmer, SizesScaleWithTheSampleRate)
{
    struct Case
    {
        double rate;
        std::size_t buffer;
        std::int64_t grain;
    };
    // The expected grain is 32768 scaled by rate / 48000 and rounded: 44100 gives 30105.6, so
    // 30106, and 8000 gives 5461. The buffer is a power of two at least that long, and a negative
    // rate gets the 48 kHz sizes.
    for (const Case c : {Case{44100.0, 32768, 30106}, Case{48000.0, 32768, 32768},
                         Case{96000.0, 65536, 65536}, Case{8000.0, 8192, 5461}, Case{-1.0, 32768, 32768}})
    {
        ReverbShimmer shimmer;
        shimmer.prepare(c.rate);
        EXPECT_EQ(shimmer.bufferSize(), c.buffer) << c.rate;
        EXPECT_EQ(shimmer.grainLength(), c.grain) << c.rate;
    }

    ReverbShimmer at48, at96;
    at48.prepare(48000.0);
    at96.prepare(96000.0);
    // Element lengths at 48 kHz; at 96 kHz each one must be exactly double.
    const std::uint32_t expected[] = {142, 379, 107, 277, 672, 1800, 4453, 908, 2656, 3163};
    for (int k = 0; k < ReverbShimmer::kElementCount; ++k)
    {
        EXPECT_EQ(at48.elementLength(k), expected[k]) << k;
        EXPECT_EQ(at96.elementLength(k), 2 * expected[k]) << k;
    }
}

TEST(ReverbShimmer, AmountZeroIsExactlySilentAndAmountSaturatesAtTwo)
{
    const auto left = noise(20000, 1), right = noise(20000, 2);
    // Zero, negative and NaN amounts must all give exact zeros, not merely small values.
    for (double silent : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
    {
        ReverbShimmer shimmer;
        shimmer.prepare(48000.0);
        const auto out = render(shimmer, left, right, silent);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double x) { return x == 0.0; })) << silent;
    }

    ReverbShimmer atTwo, atThree;
    atTwo.prepare(48000.0);
    atThree.prepare(48000.0);
    const auto two = render(atTwo, left, right, 2.0);
    // Amount 3 must match amount 2 bit for bit, and the next check shows that output is not
    // silent.
    EXPECT_EQ(render(atThree, left, right, 3.0), two);
    EXPECT_GT(*std::max_element(two.begin(), two.end()), 0.0);
}

TEST(ReverbShimmer, NonFiniteInputCountsAsSilence)
{
    auto left = noise(20000, 3), right = noise(20000, 4);
    auto cleanLeft = left, cleanRight = right;
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (std::size_t k = 0; k < 3; ++k)
    {
        // Puts NaN and the two infinities at left samples 100, 107 and 114 and right samples 5000,
        // 5011 and 5022. The clean copy has zeros there, so equal outputs show each non-finite
        // sample is treated as 0.
        left[100 + 7 * k] = bad[k];
        right[5000 + 11 * k] = bad[k];
        cleanLeft[100 + 7 * k] = 0.0;
        cleanRight[5000 + 11 * k] = 0.0;
    }
    ReverbShimmer withBad, clean;
    withBad.prepare(48000.0);
    clean.prepare(48000.0);
    const auto out = render(withBad, left, right, 1.0);
    EXPECT_EQ(out, render(clean, cleanLeft, cleanRight, 1.0));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double x) { return std::isfinite(x); }));
}

TEST(ReverbShimmer, SineReturnsAnOctaveUpAndRegeneratesHigherOctaves)
{
    constexpr double kRate = 48000.0;
    const std::size_t second = static_cast<std::size_t>(kRate);
    std::vector<double> sine(4 * second);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = 0.5 * std::sin(kTwoPi * 440.0 * static_cast<double>(i) / kRate);
    ReverbShimmer shimmer;
    shimmer.prepare(kRate);
    const auto out = render(shimmer, sine, sine, 1.0);

    auto band = [&](std::size_t from, double hz) { return bandEnergy(out.data() + from, second, hz, kRate); };
    // Window from 3 s to 4 s, after the loop has had time to build up.
    const std::size_t late = 3 * second;
    EXPECT_GT(band(late, 880.0), 1000.0 * band(late, 440.0)) << "the input pitch itself is not returned";
    // 660 Hz lies between the input and the first octave, so little energy there means the output
    // stays on octaves.
    EXPECT_GT(band(late, 880.0), 1000.0 * band(late, 660.0));
    // Each pass through the loop adds an octave: the higher octaves grow
    // over the first seconds, and the energy between them stays small.
    EXPECT_GT(band(late, 1760.0), 3.0 * band(0, 1760.0));
    EXPECT_GT(band(late, 3520.0), 3.0 * band(0, 3520.0));
    EXPECT_GT(band(late, 1760.0), 100.0 * band(late, 1320.0));
}

TEST(ReverbShimmer, StaysBoundedUnderFullScaleNoiseAtMaximumAmount)
{
    ReverbShimmer shimmer;
    shimmer.prepare(48000.0);
    // Thirty seconds of full-scale noise at the largest amount; the peak must stay under 4 and
    // still exceed 0.1.
    const auto left = noise(48000 * 30, 5), right = noise(48000 * 30, 6);
    const auto out = render(shimmer, left, right, 2.0);
    double peak = 0.0;
    for (double x : out)
        peak = std::max(peak, std::fabs(x));
    EXPECT_LT(peak, 4.0);
    EXPECT_GT(peak, 0.1);
}

TEST(ReverbShimmer, SameInputGivesTheSameOutputAgainAfterReset)
{
    const auto left = noise(100000, 7), right = noise(100000, 8);
    ReverbShimmer first, second;
    first.prepare(44100.0);
    second.prepare(44100.0);
    const auto expected = render(first, left, right, 1.5);
    EXPECT_EQ(render(second, left, right, 1.5), expected);
    first.reset();
    EXPECT_EQ(render(first, left, right, 1.5), expected) << "the grain pattern restarts from the seed";

    // Sample by sample gives the same as a block.
    second.reset();
    for (std::size_t i = 0; i < left.size(); ++i)
        ASSERT_EQ(second.processSample(left[i], right[i], 1.5), expected[i]) << i;
}

TEST(ReverbShimmer, IgnoresEmptyOrNullBlocksAndWorksOnlyWhenPrepared)
{
    std::vector<double> in(64, 0.5), outLeft(64, 7.0), outRight(64, 7.0);
    ReverbShimmer shimmer;
    // Before prepare, processSample yields 0.
    EXPECT_EQ(shimmer.processSample(1.0, 1.0, 1.0), 0.0);
    shimmer.prepare(48000.0);
    shimmer.processBlock(in.data(), in.data(), outLeft.data(), outRight.data(), 0, 1.0);
    shimmer.processBlock(in.data(), nullptr, outLeft.data(), outRight.data(), 64, 1.0);
    // Outputs were filled with 7.0, so unchanged values show that a zero-frame block and a null
    // input pointer write nothing.
    EXPECT_EQ(outLeft, std::vector<double>(64, 7.0));
    EXPECT_EQ(outRight, std::vector<double>(64, 7.0));
}

TEST(ReverbShimmerLfo, RunsAtTheGivenAngularStepAndRestartsFromRest)
{
    ReverbShimmer::Lfo lfo;
    // 0.01 rad per step: a full turn in about 628 steps.
    int crossings = 0;
    double previous = 0.0;
    for (int i = 0; i < 6300; ++i)
    {
        const double s = lfo.next(0.01);
        crossings += (previous < 0.0) != (s < 0.0);
        previous = s;
        ASSERT_LT(std::fabs(s), 1.01);
    }
    // 6300 steps of 0.01 rad make 63 rad. Sign changes fall at each multiple of pi up to 20 pi
    // (62.83), which gives 20. The first positive sample after the 0.0 start does not count.
    EXPECT_EQ(crossings, 20);
    lfo.reset();
    // After reset the first output equals the step itself, showing the oscillator starts from
    // rest.
    EXPECT_NEAR(lfo.next(0.5), 0.5, 1e-12);
}

} // namespace
