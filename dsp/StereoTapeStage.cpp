#include "dsp/StereoTapeStage.h"

#include "dsp/Avx512ExpSteps.h"
#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace tolv
{

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kFollowerAttackSeconds = 0.001;
constexpr double kFollowerReleaseSeconds = 0.02;
} // namespace

StereoTapeStage::StereoTapeStage()
{
    setLaneWidth(widestLaneWidth());
    prepare(48000.0);
}

void StereoTapeStage::prepare(double newSampleRate)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    const double attack = std::exp(-1.0 / (kFollowerAttackSeconds * sampleRate));
    const double release = std::exp(-1.0 / (kFollowerReleaseSeconds * sampleRate));
    followerCoefficients = {attack, release, 1.0 - attack, 1.0 - release};
    updateBassCoefficients();
    reset();
}

void StereoTapeStage::reset()
{
    followerValue = 0.0;
    bass = BassState<StereoPair>{};
    dcPreviousInput = StereoPair{};
    dcPreviousOutput = StereoPair{};
}

bool StereoTapeStage::isAtRest() const
{
    const StereoPair states[] = {dcPreviousInput, dcPreviousOutput, bass.x1, bass.x2, bass.y1, bass.y2};
    for (const StereoPair& state : states)
        if (state[0] != 0.0 || state[1] != 0.0)
            return false;
    return followerValue == 0.0;
}

void StereoTapeStage::setTapeBias(double bias)
{
    tapeBias = clampTapeBias(bias);
}

void StereoTapeStage::setTapePregain(double gain)
{
    tapePregain = clampTapePregain(gain);
}

void StereoTapeStage::setTapeBassFrequency(double hz)
{
    tapeBassFrequency = clampTapeBassFrequencyHz(hz);
    updateBassCoefficients();
}

void StereoTapeStage::setTapeBassBoost(double db)
{
    tapeBassBoost = clampTapeBassBoostDb(db);
    updateBassCoefficients();
}

void StereoTapeStage::setTapeBassQ(double q)
{
    tapeBassQ = clampTapeBassQ(q);
    updateBassCoefficients();
}

void StereoTapeStage::updateBassCoefficients()
{
    bassShelfIsIdentity = tapeBassBoost == 0.0;
    if (bassShelfIsIdentity)
    {
        bassCoefficients = BassCoefficients{};
        return;
    }
    const double v = std::pow(10.0, tapeBassBoost / 20.0);
    const double f = std::max(1.0, std::min(tapeBassFrequency, 0.49 * sampleRate));
    const double k = std::tan(kPi * f / sampleRate);
    const double kk = k * k;
    const double sqrtV = std::sqrt(v);
    const double n = 1.0 / (1.0 + k / tapeBassQ + kk);
    bassCoefficients.b0 = (1.0 + sqrtV * k / tapeBassQ + v * kk) * n;
    bassCoefficients.b1 = 2.0 * (v * kk - 1.0) * n;
    bassCoefficients.b2 = (1.0 - sqrtV * k / tapeBassQ + v * kk) * n;
    bassCoefficients.a1 = 2.0 * (kk - 1.0) * n;
    bassCoefficients.a2 = (1.0 - k / tapeBassQ + kk) * n;
}

void StereoTapeStage::updateFollower(double peak)
{
    followerValue = nextFollowerValue(followerValue, peak, followerCoefficients);
}

void StereoTapeStage::processSample(double& left, double& right)
{
    processBlock(&left, &right, 1);
}

void StereoTapeStage::setLaneWidth(LaneWidth width)
{
    laneWidth = canRunLaneWidth(width) ? width : widestLaneWidth();
    blockFunction = &StereoTapeStage::processBlockTwo;
#if defined(TOLV_WIDE_LANES)
    if (laneWidth == LaneWidth::Four)
        blockFunction = &StereoTapeStage::processBlockFour;
    if (laneWidth == LaneWidth::Eight)
        blockFunction = &StereoTapeStage::processBlockEight;
#endif
}

void StereoTapeStage::processBlock(double* left, double* right, unsigned count)
{
    (this->*blockFunction)(left, right, count);
}

