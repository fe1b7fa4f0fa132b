/*
 * Checks audio handed in for a loop before it is loaded and derives the playback rate that keeps
 * its pitch. It also turns a dump into a plan whose loop and recorded spans index the audio given.
 */
#include "engine/files/LoopLoad.h"

#include <cmath>

namespace tolv
{

Status validateLoopAudio(const LoopAudioData& audio, std::uint32_t bufferFrames)
{
    if (audio.left == nullptr || audio.right == nullptr)
        return makeStatus(StatusCode::NullPointer);
    // Only finiteness is required of the source rate; zero or negative rates pass, and
    // basePlaybackRateForSource then returns 1.0.
    if (audio.frames == 0 || audio.frames > bufferFrames || !std::isfinite(audio.sourceSampleRateHz))
        return makeStatus(StatusCode::InvalidArgument);
    return {};
}

double basePlaybackRateForSource(double sourceSampleRateHz, double engineSampleRateHz)
{
    // The negated tests also catch NaN. 44100 Hz audio in a 48000 Hz engine plays at 0.91875.
    if (!(sourceSampleRateHz > 0.0) || !(engineSampleRateHz > 0.0))
        return 1.0;
    return sourceSampleRateHz / engineSampleRateHz;
}

Result<LoopDumpPlan> validateLoopDump(const LoopDumpData& dump)
{
    Result<LoopDumpPlan> result;
    if (dump.left == nullptr || dump.right == nullptr)
    {
        result.status = makeStatus(StatusCode::NullPointer);
        return result;
    }
    const std::uint32_t n = dump.frames;
    const std::uint32_t sourceRate =
        dump.sourceSampleRateHz != 0 ? dump.sourceSampleRateHz : dump.sampleRateHz;
    FrameSpan loop{dump.loopStartFrame, dump.loopEndFrame};
    FrameSpan recorded{dump.recordedStartFrame, dump.recordedEndFrame};
    const bool regionInsideSpan = recorded.start <= loop.start && loop.end <= recorded.end;
    const bool valid = n != 0 && dump.sampleRateHz != 0 && sourceRate != 0 && !recorded.isEmpty() &&
                       !loop.isEmpty() && regionInsideSpan;
    // Audio that stops short of the span's end must be the span alone.
    const bool holdsOnlySpan = n < recorded.end && recorded.length() == n;
    // Take recorded 1000..3000. With 2000 frames of audio the buffer holds only the span, so loop
    // 1500..2500 becomes 500..1500 and recorded becomes 0..2000. 2500 frames are refused, and 3000
    // or more keep the indices as given. The region check keeps the subtraction from wrapping.
    if (!valid || (n < recorded.end && !holdsOnlySpan))
    {
        result.status = makeStatus(StatusCode::InvalidArgument);
        return result;
    }
    if (holdsOnlySpan)
    {
        loop = {loop.start - recorded.start, loop.end - recorded.start};
        recorded = {0, n};
    }
    result.value.audio = {dump.left, dump.right, n, static_cast<double>(sourceRate)};
    result.value.loop = loop;
    result.value.recorded = recorded;
    return result;
}

} // namespace tolv
