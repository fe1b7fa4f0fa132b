/*
 * Per block, processBlock plays the tape and, while recording, writes input behind the head. Runs
 * where head reports steady frames go to processSteadyRun, and other frames step through
 * head.processFrame one at a time. The write path runs input through antiAliasFilter (its output
 * used only above rate 1), then resampler, then writeFrame, which keeps a cursor kWriteTrailFrames
 * behind the head's phase, and finally writeResampled, which mixes keep-gained, keep-filtered old
 * tape with write-gained input in place. Gains are prepared once per block and cached in
 * blockGainRequest. writeRegion, the loop or the whole buffer, is recomputed whenever the loop
 * settings change. initialize stores raw pointers to the caller's buffers and must come before
 * processing.
 */
#include "engine/CoreTransport.h"

#include "engine/ParameterRanges.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

void CoreTransport::initialize(double rate, double* left, double* right, std::uint32_t frames,
                               std::uint32_t loopStart, std::uint32_t loopEnd, double crossfadeSeconds)
{
    // A non-positive rate falls back to 48000.
    sampleRate = rate > 0.0 ? rate : 48000.0;
    bufferLeft = left;
    bufferRight = right;
    bufferFrames = frames;
    playbackRate = 1.0;
    recordEnabled = false;
    loopEnabled = true;
    writeCursor = 0.0;
    writeDirection = 1.0;
    // An invalid cursor makes the first written frame anchor it. lastWrittenIndex -1 marks that
    // nothing has been written yet.
    writeCursorValid = false;
    lastWrittenIndex = -1;
    antiAliasFilter.prepare(sampleRate);
    bufferKeepFilter.prepare(sampleRate);
    resampler.reset();
    blockGainRequest = GainRequest{};
    writeActivity.clear();
    head.reset(frames, loopStart, loopEnd, sampleRate, crossfadeSeconds);
    head.setPlaybackRate(1.0);
    // Loop bounds are read back from the head, so the transport's copy matches whatever the head
    // stored.
    loopStartFrame = head.loopStart();
    loopEndFrame = head.loopEnd();
    updateWriteRegion();
}

void CoreTransport::setLoopEnabled(bool enabled)
{
    loopEnabled = enabled;
    head.setLoopEnabled(enabled);
    updateWriteRegion();
}

Status CoreTransport::setPlaybackRate(double rate)
{
    const Status status = head.setPlaybackRate(rate);
    // The rate is stored, clamped, only when the head accepted it. The write path uses this copy.
    if (status.ok())
        playbackRate = clampPlaybackRate(rate);
    return status;
}

void CoreTransport::setLoopRegion(std::uint32_t start, std::uint32_t end)
{
    head.setLoopRegion(start, end);
    loopStartFrame = head.loopStart();
    loopEndFrame = head.loopEnd();
    updateWriteRegion();
}

Status CoreTransport::cutToPositionAndRate(double phase, double rate)
{
    const Status status = head.cutToPositionAndRate(phase, rate);
    if (status.ok())
        playbackRate = clampPlaybackRate(rate);
    return status;
}

CoreTransport::WritebackFrame CoreTransport::mixWritebackFrame(double oldLeft, double oldRight,
                                                               double inputLeft, double inputRight,
                                                               double keepGain, double writeGain,
                                                               double keepFilterCutoffHz)
{
    // The block cache is invalidated because prepareWriteGains may retune the shared keep filter,
    // which forces the next prepareWriteBlock to recompute.
    blockGainRequest.valid = false;
    const WriteGains gains = prepareWriteGains(keepGain, writeGain, keepFilterCutoffHz);
    const StereoPair mixed =
        mixPrepared(makeStereoPair(oldLeft, oldRight), makeStereoPair(inputLeft, inputRight), gains);
    return {mixed[0], mixed[1]};
}

CoreTransport::WriteGains CoreTransport::prepareWriteGains(double keepGain, double writeGain,
                                                           double keepFilterCutoffHz)
{
    WriteGains gains{clampGainControl(keepGain), clampGainControl(writeGain),
                     isRecordKeepFilterBypassed(keepFilterCutoffHz)};
    // The cutoff is set only when old material is kept and the filter isn't bypassed.
    if (gains.keep > 0.0 && !gains.keepFilterBypassed)
        bufferKeepFilter.setCutoff(keepFilterCutoffHz);
    return gains;
}

