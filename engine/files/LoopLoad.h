#pragma once

#include "engine/tape/LoopPositionMath.h"
#include "engine/core/Status.h"

#include <cstdint>

// The checks and arithmetic of loading a loop, apart from the engine that
// applies them, so that a refused load is refused before anything changes.

namespace tolv
{

// Plain audio that becomes the whole loop.
struct LoopAudioData
{
    const double* left = nullptr;
    const double* right = nullptr;
    std::uint32_t frames = 0;
    // 0 or less means the engine's rate.
    double sourceSampleRateHz = 0.0;
};

// Audio plus the region and recorded span of an earlier export, in frames of
// the audio.
struct LoopDumpData
{
    const double* left = nullptr;
    const double* right = nullptr;
    std::uint32_t frames = 0;
    std::uint32_t loopStartFrame = 0;
    std::uint32_t loopEndFrame = 0;
    std::uint32_t recordedStartFrame = 0;
    std::uint32_t recordedEndFrame = 0;
    std::uint32_t sampleRateHz = 0;
    // 0 means the same as sampleRateHz.
    std::uint32_t sourceSampleRateHz = 0;
};

// What loading a valid dump does: load the audio, then apply the region and
// the recorded span, both rebased onto the audio.
struct LoopDumpPlan
{
    LoopAudioData audio;
    FrameSpan loop;
    FrameSpan recorded;
};

// NullPointer for a missing channel; InvalidArgument for 0 frames, more
// frames than the loop's buffer holds or a source rate that is not finite.
Status validateLoopAudio(const LoopAudioData& audio, std::uint32_t bufferFrames);

// The base playback rate that keeps loaded audio at its pitch: source rate /
// engine rate, 1 when the source rate is not positive.
double basePlaybackRateForSource(double sourceSampleRateHz, double engineSampleRateHz);

// NullPointer for a missing channel; InvalidArgument unless the dump holds
// rs <= s < e <= re (s, e the region, rs, re the recorded span) with non-zero
// frames and rates, and its audio either reaches both ends or holds exactly
// the recorded span (then every position is shifted down by rs).
Result<LoopDumpPlan> validateLoopDump(const LoopDumpData& dump);

} // namespace tolv
