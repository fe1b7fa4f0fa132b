/*
 * Runs the shimmer network one sample at a time. prepare scales every delay, the grain length and
 * the ring size from the 192 kHz reference to the running rate. It then calls reset, which clears
 * the ring and State and reseeds the generator. Each tick sends one stereo frame through four
 * input allpasses, a first tank half, the two-grain octave shifter and a second tank half. All of
 * these read and write the shared ring at fixed offsets from a write index. processBlock runs tick
 * on a copy of State and then stores that copy back.
 */
#include "dsp/ReverbShimmer.h"

#include "dsp/ScopedDenormalFlush.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

namespace
{

// Lengths and offsets are given at 192 kHz and scaled to the running rate.
constexpr double kReferenceRate = 192000.0;
constexpr double kElementSamples[ReverbShimmer::kElementCount] = {568,  1516,  428,  1108,  2688,
                                                                  7200, 17812, 3632, 10624, 12652};
// At 48 kHz this gives 131072 * 0.25 = 32768 slots; at 44.1 kHz it gives ceil(30105.6) = 30106,
// which prepare rounds up to 32768.
constexpr double kBufferSamples = 131072.0;
constexpr double kGrainSamples = 131072.0;
constexpr double kGrainOffsetASamples = 28000.0;
constexpr double kGrainOffsetBSamples = 32000.0;
constexpr std::int64_t kInitialGrainStep = 8;

constexpr double kShimmerGain = 0.068359375;
constexpr double kMaxAmount = 2.0;
// About 2.19 Hz and 0.96 Hz at any rate.
constexpr double kLfo1Radians = 0.00007169661652988376;
constexpr double kLfo2Radians = 0.00003133007139152455;
constexpr double kWobDepth = 0.3333;
constexpr double kAllpassGain = 0.5;
constexpr double kLowpassCoefficient = 0.35;
constexpr double kLoopGain = 0.96;
constexpr double kTrackerCoefficient = 0.0012523506095245551;

} // namespace

void ReverbShimmer::Lfo::reset()
{
    c = 1.0;
    s = 0.0;
}

// Updating s with the already updated c keeps the amplitude bounded. An all-zero state would
// otherwise stay at zero, so it restarts from cosine 1.
double ReverbShimmer::Lfo::next(double radians)
{
    if (c == 0.0 && s == 0.0)
        c = 1.0;
    c -= radians * s;
    s += radians * c;
    return s;
}

std::size_t ReverbShimmer::nextPowerOfTwo(std::size_t n)
{
    std::size_t power = 1;
    while (power < n)
        power <<= 1;
    return power;
}

std::uint32_t ReverbShimmer::scaleDelayLength(double samplesAt192k) const
{
    return static_cast<std::uint32_t>(std::max(2LL, std::llround(scale * samplesAt192k)));
}

std::int64_t ReverbShimmer::scaleSamples(double samplesAt192k) const
{
    return std::max<std::int64_t>(1, std::llround(scale * samplesAt192k));
}

double ReverbShimmer::scaledWobPosition(double x) const
{
    // Maps the LFO value, at most kWobDepth in size, to a delay in frames: at 48 kHz it stays
    // between about 42.7 and 85.3, centred on 64.
    return (x + 1.0) * 256.0 * scale;
}

double ReverbShimmer::ensureFinite(double x)
{
    return std::isfinite(x) ? x : 0.0;
}

void ReverbShimmer::prepare(double newSampleRate)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    scale = sampleRate / kReferenceRate;
    inverseScale = 1.0 / scale;

    const auto wanted = static_cast<std::size_t>(std::ceil(scale * kBufferSamples));
    // The ring has at least 1024 slots and a power-of-two size, so index & mask wraps it without a
    // division.
    buffer.assign(nextPowerOfTwo(std::max<std::size_t>(1024, wanted)), 0.0);
    mask = static_cast<std::uint32_t>(buffer.size() - 1);

    offsets[0] = 0;
    for (int k = 0; k < kElementCount; ++k)
    {
        const auto i = static_cast<std::size_t>(k);
        lengths[i] = scaleDelayLength(kElementSamples[k]);
        // At 48 kHz, lengths 142 and 379 give offsets 71 and 71 + 189 = 260.
        offsets[i + 1] = offsets[i] + lengths[i] / 2;
    }
    grainLengthSamples = scaleSamples(kGrainSamples);
    reset();
}

