#pragma once

// Allowed range of every loop-level control value. The engine clamps every
// value that reaches it through these functions, so callers may pass
// anything; the processor and the editor use the same ranges for display.
// Everything here is pure and safe on any thread, the audio thread included.

#include <cmath>

namespace tolv
{

struct ParameterRange
{
    double min;
    double max;
};

inline constexpr ParameterRange kPlaybackRateRange{-4.0, 4.0};
inline constexpr ParameterRange kGainControlRange{0.0, 1.0};
inline constexpr ParameterRange kPostPanPositionRange{-1.0, 1.0};
inline constexpr ParameterRange kSendReverbRange{0.0, 1.0};
inline constexpr ParameterRange kSendBus1Range{0.0, 1.0};
inline constexpr ParameterRange kSendBus2Range{0.0, 1.0};
inline constexpr ParameterRange kSendBus3Range{0.0, 1.0};
inline constexpr ParameterRange kCrossfadeTimeSecondsRange{0.0, 10.0};
inline constexpr ParameterRange kPostRollDurationSecondsRange{0.0, 20.0};
inline constexpr ParameterRange kFilterCutoffHzRange{20.0, 18000.0};
inline constexpr ParameterRange kFilterResonanceRange{0.0, 1.0};
inline constexpr ParameterRange kPhaseQuantizationIntervalSecondsRange{0.0, 10.0};
inline constexpr ParameterRange kTapeBiasRange{-2.0, 2.0};
inline constexpr ParameterRange kTapePregainRange{0.0, 16.0};
// The pitches C1 and C4 at A4 = 440 Hz.
inline constexpr ParameterRange kTapeBassFrequencyHzRange{32.70319566257483, 261.6255653005986};
inline constexpr ParameterRange kTapeBassBoostDbRange{0.0, 24.0};
inline constexpr ParameterRange kTapeBassQRange{0.25, 4.0};
inline constexpr ParameterRange kNoteAdsrSecondsRange{0.0, 20.0};
inline constexpr ParameterRange kNoteAdsrSustainRange{0.0, 1.0};
inline constexpr ParameterRange kNoteStartPercentRange{0.0, 100.0};
inline constexpr ParameterRange kNoteResetEverySecondsRange{0.0, 60.0};
inline constexpr ParameterRange kNoteResetToPercentRange{0.0, 100.0};
inline constexpr ParameterRange kRecordKeepFilterCutoffHzRange{20.0, 20000.0};

// The keep-filter cutoff that means "filter off"; a legal, storable value.
inline constexpr double kRecordKeepFilterBypassSentinelHz = 0.0;

// Plain ordered comparisons: a NaN comes back unchanged.
constexpr double clampToRange(double value, ParameterRange range)
{
    if (value < range.min)
        return range.min;
    if (value > range.max)
        return range.max;
    return value;
}

constexpr double clampPlaybackRate(double v)
{
    return clampToRange(v, kPlaybackRateRange);
}
constexpr double clampGainControl(double v)
{
    return clampToRange(v, kGainControlRange);
}
constexpr double clampPostPanPosition(double v)
{
    return clampToRange(v, kPostPanPositionRange);
}
constexpr double clampSendReverb(double v)
{
    return clampToRange(v, kSendReverbRange);
}
constexpr double clampSendBus1(double v)
{
    return clampToRange(v, kSendBus1Range);
}
constexpr double clampSendBus2(double v)
{
    return clampToRange(v, kSendBus2Range);
}
constexpr double clampSendBus3(double v)
{
    return clampToRange(v, kSendBus3Range);
}
constexpr double clampCrossfadeTimeSeconds(double v)
{
    return clampToRange(v, kCrossfadeTimeSecondsRange);
}
constexpr double clampPostRollDurationSeconds(double v)
{
    return clampToRange(v, kPostRollDurationSecondsRange);
}
constexpr double clampFilterCutoffHz(double v)
{
    return clampToRange(v, kFilterCutoffHzRange);
}
constexpr double clampFilterResonance(double v)
{
    return clampToRange(v, kFilterResonanceRange);
}
constexpr double clampPhaseQuantizationIntervalSeconds(double v)
{
    return clampToRange(v, kPhaseQuantizationIntervalSecondsRange);
}
constexpr double clampTapeBias(double v)
{
    return clampToRange(v, kTapeBiasRange);
}
constexpr double clampTapePregain(double v)
{
    return clampToRange(v, kTapePregainRange);
}
constexpr double clampTapeBassFrequencyHz(double v)
{
    return clampToRange(v, kTapeBassFrequencyHzRange);
}
constexpr double clampTapeBassBoostDb(double v)
{
    return clampToRange(v, kTapeBassBoostDbRange);
}
constexpr double clampTapeBassQ(double v)
{
    return clampToRange(v, kTapeBassQRange);
}
constexpr double clampNoteAdsrSeconds(double v)
{
    return clampToRange(v, kNoteAdsrSecondsRange);
}
constexpr double clampNoteAdsrSustain(double v)
{
    return clampToRange(v, kNoteAdsrSustainRange);
}
constexpr double clampNoteStartPercent(double v)
{
    return clampToRange(v, kNoteStartPercentRange);
}
constexpr double clampNoteResetEverySeconds(double v)
{
    return clampToRange(v, kNoteResetEverySecondsRange);
}
constexpr double clampNoteResetToPercent(double v)
{
    return clampToRange(v, kNoteResetToPercentRange);
}

// True for zero, negatives, NaN and infinities: the only test of "filter off".
inline bool isRecordKeepFilterBypassed(double cutoffHz)
{
    return !std::isfinite(cutoffHz) || !(cutoffHz > 0.0);
}

// Positive finite cutoffs clamp to [20, 20000]; anything else means "off".
inline double clampRecordKeepFilterCutoffHz(double cutoffHz)
{
    if (isRecordKeepFilterBypassed(cutoffHz))
        return kRecordKeepFilterBypassSentinelHz;
    return clampToRange(cutoffHz, kRecordKeepFilterCutoffHzRange);
}

} // namespace tolv
