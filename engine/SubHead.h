#pragma once

#include <cmath>
#include <cstdint>

namespace tolv
{

enum class HeadState : std::uint8_t
{
    Stopped = 0,
    FadeIn = 1,
    Playing = 2,
    FadeOut = 3,
};

// "Stopped", "FadeIn", "Playing", "FadeOut"; "Unknown" for anything else.
const char* headStateName(HeadState state);

// One of the two play heads of a ReadWriteHead: a fractional position in the
// buffer, a rate, and a fade that gives its equal-power gain.
class SubHead
{
public:
    void reset();

    void setState(HeadState newState) { headState = newState; }
    void setPhase(double newPhase) { headPhase = newPhase; }
    void setPlaybackRate(double rate) { headRate = rate; }
    void setFadeValue(double value) { fade = value < 0.0 ? 0.0 : (value > 1.0 ? 1.0 : value); }
    void setFadeIncrement(double increment) { fadeStep = increment; }

    HeadState state() const { return headState; }
    double phase() const { return headPhase; }
    double playbackRate() const { return headRate; }
    double fadeValue() const { return fade; }
    double fadeIncrement() const { return fadeStep; }

    // sin(pi/2 * smoothstep(fade)); exactly 0 and 1 at the ends, which keeps
    // the steady state free of trigonometry.
    double equalPowerGain() const
    {
        if (fade >= 1.0)
            return 1.0;
        if (fade <= 0.0)
            return 0.0;
        const double s = fade * fade * (3.0 - 2.0 * fade);
        return std::sin(1.5707963267948966 * s);
    }

    // Interpolated read; the four taps wrap around the whole buffer.
    double readHermite(const double* buffer, std::uint32_t frames) const;
    // Both channels at once, sharing the tap positions.
    void readHermiteStereo(const double* left, const double* right, std::uint32_t frames, double& outLeft,
                           double& outRight) const;

    // Advances by the rate. Looping: only reports a boundary crossing.
    // Not looping: pins at the boundary and stops.
    void advanceAndWrap(std::uint32_t loopStart, std::uint32_t loopEnd, bool loopEnabled, bool& wrapped);
    void stepFade();

    static double hermite4Point3rdOrder(double xm1, double x0, double x1, double x2, double t)
    {
        t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
        const double c1 = 0.5 * (x1 - xm1);
        const double c2 = xm1 - 2.5 * x0 + 2.0 * x1 - 0.5 * x2;
        const double c3 = 1.5 * (x0 - x1) + 0.5 * (x2 - xm1);
        return x0 + t * (c1 + t * (c2 + t * c3));
    }

    static std::uint32_t wrapFrameIndex(std::int64_t position, std::uint32_t frames)
    {
        const std::int64_t n = static_cast<std::int64_t>(frames);
        std::int64_t wrapped = position % n;
        if (wrapped < 0)
            wrapped += n;
        return static_cast<std::uint32_t>(wrapped);
    }

private:
    HeadState headState = HeadState::Stopped;
    double headPhase = 0.0;
    double headRate = 1.0;
    double fade = 0.0;
    double fadeStep = 0.0;
};

} // namespace tolv
