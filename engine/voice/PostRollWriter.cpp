/*
 * Tracks one voice's recording session and writes into the loop buffer for the transport at two
 * times. While recording, captureActiveWriteTelemetryAndShadowWrite remembers the transport's last
 * write and marks its writes as written. After a wrap, it also copies fresh frames at one region
 * edge to just beyond the other. When stopping begins, beginBoundaryStoppingWrite picks a start
 * index and queues up to seven gap frames. On each frame the caller runs
 * consumePendingStoppingWriteGap first and passes its result to writeStoppingContinuationFrame, so
 * each input frame lands in at most one place.
 */
#include "engine/voice/PostRollWriter.h"

#include "engine/tape/CoreTransport.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

// Callers pass loopEndFrame as the starting index; the gap queue and compensation counter are
// cleared too, so a restart never replays an old gap.
void PostRollWriter::resetStoppingWriteState(std::uint32_t index)
{
    stoppingWriteActive = false;
    postRollCompensationFrames = 0;
    gapReadIndex = 0;
    gapCount = 0;
    postRollCompensationActive = false;
    stoppingIndex = index;
}

void PostRollWriter::resetRecordSessionPostProcessTracking()
{
    wrappedWhileRecording = false;
    holdFrames = 0;
    postRollCompensationActive = false;
    postRollCompensationFrames = 0;
    hasLastActiveIndex = false;
    lastActiveIndex = 0;
}

// NaN, negative and sub-frame products all give 1, and anything at or above the uint32 maximum
// saturates. Example: 0.5 s at 48000 Hz gives 24000 frames, and 0.00001 s gives 0.48, so 1.
std::uint32_t PostRollWriter::calculatePostRollHoldFrames(double postRollSeconds, double sampleRate)
{
    const double frames = postRollSeconds * sampleRate;
    if (!(frames >= 1.0))
        return 1;
    if (frames >= 4294967295.0)
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(std::max(1LL, std::llround(frames)));
}

void PostRollWriter::beginRecording(bool reversed, double postRollSeconds, double sampleRate)
{
    resetRecordSessionPostProcessTracking();
    recordingReversed = reversed;
    holdFrames = calculatePostRollHoldFrames(postRollSeconds, sampleRate);
}

// C++ % keeps the dividend's sign, hence the fix-up. Example: start 100, length 50, index 95 gives
// offset −5, then 45, so 145.
std::uint32_t PostRollWriter::reduceIntoRegion(std::int64_t index, const LoopBufferState& buffer)
{
    if (!buffer.hasRegion())
        return static_cast<std::uint32_t>(std::max<std::int64_t>(0, index));
    const std::int64_t start = buffer.loopStartFrame;
    const std::int64_t length = buffer.loopLength();
    std::int64_t offset = (index - start) % length;
    if (offset < 0)
        offset += length;
    return static_cast<std::uint32_t>(start + offset);
}

void PostRollWriter::beginBoundaryStoppingWrite(bool stoppingReversed, double readPhase,
                                                double postRollSeconds, double sampleRate,
                                                LoopBufferState& buffer)
{
    resetStoppingWriteState(buffer.loopEndFrame);
    stoppingWriteActive = true;
    stoppingWriteReverse = stoppingReversed;

    // A finished recording defines the span normalised positions refer to.
    buffer.hasRecordedReferenceSpan = true;
    buffer.recordedReferenceStartFrame = buffer.loopStartFrame;
    buffer.recordedReferenceEndFrame = buffer.loopEndFrame;

    recordingReversed = stoppingReversed;
    holdFrames = calculatePostRollHoldFrames(postRollSeconds, sampleRate);

    // A remembered transport write is preferred to the read phase, but only inside a region.
    if (hasLastActiveIndex && buffer.hasRegion())
        beginStoppingWriteFromLastActiveWriteIndex(stoppingReversed, buffer);
    else
        beginStoppingWriteAtReadPhase(readPhase, stoppingReversed, buffer);
    queueStoppingWriteGap(stoppingReversed, buffer);

    // loopEndFrame is exclusive, so this asks whether the continuation starts on the region's last
    // frame forward, or its first frame backward, and so runs out of the loop at once.
    postRollCompensationActive = (!stoppingReversed && stoppingIndex + 1 == buffer.loopEndFrame) ||
                                 (stoppingReversed && stoppingIndex == buffer.loopStartFrame);
}

void PostRollWriter::beginStoppingWriteFromLastActiveWriteIndex(bool reverse, const LoopBufferState& buffer)
{
    // The transport writes this far behind the read position, so this is
    // where the read head is.
    const std::int64_t trail = reverse ? -static_cast<std::int64_t>(kWriteTrailFrames) : kWriteTrailFrames;
    // Example: last write at 1000, forward, gives 1008; the gap queue then fills 1001–1007 and the
    // continuation starts at 1008, leaving no hole.
    stoppingIndex = reduceIntoRegion(static_cast<std::int64_t>(lastActiveIndex) + trail, buffer);
}

