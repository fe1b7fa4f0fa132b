#pragma once

#include "engine/core/LoopBufferState.h"
#include "engine/tape/WriteActivitySnapshot.h"

#include <cstdint>

namespace tolv
{

class CoreTransport;

// Keeps a loop's seam inaudible around a recording. Shadow writes: once a
// recording has wrapped, what the transport writes near the loop start is
// mirrored just past the loop end (before the start when recording
// backwards), where the outgoing head reads during the wrap crossfade.
// Stopping writes: in the post-roll after recording is switched off the
// transport no longer writes; this writes the input one buffer frame per
// output frame from where the transport left off, straight on through the
// buffer, after first filling the frames between the last transport write
// and the read position from a small gap queue.
class PostRollWriter
{
public:
    static constexpr std::uint32_t kGapCapacity = 8;
    // The transport's write cursor trails the read position by this much.
    static constexpr std::uint32_t kWriteTrailFrames = 8;

    // One frame's write: the input and the recording decision's gains.
    struct FrameWrite
    {
        double inputLeft = 0.0;
        double inputRight = 0.0;
        double keepGain = 1.0;
        double writeGain = 0.0;
        double keepFilterCutoffHz = 0.0;
    };

    void resetStoppingWriteState(std::uint32_t index);
    void resetRecordSessionPostProcessTracking();
    static std::uint32_t calculatePostRollHoldFrames(double postRollSeconds, double sampleRate);

    // The frame in which the state machine goes from idle to active.
    void beginRecording(bool reversed, double postRollSeconds, double sampleRate);
    void markWrappedWhileRecording() { wrappedWhileRecording = true; }

    // The frame in which the state machine enters stopping; readPhase is the
    // active head's phase at the start of that frame.
    void beginBoundaryStoppingWrite(bool stoppingReversed, double readPhase, double postRollSeconds,
                                    double sampleRate, LoopBufferState& buffer);
    void beginStoppingWriteFromLastActiveWriteIndex(bool reverse, const LoopBufferState& buffer);
    void beginStoppingWriteAtReadPhase(double phase, bool reverse, const LoopBufferState& buffer);
    void queueStoppingWriteGap(bool reverse, const LoopBufferState& buffer);
    // A region change cut the head while stopping: continue from the new place.
    void restartStoppingWriteAt(double phase, bool reverse, const LoopBufferState& buffer);

    void applyStoppingCompensationIfNeeded(bool stopping, LoopBufferState& buffer);
    // Returns whether a gap frame was written.
    bool consumePendingStoppingWriteGap(const FrameWrite& frame, CoreTransport& transport,
                                        LoopBufferState& buffer);
    void writeStoppingContinuationFrame(bool stopping, bool gapWrittenThisFrame, const FrameWrite& frame,
                                        CoreTransport& transport, LoopBufferState& buffer);

    // After an active frame: remember the transport's last write and mirror
    // what lies near the seam.
    void captureActiveWriteTelemetryAndShadowWrite(const WriteActivitySnapshot& writes,
                                                   double postRollSeconds, double sampleRate,
                                                   LoopBufferState& buffer);
    void applyBoundaryShadowWriteFromTransport(const WriteActivitySnapshot& writes, double postRollSeconds,
                                               double sampleRate, LoopBufferState& buffer);

    bool isStoppingWriteActive() const { return stoppingWriteActive; }
    bool isStoppingWriteReverse() const { return stoppingWriteReverse; }
    std::uint32_t stoppingWriteIndex() const { return stoppingIndex; }
    std::uint32_t pendingGapCount() const { return gapCount - gapReadIndex; }
    bool isPostRollCompensationActive() const { return postRollCompensationActive; }
    bool hasWrappedWhileRecording() const { return wrappedWhileRecording; }
    bool isRecordingReversed() const { return recordingReversed; }
    std::uint32_t postRollHoldFrames() const { return holdFrames; }
    bool hasLastActiveWriteIndex() const { return hasLastActiveIndex; }
    std::uint32_t lastActiveWriteIndex() const { return lastActiveIndex; }

private:
    static std::uint32_t reduceIntoRegion(std::int64_t index, const LoopBufferState& buffer);
    void writeFrame(std::uint32_t index, const FrameWrite& frame, CoreTransport& transport,
                    LoopBufferState& buffer) const;

    bool stoppingWriteActive = false;
    bool stoppingWriteReverse = false;
    std::uint32_t stoppingIndex = 0;
    std::uint32_t gapIndices[kGapCapacity] = {};
    std::uint32_t gapReadIndex = 0;
    std::uint32_t gapCount = 0;
    bool postRollCompensationActive = false;
    std::uint32_t postRollCompensationFrames = 0;
    bool wrappedWhileRecording = false;
    bool recordingReversed = false;
    std::uint32_t holdFrames = 0;
    bool hasLastActiveIndex = false;
    std::uint32_t lastActiveIndex = 0;
};

} // namespace tolv
