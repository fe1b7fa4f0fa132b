#include "engine/core/LinearSmoother.h"

#include <cmath>

namespace tolv
{

void LinearSmoother::jumpToTarget()
{
    currentValue = targetValue;
    increment = 0.0;
    stepsTaken = rampSamples;
}

void LinearSmoother::restartRampFromCurrent()
{
    stepsTaken = 0;
    increment = (targetValue - currentValue) / static_cast<double>(rampSamples);
}

void LinearSmoother::setTarget(double target)
{
    targetValue = target;
    if (rampSamples > 1 && std::fabs(targetValue - currentValue) > epsilon)
        restartRampFromCurrent();
    else
        jumpToTarget();
}

void LinearSmoother::setRampTimeSeconds(double seconds, double sampleRate)
{
    if (!(seconds > 0.0) || !(sampleRate > 0.0))
    {
        rampSamples = 1;
        jumpToTarget();
        return;
    }
    const long long samples = std::llround(seconds * sampleRate);
    rampSamples = static_cast<std::uint32_t>(samples);
    if (rampSamples == 0)
        rampSamples = 1;
    if (rampSamples > 1)
        restartRampFromCurrent();
    else
        jumpToTarget();
}

void LinearSmoother::setCurrentAndTarget(double value)
{
    targetValue = value;
    jumpToTarget();
}

double LinearSmoother::stepRamp()
{
    if (rampSamples < 2 || stepsTaken >= rampSamples || std::fabs(targetValue - currentValue) <= epsilon)
    {
        jumpToTarget();
        return currentValue;
    }
    currentValue += increment;
    ++stepsTaken;
    if (stepsTaken >= rampSamples || std::fabs(targetValue - currentValue) <= epsilon)
        currentValue = targetValue;
    return currentValue;
}

} // namespace tolv
