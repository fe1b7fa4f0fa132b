#include "engine/tape/CoreTransport.h"

#include "engine/core/ParameterRanges.h"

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
    pathWrites = 0;
    antiAliasFilter.prepare(sampleRate);
    bufferKeepFilter.prepare(sampleRate);
    resampler.reset();
    blockGainRequest = GainRequest{};
    writeActivity.clear();
    head.reset(frames, loopStart, loopEnd, sampleRate, crossfadeSeconds);
    head.setPlaybackRate(1.0);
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
    blockGainRequest.valid = false;
    const WriteGains gains = prepareWriteGains(keepGain, writeGain, keepFilterCutoffHz);
    const StereoPair mixed = mixPrepared(makeStereoPair(oldLeft, oldRight),
                                         makeStereoPair(inputLeft, inputRight), gains, bufferKeepFilter);
    return {mixed[0], mixed[1]};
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

inline StereoPair CoreTransport::mixPrepared(StereoPair old, StereoPair input, const WriteGains& gains,
                                             BufferKeepFilter& keepFilter)
{
    StereoPair result = gains.write * input;
    if (gains.keep > 0.0)
    {
        StereoPair kept = old;
        if (gains.keepFilterBypassed)
            keepFilter.bypassWith(old);
        else
            kept = keepFilter.process(old);
        result += gains.keep * kept;
    }
    return result;
}

double CoreTransport::wrapFarInto(double offset, double length)
{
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
    if (!request.valid || request.keep != context.bufferKeepGain || request.write != context.inputWriteGain ||
        request.keepFilterCutoffHz != context.bufferKeepFilterCutoffHz)
    {
        blockGains = prepareWriteGains(context.bufferKeepGain, context.inputWriteGain,
                                       context.bufferKeepFilterCutoffHz);
        request = {true, context.bufferKeepGain, context.inputWriteGain, context.bufferKeepFilterCutoffHz};
    }
    const double absoluteRate = std::fabs(playbackRate);
    antiAliasFilter.updateCutoffForRate(absoluteRate);
    resampler.setStep(absoluteRate);
}

void CoreTransport::updateWriteRegion()
{
    writeRegion.isLoop = loopEnabled && loopEndFrame > loopStartFrame;
    writeRegion.start = writeRegion.isLoop ? static_cast<double>(loopStartFrame) : 0.0;
    writeRegion.length = writeRegion.isLoop ? static_cast<double>(loopEndFrame - loopStartFrame)
                                            : static_cast<double>(bufferFrames);
}

inline double CoreTransport::writeTarget(double phaseBefore, double direction) const
{
    const double target = phaseBefore - kWriteTrailFrames * direction;
    return writeRegion.isLoop ? wrapInto(target, writeRegion.start, writeRegion.length) : target;
}

inline bool CoreTransport::cursorHolds(double target, double direction) const
{
    // Distance folded into (-length/2, length/2]: small drifts are tolerated,
    // cuts, far wraps and direction changes re-anchor the cursor.
    const double regionLength = writeRegion.length;
    double distance = target - writeCursor;
    if (std::fabs(distance) >= regionLength)
        distance = std::fmod(distance, regionLength);
    if (distance > 0.5 * regionLength)
        distance -= regionLength;
    else if (distance <= -0.5 * regionLength)
        distance += regionLength;
    return writeCursorValid && !(std::fabs(distance) > kReanchorDistanceFrames) &&
           direction == writeDirection;
}

inline bool CoreTransport::continuesWritePath(std::int64_t index, std::int64_t step) const
{
    if (index == lastWrittenIndex + step)
        return true;
    // Once the path has gone round the loop, the material at the loop start
    // continues the loop's last frame, as it was written one pass ago: a
    // pass that wraps there is one path, and restarting the filter would
    // write its start-up into the loop start on every pass. Before that the
    // two sides may be unrelated material.
    if (!writeRegion.isLoop || lastWrittenIndex < 0 || static_cast<double>(pathWrites) < writeRegion.length)
        return false;
    const auto first = static_cast<std::int64_t>(loopStartFrame);
    const auto last = static_cast<std::int64_t>(loopEndFrame) - 1;
    return step > 0 ? lastWrittenIndex == last && index == first : lastWrittenIndex == first && index == last;
}

