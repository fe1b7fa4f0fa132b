/*
 * Maps a record-keep filter cutoff to a usable value: a non-finite or non-positive cutoff means
 * bypass and becomes the sentinel.
 */
#include "engine/ParameterRanges.h"

#include <cmath>

namespace tolv
{

bool isRecordKeepFilterBypassed(double cutoffHz)
{
    return !std::isfinite(cutoffHz) || !(cutoffHz > 0.0);
}

double clampRecordKeepFilterCutoffHz(double cutoffHz)
{
    if (isRecordKeepFilterBypassed(cutoffHz))
        return kRecordKeepFilterBypassSentinelHz;
    return clampToRange(cutoffHz, kRecordKeepFilterCutoffHzRange);
}

} // namespace tolv
