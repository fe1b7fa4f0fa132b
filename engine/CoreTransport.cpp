#include "engine/CoreTransport.h"

#include "engine/ParameterRanges.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

void CoreTransport::initialize(double rate, double* left, double* right, std::uint32_t frames,
                               std::uint32_t loopStart, std::uint32_t loopEnd, double crossfadeSeconds)
{
    sampleRate = rate > 0.0 ? rate : 48000.0;
    bufferLeft = left;
    bufferRight = right;
    bufferFrames = frames;
    playbackRate = 1.0;
    recordEnabled = false;
    loopEnabled = true;
    writeCursor = 0.0;
    writeDirection = 1.0;
    writeCursorValid = false;
    lastWrittenIndex = -1;
    antiAliasFilter.prepare(sampleRate);
    bufferKeepFilter.prepare(sampleRate);
    resamplerLeft.reset();
    resamplerRight.reset();
    writeActivity.clear();
    head.reset(frames, loopStart, loopEnd, sampleRate, crossfadeSeconds);
    head.setPlaybackRate(1.0);
    loopStartFrame = head.loopStart();
    loopEndFrame = head.loopEnd();
}

void CoreTransport::setLoopEnabled(bool enabled)
{
    loopEnabled = enabled;
    head.setLoopEnabled(enabled);
}

Status CoreTransport::setPlaybackRate(double rate)
{
    const Status status = head.setPlaybackRate(rate);
    if (status.ok())
        playbackRate = clampPlaybackRate(rate);
    return status;
}

void CoreTransport::setLoopRegion(std::uint32_t start, std::uint32_t end)
{
    head.setLoopRegion(start, end);
    loopStartFrame = head.loopStart();
    loopEndFrame = head.loopEnd();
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
    const WriteGains gains = prepareWriteGains(keepGain, writeGain, keepFilterCutoffHz);
    return mixPrepared(oldLeft, oldRight, inputLeft, inputRight, gains);
}

CoreTransport::WriteGains CoreTransport::prepareWriteGains(double keepGain, double writeGain,
                                                           double keepFilterCutoffHz)
{
    WriteGains gains{clampGainControl(keepGain), clampGainControl(writeGain),
                     isRecordKeepFilterBypassed(keepFilterCutoffHz)};
    if (gains.keep > 0.0 && !gains.keepFilterBypassed)
        bufferKeepFilter.setCutoff(keepFilterCutoffHz);
    return gains;
}

CoreTransport::WritebackFrame CoreTransport::mixPrepared(double oldLeft, double oldRight, double inputLeft,
                                                         double inputRight, const WriteGains& gains)
{
    WritebackFrame result{gains.write * inputLeft, gains.write * inputRight};
    if (gains.keep > 0.0)
    {
        double keptLeft = oldLeft;
        double keptRight = oldRight;
        if (gains.keepFilterBypassed)
        {
            bufferKeepFilter.bypassWith(oldLeft, oldRight);
        }
        else
        {
            keptLeft = bufferKeepFilter.processOne(0, oldLeft);
            keptRight = bufferKeepFilter.processOne(1, oldRight);
        }
        result.left += gains.keep * keptLeft;
        result.right += gains.keep * keptRight;
    }
    return result;
}

double CoreTransport::wrapInto(double position, double start, double length)
{
    double offset = position - start;
    if (offset >= length)
        offset -= length;
    else if (offset < 0.0)
        offset += length;
    if (offset < 0.0 || offset >= length)
    {
        offset = std::fmod(offset, length);
        if (offset < 0.0)
            offset += length;
        if (offset >= length)
            offset = 0.0;
    }
    return start + offset;
}

void CoreTransport::prepareWriteBlock(const ProcessContext& context)
{
    blockGains =
        prepareWriteGains(context.bufferKeepGain, context.inputWriteGain, context.bufferKeepFilterCutoffHz);
    const double absoluteRate = std::fabs(playbackRate);
    if (absoluteRate > 1.0)
        antiAliasFilter.updateCutoffForRate(absoluteRate);
    resamplerLeft.setStep(absoluteRate);
    resamplerRight.setStep(absoluteRate);

    writeRegion.isLoop = loopEnabled && loopEndFrame > loopStartFrame;
    writeRegion.start = writeRegion.isLoop ? static_cast<double>(loopStartFrame) : 0.0;
    writeRegion.length = writeRegion.isLoop ? static_cast<double>(loopEndFrame - loopStartFrame)
                                            : static_cast<double>(bufferFrames);
}