bool CoreTransport::cursorHoldsThroughout(std::uint32_t frames, double rate) const
{
    const double direction = rate >= 0.0 ? 1.0 : -1.0;
    const double step = resampler.currentStep();
    if (!writeCursorValid || direction != writeDirection || std::fabs(rate) != step || !(step > 1e-12) ||
        !(step < WriteResampler::kMaxOutput) || writeRegion.length < 2.0 * kReanchorDistanceFrames)
        return false;
    // From frame to frame the target moves by the step and the cursor by the
    // frames written, the whole part of fraction + step: the cursor's
    // distance behind the target, less the fraction, stays as it is (up to
    // rounding, far below the slack), so the distance stays within one frame
    // above that. Within the tolerance, in a region at least twice as long,
    // it is a distance cursorHolds would not fold.
    constexpr double slack = 0.25;
    const double target = head.activeHeadPhase() - kWriteTrailFrames * direction;
    const double lowest = (target - writeCursor) * direction - resampler.currentFraction();
    if (!(lowest >= slack - kReanchorDistanceFrames && lowest + 1.0 <= kReanchorDistanceFrames - slack))
        return false;
    // Inside the region a wrap is the identity, bit for bit: position - start
    // is exact for a whole start at or below the position. The targets from
    // the first to beyond the last, with a frame of slack for the rounding of
    // the head's steps, and the cursor within the tolerance of them, stay
    // inside; a margin of the most frames one input writes keeps those
    // writes inside too.
    constexpr auto margin = static_cast<double>(WriteResampler::kMaxOutput);
    const double reach = static_cast<double>(frames) * step + 1.0;
    const double start = writeRegion.start;
    const double end = start + writeRegion.length;
    if (direction > 0.0)
        return target - kReanchorDistanceFrames >= start &&
               target + reach + kReanchorDistanceFrames < end - margin;
    return target - reach - kReanchorDistanceFrames >= start + margin &&
           target + kReanchorDistanceFrames < end;
}

// Inline into the steady run, where it runs once per recorded frame.
[[gnu::always_inline]] inline void CoreTransport::writeFrame(StereoPair input, double phaseBefore,
                                                             double rateBefore)
{
    // Below rate 1 the resampler decimates: band-limited first. From 1 up
    // the filter is the identity and the input is written as it is.
    const WriteResampler::Frames frames = resampler.processFrame(antiAliasFilter.process(input));
    if (frames.count == 0)
        return;

    const double direction = rateBefore >= 0.0 ? 1.0 : -1.0;
    const double target = writeTarget(phaseBefore, direction);
    if (!cursorHolds(target, direction))
    {
        writeCursor = target;
        writeDirection = direction;
        writeCursorValid = true;
    }
    writeResampled<true>(frames, direction);
}

[[gnu::always_inline]] inline void CoreTransport::writeHeldFrame(StereoPair input, double direction)
{
    const WriteResampler::Frames frames = resampler.processFrame(antiAliasFilter.process(input));
    writeResampled<false>(frames, direction);
}

template <bool mayWrap>
[[gnu::always_inline]] inline void CoreTransport::writeResampled(const WriteResampler::Frames& frames,
                                                                 double direction)
{
    for (int j = 0; j < frames.count; ++j)
    {
        if constexpr (mayWrap)
            writeCursor = wrapInto(writeCursor, writeRegion.start, writeRegion.length);
        auto index = static_cast<std::uint32_t>(writeCursor);
        if (index >= bufferFrames)
            index = bufferFrames - 1;
        writeActivity.append(index);
        // The keep filter runs along the write path. Where the path jumps (a
        // re-anchor, a direction change, a new recording elsewhere) its
        // state belongs to another part of the tape and would smear that
        // material in here as a click baked into the loop: start afresh,
        // primed by the first sample.
        const auto signedIndex = static_cast<std::int64_t>(index);
        if (!continuesWritePath(signedIndex, static_cast<std::int64_t>(direction)))
        {
            bufferKeepFilter.reset();
            pathWrites = 0;
        }
        ++pathWrites;
        lastWrittenIndex = signedIndex;
        const StereoPair mixed = mixPrepared(makeStereoPair(bufferLeft[index], bufferRight[index]),
                                             frames.sample(j), blockGains, bufferKeepFilter);
        bufferLeft[index] = mixed[0];
        bufferRight[index] = mixed[1];
        writeCursor += direction;
    }
}

namespace
{
StereoPair inputAt(const CoreTransport::ProcessContext& context, std::uint32_t i)
{
    return makeStereoPair(context.inputLeft != nullptr ? context.inputLeft[i] : 0.0,
                          context.inputRight != nullptr ? context.inputRight[i] : 0.0);
}
} // namespace

