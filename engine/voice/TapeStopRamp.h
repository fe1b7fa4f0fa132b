#pragma once

namespace tolv
{

// The tape-stop speed factor: glides exponentially between two speeds with
// smoothstep timing, so a stop sounds like a tape machine slowing down and a
// start like one spinning up.
class TapeStopRamp
{
public:
    static constexpr double kMinFactor = 0.0078125; // 2^-7
    static constexpr double kMaxFactor = 1.0;

    // Over seconds × sampleRate frames; a zero length jumps at once.
    void rampTo(double target, double seconds, double sampleRate);
    // Ends any ramp with the factor at the value.
    void jumpTo(double value);

    // This frame's factor; then the ramp moves on by one frame.
    double advance()
    {
        if (!active)
            return factor;
        return advanceRamp();
    }

    double currentFactor() const { return factor; }
    bool isRamping() const { return active; }

    static double clampFactor(double value);

private:
    double advanceRamp();

    double factor = 1.0;
    double progress = 0.0;
    double progressIncrement = 0.0;
    double logStart = 0.0;
    double logDelta = 0.0;
    double target = 1.0;
    bool active = false;
};

} // namespace tolv