namespace
{

// The frames of one vector of interleaved left and right values, one
// channel at a time: half the lanes (a plain double for two).
template <typename Lanes>
using HalfLanes =
    std::conditional_t<sizeof(Lanes) == 16, double, std::conditional_t<sizeof(Lanes) == 32, Lanes2, Lanes4>>;

// Each |x| as std::fabs gives it.
__attribute__((always_inline)) inline double absLanes(double x)
{
    return std::fabs(x);
}
template <typename Half> __attribute__((always_inline)) inline Half absLanes(Half x)
{
    using Bits = typename LaneBitsOfSize<sizeof(Half)>::Signed;
    return (Half)((Bits)x & (Bits{} + 0x7fffffffffffffffLL));
}

template <typename Half> __attribute__((always_inline)) inline Half halfFrom(const double* values)
{
    if constexpr (sizeof(Half) == 8)
        return values[0];
    else if constexpr (sizeof(Half) == 16)
        return Half{values[0], values[1]};
    else
        return Half{values[0], values[1], values[2], values[3]};
}

// {l0, r0, l1, r1, ...} from the two channels.
template <typename Lanes, typename Half>
__attribute__((always_inline)) inline Lanes interleave(Half left, Half right)
{
    if constexpr (sizeof(Lanes) == 16)
        return Lanes{left, right};
    else if constexpr (sizeof(Lanes) == 32)
        return __builtin_shufflevector(left, right, 0, 2, 1, 3);
    else
        return __builtin_shufflevector(left, right, 0, 4, 1, 5, 2, 6, 3, 7);
}

// One vector from frames' pairs in registers.
template <typename Lanes> __attribute__((always_inline)) inline Lanes joinPairs(const StereoPair* pairs)
{
    if constexpr (sizeof(Lanes) == 16)
        return pairs[0];
    else if constexpr (sizeof(Lanes) == 32)
        return __builtin_shufflevector(pairs[0], pairs[1], 0, 1, 2, 3);
    else
        return __builtin_shufflevector(__builtin_shufflevector(pairs[0], pairs[1], 0, 1, 2, 3),
                                       __builtin_shufflevector(pairs[2], pairs[3], 0, 1, 2, 3), 0, 1, 2, 3, 4,
                                       5, 6, 7);
}

} // namespace

