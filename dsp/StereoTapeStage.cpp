#include "dsp/StereoTapeStage.h"

#include "engine/ParameterRanges.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr double kFollowerAttackSeconds = 0.001;
constexpr double kFollowerReleaseSeconds = 0.02;

// tanh through a single exp: four of these run every frame, and the
// library's tanh (built on expm1) costs about three times as much. The
// absolute error stays within a few 1e-16; the rails are reached exactly.
inline StereoPair saturate(StereoPair x)
{
    const StereoPair e = makeStereoPair(std::exp(2.0 * x[0]), std::exp(2.0 * x[1]));
    return 1.0 - 2.0 / (e + 1.0);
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
    if (tapeBassBoost == 0.0)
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
    const double c = followerValue < peak ? followerAttack : followerRelease;
    followerValue = (1.0 - c) * peak + c * followerValue;
}

void StereoTapeStage::processSample(double& left, double& right)
{
    StereoPair x = makeStereoPair(left, right) * tapePregain;
    updateFollower(std::max(std::fabs(x[0]), std::fabs(x[1])));
    x = saturate(x + tapeBias * followerValue);

    const StereoPair dc = x - dcPreviousInput + dcBlockerPole * dcPreviousOutput;
    dcPreviousInput = x;
    dcPreviousOutput = dc;

    const StereoPair out = processBassSample(saturate(dc), bass);
    left = out[0];
    right = out[1];
}

void StereoTapeStage::processBlock(double* left, double* right, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        processSample(left[i], right[i]);
}

} // namespace tolv