void CoreTransport::writeFrame(double inputLeft, double inputRight, double phaseBefore, double rateBefore)
{
    // The filter state always runs so that it is settled when the rate rises
    // above 1; below that the input is written unfiltered.
    double filteredLeft = 0.0;
    double filteredRight = 0.0;
    antiAliasFilter.processSample(inputLeft, inputRight, filteredLeft, filteredRight);
    if (std::fabs(playbackRate) > 1.0)
    {
        inputLeft = filteredLeft;
        inputRight = filteredRight;
    }

    const int produced =
        std::min(resamplerLeft.processFrame(inputLeft), resamplerRight.processFrame(inputRight));
    if (produced == 0)
        return;

    const double direction = rateBefore >= 0.0 ? 1.0 : -1.0;
    double target = phaseBefore - kWriteTrailFrames * direction;
    const double regionStart = writeRegion.start;
    const double regionLength = writeRegion.length;
    if (writeRegion.isLoop)
        target = wrapInto(target, regionStart, regionLength);

    // Distance folded into (-length/2, length/2]: small drifts are tolerated,
    // cuts, far wraps and direction changes re-anchor the cursor.
    double distance = target - writeCursor;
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

    const double* samplesLeft = resamplerLeft.output();
    const double* samplesRight = resamplerRight.output();
    for (int j = 0; j < produced; ++j)
    {
        writeCursor = wrapInto(writeCursor, regionStart, regionLength);
        auto index = static_cast<std::uint32_t>(writeCursor);
        if (index >= bufferFrames)
            index = bufferFrames - 1;
        writeActivity.append(index);
        // The keep filter runs along the write path. Where the path jumps (a
        // re-anchor, the loop seam, a new recording elsewhere) its state
        // belongs to another part of the tape and would smear that material
        // in here as a click baked into the loop: start afresh, primed by
        // the first sample.
        const auto signedIndex = static_cast<std::int64_t>(index);
        if (signedIndex != lastWrittenIndex + static_cast<std::int64_t>(direction))
            bufferKeepFilter.reset();
        lastWrittenIndex = signedIndex;
        const WritebackFrame mixed =
            mixPrepared(bufferLeft[index], bufferRight[index], samplesLeft[j], samplesRight[j], blockGains);
        bufferLeft[index] = mixed.left;
        bufferRight[index] = mixed.right;
        writeCursor += direction;
    }
}

void CoreTransport::processBlock(const ProcessContext& context)
{
    if (context.outputLeft == nullptr || context.outputRight == nullptr)
        return;
    writeActivity.clear();
    const bool bufferSet = bufferLeft != nullptr && bufferRight != nullptr && bufferFrames > 0;
    const bool writing = recordEnabled && bufferSet;
    if (writing)
        prepareWriteBlock(context);

    auto inputAt = [&context](const double* channel, std::uint32_t i)
    { return channel != nullptr ? channel[i] : 0.0; };

    std::uint32_t i = 0;
    while (i < context.numFrames)
    {
        // Runs where a single head plays at full level skip the crossfade
        // bookkeeping; the result is the same frame for frame.
        const std::uint32_t steady = bufferSet ? head.steadyFramesAvailable(context.numFrames - i) : 0;
        if (steady > 0)
        {
            const double rate = head.activeHeadRate();
            for (const std::uint32_t end = i + steady; i < end; ++i)
            {
                const double phaseBefore = head.activeHeadPhase();
                head.processSteadyFrame(bufferLeft, bufferRight, bufferFrames, context.outputLeft[i],
                                        context.outputRight[i]);
                if (writing)
                    writeFrame(inputAt(context.inputLeft, i), inputAt(context.inputRight, i), phaseBefore,
                               rate);
            }
            continue;
        }

        const double phaseBefore = head.activeHeadPhase();
        const double rateBefore = head.activeHeadRate();
        const ReadWriteHead::Frame frame = head.processFrame(bufferLeft, bufferRight, bufferFrames);
        context.outputLeft[i] = frame.left;
        context.outputRight[i] = frame.right;
        if (writing)
            writeFrame(inputAt(context.inputLeft, i), inputAt(context.inputRight, i), phaseBefore,
                       rateBefore);
        ++i;
    }
}

} // namespace tolv
