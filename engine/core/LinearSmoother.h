#pragma once

#include <cmath>
#include <cstdint>

namespace tolv
{

// Per-sample linear ramp used for every control that changes while audio
// runs. Belongs to the thread that steps it.
class LinearSmoother
{
public:
    LinearSmoother() = default;
    explicit LinearSmoother(double initialValue) : currentValue(initialValue), targetValue(initialValue) {}

    // Inline: control code sets targets for many loops every block.
    void setTarget(double target)
    {
        targetValue = target;
        if (rampSamples > 1 && std::fabs(targetValue - currentValue) > epsilon)
            restartRampFromCurrent();
        else
            jumpToTarget();
    }
    void setRampTimeSeconds(double seconds, double sampleRate);
    // Jumps to the value with no ramp.
    void setCurrentAndTarget(double value);

    // Inline when settled: most controls sit still, and a block runs many of
    // them every frame.
    double step() { return stepsTaken >= rampSamples ? currentValue : stepRamp(); }
    // The next count values of step(), written to out: the same values, with
    // no call per frame.
    void stepInto(double* out, std::uint32_t count);
    // stepInto on both, with the two ramps' serial adds overlapping.
    static void stepPairInto(LinearSmoother& a, double* outA, LinearSmoother& b, double* outB,
                             std::uint32_t count);

    double current() const { return currentValue; }
    double target() const { return targetValue; }
    bool isRamping() const { return stepsTaken < rampSamples; }
    std::uint32_t rampLengthSamples() const { return rampSamples; }

private:
    double stepRamp();
    void stepCheckedInto(double* out, std::uint32_t count);
    // True when the ramp runs on past the next count steps and has not
    // landed: those steps may be plain adds, unless one lands (runMayLand).
    bool rampOutlasts(std::uint32_t count) const;
    bool runMayLand(const double* run, std::uint32_t count) const;
    void finishRun(double value, std::uint32_t count);
    void jumpToTarget()
    {
        currentValue = targetValue;
        increment = 0.0;
        stepsTaken = rampSamples;
    }
    void restartRampFromCurrent()
    {
        stepsTaken = 0;
        increment = (targetValue - currentValue) / static_cast<double>(rampSamples);
    }

    double currentValue = 0.0;
    double targetValue = 0.0;
    double increment = 0.0;
    std::uint32_t rampSamples = 1;
    std::uint32_t stepsTaken = 1;
    double epsilon = 1e-12;
};

} // namespace tolv
