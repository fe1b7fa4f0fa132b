#include "engine/voice/TapeStopRamp.h"

#include <cmath>

namespace tolv
{

double TapeStopRamp::clampFactor(double value)
{
    if (!(value >= kMinFactor))
        return kMinFactor;
    return value > kMaxFactor ? kMaxFactor : value;
}

void TapeStopRamp::jumpTo(double value)
{
    factor = clampFactor(value);
    target = factor;
    progress = 1.0;
    active = false;
}

void TapeStopRamp::rampTo(double newTarget, double seconds, double sampleRate)
{
    const double frames = seconds * sampleRate;
    if (!(frames > 0.0) || !std::isfinite(frames))
    {
        jumpTo(newTarget);
        return;
    }
    const double from = clampFactor(factor);
    target = clampFactor(newTarget);
    factor = from;
    logStart = std::log(from);
    logDelta = std::log(target) - logStart;
    progress = 0.0;
    progressIncrement = 1.0 / frames;
    active = true;
}

double TapeStopRamp::advanceRamp()
{
    const double c = progress < 0.0 ? 0.0 : (progress > 1.0 ? 1.0 : progress);
    const double s = c * c * (3.0 - 2.0 * c);
    factor = std::exp(logStart + logDelta * s);
    progress += progressIncrement;
    // The tolerance absorbs the rounding of summing the increment, so a ramp
    // of n frames ends on its n-th frame.
    if (progress >= 1.0 - 1e-9)
    {
        progress = 1.0;
        active = false;
        // Lands exactly on the target, free of exp/log rounding.
        factor = target;
    }
    return factor;
}

} // namespace tolv