inline StereoPair CoreTransport::mixPrepared(StereoPair old, StereoPair input, const WriteGains& gains)
{
    StereoPair result = gains.write * input;
    if (gains.keep > 0.0)
    {
        StereoPair kept = old;
        // While bypassed, the filter is still primed with the old sample, so turning it on later
        // starts from current material. With keep at 0 the old content is dropped and the filter
        // is left alone.
        if (gains.keepFilterBypassed)
            bufferKeepFilter.bypassWith(old);
        else
            kept = bufferKeepFilter.process(old);
        result += gains.keep * kept;
    }
    return result;
}

double CoreTransport::wrapFarInto(double offset, double length)
{
    // For example, offset -250 with length 1000 gives 750. The last check catches rounding where a
    // tiny negative plus length equals length exactly. Length must be non-zero.
    offset = std::fmod(offset, length);
    if (offset < 0.0)
        offset += length;
    if (offset >= length)
        offset = 0.0;
    return offset;
}

void CoreTransport::prepareWriteBlock(const ProcessContext& context)
{
    GainRequest& request = blockGainRequest;
    // Gains are recomputed only when a requested value differs from the cached request or the
    // cache was invalidated. Otherwise the previous block's gains are reused.
    if (!request.valid || request.keep != context.bufferKeepGain || request.write != context.inputWriteGain ||
        request.keepFilterCutoffHz != context.bufferKeepFilterCutoffHz)
    {
        blockGains = prepareWriteGains(context.bufferKeepGain, context.inputWriteGain,
                                       context.bufferKeepFilterCutoffHz);
        request = {true, context.bufferKeepGain, context.inputWriteGain, context.bufferKeepFilterCutoffHz};
    }
    const double absoluteRate = std::fabs(playbackRate);
    // The anti-alias cutoff follows only rates above 1, because below that the filtered signal
    // isn't written.
    if (absoluteRate > 1.0)
        antiAliasFilter.updateCutoffForRate(absoluteRate);
    resampler.setStep(absoluteRate);
}

void CoreTransport::updateWriteRegion()
{
    // The loop region is used only when looping is on and the loop isn't empty. For example, loop
    // 1000..5000 gives start 1000 and length 4000; otherwise the whole buffer is used.
    writeRegion.isLoop = loopEnabled && loopEndFrame > loopStartFrame;
    writeRegion.start = writeRegion.isLoop ? static_cast<double>(loopStartFrame) : 0.0;
    writeRegion.length = writeRegion.isLoop ? static_cast<double>(loopEndFrame - loopStartFrame)
                                            : static_cast<double>(bufferFrames);
}

// Inline into the steady run, where it runs once per recorded frame.
[[gnu::always_inline]] inline void CoreTransport::writeFrame(StereoPair input, double phaseBefore,
                                                             double rateBefore)
{
    // The filter state always runs so that it is settled when the rate rises
    // above 1; below that the input is written unfiltered.
    const StereoPair filtered = antiAliasFilter.process(input);
    const WriteResampler::Frames frames =
        resampler.processFrame(std::fabs(playbackRate) > 1.0 ? filtered : input);
    // When the resampler yields no frames for this input, nothing is written and the cursor is
    // left alone.
    if (frames.count == 0)
        return;

    const double direction = rateBefore >= 0.0 ? 1.0 : -1.0;
    // The target trails the head by kWriteTrailFrames against its direction of travel, wrapped
    // only when looping.
    double target = phaseBefore - kWriteTrailFrames * direction;
    const double regionLength = writeRegion.length;
    if (writeRegion.isLoop)
        target = wrapInto(target, writeRegion.start, regionLength);

    // Distance folded into (-length/2, length/2]: small drifts are tolerated,
    // cuts, far wraps and direction changes re-anchor the cursor.
    double distance = target - writeCursor;
    // For example, with length 4000, target 3990 and cursor 10, the distance 3980 folds to -20, a
    // short step across the seam.
    if (std::fabs(distance) >= regionLength)
        distance = std::fmod(distance, regionLength);
    if (distance > 0.5 * regionLength)
        distance -= regionLength;
    else if (distance <= -0.5 * regionLength)
        distance += regionLength;
    if (!writeCursorValid || std::fabs(distance) > kReanchorDistanceFrames || direction != writeDirection)
    {
        writeCursor = target;
        writeDirection = direction;
        writeCursorValid = true;
    }
    writeResampled(frames, direction);
}

