#include "engine/tape/ReadWriteHead.h"

#include "engine/core/DebugSwitch.h"
#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace tolv
{

void ReadWriteHead::reset(std::uint32_t frames, std::uint32_t loopStart, std::uint32_t loopEnd, double rate,
                          double crossfadeSeconds)
{
    bufferFrames = frames;
    loopStartFrame = loopStart;
    loopEndFrame = std::min(frames, loopEnd) > loopStart ? std::min(frames, loopEnd)
                                                         : std::min(loopStart + 1, std::max(frames, 1u));
    sampleRate = rate > 1.0 ? rate : 48000.0;
    crossfadeTimeSeconds =
        std::isfinite(crossfadeSeconds) ? clampCrossfadeTimeSeconds(crossfadeSeconds) : 0.0;

    heads[0].reset();
    heads[1].reset();
    activeIndex = 0;
    inactiveIndex = 1;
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
    updateBothFadeIncrements();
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
    // frozen, until a wrap took it over with a click.
    if (&head == &inactiveSubHead() && head.state() == HeadState::FadeOut)
        speed = std::max(speed, std::fabs(activeSubHead().playbackRate()));
    head.setFadeIncrement(std::max(speed, 1e-6) / length);
}

void ReadWriteHead::updateBothFadeIncrements()
{
    updateFadeIncrementFor(heads[0]);
    updateFadeIncrementFor(heads[1]);
}

void ReadWriteHead::swapRoles()
{
    std::swap(activeIndex, inactiveIndex);
}

double ReadWriteHead::normalizePhase(double phase) const
{
    if (bufferFrames == 0)
        return 0.0;
    const double frames = static_cast<double>(bufferFrames);
    double reduced = std::fmod(phase, frames);
    if (reduced < 0.0)
        reduced += frames;
    return reduced >= frames ? 0.0 : reduced;
}

bool ReadWriteHead::hasAnyActiveHead() const
{
    return heads[0].state() != HeadState::Stopped || heads[1].state() != HeadState::Stopped;
}

void ReadWriteHead::setHeadStopped(SubHead& head, double phase, double rate)
{
    head.setState(HeadState::Stopped);
    head.setPhase(phase);
    head.setPlaybackRate(rate);
    head.setFadeValue(0.0);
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
    activeSubHead().setPlaybackRate(clampPlaybackRate(rate));
    updateBothFadeIncrements();
    return makeStatus(StatusCode::Ok);
}

Status ReadWriteHead::setCrossfadeTimeSeconds(double seconds)
{
    if (!std::isfinite(seconds))
        return makeStatus(StatusCode::InvalidArgument);
    crossfadeTimeSeconds = clampCrossfadeTimeSeconds(seconds);
    updateBothFadeIncrements();
    return makeStatus(StatusCode::Ok);
}

void ReadWriteHead::startFromStopped()
{
    latchedStop = false;
    SubHead& active = activeSubHead();
    active.setState(HeadState::FadeIn);
    active.setFadeValue(std::max(active.fadeValue(), 0.0));
    updateFadeIncrementFor(active);
    setHeadStopped(inactiveSubHead(), active.phase(), active.playbackRate());
    audible = true;
}

void ReadWriteHead::reverseFadeOutToFadeIn()
{
    latchedStop = false;
    // Only the active head was faded by the stop. An inactive head fading out
    // is the old side of a cut or wrap and must finish, or both heads would
    // end up playing at two places at once.
    SubHead& active = activeSubHead();
    if (active.state() != HeadState::FadeOut)
        return;
    active.setState(HeadState::FadeIn);
    updateFadeIncrementFor(active);
}

void ReadWriteHead::beginFadeOutFromActive()
{
    for (SubHead& head : heads)
    {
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
        updateBothFadeIncrements();
        return;
    }

    if (playbackRequested)
    {
        latchedStop = true;
        latchedStopPhase = activeSubHead().phase();
    }
    playbackRequested = false;
    beginFadeOutFromActive();
    if (!hasAnyActiveHead())
    {
        audible = false;
        applyLatchedStopPosition();
    }
}

void ReadWriteHead::applyLatchedStopPosition()
{
    const double phase = normalizePhase(latchedStopPhase);
    const double rate = activeSubHead().playbackRate();
    setHeadStopped(activeSubHead(), phase, rate);
    setHeadStopped(inactiveSubHead(), phase, rate);
    latchedStop = false;
}

void ReadWriteHead::forceStopAtCurrentPhase()
{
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
        updateBothFadeIncrements();
        return makeStatus(StatusCode::Ok);
    }

    const SubHead oldActive = activeSubHead();
    const HeadState oldInactiveState = inactiveSubHead().state();
    crossfadeTo(target, rate);
    if (isHeadDebugLoggingEnabled())
        logCut("explicit", target, oldActive, oldInactiveState);
    return makeStatus(StatusCode::Ok);
}

