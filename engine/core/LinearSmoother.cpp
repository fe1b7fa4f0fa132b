#include "engine/core/LinearSmoother.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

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

// Plain adds, then one landing test for the whole run; a run that may land
// is stepped again with the test in each step, so the values are step()'s
// either way.
void LinearSmoother::stepInto(double* out, std::uint32_t count)
{
    if (rampOutlasts(count))
    {
        double value = currentValue;
        for (std::uint32_t k = 0; k < count; ++k)
        {
            value += increment;
            out[k] = value;
        }
        if (!runMayLand(out, count))
        {
            finishRun(value, count);
            return;
        }
    }
    stepCheckedInto(out, count);
}

void LinearSmoother::stepPairInto(LinearSmoother& a, double* outA, LinearSmoother& b, double* outB,
                                  std::uint32_t count)
{
    if (a.rampOutlasts(count) && b.rampOutlasts(count))
    {
        // Both values in one vector: one add steps the two ramps (each lane
        // rounds as its own add would).
        typedef double Pair __attribute__((vector_size(16)));
        Pair values = {a.currentValue, b.currentValue};
        const Pair increments = {a.increment, b.increment};
#pragma GCC unroll 4
        for (std::uint32_t k = 0; k < count; ++k)
        {
            values += increments;
            outA[k] = values[0];
            outB[k] = values[1];
        }
        if (!a.runMayLand(outA, count) && !b.runMayLand(outB, count))
        {
            a.finishRun(values[0], count);
            b.finishRun(values[1], count);
            return;
        }
    }
    a.stepInto(outA, count);
    b.stepInto(outB, count);
}

bool LinearSmoother::rampOutlasts(std::uint32_t count) const
{
    return stepsTaken < rampSamples && count < rampSamples - stepsTaken && rampSamples >= 2 &&
           std::fabs(targetValue - currentValue) > epsilon;
}

// Each add moves the value the same way (or leaves it), and rounding keeps
// order, so the run's distances to the target, target - value as rounded,
// lie between its first value's and its last's. Both beyond epsilon on the
// same side: no value lands.
bool LinearSmoother::runMayLand(const double* run, std::uint32_t count) const
{
    if (count == 0)
        return false;
    const double first = targetValue - run[0];
    const double last = targetValue - run[count - 1];
    return !((first > epsilon && last > epsilon) || (first < -epsilon && last < -epsilon));
}

void LinearSmoother::finishRun(double value, std::uint32_t count)
{
    currentValue = value;
    stepsTaken += count;
}

void LinearSmoother::stepCheckedInto(double* out, std::uint32_t count)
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