void CoreTransport::processSteadyRun(const ProcessContext& context, std::uint32_t offset, std::uint32_t count,
                                     bool writing)
{
    double* outLeft = context.outputLeft + offset;
    double* outRight = context.outputRight + offset;
    const double rate = head.activeHeadRate();
    // Unit-rate runs (lockstep runs when writing, which take their input as
    // given) need rate +1 or -1; at any other rate every frame takes the
    // general steps.
    const bool unitRate = std::fabs(rate) == 1.0 &&
                          (!writing || (std::fabs(playbackRate) == 1.0 && context.inputLeft != nullptr &&
                                        context.inputRight != nullptr));
    std::uint32_t k = 0;
    while (k < count)
    {
        std::uint32_t frames = 0;
        if (unitRate && writing)
            frames = lockstepFrames(count - k);
        else if (unitRate)
            frames = head.unitRateFramesAvailable(bufferFrames, count - k, 0.0);
        if (frames > 0)
        {
            if (writing)
                processLockstepRun(context, offset + k, frames);
            else
                head.playUnitRateRun(bufferLeft, bufferRight, frames,
                                     [outLeft, outRight, k](std::uint32_t j, StereoPair read)
                                     {
                                         outLeft[k + j] = read[0];
                                         outRight[k + j] = read[1];
                                     });
            k += frames;
            continue;
        }
        // At unit rate a run may become possible after the next frame.
        const std::uint32_t general = unitRate ? 1 : count - k;
        const std::uint32_t from = k;
        if (writing)
        {
            const double* const inLeft = context.inputLeft;
            const double* const inRight = context.inputRight;
            const std::uint32_t in = offset + from;
            auto playAndWrite = [&](auto&& write)
            {
                head.playSteadyRun(bufferLeft, bufferRight, bufferFrames, general,
                                   [&](std::uint32_t j, StereoPair read, double phaseBefore)
                                   {
                                       outLeft[from + j] = read[0];
                                       outRight[from + j] = read[1];
                                       write(makeStereoPair(inLeft != nullptr ? inLeft[in + j] : 0.0,
                                                            inRight != nullptr ? inRight[in + j] : 0.0),
                                             phaseBefore);
                                   });
            };
            if (cursorHoldsThroughout(general, rate))
            {
                const double direction = rate >= 0.0 ? 1.0 : -1.0;
                playAndWrite([&](StereoPair input, double) { writeHeldFrame(input, direction); });
            }
            else
                playAndWrite([&](StereoPair input, double phaseBefore)
                             { writeFrame(input, phaseBefore, rate); });
        }
        else
            head.playSteadyRun(bufferLeft, bufferRight, bufferFrames, general,
                               [outLeft, outRight, from](std::uint32_t j, StereoPair read, double)
                               {
                                   outLeft[from + j] = read[0];
                                   outRight[from + j] = read[1];
                               });
        k += general;
    }
}

// At rate +1 or -1 the resampler turns each input frame into exactly one
// (its step is 1) and the cursor moves one frame per frame with the head.
// Where, besides, the head's positions and the cursor step exactly by whole
// frames, frame k's target and cursor are the first frame's moved by k
// frames, with the same distance between them. So if the first frame keeps
// the cursor, every frame does; if in addition neither target nor cursor
// wraps, each frame writes the next index without a keep-filter restart.
// The run stops short of each of those limits, so that the general steps
// take the frame where something changes.
std::uint32_t CoreTransport::lockstepFrames(std::uint32_t limit) const
{
    const double rate = head.activeHeadRate();
    const double direction = rate >= 0.0 ? 1.0 : -1.0;
    const double phase = head.activeHeadPhase();
    if (std::fabs(playbackRate) != 1.0 || !cursorHolds(writeTarget(phase, direction), direction))
        return 0;
    // The targets reach the trail beyond the head's positions.
    double frames = head.unitRateFramesAvailable(bufferFrames, limit, kWriteTrailFrames);
    if (frames == 0.0)
        return 0;

    const double cursor = writeCursor;
    const double trailed = phase - kWriteTrailFrames * direction;
    const double start = writeRegion.start;
    const double end = start + writeRegion.length;
    const double cursorExactBelow = SubHead::exactWholeStepLimit(cursor);
    // The run's writes must stay behind every tap a later frame reads: the
    // cursor's first index below the first tap going up, two above it going
    // down. Trailing the head, it normally is.
    const auto firstWrite = static_cast<std::int64_t>(cursor);
    const std::int64_t tap = SubHead::floorToInt(phase);
    if (direction > 0.0)
    {
        if (!(cursor >= start) || (writeRegion.isLoop && !(trailed >= start)) || firstWrite >= tap)
            return 0;
        frames = std::min(frames, std::floor(end - cursor));
        if (writeRegion.isLoop)
            frames = std::min(frames, std::floor(end - trailed));
        // Rising, the cursor is largest after the last frame; one frame of
        // margin covers rounding in this estimate.
        frames = std::min(frames, std::floor(cursorExactBelow - (cursor + 1.0)) - 1.0);
    }
    else
    {
        if (!(cursor < end) || (writeRegion.isLoop && !(trailed < end)) || firstWrite < tap + 2 ||
            !(cursor + 1.0 < cursorExactBelow))
            return 0;
        frames = std::min(frames, std::floor(cursor - start));
        if (writeRegion.isLoop)
            frames = std::min(frames, std::floor(trailed - start));
    }
    return frames >= 1.0 ? static_cast<std::uint32_t>(frames) : 0u;
}

