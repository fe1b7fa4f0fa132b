#pragma once

#include "engine/SubHead.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tolv
{

// Turns one input frame into as many buffer frames as the head covered
// (0 to 8), so recording at any rate writes a continuous path on the tape.
// One per channel.
class WriteResampler
{
public:
    static constexpr int kMaxOutput = 8;

    void reset();
    void setStep(double absoluteRate);
    // Returns how many samples were placed in output().
    int processFrame(double input);
    const double* output() const { return out; }

private:
    // k = 0 is the newest sample, k = 3 the oldest.
    double history(int k) const { return ring[(historyIndex - 1 - k) & 3]; }
    bool historyFull() const { return historyCount >= 4; }

    double ring[4] = {0.0, 0.0, 0.0, 0.0};
    double out[kMaxOutput] = {};
    std::uint32_t historyIndex = 0;
    std::uint32_t historyCount = 0;
    double fraction = 0.0;
    double step = 1.0;
    double inverseStep = 1.0;
};

// Inline: runs once per channel per recorded frame.
inline int WriteResampler::processFrame(double x)
{
    ring[historyIndex & 3] = x;
    historyIndex = (historyIndex + 1) & 3;
    historyCount = std::min(historyCount + 1, 4u);

    // Unity rate lands exactly on a knot every frame: the sample itself.
    if (step <= 1e-12 || (step == 1.0 && fraction == 0.0))
    {
        out[0] = x;
        return 1;
    }

    // acc is never negative, so truncation is the floor.
    const double acc = fraction + step;
    const int n = static_cast<int>(acc);
    const double frac = acc - n;
    if (n < 1)
    {
        fraction = acc;
        return 0;
    }

    // The curve runs between the second and third newest samples.
    const double tStart = (1.0 - fraction) * inverseStep;
    int produced = 1;
    if (step > 1.0)
    {
        produced = std::min(n, kMaxOutput);
        if (!historyFull())
        {
            for (int j = 0; j < produced; ++j)
                out[j] = x;
        }
        else
        {
            const SubHead::HermiteCurve curve(history(3), history(2), history(1), history(0));
            for (int j = 0; j < produced; ++j)
                out[j] = curve.at(tStart + j * inverseStep);
        }
    }
    else
    {
        const bool atKnot = std::fabs(tStart) <= 1e-9 || std::fabs(tStart - 1.0) <= 1e-9;
        out[0] = historyFull() && !atKnot
                     ? SubHead::hermite4Point3rdOrder(history(3), history(2), history(1), history(0), tStart)
                     : x;
    }
    fraction = frac;
    return produced;
}

} // namespace tolv