void PostRollWriter::beginStoppingWriteAtReadPhase(double phase, bool reverse, const LoopBufferState& buffer)
{
    if (buffer.bufferFrames == 0 || !std::isfinite(phase))
    {
        stoppingIndex = 0;
        return;
    }
    double position = phase + (reverse ? 1.0 : -1.0);
    if (buffer.hasRegion())
    {
        const double start = buffer.loopStartFrame;
        const double length = buffer.loopLength();
        // A floor-based wrap that also handles negative offsets. Example: region 100–150, forward
        // phase 100.3 gives 99.3, then 149.3, so index 149.
        position = start + (position - start) - length * std::floor((position - start) / length);
    }
    const double frames = buffer.bufferFrames;
    // The final min guards against rounding leaving position equal to bufferFrames.
    position -= frames * std::floor(position / frames);
    stoppingIndex = std::min(static_cast<std::uint32_t>(position), buffer.bufferFrames - 1);
}

void PostRollWriter::restartStoppingWriteAt(double phase, bool reverse, const LoopBufferState& buffer)
{
    // No gap is queued and compensation stays off here, because the reset cleared both.
    resetStoppingWriteState(buffer.loopEndFrame);
    stoppingWriteActive = true;
    stoppingWriteReverse = reverse;
    beginStoppingWriteAtReadPhase(phase, reverse, buffer);
}

void PostRollWriter::queueStoppingWriteGap(bool reverse, const LoopBufferState& buffer)
{
    gapReadIndex = 0;
    gapCount = 0;
    if (buffer.bufferFrames == 0 || !buffer.hasRegion())
        return;
    // Seven frames fit kGapCapacity. Forward they run from stoppingIndex − 7 up to − 1; backward
    // from + 7 down to + 1, in the order of travel. Indices outside the buffer are dropped.
    const std::int64_t gap = kWriteTrailFrames - 1;
    for (std::int64_t k = gap; k >= 1; --k)
    {
        const std::int64_t index = reverse ? stoppingIndex + k : static_cast<std::int64_t>(stoppingIndex) - k;
        const std::uint32_t reduced = reduceIntoRegion(index, buffer);
        if (reduced < buffer.bufferFrames)
            gapIndices[gapCount++] = reduced;
    }
}

void PostRollWriter::applyStoppingCompensationIfNeeded(bool stopping, LoopBufferState& buffer)
{
    if (!stopping || !postRollCompensationActive)
        return;
    // c counts compensated stopping frames. With loopEndFrame 1000, the third call raises
    // recordedEndFrame to at least 1003, capped at bufferFrames.
    const std::uint32_t c = ++postRollCompensationFrames;
    if (!stoppingWriteReverse)
    {
        if (buffer.loopEndFrame < buffer.bufferFrames)
        {
            const std::uint64_t end = std::min<std::uint64_t>(
                buffer.bufferFrames, static_cast<std::uint64_t>(buffer.loopEndFrame) + c);
            buffer.recordedEndFrame = std::max(buffer.recordedEndFrame, static_cast<std::uint32_t>(end));
        }
    }
    else
    {
        const std::uint32_t start = buffer.loopStartFrame > c ? buffer.loopStartFrame - c : 0;
        buffer.recordedStartFrame = std::min(buffer.recordedStartFrame, start);
    }
}

void PostRollWriter::writeFrame(std::uint32_t index, const FrameWrite& frame, CoreTransport& transport,
                                LoopBufferState& buffer) const
{
    // Blends the existing sample with the input by the frame's gains; both callers bounds-check
    // index first.
    const auto mixed = transport.mixWritebackFrame(buffer.left[index], buffer.right[index], frame.inputLeft,
                                                   frame.inputRight, frame.keepGain, frame.writeGain,
                                                   frame.keepFilterCutoffHz);
    buffer.left[index] = mixed.left;
    buffer.right[index] = mixed.right;
    buffer.markWritten(index);
    buffer.noteOverwritten(index, index);
}

bool PostRollWriter::consumePendingStoppingWriteGap(const FrameWrite& frame, CoreTransport& transport,
                                                    LoopBufferState& buffer)
{
    if (gapReadIndex >= gapCount)
        return false;
    // An index counts as consumed even when its write is skipped, so each call drains one entry.
    const std::uint32_t index = gapIndices[gapReadIndex++];
    if (buffer.hasBuffer() && index < buffer.bufferFrames)
        writeFrame(index, frame, transport, buffer);
    return true;
}

