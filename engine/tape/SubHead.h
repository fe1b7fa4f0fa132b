#pragma once

#include "dsp/StereoPair.h"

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
    // Both channels at once, sharing the tap positions. Buffers must be valid.
    StereoPair readHermiteStereo(const double* left, const double* right, std::uint32_t frames) const
    {
        return readHermiteStereoAt(headPhase, left, right, frames);
    }
    static StereoPair readHermiteStereoAt(double phase, const double* left, const double* right,
                                          std::uint32_t frames)
    {
        const Taps taps = tapsFor(phase, frames);
        auto tap = [left, right](std::uint32_t i) { return makeStereoPair(left[i], right[i]); };
        return HermiteCurveOf<StereoPair>(tap(taps.i0), tap(taps.i1), tap(taps.i2), tap(taps.i3)).at(taps.t);
    }

    // Advances by the rate. Looping: only reports a boundary crossing.
    // Not looping: pins at the boundary and stops.
    void advanceAndWrap(std::uint32_t loopStart, std::uint32_t loopEnd, bool loopEnabled, bool& wrapped);
    void stepFade();

    // The cubic through four equally spaced samples, between the middle two;
    // built once when several points on the same curve are needed. T is
    // double for one channel or StereoPair for both.
    template <typename T> struct HermiteCurveOf
    {
        HermiteCurveOf() = default;
        // Always inlined, so that vector lanes of any width stay in the
        // registers of the caller's instruction set.
        __attribute__((always_inline)) HermiteCurveOf(T xm1, T x0, T x1, T x2)
            : c0(x0), c1(0.5 * (x1 - xm1)), c2(xm1 - 2.5 * x0 + 2.0 * x1 - 0.5 * x2),
              c3(1.5 * (x0 - x1) + 0.5 * (x2 - xm1))
        {
        }
        T at(double t) const { return atUnit(clampToUnit(t)); }
        // At a t already in [0, 1]: at() without the clamp, for callers that
        // clamp a t once for many curves. Position is double, or T for a t
        // per lane.
        template <typename Position> __attribute__((always_inline)) T atUnit(Position t) const
        {
            return c0 + t * (c1 + t * (c2 + t * c3));
        }
        static double clampToUnit(double t) { return t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t); }
        T c0, c1, c2, c3;
    };
    using HermiteCurve = HermiteCurveOf<double>;

    static double hermite4Point3rdOrder(double xm1, double x0, double x1, double x2, double t)
    {
        return HermiteCurve(xm1, x0, x1, x2).at(t);
    }

    static std::uint32_t wrapFrameIndex(std::int64_t position, std::uint32_t frames)
    {
        const std::int64_t n = static_cast<std::int64_t>(frames);
        std::int64_t wrapped = position % n;
        if (wrapped < 0)
            wrapped += n;
        return static_cast<std::uint32_t>(wrapped);
    }

    // Below the returned magnitude every position + n, n a whole number of
    // frames, is a double: 2^53 times the weight of the position's lowest
    // set bit, that weight capped at 1. A position that stays below it steps
    // by whole frames exactly, keeping its fraction.
    static double exactWholeStepLimit(double position);

    // floor() without a library call on baseline x86-64.
    static std::int64_t floorToInt(double x)
    {
        const auto truncated = static_cast<std::int64_t>(x);
        return static_cast<double>(truncated) > x ? truncated - 1 : truncated;
    }

private:
    struct Taps
    {
        std::uint32_t i0, i1, i2, i3;
        double t;
    };

    static Taps tapsFor(double phase, std::uint32_t frames)
    {
        const std::int64_t i = floorToInt(phase);
        const double t = phase - static_cast<double>(i);
        if (i >= 1 && i + 2 < static_cast<std::int64_t>(frames))
        {
            const auto u = static_cast<std::uint32_t>(i);
            return {u - 1, u, u + 1, u + 2, t};
        }
        return {wrapFrameIndex(i - 1, frames), wrapFrameIndex(i, frames), wrapFrameIndex(i + 1, frames),
                wrapFrameIndex(i + 2, frames), t};
    }

    HeadState headState = HeadState::Stopped;
    double headPhase = 0.0;
    double headRate = 1.0;
    double fade = 0.0;
    double fadeStep = 0.0;
};

} // namespace tolv