inline void CoreTransport::writeResampled(const WriteResampler::Frames& frames, double direction)
{
    for (int j = 0; j < frames.count; ++j)
    {
        // The cursor is wrapped each frame. The index is truncated and clamped to the last buffer
        // frame.
        writeCursor = wrapInto(writeCursor, writeRegion.start, writeRegion.length);
        auto index = static_cast<std::uint32_t>(writeCursor);
        if (index >= bufferFrames)
            index = bufferFrames - 1;
        // Each written index is recorded with its direction. The list is cleared at the start of
        // every processBlock.
        writeActivity.append(index, direction > 0.0 ? 1 : -1);
        // The keep filter runs along the write path. Where the path jumps (a
        // re-anchor, the loop seam, a new recording elsewhere) its state
        // belongs to another part of the tape and would smear that material
        // in here as a click baked into the loop: start afresh, primed by
        // the first sample.
        const auto signedIndex = static_cast<std::int64_t>(index);
        // A write is continuous only at the previous index plus the direction. Anything else
        // resets the keep filter.
        if (signedIndex != lastWrittenIndex + static_cast<std::int64_t>(direction))
            bufferKeepFilter.reset();
        lastWrittenIndex = signedIndex;
        const StereoPair mixed =
            mixPrepared(makeStereoPair(bufferLeft[index], bufferRight[index]), frames.sample(j), blockGains);
        bufferLeft[index] = mixed[0];
        bufferRight[index] = mixed[1];
        writeCursor += direction;
    }
}

namespace
{
StereoPair inputAt(const CoreTransport::ProcessContext& context, std::uint32_t i)
{
    // A missing input channel reads as silence.
    return makeStereoPair(context.inputLeft != nullptr ? context.inputLeft[i] : 0.0,
                          context.inputRight != nullptr ? context.inputRight[i] : 0.0);
}
} // namespace

void CoreTransport::processSteadyRun(const ProcessContext& context, std::uint32_t offset, std::uint32_t count,
                                     bool writing)
{
    double* outLeft = context.outputLeft + offset;
    double* outRight = context.outputRight + offset;
    if (!writing)
    {
        head.playSteadyRun(bufferLeft, bufferRight, bufferFrames, count,
                           [outLeft, outRight](std::uint32_t k, StereoPair read, double)
                           {
                               outLeft[k] = read[0];
                               outRight[k] = read[1];
                           });
        return;
    }
    // The rate is taken once, because a steady run doesn't change it.
    const double rate = head.activeHeadRate();
    head.playSteadyRun(bufferLeft, bufferRight, bufferFrames, count,
                       [&](std::uint32_t k, StereoPair read, double phaseBefore)
                       {
                           outLeft[k] = read[0];
                           outRight[k] = read[1];
                           writeFrame(inputAt(context, offset + k), phaseBefore, rate);
                       });
}

void CoreTransport::processBlock(const ProcessContext& context)
{
    // Without outputs the whole block is skipped, including the writeActivity clear.
    if (context.outputLeft == nullptr || context.outputRight == nullptr)
        return;
    writeActivity.clear();
    const bool bufferSet = bufferLeft != nullptr && bufferRight != nullptr && bufferFrames > 0;
    const bool writing = recordEnabled && bufferSet;
    if (writing)
        prepareWriteBlock(context);

    std::uint32_t i = 0;
    while (i < context.numFrames)
    {
        // Runs where a single head plays at full level skip the crossfade
        // bookkeeping; the result is the same frame for frame.
        const std::uint32_t steady = bufferSet ? head.steadyFramesAvailable(context.numFrames - i) : 0;
        if (steady > 0)
        {
            processSteadyRun(context, i, steady, writing);
            i += steady;
            continue;
        }

        // Phase and rate are captured before processFrame advances the head, so the write follows
        // the frame just read.
        const double phaseBefore = head.activeHeadPhase();
        const double rateBefore = head.activeHeadRate();
        const ReadWriteHead::Frame frame = head.processFrame(bufferLeft, bufferRight, bufferFrames);
        context.outputLeft[i] = frame.left;
        context.outputRight[i] = frame.right;
        if (writing)
            writeFrame(inputAt(context, i), phaseBefore, rateBefore);
        ++i;
    }
}

} // namespace tolv