void PostRollWriter::writeStoppingContinuationFrame(bool stopping, bool gapWrittenThisFrame,
                                                    const FrameWrite& frame, CoreTransport& transport,
                                                    LoopBufferState& buffer)
{
    // Checking the flag as well as the queue also skips the frame that drained the last gap.
    if (!stopping || gapReadIndex < gapCount || !stoppingWriteActive || gapWrittenThisFrame)
        return;
    if (buffer.hasBuffer() && stoppingIndex < buffer.bufferFrames)
        writeFrame(stoppingIndex, frame, transport, buffer);
    // Runs straight on through the buffer, never wrapping at the loop.
    if (!stoppingWriteReverse)
    {
        ++stoppingIndex;
        // Backward, frame 0 is written and then writing stops, so the unsigned index never
        // underflows.
        if (stoppingIndex >= buffer.bufferFrames)
            stoppingWriteActive = false;
    }
    else if (stoppingIndex == 0)
        stoppingWriteActive = false;
    else
        --stoppingIndex;
}

void PostRollWriter::captureActiveWriteTelemetryAndShadowWrite(const WriteActivitySnapshot& writes,
                                                               double postRollSeconds, double sampleRate,
                                                               LoopBufferState& buffer)
{
    if (writes.count == 0)
        return;
    hasLastActiveIndex = true;
    lastActiveIndex = writes.indices[writes.count - 1];
    // Marking the lowest and highest index is marking each one.
    std::uint32_t lowest = 0xFFFFFFFFu;
    std::uint32_t highest = 0;
    writes.forEachRun(
        [&](const WriteActivitySnapshot::Run& run)
        {
            // If no run lies in the buffer, lowest stays above highest and nothing is marked.
            if (run.lowest() >= buffer.bufferFrames)
                return;
            lowest = std::min(lowest, run.lowest());
            highest = std::max(highest, std::min(run.highest(), buffer.bufferFrames - 1));
        });
    if (lowest <= highest)
        buffer.markWrittenRange(lowest, highest);
    applyBoundaryShadowWriteFromTransport(writes, postRollSeconds, sampleRate, buffer);
}

void PostRollWriter::applyBoundaryShadowWriteFromTransport(const WriteActivitySnapshot& writes,
                                                           double postRollSeconds, double sampleRate,
                                                           LoopBufferState& buffer)
{
    if (!buffer.hasBuffer() || !wrappedWhileRecording || !buffer.hasRegion())
        return;
    // calculatePostRollHoldFrames never returns 0, so zero means no hold was computed since the
    // last reset.
    if (holdFrames == 0)
        holdFrames = calculatePostRollHoldFrames(postRollSeconds, sampleRate);
    const std::uint32_t s = buffer.loopStartFrame;
    const std::uint32_t e = buffer.loopEndFrame;
    // Example: region 1000–5000 in a 10000-frame buffer, hold 2400, forward: source 1000–3399 is
    // mirrored to 5000–7399.
    std::uint32_t n = std::min(holdFrames, e - s);

    std::uint32_t sourceStart = 0;
    std::uint32_t mirrorStart = 0;
    if (!recordingReversed)
    {
        if (e >= buffer.bufferFrames)
            return;
        n = std::min(n, buffer.bufferFrames - e);
        sourceStart = s;
        mirrorStart = e;
    }
    else
    {
        n = std::min(n, s);
        sourceStart = e - n;
        mirrorStart = s - n;
    }
    if (n == 0)
        return;
    // Sources and mirrors never overlap, so the order of the copies does not
    // matter: each run's part inside the source span is copied at once.
    writes.forEachRun(
        [&](const WriteActivitySnapshot::Run& run)
        {
            // Only each run's part inside the source span is copied, shifted by the same offset
            // and clipped to the buffer end.
            const std::uint32_t from = std::max(run.lowest(), sourceStart);
            const std::uint32_t to = std::min(run.highest(), sourceStart + n - 1);
            if (from > to)
                return;
            const std::uint32_t mirrorFrom = mirrorStart + (from - sourceStart);
            if (mirrorFrom >= buffer.bufferFrames)
                return;
            const std::uint32_t mirrorTo =
                std::min(mirrorStart + (to - sourceStart), buffer.bufferFrames - 1);
            for (std::uint32_t mirror = mirrorFrom; mirror <= mirrorTo; ++mirror)
            {
                const std::uint32_t index = sourceStart + (mirror - mirrorStart);
                buffer.left[mirror] = buffer.left[index];
                buffer.right[mirror] = buffer.right[index];
            }
            buffer.markWrittenRange(mirrorFrom, mirrorTo);
            buffer.noteOverwritten(mirrorFrom, mirrorTo);
        });
}

} // namespace tolv
