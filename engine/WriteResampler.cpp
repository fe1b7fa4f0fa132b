/*
 * Resamples one channel of recorded input to the head's rate. Each input frame enters a
 * four-sample history. fraction carries the sub-frame position between calls. Each time it crosses
 * whole frames, output samples come from a Hermite curve over the history, or from the raw input
 * until four samples are held.
 */
#include "engine/WriteResampler.h"

#include "engine/SubHead.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

void WriteResampler::reset()
{
    *this = WriteResampler{};
}

void WriteResampler::setStep(double absoluteRate)
{
    step = absoluteRate;
    // Rates at or below 1e-12 count as zero, which avoids a huge inverse.
    inverseStep = absoluteRate <= 1e-12 ? 0.0 : 1.0 / absoluteRate;
}

int WriteResampler::processFrame(double x)
{
    ring[historyIndex & 3] = x;
    historyIndex = (historyIndex + 1) & 3;
    historyCount = std::min(historyCount + 1, 4u);

    if (step <= 1e-12)
    {
        out[0] = x;
        return 1;
    }

    const double acc = fraction + step;
    const double whole = std::floor(acc);
    const int n = static_cast<int>(whole);
    const double frac = acc - whole;
    // Example: step 0.5 from fraction 0 gives acc 0.5 and no output; the next frame reaches 1.0,
    // gives one output and leaves fraction at 0.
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
        for (int j = 0; j < produced; ++j)
        {
            out[j] = historyFull() ? SubHead::hermite4Point3rdOrder(history(3), history(2), history(1),
                                                                    history(0), tStart + j * inverseStep)
                                   : x;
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
