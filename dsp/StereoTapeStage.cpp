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
    // The same steps as processSample, stage by stage over a run of frames:
    // the saturators of different frames do not depend on each other, so
    // their exp and division can overlap instead of waiting one frame each.
    constexpr unsigned kRun = 64;
    StereoPair stage[kRun];
    for (unsigned start = 0; start < count; start += kRun)
    {
        const unsigned n = std::min(kRun, count - start);
        double* l = left + start;
        double* r = right + start;
        for (unsigned i = 0; i < n; ++i)
        {
            const StereoPair x = makeStereoPair(l[i], r[i]) * tapePregain;
            updateFollower(std::max(std::fabs(x[0]), std::fabs(x[1])));
            stage[i] = x + tapeBias * followerValue;
        }
        for (unsigned i = 0; i < n; ++i)
            stage[i] = saturate(stage[i]);
        for (unsigned i = 0; i < n; ++i)
        {
            const StereoPair dc = stage[i] - dcPreviousInput + dcBlockerPole * dcPreviousOutput;
            dcPreviousInput = stage[i];
            dcPreviousOutput = dc;
            stage[i] = dc;
        }
        for (unsigned i = 0; i < n; ++i)
            stage[i] = saturate(stage[i]);
        for (unsigned i = 0; i < n; ++i)
        {
            const StereoPair out = processBassSample(stage[i], bass);
            l[i] = out[0];
            r[i] = out[1];
        }
    }
}

} // namespace tolv
