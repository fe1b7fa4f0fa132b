#pragma once

#include "engine/core/Status.h"
#include "engine/tape/SubHead.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tolv
{

// A loop's play mechanism: a small pool of SubHeads, one of them active.
// Every discontinuity of the play position (cut, boundary wrap, start, stop)
// is a crossfade in which the active head fades out where it is while a free
// head fades in at the new place, over a fixed amount of buffer material. A
// head that is fading out finishes on its own schedule whatever arrives
// meanwhile, so cuts in quick succession overlap instead of cutting a fade
// short. The inactive head is the one most recently faded out. Audio thread
// only.
class ReadWriteHead
{
public:
    // One sounding head and up to seven fading out. A head loses level once
    // faded out at least as fast as it gained it while active, so evenly
    // spaced cuts keep at most three sounding; only cuts that come ever
    // sooner fill the pool.
    static constexpr std::uint32_t kHeadCount = 8;
    // When a cut finds every head busy, the quietest fading head is let go:
    // from the value it would give on the next frame, its output ramps to
    // silence over this many frames.
    static constexpr std::uint32_t kReleaseRampFrames = 64;

    struct Frame
    {
        double left = 0.0;
        double right = 0.0;
        bool wrapped = false;
    };

    struct TransportState
    {
        bool playbackRequested = false;
        bool audible = false;
        bool fullStop = false;
        double displayPhase = 0.0;
    };

    void reset(std::uint32_t bufferFrames, std::uint32_t loopStart, std::uint32_t loopEnd, double sampleRate,
               double crossfadeSeconds);

    void setPlaybackEnabled(bool enabled);
    // Non-finite values are refused and change nothing.
    Status setPlaybackRate(double rate);
    Status setCrossfadeTimeSeconds(double seconds);
    void setLoopRegion(std::uint32_t start, std::uint32_t end);
    void setLoopEnabled(bool enabled) { loopEnabled = enabled; }
    Status cutToPositionAndRate(double phase, double rate);
    void forceStopAtCurrentPhase();
    void applyLatchedStopPosition();

    Frame processFrame(const double* bufferLeft, const double* bufferRight, std::uint32_t frames);

    // How many frames the lone playing head can take before it could reach a
    // loop boundary; 0 unless exactly one head sounds, at full level. Within
    // them playSteadyRun gives the same result as processFrame without the
    // crossfade bookkeeping.
    std::uint32_t steadyFramesAvailable(std::uint32_t limit) const;
    // Plays count steady frames, calling sink(k, read, phase before frame k)
    // for each. The phase runs in a local: stores the sink makes cannot then
    // be taken to touch it.
    template <typename Sink>
    void playSteadyRun(const double* bufferLeft, const double* bufferRight, std::uint32_t frames,
                       std::uint32_t count, Sink&& sink)
    {
        SubHead& head = heads[activeIndex];
        const double rate = head.playbackRate();
        double phase = head.phase();
        for (std::uint32_t k = 0; k < count; ++k)
        {
            sink(k, SubHead::readHermiteStereoAt(phase, bufferLeft, bufferRight, frames), phase);
            phase += rate;
        }
        head.setPhase(phase);
    }

    // Of frames that steadyFramesAvailable allowed, how many (at most limit,
    // and only at rate +1 or -1) the head can take with playUnitRateRun: its
    // four taps stay inside the buffer, and its phase, and any position up
    // to reach frames beyond it, step exactly by whole frames.
    std::uint32_t unitRateFramesAvailable(std::uint32_t frames, std::uint32_t limit, double reach) const;
    // Plays count frames that unitRateFramesAvailable allowed, calling
    // sink(k, read) for each; the sink must never write a frame that a later
    // frame of the run reads. The taps then move one frame per frame and the
    // fraction between them stays, and each tap can be read once, as it
    // comes into reach: playSteadyRun's result without the per-frame floor,
    // tap wrapping and rereading.
    template <typename Sink>
    void playUnitRateRun(const double* bufferLeft, const double* bufferRight, std::uint32_t count,
                         Sink&& sink)
    {
        if (count == 0)
            return;
        SubHead& head = heads[activeIndex];
        const double rate = head.playbackRate();
        const double phase = head.phase();
        const std::int64_t first = SubHead::floorToInt(phase);
        const double t = SubHead::HermiteCurve::clampToUnit(phase - static_cast<double>(first));
        const double* left = bufferLeft + first;
        const double* right = bufferRight + first;
        auto tap = [left, right](std::ptrdiff_t i) { return makeStereoPair(left[i], right[i]); };
        using Curve = SubHead::HermiteCurveOf<StereoPair>;
        if (rate > 0.0)
        {
            StereoPair xm1 = tap(-1), x0 = tap(0), x1 = tap(1);
            for (std::uint32_t k = 0; k < count; ++k)
            {
                const StereoPair x2 = tap(static_cast<std::ptrdiff_t>(k) + 2);
                sink(k, Curve(xm1, x0, x1, x2).atUnit(t));
                xm1 = x0;
                x0 = x1;
                x1 = x2;
            }
        }
        else
        {
            StereoPair x0 = tap(0), x1 = tap(1), x2 = tap(2);
            for (std::uint32_t k = 0; k < count; ++k)
            {
                const StereoPair xm1 = tap(-static_cast<std::ptrdiff_t>(k) - 1);
                sink(k, Curve(xm1, x0, x1, x2).atUnit(t));
                x2 = x1;
                x1 = x0;
                x0 = xm1;
            }
        }
        head.setPhase(phase + static_cast<double>(count) * rate);
    }

    TransportState transportStateSnapshot() const;
    double activeHeadPhase() const { return activeHead().phase(); }
    double activeHeadRate() const { return activeHead().playbackRate(); }
    HeadState activeHeadState() const { return activeHead().state(); }
    double inactiveHeadPhase() const { return inactiveHead().phase(); }
    double inactiveHeadRate() const { return inactiveHead().playbackRate(); }
    HeadState inactiveHeadState() const { return inactiveHead().state(); }
    bool hasAnyActiveHead() const;
    // No head but the active one sounds, and no released head is ramping out.
    bool onlyActiveHeadSounds() const;
    const SubHead& subHead(std::uint32_t index) const { return heads[index]; }
    // Change per frame of the ramp of a released head's output; 0 when none.
    StereoPair releaseRampStep() const { return releaseFramesLeft > 0 ? releaseStep : StereoPair{}; }

    const SubHead& activeHead() const { return heads[activeIndex]; }
    const SubHead& inactiveHead() const { return heads[inactiveIndex]; }
    bool isAudible() const { return audible; }
    bool isPlaybackRequested() const { return playbackRequested; }
    bool isLoopEnabled() const { return loopEnabled; }
    std::uint32_t loopStart() const { return loopStartFrame; }
    std::uint32_t loopEnd() const { return loopEndFrame; }
    double crossfadeSeconds() const { return crossfadeTimeSeconds; }
    double crossfadeFrames() const { return std::max(1.0, sampleRate * crossfadeTimeSeconds); }

    // Steps of the operations above, callable on their own.
    void startFromStopped();
    void reverseFadeOutToFadeIn();
    void beginFadeOutFromActive();
    void forceFadeOutIfNotStopped(SubHead& head);
    void setHeadStopped(SubHead& head, double phase, double rate);
    double normalizePhase(double phase) const;
    void triggerBoundaryWrapCut();
    void finalizeStoppedHeads();
    void updateFadeIncrementFor(SubHead& head);

private:
    SubHead& activeSubHead() { return heads[activeIndex]; }
    SubHead& inactiveSubHead() { return heads[inactiveIndex]; }
    const SubHead& activeSubHead() const { return heads[activeIndex]; }
    const SubHead& inactiveSubHead() const { return heads[inactiveIndex]; }
    // The active head fades out where it is and becomes the inactive one; a
    // free head fades in at the target and becomes active.
    void crossfadeTo(double target, double rate);
    // A stopped head, preferring the inactive one; when every head is busy,
    // the quietest fading head released.
    std::uint32_t freeHeadIndex();
    void releaseHead(SubHead& head);
    void updateAllFadeIncrements();
    void logCut(const char* kind, double target, const SubHead& oldActive, HeadState oldInactiveState) const;

    SubHead heads[kHeadCount];
    std::uint32_t activeIndex = 0;
    std::uint32_t inactiveIndex = 1;
    // Every head from this index on is stopped: the loops over heads that
    // sound stop there.
    std::uint32_t headsInUse = 2;
    // The buffer the last frame read: a released head's next value comes
    // from it.
    const double* lastBufferLeft = nullptr;
    const double* lastBufferRight = nullptr;
    StereoPair releaseLevel{};
    StereoPair releaseStep{};
    std::uint32_t releaseFramesLeft = 0;
    std::uint32_t bufferFrames = 0;
    std::uint32_t loopStartFrame = 0;
    std::uint32_t loopEndFrame = 1;
    double sampleRate = 48000.0;
    double crossfadeTimeSeconds = 0.0;
    bool audible = false;
    bool playbackRequested = false;
    bool latchedStop = false;
    double latchedStopPhase = 0.0;
    bool loopEnabled = true;
};

} // namespace tolv
