#pragma once

#include "dsp/StereoPair.h"
#include "engine/tape/SubHead.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tolv
{

// Turns one input frame into as many buffer frames as the head covered
// (0 to 8), so recording at any rate writes a continuous path on the tape.
// Both channels at once: they always share the step and the fractional
// position, so only the samples differ.
class WriteResampler
{
public:
    static constexpr int kMaxOutput = 8;

    // What one input frame produced: count frames, sample(0) to
    // sample(count - 1), computed when asked for.
    struct Frames
    {
        int count;
        // Otherwise every frame is the input itself; curve, tStart and tStep
        // are set only when interpolated.
        bool interpolated;
        StereoPair input;
        SubHead::HermiteCurveOf<StereoPair> curve;
        double tStart;
        double tStep;

        StereoPair sample(int j) const { return interpolated ? curve.at(tStart + j * tStep) : input; }
    };

    void reset();
    void setStep(double absoluteRate);
    Frames processFrame(StereoPair input);
    double currentStep() const { return step; }
    // Where the next input falls between buffer frames, in [0, 1).
    double currentFraction() const { return fraction; }

    // At step 1 every input gives exactly one frame. Once the fraction has
    // settled (one input at that step does it) and the history is full, that
    // frame is the input itself or, for every input alike, the same point on
    // the curve through the last four: then processSettledUnitStep gives what
    // processFrame would, without its per-input bookkeeping, and the
    // resampler stays settled.
    bool isSettledAtUnitStep() const
    {
        return step == 1.0 && historyFull() && (fraction == 0.0 || fraction + 1.0 - 1.0 == fraction);
    }
    // Where on the curve each input's frame lies while settled.
    struct SettledPoint
    {
        bool onCurve;
        double t;
    };
    SettledPoint settledPoint() const;
    StereoPair processSettledUnitStep(StereoPair input, SettledPoint point);

private:
    bool historyFull() const { return historyCount >= 4; }
    void shiftIn(StereoPair x)
    {
        oldest = third;
        third = second;
        second = newest;
        newest = x;
    }
    static bool isAtKnot(double t) { return std::fabs(t) <= 1e-9 || std::fabs(t - 1.0) <= 1e-9; }

    // The last four inputs, newest first: plain values shifted along rather
    // than a ring, so no index arithmetic and no store to a computed slot.
    StereoPair newest{};
    StereoPair second{};
    StereoPair third{};
    StereoPair oldest{};
    std::uint32_t historyCount = 0;
    double fraction = 0.0;
    double step = 1.0;
    double inverseStep = 1.0;
};

// Inline: runs once per recorded frame.
inline WriteResampler::Frames WriteResampler::processFrame(StereoPair x)
{
    shiftIn(x);
    historyCount = std::min(historyCount + 1, 4u);

    Frames frames;
    frames.count = 0;
    frames.interpolated = false;
    frames.input = x;
    // Unity rate lands exactly on a knot every frame: the sample itself.
    if (step <= 1e-12 || (step == 1.0 && fraction == 0.0))
    {
        frames.count = 1;
        return frames;
    }

    // acc is never negative, so truncation is the floor.
    const double acc = fraction + step;
    const int n = static_cast<int>(acc);
    const double frac = acc - n;
    if (n < 1)
    {
        fraction = acc;
        return frames;
    }

    // The curve runs between the second and third newest inputs.
    const double tStart = (1.0 - fraction) * inverseStep;
    frames.count = 1;
    if (step > 1.0)
    {
        frames.count = std::min(n, kMaxOutput);
        frames.interpolated = historyFull();
    }
    else
    {
        frames.interpolated = historyFull() && !isAtKnot(tStart);
    }
    if (frames.interpolated)
    {
        frames.curve = SubHead::HermiteCurveOf<StereoPair>(oldest, third, second, newest);
        frames.tStart = tStart;
        frames.tStep = inverseStep;
    }
    fraction = frac;
    return frames;
}

inline WriteResampler::SettledPoint WriteResampler::settledPoint() const
{
    if (fraction == 0.0)
        return {false, 0.0};
    // processFrame's first point, tStart + 0 * tStep, is tStart itself.
    const double tStart = (1.0 - fraction) * inverseStep;
    return {!isAtKnot(tStart), SubHead::HermiteCurve::clampToUnit(tStart)};
}

// Inline: runs once per recorded frame.
inline StereoPair WriteResampler::processSettledUnitStep(StereoPair x, SettledPoint point)
{
    // Settled means a full history, which stays full.
    shiftIn(x);
    return point.onCurve ? SubHead::HermiteCurveOf<StereoPair>(oldest, third, second, newest).atUnit(point.t)
                         : x;
}

} // namespace tolv