void ReadWriteHead::crossfadeTo(double target, double rate)
{
    forceFadeOutIfNotStopped(activeSubHead());
    SubHead& fadingIn = inactiveSubHead();
    fadingIn.setState(HeadState::FadeIn);
    fadingIn.setPhase(target);
    fadingIn.setFadeValue(0.0);
    fadingIn.setPlaybackRate(rate);
    swapRoles();
    updateBothFadeIncrements();
}

void ReadWriteHead::triggerBoundaryWrapCut()
{
    const SubHead oldActive = activeSubHead();
    const HeadState oldInactiveState = inactiveSubHead().state();
    const double rate = oldActive.playbackRate();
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
    if (activeSubHead().state() == HeadState::Stopped && inactiveSubHead().state() != HeadState::Stopped)
        swapRoles();
    if (inactiveSubHead().state() == HeadState::Stopped)
        inactiveSubHead().setFadeValue(0.0);
    if (!playbackRequested && !hasAnyActiveHead())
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
    if (frames == 0 || bufferLeft == nullptr || bufferRight == nullptr || !audible)
        return out;

    for (const SubHead& head : heads)
    {
        if (head.state() == HeadState::Stopped)
            continue;
        const StereoPair read = head.readHermiteStereo(bufferLeft, bufferRight, frames);
        const double gain = head.equalPowerGain();
        out.left += read[0] * gain;
        out.right += read[1] * gain;
    }

    const std::uint32_t activeAtStart = activeIndex;
    bool crossed[2] = {false, false};
    for (std::uint32_t i = 0; i < 2; ++i)
    {
        SubHead& head = heads[i];
        if (head.state() == HeadState::Stopped)
            continue;
        head.advanceAndWrap(loopStartFrame, loopEndFrame, loopEnabled, crossed[i]);
        head.stepFade();
    }

    out.wrapped = crossed[activeAtStart];
    if (out.wrapped && loopEnabled && playbackRequested)
        triggerBoundaryWrapCut();
    finalizeStoppedHeads();
    return out;
}

std::uint32_t ReadWriteHead::steadyFramesAvailable(std::uint32_t limit) const
{
    const SubHead& head = activeSubHead();
    if (!audible || !playbackRequested || head.state() != HeadState::Playing ||
        inactiveSubHead().state() != HeadState::Stopped)
        return 0;
    const double rate = head.playbackRate();
    const double room = rate >= 0.0 ? static_cast<double>(loopEndFrame) - head.phase()
                                    : head.phase() - static_cast<double>(loopStartFrame);
    const double speed = std::fabs(rate);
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
        if (tap < 1)
            return 0;
        available = std::min(available, lastTap - static_cast<double>(tap) + 1.0);
        // Rising, the positions are largest after the last frame; one frame
        // of margin covers rounding in this estimate.
        available = std::min(available, std::floor(exactBelow - (phase + reach + 1.0)) - 1.0);
    }
    else
    {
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