void ReverbShimmer::reset()
{
    std::fill(buffer.begin(), buffer.end(), 0.0);
    // Grain offsets are set after clearing State because its defaults do not scale with the rate;
    // at 48 kHz they become 7000 and 8000.
    state = State{};
    state.grainOffsetA = scaleSamples(kGrainOffsetASamples);
    state.grainOffsetB = scaleSamples(kGrainOffsetBSamples);
    state.grainPhaseStep = kInitialGrainStep;
    random.seed(kRandomSeed);
}

// Unbiased: draws falling into the incomplete last bucket are rejected (none
// for the power-of-two ranges used here).
std::uint32_t ReverbShimmer::randomInt(std::uint32_t low, std::uint32_t high)
{
    // For 0 to 4095 the span is 4096, which divides 2^32 exactly, so limit is 2^32 and no draw is
    // rejected.
    const std::uint64_t span = static_cast<std::uint64_t>(high) - low + 1;
    const std::uint64_t limit = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % span);
    std::uint64_t draw = random();
    while (draw >= limit)
        draw = random();
    return low + static_cast<std::uint32_t>(draw % span);
}

double ReverbShimmer::linearInterpRv(std::uint32_t position, double back) const
{
    // One buffer length ahead keeps the position positive, where truncation
    // is the floor.
    const double at = static_cast<double>(position) - back + static_cast<double>(buffer.size());
    // Example: position 10, back 64.5 and a 32768-slot ring give 32713.5, so the result lies
    // halfway between slots 32713 and 32714.
    const auto whole = static_cast<std::int64_t>(at);
    const double fraction = at - static_cast<double>(whole);
    const auto index = static_cast<std::uint32_t>(whole);
    const double a = buffer[index & mask];
    const double b = buffer[(index + 1) & mask];
    return a + fraction * (b - a);
}

void ReverbShimmer::advanceGrains(State& s)
{
    s.grainPhase += s.grainPhaseStep;
    // The phase climbs by 8 to 15 per sample; at 48 kHz a 32768-frame grain with step 8 wraps
    // after 4096 samples.
    if (s.grainPhase < grainLengthSamples)
        return;
    s.grainPhase %= grainLengthSamples;
    // The grain that was fading in becomes the one fading out, and a new B is drawn: at 48 kHz (4u
    // + 32768) * 0.25 lies between 8192 and 12287.
    s.grainOffsetA = s.grainOffsetB;
    const double u = randomInt(0, 4095);
    s.grainOffsetB = std::max<std::int64_t>(1, std::llround((4.0 * u + 32768.0) * scale));
    s.grainPhaseStep = kInitialGrainStep + randomInt(0, 7);
}

