/*
 * Drives a small pool of sub-heads that read the buffer, keeping one active head and one inactive
 * head as the usual crossfade partners. A cut or loop wrap fades the active head out while a free
 * head fades in at the target, and the indices swap. When no head is free, the quietest one is
 * stolen and its sound moves to a linear release ramp. processFrame sums every sounding head and
 * the ramp, then advances each head and its fade. finalizeStoppedHeads then tidies up the indices
 * and applies a latched stop once the last fade has ended. reset must run before any processing.
 */
#include "engine/tape/ReadWriteHead.h"

#include "engine/core/DebugSwitch.h"
#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tolv
{

void ReadWriteHead::reset(std::uint32_t frames, std::uint32_t loopStart, std::uint32_t loopEnd, double rate,
                          double crossfadeSeconds)
{
    bufferFrames = frames;
    loopStartFrame = loopStart;
    // An end that is not past the start is widened to one frame. For example, frames 100, start 40
    // and end 30: min(100, 30) = 30 is not above 40, so the end becomes min(41, 100) = 41.
    loopEndFrame = std::min(frames, loopEnd) > loopStart ? std::min(frames, loopEnd)
                                                         : std::min(loopStart + 1, std::max(frames, 1u));
    // A rate of 1 or less, or a NaN rate, falls back to 48000.
    sampleRate = rate > 1.0 ? rate : 48000.0;
    crossfadeTimeSeconds =
        std::isfinite(crossfadeSeconds) ? clampCrossfadeTimeSeconds(crossfadeSeconds) : 0.0;

    for (SubHead& head : heads)
        head.reset();
    activeIndex = 0;
    inactiveIndex = 1;
    // headsInUse bounds every loop over heads; heads at or above it are treated as unused.
    headsInUse = 2;
    lastBufferLeft = nullptr;
    lastBufferRight = nullptr;
    releaseFramesLeft = 0;
    releaseLevel = StereoPair{};
    audible = true;
    playbackRequested = true;
    latchedStop = false;
    latchedStopPhase = 0.0;
    loopEnabled = true;

    SubHead& active = activeSubHead();
    active.setState(HeadState::Playing);
    active.setPhase(loopStartFrame);
    active.setPlaybackRate(1.0);
    active.setFadeValue(1.0);
    SubHead& inactive = inactiveSubHead();
    inactive.setPhase(loopStartFrame);
    updateAllFadeIncrements();
}

void ReadWriteHead::updateFadeIncrementFor(SubHead& head)
{
    const double length = crossfadeFrames();
    // A stop fades out in real time whatever the rate; every other fade spans
    // a fixed amount of buffer material.
    if (!playbackRequested && head.state() == HeadState::FadeOut)
    {
        head.setFadeIncrement(1.0 / length);
        return;
    }
    double speed = std::fabs(head.playbackRate());
    // The old side of a cut keeps its rate, but must not outlast the new
    // side: after a cut at rate 0 and a speed-up it would otherwise sound on,
    // frozen, holding a head of the pool.
    if (&head != &activeSubHead() && head.state() == HeadState::FadeOut)
        speed = std::max(speed, std::fabs(activeSubHead().playbackRate()));
    // The increment scales with speed, so the fade covers a fixed amount of material. For example,
    // at speed 2 with a length of 480 frames, the fade completes in 240 frames. The 1e-6 floor
    // avoids a zero increment, but at rate 0 the fade would take a million times longer, which is
    // why the old side of a cut borrows the active speed.
    head.setFadeIncrement(std::max(speed, 1e-6) / length);
}

void ReadWriteHead::updateAllFadeIncrements()
{
    // A stopped head gets its increment again when it starts.
    updateFadeIncrementFor(activeSubHead());
    updateFadeIncrementFor(inactiveSubHead());
    // Heads other than the active and inactive pair are only updated while they still sound.
    for (std::uint32_t i = 0; i < headsInUse; ++i)
    {
        if (i != activeIndex && i != inactiveIndex && heads[i].state() != HeadState::Stopped)
            updateFadeIncrementFor(heads[i]);
    }
}

double ReadWriteHead::normalizePhase(double phase) const
{
    if (bufferFrames == 0)
        return 0.0;
    const double frames = static_cast<double>(bufferFrames);
    // fmod keeps the sign of phase. For example, -10 in a 100-frame buffer gives -10, which
    // becomes 90. A tiny negative value can round up to exactly frames, so the last line maps that
    // case to 0.
    double reduced = std::fmod(phase, frames);
    if (reduced < 0.0)
        reduced += frames;
    return reduced >= frames ? 0.0 : reduced;
}

bool ReadWriteHead::hasAnyActiveHead() const
{
    for (std::uint32_t i = 0; i < headsInUse; ++i)
    {
        if (heads[i].state() != HeadState::Stopped)
            return true;
    }
    return false;
}

bool ReadWriteHead::onlyActiveHeadSounds() const
{
    // A release ramp that is still running counts as a second voice.
    if (releaseFramesLeft > 0)
        return false;
    for (std::uint32_t i = 0; i < headsInUse; ++i)
    {
        if (i != activeIndex && heads[i].state() != HeadState::Stopped)
            return false;
    }
    return true;
}

void ReadWriteHead::setHeadStopped(SubHead& head, double phase, double rate)
{
    head.setState(HeadState::Stopped);
    head.setPhase(phase);
    head.setPlaybackRate(rate);
    head.setFadeValue(0.0);
    // The stored phase and rate are where a later start resumes from.
    updateFadeIncrementFor(head);
}

void ReadWriteHead::forceFadeOutIfNotStopped(SubHead& head)
{
    if (head.state() == HeadState::Stopped)
        return;
    // A head still fading in fades out from the level it has reached: jumping
    // it to full level first would click.
    head.setState(HeadState::FadeOut);
    updateFadeIncrementFor(head);
}

void ReadWriteHead::setLoopRegion(std::uint32_t start, std::uint32_t end)
{
    if (bufferFrames == 0)
    {
        loopStartFrame = 0;
        loopEndFrame = 1;
        return;
    }
    // bufferFrames is nonzero here, so bufferFrames - 1 cannot underflow. For example, frames 100,
    // start 150 and end 200 give the region [99, 100).
    start = std::min(start, bufferFrames - 1);
    end = std::min(end, bufferFrames);
    if (start >= end)
        end = std::min(start + 1, bufferFrames);
    loopStartFrame = start;
    loopEndFrame = end;
}

Status ReadWriteHead::setPlaybackRate(double rate)
{
    if (!std::isfinite(rate))
        return makeStatus(StatusCode::InvalidArgument);
    // Only the active head changes rate, and heads already fading out keep theirs. All increments
    // are recomputed because an old cut side follows the active head's speed.
    activeSubHead().setPlaybackRate(clampPlaybackRate(rate));
    updateAllFadeIncrements();
    return makeStatus(StatusCode::Ok);
}

Status ReadWriteHead::setCrossfadeTimeSeconds(double seconds)
{
    if (!std::isfinite(seconds))
        return makeStatus(StatusCode::InvalidArgument);
    crossfadeTimeSeconds = clampCrossfadeTimeSeconds(seconds);
    updateAllFadeIncrements();
    return makeStatus(StatusCode::Ok);
}

void ReadWriteHead::startFromStopped()
{
    latchedStop = false;
    SubHead& active = activeSubHead();
    active.setState(HeadState::FadeIn);
    // The fade-in starts from whatever level the head holds, so a restart during a partial fade
    // does not jump.
    active.setFadeValue(std::max(active.fadeValue(), 0.0));
    // The loops must reach the active head's index for it to be read and advanced.
    headsInUse = std::max(headsInUse, activeIndex + 1);
    updateFadeIncrementFor(active);
    // The inactive head is parked, stopped, on the active head's position and rate.
    setHeadStopped(inactiveSubHead(), active.phase(), active.playbackRate());
    audible = true;
}

void ReadWriteHead::reverseFadeOutToFadeIn()
{
    latchedStop = false;
    // Only the active head was faded by the stop. Another head fading out is
    // the old side of a cut or wrap and must finish, or two heads would end
    // up playing at two places at once.
    SubHead& active = activeSubHead();
    if (active.state() != HeadState::FadeOut)
        return;
    active.setState(HeadState::FadeIn);
    updateFadeIncrementFor(active);
}

void ReadWriteHead::beginFadeOutFromActive()
{
    for (std::uint32_t i = 0; i < headsInUse; ++i)
    {
        SubHead& head = heads[i];
        // Every playing or fading-in head fades out, not only the active one.
        if (head.state() == HeadState::Playing || head.state() == HeadState::FadeIn)
            forceFadeOutIfNotStopped(head);
    }
}

void ReadWriteHead::setPlaybackEnabled(bool enabled)
{
    if (enabled)
    {
        playbackRequested = true;
        if (!audible)
            startFromStopped();
        else
            reverseFadeOutToFadeIn();
        updateAllFadeIncrements();
        return;
    }

    // Only the first stop request latches the phase. A repeated stop while the fade runs keeps the
    // earlier phase.
    if (playbackRequested)
    {
        latchedStop = true;
        latchedStopPhase = activeSubHead().phase();
    }
    playbackRequested = false;
    beginFadeOutFromActive();
    // When nothing is sounding, the stop takes effect at once. Otherwise finalizeStoppedHeads
    // applies it after the fades end.
    if (!hasAnyActiveHead() && releaseFramesLeft == 0)
    {
        audible = false;
        applyLatchedStopPosition();
    }
}

void ReadWriteHead::applyLatchedStopPosition()
{
    // Every head is parked at the latched phase with the active rate, and any release ramp is
    // dropped.
    const double phase = normalizePhase(latchedStopPhase);
    const double rate = activeSubHead().playbackRate();
    for (SubHead& head : heads)
        setHeadStopped(head, phase, rate);
    releaseFramesLeft = 0;
    releaseLevel = StereoPair{};
    latchedStop = false;
}

void ReadWriteHead::forceStopAtCurrentPhase()
{
    // No fade: the heads stop immediately at the active phase.
    audible = false;
    playbackRequested = false;
    latchedStop = true;
    latchedStopPhase = activeSubHead().phase();
    applyLatchedStopPosition();
}

Status ReadWriteHead::cutToPositionAndRate(double phase, double rate)
{
    if (!std::isfinite(phase) || !std::isfinite(rate))
        return makeStatus(StatusCode::InvalidArgument);
    rate = clampPlaybackRate(rate);
    const double target = normalizePhase(phase);

    // While silent, a cut only moves the parked heads; no crossfade is needed.
    if (!audible)
    {
        const SubHead before = activeSubHead();
        setHeadStopped(activeSubHead(), target, rate);
        setHeadStopped(inactiveSubHead(), target, rate);
        if (isHeadDebugLoggingEnabled())
        {
            const SubHead& now = activeSubHead();
            std::fprintf(
                stderr,
                "[HEADDBG_CUT kind=explicit audible=%d target=%.2f oldActive{phase=%.2f rate=%.4f state=%s} "
                "newActive{phase=%.2f rate=%.4f state=%s} inactiveState=%s]\n",
                0, target, before.phase(), before.playbackRate(), headStateName(before.state()), now.phase(),
                now.playbackRate(), headStateName(now.state()), headStateName(inactiveSubHead().state()));
        }
        return makeStatus(StatusCode::Ok);
    }

    if (!playbackRequested)
    {
        // A cut while a stop is still fading: let the fade finish where it is
        // and rest at the new position, instead of fading a head in that
        // nothing would ever stop.
        latchedStop = true;
        latchedStopPhase = target;
        activeSubHead().setPlaybackRate(rate);
        updateAllFadeIncrements();
        return makeStatus(StatusCode::Ok);
    }

    // Copies are taken before crossfadeTo changes the heads, so the log can show the old state.
    const SubHead oldActive = activeSubHead();
    const HeadState oldInactiveState = inactiveSubHead().state();
    crossfadeTo(target, rate);
    if (isHeadDebugLoggingEnabled())
        logCut("explicit", target, oldActive, oldInactiveState);
    return makeStatus(StatusCode::Ok);
}

void ReadWriteHead::crossfadeTo(double target, double rate)
{
    // The old active head fades out from its current level while the new head rises from 0 at the
    // target. The old head then becomes the inactive one.
    forceFadeOutIfNotStopped(activeSubHead());
    const std::uint32_t free = freeHeadIndex();
    SubHead& fadingIn = heads[free];
    fadingIn.setState(HeadState::FadeIn);
    fadingIn.setPhase(target);
    fadingIn.setFadeValue(0.0);
    fadingIn.setPlaybackRate(rate);
    inactiveIndex = activeIndex;
    activeIndex = free;
    // The pool in use grows to cover the new head's index.
    headsInUse = std::max(headsInUse, free + 1);
    updateAllFadeIncrements();
}

std::uint32_t ReadWriteHead::freeHeadIndex()
{
    // The choice goes in this order: the inactive head if it is stopped, then any stopped head
    // other than the active one, and only then the non-active head with the lowest fade value.
    // Ties keep the first one found.
    if (inactiveSubHead().state() == HeadState::Stopped)
        return inactiveIndex;
    std::uint32_t quietest = inactiveIndex;
    for (std::uint32_t i = 0; i < kHeadCount; ++i)
    {
        if (i == activeIndex)
            continue;
        if (heads[i].state() == HeadState::Stopped)
            return i;
        if (heads[i].fadeValue() < heads[quietest].fadeValue())
            quietest = i;
    }
    // Stealing a head that is still sounding would click; releaseHead hands its output to the ramp
    // instead.
    releaseHead(heads[quietest]);
    return quietest;
}

void ReadWriteHead::releaseHead(SubHead& head)
{
    // What the head would have given on the next frame, added to what a
    // release still ramping has left, ramps to silence from there.
    if (lastBufferLeft != nullptr && bufferFrames > 0)
    {
        // This reads from the buffer pointers saved by the last processFrame. Before any frame has
        // been processed there are none, and the head is dropped without a ramp.
        const StereoPair next = head.readHermiteStereo(lastBufferLeft, lastBufferRight, bufferFrames);
        // A release that is still ramping is added on, so two quick steals sum. The step is
        // 1/kReleaseRampFrames of the level, so the ramp reaches zero after exactly that many
        // frames.
        releaseLevel = (releaseFramesLeft > 0 ? releaseLevel : StereoPair{}) + head.equalPowerGain() * next;
        releaseStep = releaseLevel * (1.0 / kReleaseRampFrames);
        releaseFramesLeft = kReleaseRampFrames;
    }
    head.setState(HeadState::Stopped);
    head.setFadeValue(0.0);
}

void ReadWriteHead::triggerBoundaryWrapCut()
{
    const SubHead oldActive = activeSubHead();
    const HeadState oldInactiveState = inactiveSubHead().state();
    const double rate = oldActive.playbackRate();
    // Forward play wraps to the loop start and reverse play to the loop end.
    const double target =
        rate >= 0.0 ? static_cast<double>(loopStartFrame) : static_cast<double>(loopEndFrame);

    // The old head runs on past the boundary while it fades, so the seam is a
    // crossfade between the material after the loop end and the loop start.
    crossfadeTo(target, rate);
    if (isHeadDebugLoggingEnabled())
        logCut("wrap", target, oldActive, oldInactiveState);
}

void ReadWriteHead::finalizeStoppedHeads()
{
    // The active head is always a sounding one when one sounds: the most
    // recently faded out first.
    if (activeSubHead().state() == HeadState::Stopped)
    {
        std::uint32_t sounding = inactiveIndex;
        // The search starts from the inactive head. If that head still sounds the loop does not
        // run; otherwise it takes the first sounding head below headsInUse.
        for (std::uint32_t i = 0; i < headsInUse && heads[sounding].state() == HeadState::Stopped; ++i)
        {
            if (heads[i].state() != HeadState::Stopped)
                sounding = i;
        }
        if (heads[sounding].state() != HeadState::Stopped)
        {
            inactiveIndex = activeIndex;
            activeIndex = sounding;
        }
    }
    if (inactiveSubHead().state() == HeadState::Stopped)
        inactiveSubHead().setFadeValue(0.0);
    // The transport goes silent only once a stop was requested, the release ramp has ended and
    // every head is stopped.
    if (!playbackRequested && releaseFramesLeft == 0 && !hasAnyActiveHead())
    {
        audible = false;
        if (latchedStop)
            applyLatchedStopPosition();
    }
}

ReadWriteHead::Frame ReadWriteHead::processFrame(const double* bufferLeft, const double* bufferRight,
                                                 std::uint32_t frames)
{
    Frame out;
    // A silent head, an empty buffer or a missing buffer yields a zero frame without advancing
    // anything.
    if (frames == 0 || bufferLeft == nullptr || bufferRight == nullptr || !audible)
        return out;

    // These pointers are saved for releaseHead, which may steal a head between frames.
    lastBufferLeft = bufferLeft;
    lastBufferRight = bufferRight;
    for (std::uint32_t i = 0; i < headsInUse; ++i)
    {
        const SubHead& head = heads[i];
        if (head.state() == HeadState::Stopped)
            continue;
        const StereoPair read = head.readHermiteStereo(bufferLeft, bufferRight, frames);
        const double gain = head.equalPowerGain();
        out.left += read[0] * gain;
        out.right += read[1] * gain;
    }
    // The ramp adds its current level and then drops by one step per frame.
    if (releaseFramesLeft > 0)
    {
        out.left += releaseLevel[0];
        out.right += releaseLevel[1];
        releaseLevel -= releaseStep;
        --releaseFramesLeft;
    }

    // The wrap flag reports the head that was active when the frame began, before any wrap cut
    // swaps the indices.
    const std::uint32_t activeAtStart = activeIndex;
    out.wrapped = false;
    std::uint32_t stillInUse = 0;
    for (std::uint32_t i = 0; i < headsInUse; ++i)
    {
        SubHead& head = heads[i];
        if (head.state() == HeadState::Stopped)
            continue;
        bool crossed = false;
        head.advanceAndWrap(loopStartFrame, loopEndFrame, loopEnabled, crossed);
        head.stepFade();
        if (i == activeAtStart)
            out.wrapped = crossed;
        if (head.state() != HeadState::Stopped)
            stillInUse = i + 1;
    }
    // The pool shrinks to one past the highest head still sounding, so stopped heads at the end
    // leave the loops.
    headsInUse = stillInUse;

    // A wrap during a stop fade, or with looping off, starts no new head.
    if (out.wrapped && loopEnabled && playbackRequested)
        triggerBoundaryWrapCut();
    finalizeStoppedHeads();
    return out;
}

std::uint32_t ReadWriteHead::steadyFramesAvailable(std::uint32_t limit) const
{
    const SubHead& head = activeSubHead();
    // Only the lone playing active head qualifies: no fades, no other heads and no release ramp.
    if (!audible || !playbackRequested || head.state() != HeadState::Playing || !onlyActiveHeadSounds())
        return 0;
    const double rate = head.playbackRate();
    // Room is the distance left to the loop boundary in the direction of travel.
    const double room = rate >= 0.0 ? static_cast<double>(loopEndFrame) - head.phase()
                                    : head.phase() - static_cast<double>(loopStartFrame);
    const double speed = std::fabs(rate);
    // For example, at rate 1 with loopEnd 1000 and limit 256: at phase 100 the room is 900, and
    // 256 < 898, so all 256 frames qualify. At phase 900 the room is 100, and the count is
    // floor(100) - 2 = 98.
    if (speed * limit < room - 2.0 * speed)
        return limit;
    // Two frames of margin keep rounding in the running phase sum on the
    // safe side of the boundary test.
    const double frames = std::floor(room / speed) - 2.0;
    return frames > 0.0 ? static_cast<std::uint32_t>(frames) : 0u;
}

std::uint32_t ReadWriteHead::unitRateFramesAvailable(std::uint32_t frames, std::uint32_t limit,
                                                     double reach) const
{
    const SubHead& head = activeSubHead();
    const double rate = head.playbackRate();
    // Only the exact rates 1 and -1 qualify.
    if (rate != 1.0 && rate != -1.0)
        return 0;
    const double phase = head.phase();
    const std::int64_t tap = SubHead::floorToInt(phase);
    // Taps tap - 1 to tap + 2 inside the buffer.
    const double lastTap = static_cast<double>(frames) - 3.0;
    const double exactBelow = SubHead::exactWholeStepLimit(phase);
    double available = limit;
    if (rate > 0.0)
    {
        // A tap below 1 would read frame tap - 1 before the buffer start.
        if (tap < 1)
            return 0;
        // For example, with tap 90 and lastTap 97, 8 frames remain before a tap leaves the buffer.
        available = std::min(available, lastTap - static_cast<double>(tap) + 1.0);
        // Rising, the positions are largest after the last frame; one frame
        // of margin covers rounding in this estimate.
        available = std::min(available, std::floor(exactBelow - (phase + reach + 1.0)) - 1.0);
    }
    else
    {
        // Falling, the positions only shrink, so the current phase plus reach is checked once. The
        // count stops at tap, which keeps the lowest tap from going below 0.
        if (static_cast<double>(tap) > lastTap || !(phase + reach + 1.0 < exactBelow))
            return 0;
        available = std::min(available, static_cast<double>(tap));
    }
    return available >= 1.0 ? static_cast<std::uint32_t>(available) : 0u;
}

ReadWriteHead::TransportState ReadWriteHead::transportStateSnapshot() const
{
    TransportState state;
    state.playbackRequested = playbackRequested;
    state.audible = audible;
    state.fullStop = !playbackRequested && !hasAnyActiveHead();
    // While a stop is latched, the display shows the rest position rather than the head still
    // running out its fade.
    state.displayPhase = latchedStop ? latchedStopPhase : activeSubHead().phase();
    return state;
}

void ReadWriteHead::logCut(const char* kind, double target, const SubHead& oldActive,
                           HeadState oldInactiveState) const
{
    const SubHead& newActive = activeSubHead();
    const SubHead& newInactive = inactiveSubHead();
    std::fprintf(stderr,
                 "[HEADDBG_CUT kind=%s audible=%d target=%.2f oldActive{phase=%.2f rate=%.4f state=%s} "
                 "oldInactiveState=%s newActive{phase=%.2f rate=%.4f state=%s} "
                 "newInactive{phase=%.2f rate=%.4f state=%s}]\n",
                 kind, audible ? 1 : 0, target, oldActive.phase(), oldActive.playbackRate(),
                 headStateName(oldActive.state()), headStateName(oldInactiveState), newActive.phase(),
                 newActive.playbackRate(), headStateName(newActive.state()), newInactive.phase(),
                 newInactive.playbackRate(), headStateName(newInactive.state()));
}

} // namespace tolv
