/*
 * Implements the arithmetic behind a loop's reported positions: wrapping a value into [0, 1),
 * taking a position as a fraction of a range, placing a region inside a span, converting gain to
 * decibels and snapping a time to a grid. Every function here is stateless and returns a neutral
 * value on degenerate input instead of failing.
 */
#include "engine/tape/LoopPositionMath.h"

#include <cmath>

namespace tolv
{

namespace
{
constexpr double kSilenceDb = -160.0;
}

double wrapToUnitInterval(double value)
{
    if (!std::isfinite(value))
        return 0.0;
    // Negative values wrap upward: for -0.25, floor gives -1, so the result is 0.75.
    const double reduced = value - std::floor(value);
    // A tiny negative value leaves 1 - epsilon, which rounds to 1.
    return reduced < 1.0 ? reduced : 0.0;
}

double fractionOfRange(double position, double start, double end)
{
    const double length = end - start;
    // A reversed range has a negative length and falls to 0 as well.
    return length > 0.0 ? (position - start) / length : 0.0;
}

double normalizedPositionInRange(double position, double start, double end)
{
    return wrapToUnitInterval(fractionOfRange(position, start, end));
}

SpanFractions regionFractionsOfSpan(FrameSpan region, FrameSpan span)
{
    SpanFractions fractions;
    if (span.isEmpty())
    {
        fractions.status = makeStatus(StatusCode::InvalidState);
        return fractions;
    }
    fractions.start = fractionOfRange(region.start, span.start, span.end);
    fractions.end = fractionOfRange(region.end, span.start, span.end);
    return fractions;
}

double gainToDecibels(double gain)
{
    return gain > 0.0 ? 20.0 * std::log10(gain) : kSilenceDb;
}

double quantizePhase(double positionSeconds, double intervalSeconds, double offsetSeconds)
{
    // Written as a negated comparison so that a NaN interval also returns the position unchanged.
    if (!(intervalSeconds > 0.0))
        return positionSeconds;
    // For a position of 2.6, an interval of 1 and an offset of 0.5: (2.6 - 0.5) / 1 = 2.1, which
    // rounds to 2, giving 2.5.
    return std::round((positionSeconds - offsetSeconds) / intervalSeconds) * intervalSeconds + offsetSeconds;
}

} // namespace tolv
