/*
 * Keeps the overdub keep filter's coefficient in step with the requested cutoff, starting bypassed
 * after prepare, then runs both channels through processOne, the header's per-sample step.
 */
#include "engine/tape/BufferKeepFilter.h"

#include "engine/core/ParameterRanges.h"

#include <cmath>

namespace tolv
{

void BufferKeepFilter::prepare(double rate)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;
    cutoffHz = kRecordKeepFilterBypassSentinelHz;
    coefficient = 1.0;
    reset();
}

bool BufferKeepFilter::isBypassed(double cutoff)
{
    return isRecordKeepFilterBypassed(cutoff);
}

void BufferKeepFilter::setCutoff(double cutoff)
{
    cutoff = clampRecordKeepFilterCutoffHz(cutoff);
    if (isBypassed(cutoff))
    {
        cutoffHz = kRecordKeepFilterBypassSentinelHz;
        coefficient = 1.0;
        return;
    }
    // A change of under half a hertz keeps the coefficient, while leaving bypass always recomputes
    // it.
    if (!isBypassed(cutoffHz) && std::fabs(cutoff - cutoffHz) < 0.5)
        return;
    cutoffHz = cutoff;
    // 1000 Hz at 48 kHz gives 1 - exp(-0.1309), about 0.123.
    const double c = 1.0 - std::exp(-2.0 * 3.14159265358979323846 * cutoff / sampleRate);
    coefficient = c < 0.0 ? 0.0 : (c > 1.0 ? 1.0 : c);
}

void BufferKeepFilter::processSample(double left, double right, double cutoff, double& outLeft,
                                     double& outRight)
{
    setCutoff(cutoff);
    outLeft = processOne(0, left);
    outRight = processOne(1, right);
}

} // namespace tolv
