#pragma once

#include "engine/core/Status.h"

#include <cstdint>

// The arithmetic behind a loop's reported positions. Pure and allocation
// free, so that it can run on the audio thread when snapshots are published.

namespace tolv
{

// A half-open range of buffer frames.
struct FrameSpan
{
    std::uint32_t start = 0;
    std::uint32_t end = 0;

    bool isEmpty() const { return end <= start; }
    std::uint32_t length() const { return isEmpty() ? 0u : end - start; }
};

// Where a region lies inside a span, as fractions of the span. Defaults to
// the whole span, which is also what a failure reports.
struct SpanFractions
{
    Status status;
    double start = 0.0;
    double end = 1.0;
};

// value - floor(value), in [0, 1) also where rounding would give 1; 0 for a
// value that is not finite.
double wrapToUnitInterval(double value);

// (position - start) / (end - start), reduced to [0, 1); 0 when the range is
// empty. Any unit, as long as all three share it.
double normalizedPositionInRange(double position, double start, double end);

// (position - start) / (end - start), not reduced; 0 when the range is empty.
double fractionOfRange(double position, double start, double end);

// InvalidState with (0, 1) when the span is empty.
SpanFractions regionFractionsOfSpan(FrameSpan region, FrameSpan span);

// 20 log10(gain); -160 for a gain of 0 or below.
double gainToDecibels(double gain);

// The position moved to the nearest point of the grid offset + k * interval,
// halves away from zero; the position itself when the interval is not
// positive.
double quantizePhase(double positionSeconds, double intervalSeconds, double offsetSeconds);

} // namespace tolv
