#pragma once

#include "engine/tape/AntiAliasFilter.h"
#include "engine/tape/BufferKeepFilter.h"
#include "engine/tape/ReadWriteHead.h"
#include "engine/core/Status.h"
#include "engine/core/BufferWriteJournal.h"
#include "engine/tape/WriteActivitySnapshot.h"
#include "engine/tape/WriteResampler.h"

#include <cstdint>

namespace tolv
{

// The read/write mechanism of one loop: plays the buffer through the head and,
// while recording, writes the input back along the active head's path at a
// cursor trailing it by 8 frames, mixed with the old content through the keep
// gain and keep filter. The buffer is caller-owned. Audio thread only.
class CoreTransport
{
public:
    static constexpr double kWriteTrailFrames = 8.0;
    // Cursor drift tolerated before it re-anchors behind the head.
    static constexpr double kReanchorDistanceFrames = 2.0;

    struct ProcessContext
    {
        const double* inputLeft = nullptr;
        const double* inputRight = nullptr;
        double* outputLeft = nullptr;
        double* outputRight = nullptr;
        std::uint32_t numFrames = 0;
        double bufferKeepGain = 1.0;
        double inputWriteGain = 0.0;
        double bufferKeepFilterCutoffHz = 0.0;
    };

    struct WritebackFrame
    {
        double left;
        double right;
    };

    void initialize(double sampleRate, double* bufferLeft, double* bufferRight, std::uint32_t bufferFrames,
                    std::uint32_t loopStart, std::uint32_t loopEnd, double crossfadeSeconds);

    void setPlaybackEnabled(bool enabled) { head.setPlaybackEnabled(enabled); }
    void forceStopAtCurrentPhase() { head.forceStopAtCurrentPhase(); }
    Status setCrossfadeTimeSeconds(double seconds) { return head.setCrossfadeTimeSeconds(seconds); }
    // A new recording (not a pass of an ongoing one) starts with the write
    // resampler aligned on its first input, whatever rates went before: at
    // rate 1 it then writes the input samples themselves.
    void setRecordEnabled(bool enabled)
    {
        if (enabled && !recordEnabled)
            resampler.reset();
        recordEnabled = enabled;
    }
    void setLoopEnabled(bool enabled);
    Status setPlaybackRate(double rate);
    void setLoopRegion(std::uint32_t start, std::uint32_t end);
    Status cutToPositionAndRate(double phase, double rate);

    // new = write gain * input + keep gain * keep-filtered old content.
    WritebackFrame mixWritebackFrame(double oldLeft, double oldRight, double inputLeft, double inputRight,
                                     double keepGain, double writeGain, double keepFilterCutoffHz);

    void processBlock(const ProcessContext& context);
    // Every block's writes are reported to it (null: none).
    void setWriteJournal(BufferWriteJournal* journal) { writeJournal = journal; }

    double activeHeadPhase() const { return head.activeHeadPhase(); }
    double activeHeadRate() const { return head.activeHeadRate(); }
    HeadState activeHeadState() const { return head.activeHeadState(); }
    double inactiveHeadPhase() const { return head.inactiveHeadPhase(); }
    double inactiveHeadRate() const { return head.inactiveHeadRate(); }
    HeadState inactiveHeadState() const { return head.inactiveHeadState(); }
    double displayHeadPhase() const { return head.transportStateSnapshot().displayPhase; }
    ReadWriteHead::TransportState transportStateSnapshot() const { return head.transportStateSnapshot(); }
    const WriteActivitySnapshot& lastWriteActivitySnapshot() const { return writeActivity; }

    const ReadWriteHead& readWriteHead() const { return head; }
    bool isRecordEnabled() const { return recordEnabled; }
    bool isLoopEnabled() const { return loopEnabled; }
    double currentPlaybackRate() const { return playbackRate; }
    double sampleRateHz() const { return sampleRate; }
    std::uint32_t loopStart() const { return loopStartFrame; }
    std::uint32_t loopEnd() const { return loopEndFrame; }
    std::uint32_t bufferLength() const { return bufferFrames; }
    double* leftBuffer() const { return bufferLeft; }
    double* rightBuffer() const { return bufferRight; }

private:
    // Gains and keep-filter setting, constant over one processBlock call.
    struct WriteGains
    {
        double keep;
        double write;
        bool keepFilterBypassed;
    };