template <typename Lanes, typename ExpSteps>
__attribute__((always_inline)) inline void StereoTapeStage::processBlockWith(double* left, double* right,
                                                                             unsigned count)
{
    // Per frame: drive, envelope, biased saturation, DC blocker, second
    // saturation, bass shelf. Only the envelope, the blocker and the shelf
    // carry state from frame to frame, each a chain of a few cycles per
    // frame; the rest, the saturators above all, is independent from frame
    // to frame. So the frames go in groups, one vector of interleaved left
    // and right values each, through a software pipeline: step g takes the
    // drive and envelope of group g, the first saturation of group g - 1,
    // the blocker of g - 3, the second saturation of g - 4 and the shelf of
    // g - 6. The parts of a step do not depend on each other, and the
    // results a part needs were made a step or more before, so the CPU
    // overlaps the chains with the saturations. Every value gets the same
    // operations in the same order as frame by frame, so the bits are the
    // same. The states and settings live in locals so that stores to the
    // output cannot be taken to alias them.
    using Half = HalfLanes<Lanes>;
    static constexpr int kLanes = sizeof(Lanes) / sizeof(double);
    static constexpr int kGroup = kLanes / 2;
    constexpr int kBlockerLag = 3;
    constexpr int kSecondSaturationLag = 4;
    constexpr int kShelfLag = 6;
    // A group's values from its envelope to its blocker and from its blocker
    // to its shelf, in slots by group number: at most four steps apart.
    static_assert(kBlockerLag < 4 && kShelfLag - kBlockerLag < 4, "a slot is reused before it is read");
    alignas(64) double driven[4][kLanes] = {};
    alignas(64) double blocked[4][kLanes] = {};
    const double pregain = tapePregain;
    const double bias = tapeBias;
    const FollowerCoefficients envelopeCoefficients = followerCoefficients;
    const double pole = dcBlockerPole;
    const BassCoefficients shelfCoefficients = bassCoefficients;
    double follower = followerValue;
    StereoPair dcInput = dcPreviousInput;
    StereoPair dcOutput = dcPreviousOutput;
    BassState<StereoPair> shelf = bass;

    const int frameCount = static_cast<int>(count);
    const int groups = (frameCount + kGroup - 1) / kGroup;
    const int fullGroups = frameCount / kGroup;
    const auto framesOf = [&](int group) __attribute__((always_inline))
    {
        return group < 0 || group >= groups ? 0 : std::min(kGroup, frameCount - group * kGroup);
    };
    const auto loadHalf = [](const double* values, int n) __attribute__((always_inline))
    {
        double lanes[kGroup] = {};
        std::copy(values, values + n, lanes);
        return halfFrom<Half>(lanes);
    };
    const auto loadPair = [](const double* values, int i) __attribute__((always_inline))
    {
        return makeStereoPair(values[2 * i], values[2 * i + 1]);
    };
    const auto saturate = [](double* values) __attribute__((always_inline))
    {
        Lanes x;
        std::memcpy(&x, values, sizeof x);
        x = tanhLanes<Lanes, ExpSteps>(x);
        std::memcpy(values, &x, sizeof x);
    };
    const auto envelope = [&](int group, int n) __attribute__((always_inline))
    {
        const int first = group * kGroup;
        const Half x0 = loadHalf(left + first, n) * pregain;
        const Half x1 = loadHalf(right + first, n) * pregain;
        const Half a0 = absLanes(x0);
        const Half a1 = absLanes(x1);
        const Half peak = a0 < a1 ? a1 : a0; // std::max(a0, a1)
        // Peaks out through memory (each load lies within the store) and
        // followers in by lanes: cheaper than shuffling lane by lane.
        double peaks[kGroup];
        std::memcpy(peaks, &peak, sizeof peak);
        double followers[kGroup] = {};
        for (int i = 0; i < n; ++i)
        {
            follower = nextFollowerValue(follower, peaks[i], envelopeCoefficients);
            followers[i] = follower;
        }
        const Half shift = bias * halfFrom<Half>(followers);
        const Lanes values = interleave<Lanes>(x0 + shift, x1 + shift);
        std::memcpy(driven[group & 3], &values, sizeof values);
    };
    const auto blocker = [&](int group, int n) __attribute__((always_inline))
    {
        StereoPair out[kGroup] = {};
        for (int i = 0; i < n; ++i)
        {
            const StereoPair saturated = loadPair(driven[group & 3], i);
            const StereoPair dc = saturated - dcInput + pole * dcOutput;
            dcInput = saturated;
            dcOutput = dc;
            out[i] = dc;
        }
        // Joined in registers: a wide load of narrow stores just made would
        // wait for them to reach the cache.
        const Lanes values = joinPairs<Lanes>(out);
        std::memcpy(blocked[group & 3], &values, sizeof values);
    };
    // With no boost the shelf passes its input: skip the arithmetic but keep
    // the history it would have. Chosen once per block, not per frame.
    const auto run = [&](auto identityShelf) __attribute__((always_inline))
    {
        const auto bassShelf = [&](int group, int n) __attribute__((always_inline))
        {
            const int first = group * kGroup;
            for (int i = 0; i < n; ++i)
            {
                const StereoPair saturated = loadPair(blocked[group & 3], i);
                const StereoPair out = identityShelf ? passThroughShelf(saturated, shelf)
                                                     : stepBassShelf(shelfCoefficients, saturated, shelf);
                left[first + i] = out[0];
                right[first + i] = out[1];
            }
        };
        // A part whose group is all there takes the unrolled path.
        const auto withFrames = [&](const auto& part, int group) __attribute__((always_inline))
        {
            const int n = framesOf(group);
            if (n == kGroup)
                part(group, kGroup);
            else if (n > 0)
                part(group, n);
        };
        // Filling and draining the pipeline, and a last partial group.
        const auto partialStep = [&](int g) __attribute__((always_inline))
        {
            if (framesOf(g - 1) > 0)
                saturate(driven[(g - 1) & 3]);
            withFrames(envelope, g);
            withFrames(blocker, g - kBlockerLag);
            if (framesOf(g - kSecondSaturationLag) > 0)
                saturate(blocked[(g - kSecondSaturationLag) & 3]);
            withFrames(bassShelf, g - kShelfLag);
        };
        int g = 0;
        for (; g < std::min(kShelfLag, groups + kShelfLag); ++g)
            partialStep(g);
        for (; g < fullGroups; ++g)
        {
            saturate(driven[(g - 1) & 3]);
            envelope(g, kGroup);
            blocker(g - kBlockerLag, kGroup);
            saturate(blocked[(g - kSecondSaturationLag) & 3]);
            bassShelf(g - kShelfLag, kGroup);
        }
        for (; g < groups + kShelfLag; ++g)
            partialStep(g);
    };
    if (bassShelfIsIdentity)
        run(std::true_type{});
    else
        run(std::false_type{});
    followerValue = follower;
    dcPreviousInput = dcInput;
    dcPreviousOutput = dcOutput;
    bass = shelf;
}

void StereoTapeStage::processBlockTwo(double* left, double* right, unsigned count)
{
    processBlockWith<Lanes2, GenericExpSteps>(left, right, count);
}

#if defined(TOLV_WIDE_LANES)
__attribute__((target("avx2"))) void StereoTapeStage::processBlockFour(double* left, double* right,
                                                                       unsigned count)
{
    // Lane by lane lookups rather than a gather: on many AVX2-only CPUs a
    // gather is slow (microcode), while the loads cost the same everywhere.
    processBlockWith<Lanes4, GenericExpSteps>(left, right, count);
}

__attribute__((target("avx512f"))) void StereoTapeStage::processBlockEight(double* left, double* right,
                                                                           unsigned count)
{
    processBlockWith<Lanes8, Avx512ExpSteps>(left, right, count);
}
#endif

} // namespace tolv