void CoreTransport::processLockstepRun(const ProcessContext& context, std::uint32_t offset,
                                       std::uint32_t count)
{
    const std::int32_t step = head.activeHeadRate() > 0.0 ? 1 : -1;
    const auto first = static_cast<std::uint32_t>(writeCursor);
    // Filters in locals: stores into the buffer cannot then be taken to
    // touch their state, which stays in registers.
    WriteResampler resampling = resampler;
    BufferKeepFilter keepFilter = bufferKeepFilter;
    if (!continuesWritePath(first, step))
    {
        keepFilter.reset();
        pathWrites = 0;
    }
    pathWrites += count;
    const WriteGains gains = blockGains;
    double* const left = bufferLeft;
    double* const right = bufferRight;
    double* const outLeft = context.outputLeft + offset;
    double* const outRight = context.outputRight + offset;
    const double* const inLeft = context.inputLeft + offset;
    const double* const inRight = context.inputRight + offset;
    // Frames from..from + frames - 1 of the run, with the resampler's frame
    // and the mix of old content and new given.
    auto playAndWrite = [&](std::uint32_t from, std::uint32_t frames, auto&& resample, auto&& mix)
    {
        head.playUnitRateRun(left, right, frames,
                             [&](std::uint32_t j, StereoPair read)
                             {
                                 const std::uint32_t k = from + j;
                                 outLeft[k] = read[0];
                                 outRight[k] = read[1];
                                 // At rate 1 the anti-alias filter is the identity.
                                 const StereoPair sample = resample(makeStereoPair(inLeft[k], inRight[k]));
                                 const std::uint32_t index = first + static_cast<std::uint32_t>(step) * k;
                                 const StereoPair mixed =
                                     mix(makeStereoPair(left[index], right[index]), sample);
                                 left[index] = mixed[0];
                                 right[index] = mixed[1];
                             });
    };
    auto generalResample = [&](StereoPair x) { return resampling.processFrame(x).sample(0); };
    auto generalMix = [&](StereoPair old, StereoPair sample)
    { return mixPrepared(old, sample, gains, keepFilter); };
    if (!resampling.isSettledAtUnitStep())
        playAndWrite(0, count, generalResample, generalMix);
    else
    {
        // Settled, the resampler gives each frame without carrying its
        // fraction from frame to frame; and how the old content enters the
        // mix is decided once for the run, as mixPrepared decides it per frame.
        const WriteResampler::SettledPoint point = resampling.settledPoint();
        auto settledResample = [&](StereoPair x) { return resampling.processSettledUnitStep(x, point); };
        if (!(gains.keep > 0.0))
            playAndWrite(0, count, settledResample,
                         [&](StereoPair, StereoPair sample) { return gains.write * sample; });
        else if (gains.keepFilterBypassed)
        {
            // Bypassing primes the filter with each old frame: the last one counts.
            StereoPair lastOld{};
            playAndWrite(0, count, settledResample,
                         [&](StereoPair old, StereoPair sample)
                         {
                             lastOld = old;
                             return gains.write * sample + gains.keep * old;
                         });
            keepFilter.bypassWith(lastOld);
        }
        else
        {
            // A restarted filter primes itself on its first frame.
            const std::uint32_t priming = keepFilter.isPrimed() ? 0 : 1;
            if (priming > 0)
                playAndWrite(0, priming, generalResample, generalMix);
            playAndWrite(priming, count - priming, settledResample,
                         [&](StereoPair old, StereoPair sample)
                         { return gains.write * sample + gains.keep * keepFilter.processPrimed(old); });
        }
    }
    resampler = resampling;
    bufferKeepFilter = keepFilter;
    writeCursor += static_cast<double>(step) * count;
    lastWrittenIndex = static_cast<std::int64_t>(first) + step * static_cast<std::int64_t>(count - 1);
    writeActivity.appendRun(first, count, step);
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

        const double phaseBefore = head.activeHeadPhase();
        const double rateBefore = head.activeHeadRate();
        const ReadWriteHead::Frame frame = head.processFrame(bufferLeft, bufferRight, bufferFrames);
        context.outputLeft[i] = frame.left;
        context.outputRight[i] = frame.right;
        if (writing)
            writeFrame(inputAt(context, i), phaseBefore, rateBefore);
        ++i;
    }
    if (writing && writeJournal != nullptr)
        journalWrites();
}

void CoreTransport::journalWrites() const
{
    writeActivity.forEachRun([this](const WriteActivitySnapshot::Run& run)
                             { writeJournal->markRange(run.lowest(), run.highest()); });
    if (writeActivity.overflowed)
        writeJournal->markRange(writeActivity.unstoredLowest, writeActivity.unstoredHighest);
}

} // namespace tolv