// Inlined into the block loop, where the state is a local copy.
[[gnu::always_inline]] inline double ReverbShimmer::tick(State& s, double left, double right, double amount)
{
    const double l = ensureFinite(left);
    const double r = ensureFinite(right);
    const double gain = std::isfinite(amount) ? std::clamp(amount, 0.0, kMaxAmount) * kShimmerGain : 0.0;

    // Multiplying by inverseScale keeps the LFO frequency in hertz the same at any rate, since a
    // lower rate takes larger steps per sample.
    const double m1 = scaledWobPosition(s.lfo1.next(kLfo1Radians * inverseScale) * kWobDepth);
    const double m2 = scaledWobPosition(s.lfo2.next(kLfo2Radians * inverseScale) * kWobDepth);

    std::uint32_t p[kElementCount + 1];
    for (std::size_t k = 0; k <= kElementCount; ++k)
        p[k] = (s.writeIndex + offsets[k]) & mask;
    double* const buf = buffer.data();

    // Element k stores at p[k - 1] and is read back at p[k].
    auto allpass = [buf, &p](int k, double in)
    {
        const double d = buf[p[k]];
        const double v = in - kAllpassGain * d;
        buf[p[k - 1]] = v;
        return kAllpassGain * v + d;
    };
    double x = allpass(1, l);
    x = allpass(2, x);
    x = allpass(3, x + r);
    x = allpass(4, x);

    // First tank half: an allpass fed with last sample's feedback, whose read is moved by the
    // first LFO. A plain allpass follows, and its output is stored at p[6] and read back one
    // element later at p[7] as c.
    double read = linearInterpRv(p[5], m1);
    double v = s.feedback + x - kAllpassGain * read;
    buf[p[4]] = v;
    double y = kAllpassGain * v + read;
    double d = buf[p[6]];
    v = y - kAllpassGain * d;
    buf[p[5]] = v;
    buf[p[6]] = kAllpassGain * v + d;
    const double c = buf[p[7]];

    // Each grain moves down one frame per sample while the writer moves up one
    // relative to it: the stored signal is read at twice its speed.
    advanceGrains(s);
    auto grain = [buf, this, &p](std::int64_t offset)
    {
        const auto at = static_cast<std::uint32_t>(static_cast<std::int64_t>(p[7]) + offset);
        return buf[at & mask] + buf[(at + 1) & mask];
    };
    const double grainA = grain(s.grainOffsetA);
    const double grainB = grain(s.grainOffsetB);
    --s.grainOffsetA;
    --s.grainOffsetB;
    const auto phase = static_cast<double>(s.grainPhase);
    const auto length = static_cast<double>(grainLengthSamples);
    // Linear crossfade: at phase 0 the output is all A, and near the grain length it is all B. The
    // next wrap turns B into A, so the switch has no jump.
    const double shimmer = gain * ((length - phase) * grainA + phase * grainB) / length;

    // h is the lowpass minus its slow follower, a highpass that removes any constant offset before
    // it re-enters the loop.
    s.mixLowpass += kLowpassCoefficient * (kLoopGain * (c + shimmer) - s.mixLowpass);
    s.mixTracker += kTrackerCoefficient * (s.mixLowpass - s.mixTracker);
    const double h = s.mixLowpass - s.mixTracker;

    // The second tank half mirrors the first with the second LFO, fed with x plus h. Its end, read
    // at p[10], is lowpassed and scaled into the next sample's feedback.
    read = linearInterpRv(p[8], m2);
    v = x + h - kAllpassGain * read;
    buf[p[7]] = v;
    y = kAllpassGain * v + read;
    d = buf[p[9]];
    v = y - kAllpassGain * d;
    buf[p[8]] = v;
    buf[p[9]] = kAllpassGain * v + d;
    s.tankLowpass += kLowpassCoefficient * (kLoopGain * buf[p[10]] - s.tankLowpass);
    s.feedback = kLoopGain * s.tankLowpass;

    // Moving the write index down, wrapping from 0 to mask, shifts every tap position by one slot
    // at once.
    s.writeIndex = (s.writeIndex - 1) & mask;
    return ensureFinite(shimmer);
}

double ReverbShimmer::processSample(double left, double right, double amount)
{
    return buffer.empty() ? 0.0 : tick(state, left, right, amount);
}

void ReverbShimmer::processBlock(const double* inLeft, const double* inRight, double* outLeft,
                                 double* outRight, std::uint32_t frames, double amount)
{
    if (frames == 0 || !inLeft || !inRight || !outLeft || !outRight)
        return;
    if (buffer.empty())
    {
        std::fill_n(outLeft, frames, 0.0);
        std::fill_n(outRight, frames, 0.0);
        return;
    }
    ScopedDenormalFlush flushDenormals;
    State s = state;
    for (std::uint32_t i = 0; i < frames; ++i)
    {
        const double out = tick(s, inLeft[i], inRight[i], amount);
        outLeft[i] = out;
        outRight[i] = out;
    }
    state = s;
}

} // namespace tolv
