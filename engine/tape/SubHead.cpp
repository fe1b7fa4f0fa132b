/*
 * Implements the non-inline parts of one play head: restoring stopped defaults, a wrapped four-tap
 * Hermite read, advancing the phase with loop-boundary detection, moving the fade toward its end
 * state, and the bound below which whole-frame steps stay exact.
 */
#include "engine/tape/SubHead.h"

#include <algorithm>
#include <cstring>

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

double SubHead::readHermite(const double* buffer, std::uint32_t frames) const
{
    // Returning early also keeps tapsFor from wrapping indices modulo zero frames.
    if (buffer == nullptr || frames == 0)
        return 0.0;
    const Taps taps = tapsFor(headPhase, frames);
    return hermite4Point3rdOrder(buffer[taps.i0], buffer[taps.i1], buffer[taps.i2], buffer[taps.i3], taps.t);
}

double SubHead::exactWholeStepLimit(double position)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &position, sizeof bits);
    const int biasedExponent = static_cast<int>((bits >> 52) & 0x7ff);
    // Infinity and NaN give a limit of 0, so no step is treated as exact.
    if (biasedExponent == 0x7ff)
        return 0.0;
    std::uint64_t significand = bits & ((std::uint64_t{1} << 52) - 1);
    if (biasedExponent != 0)
        significand |= std::uint64_t{1} << 52;
    // A zero position has no lowest set bit, so it gets the full 2^53.
    if (significand == 0)
        return 9007199254740992.0;
    // |position| = significand * 2^(exponent - 1075), exponent at least 1.
    const int lowestBit = std::max(biasedExponent, 1) - 1075 + __builtin_ctzll(significand);
    const int limitExponent = std::min(lowestBit, 0) + 53;
    const std::uint64_t limitBits = static_cast<std::uint64_t>(limitExponent + 1023) << 52;
    double limit = 0.0;
    std::memcpy(&limit, &limitBits, sizeof limit);
    return limit;
}

void SubHead::advanceAndWrap(std::uint32_t loopStart, std::uint32_t loopEnd, bool loopEnabled, bool& wrapped)
{
    headPhase += headRate;
    // A rate of exactly 0 counts as forward.
    const bool forwardCrossing = headRate >= 0.0 && headPhase >= static_cast<double>(loopEnd);
    const bool backwardCrossing = headRate < 0.0 && headPhase < static_cast<double>(loopStart);
    wrapped = forwardCrossing || backwardCrossing;
    // When looping, the phase stays past the boundary and only the flag reports it. For example,
    // loopEnd 100, phase 99.5, rate 1 gives 100.5 and wrapped. Not looping, it is pinned at 100
    // and the head stops silent.
    if (!wrapped || loopEnabled)
        return;
    headPhase = forwardCrossing ? static_cast<double>(loopEnd) : static_cast<double>(loopStart);
    headState = HeadState::Stopped;
    fade = 0.0;
}

void SubHead::stepFade()
{
    if (headState == HeadState::FadeOut)
    {
        // setFadeValue clamps, so the fade lands on exactly 0 here, or exactly 1 below, before the
        // state changes.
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
