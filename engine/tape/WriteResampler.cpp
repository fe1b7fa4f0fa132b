/*
 * Resets the resampler to its defaults and sets the step, keeping its reciprocal, or zero for a
 * near-zero step.
 */
#include "engine/tape/WriteResampler.h"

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
    if (absoluteRate == step)
        return;
    step = absoluteRate;
    inverseStep = absoluteRate <= 1e-12 ? 0.0 : 1.0 / absoluteRate;
}

} // namespace tolv
