/*
 * Runs a play head's fade states, interpolated reads and advance. stepFade moves FadeIn to Playing
 * and FadeOut to Stopped once fade reaches an end. advanceAndWrap moves the phase by the rate and,
 * when not looping, pins it at the crossed boundary and stops. Reads take four Hermite taps around
 * the integer part of the phase, wrapping around the buffer.
 */
#include "engine/SubHead.h"

namespace tolv
{

const char* headStateName(HeadState state)
{
    switch (state)
    {
    case HeadState::Stopped:
        return "Stopped";
    case HeadState::FadeIn:
        return "FadeIn";
    case HeadState::Playing:
        return "Playing";
    case HeadState::FadeOut:
        return "FadeOut";
    }
    return "Unknown";
}

void SubHead::reset()
{
    headState = HeadState::Stopped;
    headPhase = 0.0;
    headRate = 1.0;
    fade = 0.0;
    fadeStep = 0.0;
}

namespace
{
struct Taps
{
    std::uint32_t i0, i1, i2, i3;
    double t;
};

// Example: phase 5.25 in a 100-frame buffer gives taps 4, 5, 6, 7 with t 0.25; phase 0.5 wraps to
// 99, 0, 1, 2.
inline Taps tapsFor(double phase, std::uint32_t frames)
{
    const double base = std::floor(phase);
    const std::int64_t i = static_cast<std::int64_t>(base);
    const double t = phase - base;
    // The direct path needs i - 1 >= 0 and i + 2 < frames, so no tap leaves the buffer.
    if (i >= 1 && i + 2 < static_cast<std::int64_t>(frames))
    {
        const auto u = static_cast<std::uint32_t>(i);
        return {u - 1, u, u + 1, u + 2, t};
    }
    return {SubHead::wrapFrameIndex(i - 1, frames), SubHead::wrapFrameIndex(i, frames),
            SubHead::wrapFrameIndex(i + 1, frames), SubHead::wrapFrameIndex(i + 2, frames), t};
}
} // namespace

double SubHead::readHermite(const double* buffer, std::uint32_t frames) const
{
    if (buffer == nullptr || frames == 0)
        return 0.0;
    const Taps taps = tapsFor(headPhase, frames);
    return hermite4Point3rdOrder(buffer[taps.i0], buffer[taps.i1], buffer[taps.i2], buffer[taps.i3], taps.t);
}

void SubHead::readHermiteStereo(const double* left, const double* right, std::uint32_t frames,
                                double& outLeft, double& outRight) const
{
    // Expects non-null buffers and nonzero frames; readHermite's early return is not repeated
    // here.
    const Taps taps = tapsFor(headPhase, frames);
    outLeft = hermite4Point3rdOrder(left[taps.i0], left[taps.i1], left[taps.i2], left[taps.i3], taps.t);
    outRight = hermite4Point3rdOrder(right[taps.i0], right[taps.i1], right[taps.i2], right[taps.i3], taps.t);
}

void SubHead::advanceAndWrap(std::uint32_t loopStart, std::uint32_t loopEnd, bool loopEnabled, bool& wrapped)
{
    headPhase += headRate;
    // A forward crossing includes landing exactly on loopEnd, for example rate 1 taking phase 99
    // to 100 with end 100; a rate of exactly 0 counts as forward.
    const bool forwardCrossing = headRate >= 0.0 && headPhase >= static_cast<double>(loopEnd);
    const bool backwardCrossing = headRate < 0.0 && headPhase < static_cast<double>(loopStart);
    wrapped = forwardCrossing || backwardCrossing;
    // When looping, the phase is left past the boundary for the caller to move.
    if (!wrapped || loopEnabled)
        return;
    headPhase = forwardCrossing ? static_cast<double>(loopEnd) : static_cast<double>(loopStart);
    headState = HeadState::Stopped;
    fade = 0.0;
}

void SubHead::stepFade()
{
    // setFadeValue clamps to [0, 1], so these tests end each ramp exactly; Playing and Stopped are
    // left unchanged.
    if (headState == HeadState::FadeOut)
    {
        setFadeValue(fade - fadeStep);
        if (fade <= 0.0)
        {
            headState = HeadState::Stopped;
            fade = 0.0;
        }
    }
    else if (headState == HeadState::FadeIn)
    {
        setFadeValue(fade + fadeStep);
        if (fade >= 1.0)
        {
            headState = HeadState::Playing;
            fade = 1.0;
        }
    }
}

} // namespace tolv
