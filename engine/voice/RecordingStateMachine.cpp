/*
 * Drives one voice's recording gains frame by frame through Idle, Active and Stopping, advancing
 * timelineIndex once per frame in every state. Entering Active snapshots the target gains and
 * fades writing in over a 10 ms equal-power ramp; record-once mode ends Active after its span.
 * Stopping holds the snapshot gains for the post-roll, fades writing out over the same ramp and
 * returns to Idle.
 */
#include "engine/voice/RecordingStateMachine.h"

#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

namespace
{
constexpr double kHalfPi = 1.5707963267948966;
constexpr double kRampSeconds = 0.01;

// At least one frame: 480 at 48000 Hz.
std::uint64_t rampFramesFor(double sampleRate)
{
    const long long frames = std::llround(kRampSeconds * sampleRate);
    return frames < 1 ? 1u : static_cast<std::uint64_t>(frames);
}
} // namespace

RecordingStateMachine::RecordingStateMachine(double rate)
    : sampleRate(rate > 0.0 ? rate : 48000.0), fadeFrames(rampFramesFor(sampleRate))
{
}

Status RecordingStateMachine::setSampleRate(double rate)
{
    // A rejected rate leaves the old one; running fades keep their counters against the new ramp
    // length.
    if (!(rate > 0.0) || !std::isfinite(rate))
        return makeStatus(StatusCode::InvalidArgument);
    sampleRate = rate;
    fadeFrames = rampFramesFor(rate);
    return makeStatus(StatusCode::Ok);
}

Status RecordingStateMachine::setPostRollDurationSeconds(double seconds)
{
    if (std::isnan(seconds))
        return makeStatus(StatusCode::InvalidArgument);
    postRollDurationSeconds = clampPostRollDurationSeconds(seconds);
    return makeStatus(StatusCode::Ok);
}

Status RecordingStateMachine::setTargetInputWriteGain(double gain)
{
    if (std::isnan(gain))
        return makeStatus(StatusCode::InvalidArgument);
    targetInputWriteGain = clampGainControl(gain);
    return makeStatus(StatusCode::Ok);
}

Status RecordingStateMachine::setTargetBufferKeepGain(double gain)
{
    if (std::isnan(gain))
        return makeStatus(StatusCode::InvalidArgument);
    targetBufferKeepGain = clampGainControl(gain);
    return makeStatus(StatusCode::Ok);
}

Status RecordingStateMachine::setRecordOnceSpanFrames(std::uint64_t frames)
{
    // A zero span would end a record-once take on its first frame.
    if (frames == 0)
        return makeStatus(StatusCode::InvalidArgument);
    recordOnceSpanFrames = frames;
    return makeStatus(StatusCode::Ok);
}

double RecordingStateMachine::fadeProgress(std::uint64_t frame, std::uint64_t length)
{
    // A one-frame ramp jumps to its end; otherwise frame length − 1 maps to exactly 1, e.g. frame
    // 240 of 480 gives 240/479.
    if (length < 2)
        return 1.0;
    return static_cast<double>(std::min(frame, length - 1)) / static_cast<double>(length - 1);
}

double RecordingStateMachine::equalPowerCrossfadeWeightOld(double x)
{
    // cos(pi/2) is not exactly 0 in floating point; the end of a ramp must
    // write nothing at all.
    if (x >= 1.0)
        return 0.0;
    return std::cos(kHalfPi * std::clamp(x, 0.0, 1.0));
}

double RecordingStateMachine::equalPowerCrossfadeWeightNew(double x)
{
    return std::sin(kHalfPi * std::clamp(x, 0.0, 1.0));
}

std::uint64_t RecordingStateMachine::calculatePostRollFrameCount() const
{
    long long frames = 0;
    if (postRollDurationSeconds > 0.0 && sampleRate > 0.0)
        frames = std::llround(postRollDurationSeconds * sampleRate);
    // Zero, negative or NaN durations still give one held frame.
    return frames < 1 ? 1u : static_cast<std::uint64_t>(frames);
}

void RecordingStateMachine::enterActiveState()
{
    state = RecordState::Active;
    activeStartIndex = timelineIndex;
    activeFadeComplete = false;
    activeFadeFrame = 0;
    // The fade-in targets these snapshots, so a gain change mid-ramp applies only after it.
    activeStartKeepGain = targetBufferKeepGain;
    activeStartWriteGain = targetInputWriteGain;
}

void RecordingStateMachine::beginStopping(double playbackRate)
{
    if (state == RecordState::Stopping)
        return;
    state = RecordState::Stopping;
    boundaryAnchorSet = true;
    boundaryAnchorIndex = timelineIndex;
    boundaryAnchorPreRoll = playbackRate < 0.0;
    postRollFrames = calculatePostRollFrameCount();
    stopFadeStarted = false;
    postRollCaptured = 0;
    stopFadeFrame = 0;
    stopKeepGain = targetBufferKeepGain;
    stopWriteGain = targetInputWriteGain;
}