    WriteGains prepareWriteGains(double keepGain, double writeGain, double keepFilterCutoffHz);
    static StereoPair mixPrepared(StereoPair old, StereoPair input, const WriteGains& gains,
                                  BufferKeepFilter& keepFilter);
    void prepareWriteBlock(const ProcessContext& context);
    // The region writes wrap in follows the loop setters.
    void updateWriteRegion();
    // Whether a write at index, going in the direction step, follows the
    // last write along the tape, so that the keep filter runs on.
    bool continuesWritePath(std::int64_t index, std::int64_t step) const;
    // Writes one input frame behind a head that was at phaseBefore moving at
    // rateBefore when the frame began.
    void writeFrame(StereoPair input, double phaseBefore, double rateBefore);
    // writeFrame where cursorHoldsThroughout holds.
    void writeHeldFrame(StereoPair input, double direction);
    // Writes the frames from the cursor on, wrapping it into the region
    // first where it may have left it.
    template <bool mayWrap> void writeResampled(const WriteResampler::Frames& frames, double direction);
    // Where the cursor belongs for a head at phaseBefore: the trail behind
    // it, inside the loop when looping.
    double writeTarget(double phaseBefore, double direction) const;
    // Whether the cursor keeps running for this target rather than
    // re-anchoring there.
    bool cursorHolds(double target, double direction) const;
    // Whether, through the next frames of a steady run at rate, the cursor
    // holds at every frame that writes, with the target, the cursor and the
    // frames written from it far enough inside the region that none wraps.
    bool cursorHoldsThroughout(std::uint32_t frames, double rate) const;
    // Steady frames of the lone playing head.
    void journalWrites() const;
    void processSteadyRun(const ProcessContext& context, std::uint32_t offset, std::uint32_t count,
                          bool writing);
    // How many of the next frames (at most limit) the head and the write
    // cursor take in lockstep; 0 when the next frame needs the general steps.
    std::uint32_t lockstepFrames(std::uint32_t limit) const;
    // Plays and writes frames that lockstepFrames allowed.
    void processLockstepRun(const ProcessContext& context, std::uint32_t offset, std::uint32_t count);
    // Reduces a position into [start, start + length).
    static double wrapInto(double position, double start, double length)
    {
        double offset = position - start;
        if (offset >= length)
            offset -= length;
        else if (offset < 0.0)
            offset += length;
        if (offset < 0.0 || offset >= length)
            offset = wrapFarInto(offset, length);
        return start + offset;
    }
    static double wrapFarInto(double offset, double length);

    ReadWriteHead head;
    AntiAliasFilter antiAliasFilter;
    BufferKeepFilter bufferKeepFilter;
    double* bufferLeft = nullptr;
    double* bufferRight = nullptr;
    std::uint32_t bufferFrames = 0;
    std::uint32_t loopStartFrame = 0;
    std::uint32_t loopEndFrame = 1;
    double sampleRate = 48000.0;
    double playbackRate = 1.0;
    bool recordEnabled = false;
    bool loopEnabled = true;
    double writeCursor = 0.0;
    double writeDirection = 1.0;
    bool writeCursorValid = false;
    std::int64_t lastWrittenIndex = -1;
    // Writes since the keep filter last restarted.
    std::uint64_t pathWrites = 0;
    WriteResampler resampler;
    WriteActivitySnapshot writeActivity;
    BufferWriteJournal* writeJournal = nullptr;
    WriteGains blockGains{1.0, 0.0, true};
    // What blockGains were prepared from: a voice recording frame by frame
    // asks for the same gains every frame. Only mixWritebackFrame changes
    // the keep filter's cutoff elsewhere, so it forgets them.
    struct GainRequest
    {
        bool valid = false;
        double keep = 0.0;
        double write = 0.0;
        double keepFilterCutoffHz = 0.0;
    } blockGainRequest;
    // Writes wrap inside the loop when looping, else inside the whole buffer.
    struct WriteRegion
    {
        bool isLoop = true;
        double start = 0.0;
        double length = 1.0;
    } writeRegion;
};

} // namespace tolv
