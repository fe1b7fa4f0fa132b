#pragma once

#include "engine/core/Status.h"

#include <cstdint>

namespace tolv
{

enum class RecordMode : std::uint8_t
{
    Once = 0,       // stops by itself after the record-once span
    Continuous = 1, // records until disabled
};

enum class RecordState : std::uint8_t
{
    Idle = 0,
    Active = 1,
    Stopping = 2,
};

struct RecordingFrameDecision
{
    RecordState state = RecordState::Idle;
    double bufferKeepGain = 1.0;
    double inputWriteGain = 0.0;
    bool stoppingStarted = false;
    bool stoppingReversed = false;
    std::uint64_t anchorSampleIndex = 0;
};

// Decides frame by frame whether a loop is written and with which input write
// gain and buffer keep gain. Starts and ends are 10 ms equal-power ramps; a
// stop writes on for the post-roll first, and remembers where it began (the
// boundary anchor) so the voice can line the post-roll up with the loop.
// Knows nothing of buffers or positions. Audio thread only.
class RecordingStateMachine
{
public:
    explicit RecordingStateMachine(double sampleRate = 48000.0);

    Status setSampleRate(double sampleRate);
    void setRecordMode(RecordMode mode) { recordMode = mode; }
    void setRecordEnabled(bool enabled) { recordEnabled = enabled; }
    // Non-finite values are refused and change nothing; others are clamped.
    Status setPostRollDurationSeconds(double seconds);
    Status setTargetInputWriteGain(double gain);
    Status setTargetBufferKeepGain(double gain);
    Status setRecordOnceSpanFrames(std::uint64_t frames);

    double getSampleRate() const { return sampleRate; }
    RecordMode getRecordMode() const { return recordMode; }
    bool isRecordEnabled() const { return recordEnabled; }
    double getPostRollDurationSeconds() const { return postRollDurationSeconds; }
    double getTargetInputWriteGain() const { return targetInputWriteGain; }
    double getTargetBufferKeepGain() const { return targetBufferKeepGain; }
    std::uint64_t getRecordOnceSpanFrames() const { return recordOnceSpanFrames; }
    std::uint64_t getFadeFrames() const { return fadeFrames; }
    bool isActiveFadeComplete() const { return activeFadeComplete; }

    RecordState recordState() const { return state; }
    std::uint64_t timelineSampleIndex() const { return timelineIndex; }
    bool hasBoundaryAnchor() const { return boundaryAnchorSet; }
    std::uint64_t boundaryAnchorSampleIndex() const { return boundaryAnchorIndex; }
    bool boundaryAnchorIsPreRoll() const { return boundaryAnchorPreRoll; }
    std::uint64_t postRollCapturedFrames() const { return postRollCaptured; }
    std::uint64_t postRollFrameCount() const { return postRollFrames; }

    RecordingFrameDecision processFrame(double playbackRate);
    // The same as that many processFrame calls, at once where each would
    // repeat the last: idle and not enabled, or a continuous recording past
    // its start ramp.
    RecordingFrameDecision processFrames(double playbackRate, std::uint64_t frames);
    // A recording that wraps during its start ramp must not overdub its own
    // fade-in with a second ramp: finish the ramp now.
    void notifyLoopWrappedWhileRecording();

    void enterActiveState();
    void beginStopping(double playbackRate);
    void computeActiveGains(double& keepGain, double& writeGain) const;
    void computeStoppingGains(double& keepGain, double& writeGain) const;
    void updateActiveProgress();
    void updateStoppingProgress();
    std::uint64_t calculatePostRollFrameCount() const;

    static double fadeProgress(std::uint64_t frame, std::uint64_t length);
    static double equalPowerCrossfadeWeightOld(double x);
    static double equalPowerCrossfadeWeightNew(double x);

private:
    double sampleRate = 48000.0;
    RecordMode recordMode = RecordMode::Continuous;
    bool recordEnabled = false;
    double postRollDurationSeconds = 0.0;
    double targetInputWriteGain = 1.0;
    double targetBufferKeepGain = 1.0;
    std::uint64_t recordOnceSpanFrames = 1;
    RecordState state = RecordState::Idle;
    std::uint64_t timelineIndex = 0;
    std::uint64_t activeStartIndex = 0;
    std::uint64_t fadeFrames = 480;
    bool activeFadeComplete = true;
    std::uint64_t activeFadeFrame = 0;
    double activeStartKeepGain = 1.0;
    double activeStartWriteGain = 1.0;
    bool boundaryAnchorSet = false;
    std::uint64_t boundaryAnchorIndex = 0;
    bool boundaryAnchorPreRoll = false;
    bool stopFadeStarted = false;
    std::uint64_t postRollFrames = 0;
    std::uint64_t postRollCaptured = 0;
    std::uint64_t stopFadeFrame = 0;
    double stopKeepGain = 1.0;
    double stopWriteGain = 1.0;
};

} // namespace tolv