void RecordingStateMachine::computeActiveGains(double& keepGain, double& writeGain) const
{
    if (activeFadeComplete)
    {
        keepGain = targetBufferKeepGain;
        writeGain = targetInputWriteGain;
        return;
    }
    const double d = fadeProgress(activeFadeFrame, fadeFrames);
    const double rising = equalPowerCrossfadeWeightNew(d);
    // At d = 0, keep is 1 and write is 0, so the buffer is untouched. With a snapshot keep of 0
    // and write of 1, both are about 0.707 at d = 0.5.
    keepGain = equalPowerCrossfadeWeightOld(d) + rising * activeStartKeepGain;
    writeGain = rising * activeStartWriteGain;
}

void RecordingStateMachine::computeStoppingGains(double& keepGain, double& writeGain) const
{
    if (!stopFadeStarted)
    {
        keepGain = stopKeepGain;
        writeGain = stopWriteGain;
        return;
    }
    const double d = fadeProgress(stopFadeFrame, fadeFrames);
    const double falling = equalPowerCrossfadeWeightOld(d);
    // Keep rises to 1 and write falls to exactly 0 by the ramp's end.
    keepGain = falling * stopKeepGain + equalPowerCrossfadeWeightNew(d);
    writeGain = falling * stopWriteGain;
}

void RecordingStateMachine::updateActiveProgress()
{
    if (activeFadeComplete)
        return;
    ++activeFadeFrame;
    if (activeFadeFrame >= fadeFrames)
        activeFadeComplete = true;
}

void RecordingStateMachine::updateStoppingProgress()
{
    if (!stopFadeStarted)
    {
        // Stopping lasts postRollFrames + fadeFrames frames: with a 0.5 s post-roll at 48000 Hz,
        // that is 24000 held frames, then 480 fading ones.
        ++postRollCaptured;
        if (postRollCaptured >= postRollFrames)
        {
            stopFadeStarted = true;
            stopFadeFrame = 0;
        }
        return;
    }
    ++stopFadeFrame;
    if (stopFadeFrame >= fadeFrames)
        state = RecordState::Idle;
}

RecordingFrameDecision RecordingStateMachine::processFrame(double playbackRate)
{
    RecordingFrameDecision decision;

    if (state == RecordState::Idle)
    {
        if (!recordEnabled)
        {
            ++timelineIndex;
            return decision;
        }
        // The Active block below runs in this same frame.
        enterActiveState();
    }

    if (state == RecordState::Active)
    {
        bool keepWriting = recordEnabled;
        if (recordMode == RecordMode::Once)
        {
            // Example: span 3 gives active offsets 0, 1 and 2; at offset 3 recording switches off.
            const bool spanLeft = timelineIndex - activeStartIndex < recordOnceSpanFrames;
            if (!spanLeft)
                recordEnabled = false;
            keepWriting = spanLeft && recordEnabled;
        }

        if (keepWriting)
        {
            decision.state = RecordState::Active;
            computeActiveGains(decision.bufferKeepGain, decision.inputWriteGain);
            updateActiveProgress();
        }
        else
        {
            // The Stopping block below also runs, so this frame already carries the held stopping
            // gains.
            beginStopping(playbackRate);
            decision.stoppingStarted = true;
            decision.anchorSampleIndex = timelineIndex;
            decision.stoppingReversed = playbackRate < 0.0;
        }
    }

    if (state == RecordState::Stopping)
    {
        decision.state = RecordState::Stopping;
        computeStoppingGains(decision.bufferKeepGain, decision.inputWriteGain);
        updateStoppingProgress();
    }

    ++timelineIndex;
    return decision;
}

RecordingFrameDecision RecordingStateMachine::processFrames(double playbackRate, std::uint64_t frames)
{
    // Only these states give an unchanging decision; record-once needs its span checked per frame.
    const bool steadyIdle = state == RecordState::Idle && !recordEnabled;
    const bool steadyActive = state == RecordState::Active && recordEnabled &&
                              recordMode == RecordMode::Continuous && activeFadeComplete;
    // Zero frames returns a default decision without advancing; otherwise only the last decision
    // is returned.
    if (frames == 0 || !(steadyIdle || steadyActive))
    {
        RecordingFrameDecision decision;
        for (std::uint64_t k = 0; k < frames; ++k)
            decision = processFrame(playbackRate);
        return decision;
    }
    RecordingFrameDecision decision;
    if (steadyActive)
    {
        decision.state = RecordState::Active;
        computeActiveGains(decision.bufferKeepGain, decision.inputWriteGain);
    }
    timelineIndex += frames;
    return decision;
}

void RecordingStateMachine::notifyLoopWrappedWhileRecording()
{
    // From the next frame, the live target gains apply.
    if (state != RecordState::Active || activeFadeComplete)
        return;
    activeFadeComplete = true;
    activeFadeFrame = fadeFrames;
}

} // namespace tolv
