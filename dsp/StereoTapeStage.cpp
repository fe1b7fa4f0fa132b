#include "dsp/StereoTapeStage.h"

#include "engine/ParameterRanges.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace tolv
{

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kFollowerAttackSeconds = 0.001;
constexpr double kFollowerReleaseSeconds = 0.02;

// tanh through one exp of both channels: four tanh run every frame, and
// the library's (built on expm1) costs several times as much. The absolute
// error stays within a few 1e-16; the rails are reached exactly.
inline StereoPair saturate(StereoPair x)
{
    return 1.0 - 2.0 / (expStereoPair(2.0 * x) + 1.0);
}
} // namespace

StereoTapeStage::StereoTapeStage()
{
    prepare(48000.0);
}

void StereoTapeStage::prepare(double newSampleRate)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    followerAttack = std::exp(-1.0 / (kFollowerAttackSeconds * sampleRate));
    followerRelease = std::exp(-1.0 / (kFollowerReleaseSeconds * sampleRate));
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
        b0 = 1.0;
        b1 = b2 = a1 = a2 = 0.0;
        return;
    }
    const double v = std::pow(10.0, tapeBassBoost / 20.0);
    const double f = std::max(1.0, std::min(tapeBassFrequency, 0.49 * sampleRate));
    const double k = std::tan(kPi * f / sampleRate);
    const double kk = k * k;
    const double sqrtV = std::sqrt(v);
    const double n = 1.0 / (1.0 + k / tapeBassQ + kk);
    b0 = (1.0 + sqrtV * k / tapeBassQ + v * kk) * n;
    b1 = 2.0 * (v * kk - 1.0) * n;
    b2 = (1.0 - sqrtV * k / tapeBassQ + v * kk) * n;
    a1 = 2.0 * (kk - 1.0) * n;
    a2 = (1.0 - k / tapeBassQ + kk) * n;
}

void StereoTapeStage::updateFollower(double peak)
{
    followerValue = nextFollowerValue(followerValue, peak);
}

void StereoTapeStage::processSample(double& left, double& right)
{
    processBlock(&left, &right, 1);
}

void StereoTapeStage::processBlock(double* left, double* right, unsigned count)
{
    // Per frame: drive, envelope, biased saturation, DC blocker, second
    // saturation, bass shelf. The saturators of different frames do not
    // depend on each other, so a run of frames takes the first ones in one
    // pass and the rest in a second, and their exp and division overlap.
    // The states live in locals so that stores to the output cannot be
    // taken to alias them.
    constexpr unsigned kRun = 64;
    StereoPair saturated[kRun];
    double follower = followerValue;
    StereoPair dcInput = dcPreviousInput;
    StereoPair dcOutput = dcPreviousOutput;
    BassState<StereoPair> shelf = bass;
    // With no boost the shelf passes its input: skip the arithmetic but keep
    // the history it would have. Chosen once per block, not per frame.
    const auto finishRun = [&](auto identityShelf, double* l, double* r, unsigned n)
    {
        for (unsigned i = 0; i < n; ++i)
        {
            const StereoPair dc = saturated[i] - dcInput + dcBlockerPole * dcOutput;
            dcInput = saturated[i];
            dcOutput = dc;
            const StereoPair saturatedAgain = saturate(dc);
            const StereoPair out = identityShelf ? passThroughShelf(saturatedAgain, shelf)
                                                 : processBassSample(saturatedAgain, shelf);
            l[i] = out[0];
            r[i] = out[1];
        }
    };
    for (unsigned start = 0; start < count; start += kRun)
    {
        const unsigned n = std::min(kRun, count - start);
        double* l = left + start;
        double* r = right + start;
        for (unsigned i = 0; i < n; ++i)
        {
            const StereoPair x = makeStereoPair(l[i], r[i]) * tapePregain;
            follower = nextFollowerValue(follower, std::max(std::fabs(x[0]), std::fabs(x[1])));
            saturated[i] = saturate(x + tapeBias * follower);
        }
        if (bassShelfIsIdentity)
            finishRun(std::true_type{}, l, r, n);
        else
            finishRun(std::false_type{}, l, r, n);
    }
    followerValue = follower;
    dcPreviousInput = dcInput;
    dcPreviousOutput = dcOutput;
    bass = shelf;
}

} // namespace tolv
