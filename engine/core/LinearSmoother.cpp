#include "engine/core/LinearSmoother.h"

#include <algorithm>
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

void LinearSmoother::stepInto(double* out, std::uint32_t count)
{
    // stepRamp's steps on locals, which stores to out cannot touch, and with
    // the checks a step cannot need taken out of the loop.
    double value = currentValue;
    std::uint32_t k = 0;
    if (stepsTaken < rampSamples && count > 0)
    {
        if (rampSamples < 2 || std::fabs(targetValue - value) <= epsilon)
        {
            jumpToTarget();
            value = currentValue;
        }
        else
        {
            // Up to the ramp's last step, or the first that lands within
            // epsilon of the target; either ends on the target.
            const std::uint32_t steps = std::min(count, rampSamples - stepsTaken);
            const double target = targetValue;
            bool landed = false;
            while (k < steps && !landed)
            {
                value += increment;
                landed = std::fabs(target - value) <= epsilon;
                out[k++] = landed ? target : value;
            }
            stepsTaken += k;
            if (landed || stepsTaken >= rampSamples)
            {
                value = target;
                out[k - 1] = value;
            }
            currentValue = value;
            // A further step would find the ramp over and end it.
            if (landed && k < count)
                jumpToTarget();
        }
    }
    for (; k < count; ++k)
        out[k] = value;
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
