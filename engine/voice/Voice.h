#pragma once

#include "dsp/StereoSvfStage.h"
#include "dsp/StereoTapeStage.h"
#include "engine/tape/CoreTransport.h"
#include "engine/facade/EventRecord.h"
#include "engine/core/LinearSmoother.h"
#include "engine/core/LoopBufferState.h"
#include "engine/core/ParameterRanges.h"
#include "engine/tape/LoopPositionMath.h"
#include "engine/core/PlayheadSnapshot.h"
#include "engine/voice/NoteHeadBank.h"
#include "engine/voice/PostFilterChain.h"
#include "engine/voice/PostRollWriter.h"
#include "engine/voice/RecordingStateMachine.h"
#include "engine/core/Status.h"
#include "engine/voice/TapeStopRamp.h"
#include "engine/core/VoiceHandle.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

namespace tolv
{

class Scheduler;

// One loop: a caller-owned stereo buffer played and recorded by a core
// transport under a recording state machine, then the tape colour stage,
// the post filters, constant-power pan, volume and sends, rendered one
// frame at a time. Audio thread only (or under the engine caller's
// exclusion); wrapCount may be read from any thread.
class Voice
{
public:
    struct Configuration
    {
        double sampleRate = 48000.0;
        double* bufferLeft = nullptr;
        double* bufferRight = nullptr;
        std::uint32_t bufferFrames = 0;
        std::uint32_t loopStartFrame = 0;
        std::uint32_t loopEndFrame = 0;
        double crossfadeTimeSeconds = 0.0;
        std::uint32_t randomSeed = 0;
    };

    struct ProcessContext
    {
        const double* inputLeft = nullptr;
        const double* inputRight = nullptr;
        const double* routedInputLeft = nullptr;
        const double* routedInputRight = nullptr;
        double* outputLeft = nullptr;
        double* outputRight = nullptr;
        double* sendReverbLeft = nullptr;
        double* sendReverbRight = nullptr;
        double* sendBus1Left = nullptr;
        double* sendBus1Right = nullptr;
        double* sendBus2Left = nullptr;
        double* sendBus2Right = nullptr;
        double* sendBus3Left = nullptr;
        double* sendBus3Right = nullptr;
        std::uint32_t numFrames = 0;
    };

    enum class TapeStopMode : std::uint8_t
    {
        None = 0,
        Start = 1,
        Stop = 2,
        StartAndStop = 3,
    };

    enum class NoteStartMode : std::uint8_t
    {
        LoopStart = 0,
        Playhead = 1,
    };

    // How notes play the loop, and the periodic transport reset.
    struct NotePlaybackParams
    {
        double attackSeconds = 0.0;
        double decaySeconds = 0.0;
        double sustainLevel = 1.0;
        double releaseSeconds = 0.0;
        NoteStartMode startMode = NoteStartMode::LoopStart;
        double startPercent = 0.0;
        double resetEverySeconds = 0.0;
        double resetToPercent = 0.0;
    };

    using NoteEnvelopeStage = tolv::NoteEnvelopeStage;
    using NoteHead = tolv::NoteHead;

    using StereoBiquad = PostFilterChain::StereoBiquad;
    using BiquadChannelState = PostFilterChain::BiquadChannelState;

    static constexpr std::uint32_t kChunkFrames = 256;
    static constexpr std::uint32_t kMinSteadyRunFrames = 4;
    static constexpr double kMaxPostOutputGain = 3.9810717055349722; // +12 dB
    static constexpr double kTapeStopMinFactor = TapeStopRamp::kMinFactor;
    static constexpr double kTapeStopMaxFactor = TapeStopRamp::kMaxFactor;
    // Both transport heads and up to 128 note heads.
    static constexpr std::uint32_t kMaxPlayheadSnapshots = 2 + 128;

    static bool tapeStopModeIncludesStart(TapeStopMode mode);
    static bool tapeStopModeIncludesStop(TapeStopMode mode);

    Voice();

    Status initialize(const Configuration& configuration);
    void setScheduler(Scheduler* newScheduler) { scheduler = newScheduler; }
    void setTimelineStartSample(std::uint64_t sample) { timelineStartSample = sample; }
    std::uint64_t getTimelineStartSample() const { return timelineStartSample; }
    bool isInitialized() const { return initialized; }

    Status processBlock(const ProcessContext& context);
    // True when a block would render silence and change nothing but the
    // timeline: stopped and silent, not recording, nothing ramping, every
    // filter at rest. Such a block can be skipped with skipSilentBlock; the
    // output it would have written is all zeros.
    bool isSilentAndSettled() const;
    void skipSilentBlock(std::uint32_t numFrames);

    // Transport.
    void setPlaybackEnabled(bool enabled);
    void setRecordEnabled(bool enabled);
    void setLoopEnabled(bool enabled);
    bool isPlaybackEnabled() const { return playbackEnabled; }
    bool isRecordEnabled() const { return recordEnabled; }
    void cutToPositionAndRate(double seconds, double rate);
    Status cutToNormalizedPosition(double fraction);
    Status setLoopBoundariesFrames(std::uint32_t start, std::uint32_t end);
    void setTapeStopMode(TapeStopMode mode);
    TapeStopMode tapeStopMode() const { return stopMode; }
    double tapeStopFactor() const { return tapeStop.currentFactor(); }
    bool isTapeStopRampActive() const { return tapeStop.isRamping(); }
    // Re-applies the transport's record flag from the request and the state
    // machine.
    void updateTransportMode();

    // Rates.
    void setPlaybackRate(double rate);
    void setBasePlaybackRate(double rate);
    double basePlaybackRate() const { return baseRate; }
    double playbackRate() const { return loopRate; }
    double effectiveLoopPlaybackRate() const;
    double activeHeadPlaybackRate() const { return transport.activeHeadRate(); }
    double inactiveHeadPlaybackRate() const { return transport.inactiveHeadRate(); }
    void setPlaybackRateSlewTime(double seconds);

    // Recording.
    void setRecordMode(RecordMode mode);
    Status setRecordOnceSpanFrames(std::uint64_t frames);
    void setPostRollDurationSeconds(double seconds);
    void setInputWriteGain(double gain);
    void setBufferKeepGain(double gain);
    void setInputWriteGainSlewTime(double seconds);
    void setBufferKeepGainSlewTime(double seconds);
    void setBufferKeepFilterCutoffHz(double hz);
    double bufferKeepFilterCutoffHz() const { return keepFilterCutoffHz; }
    double inputWriteGainTarget() const { return writeGainSmoother.target(); }
    double bufferKeepGainTarget() const { return keepGainSmoother.target(); }
    double getPostRollDurationSeconds() const { return postRollDurationSeconds; }
    RecordState recordState() const { return recordingStateMachine.recordState(); }

    // Post chain.
    void setPostOutputGain(double gain)
    {
        if (std::isfinite(gain))
            outputGainSmoother.setTarget(std::min(std::max(gain, 0.0), kMaxPostOutputGain));
    }
    void setPostGain(double gain) { setPostOutputGain(gain); }
    void setPostOutputGainSlewTime(double seconds);
    // Inline: a pan moved every block reaches it for every loop.
    void setPostPanPosition(double pan)
    {
        if (std::isfinite(pan))
            panSmoother.setTarget(clampPostPanPosition(pan));
    }
    void setPostPanSlewTime(double seconds);
    // A slew time and a new target at once: the same ramp as setting both.
    // A new target restarts the ramp from where it stands whether or not the
    // slew time was set first; only a new ramp length has to reach the
    // smoother. Inline: volume and pan are pushed every block for every loop.
    void setPostOutputGainWithSlew(double gain, double seconds)
    {
        if (!(slewSeconds(seconds) == outputGainSlewSeconds) || !std::isfinite(gain))
            setPostOutputGainSlewTime(seconds);
        setPostOutputGain(gain);
    }
    void setPostPanWithSlew(double pan, double seconds)
    {
        if (!(slewSeconds(seconds) == panSlewSeconds) || !std::isfinite(pan))
            setPostPanSlewTime(seconds);
        setPostPanPosition(pan);
    }
    void setPostHpfCutoffHz(double hz) { postFilters.setHpfCutoffHz(hz); }
    void setPostHpfQ(double q) { postFilters.setHpfQ(q); }
    void setPostLpfCutoffHz(double hz) { postFilters.setLpfCutoffHz(hz); }
    void setPostLpfQ(double q) { postFilters.setLpfQ(q); }
    double getPostHpfCutoffHz() const { return postFilters.hpfCutoffHz(); }
    double getPostHpfQ() const { return postFilters.hpfQ(); }
    double getPostLpfCutoffHz() const { return postFilters.lpfCutoffHz(); }
    double getPostLpfQ() const { return postFilters.lpfQ(); }
    bool isPostHpfBypassed() const { return postFilters.isHpfBypassed(); }
    bool isPostLpfBypassed() const { return postFilters.isLpfBypassed(); }
    void setFilterControlSlewTime(double seconds);
    double postPanCurrent() const { return panSmoother.current(); }
    double postPanTarget() const { return panSmoother.target(); }
    double postOutputGainCurrent() const { return outputGainSmoother.current(); }
    double postOutputGainTarget() const { return outputGainSmoother.target(); }

    // Sends (post-fader, post-pan).
    void setSendReverb(double gain);
    void setSendBus1(double gain) { setSendReverb(gain); }
    void setSendBus2(double gain);
    void setSendBus3(double gain);
    void setSendSlewTime(double seconds);

    // Periodic reset ("Reset Every", "Reset To").
    void setResetEverySeconds(double seconds);
    void setResetToPercent(double percent);
    // Each field is clamped to its range; a NaN field keeps its value.
    void setNotePlaybackParams(const NotePlaybackParams& params);
    NotePlaybackParams notePlaybackParams() const;

    // Notes (audio thread). InvalidState before initialisation, InvalidArgument
    // for a note of 128 or more; the velocity is not used.
    Status noteOn(std::uint8_t note, std::uint8_t velocity);
    Status noteOff(std::uint8_t note);
    // Every note silenced at once, without release.
    void clearAllNoteHeads() { notes.clearAll(); }
    const NoteHeadBank& noteHeads() const { return notes; }
    // Clamped to 0..10 s; also the length of the tape-stop ramps.
    void setCrossfadeTimeSeconds(double seconds);
    double getCrossfadeTimeSeconds() const { return crossfadeTimeSeconds; }

    // Audio.
    // Every later write to the buffer is reported to journal (null: none).
    void setWriteJournal(BufferWriteJournal* journal);
    Status loadAudioData(const double* left, const double* right, std::uint32_t frames);
    // The frames known to hold recorded material, e.g. from a loaded dump; also the reference span.
    // InvalidArgument unless start < end <= buffer frames.
    Status setRecordedSpan(std::uint32_t start, std::uint32_t end);
    // Widens the recorded span (not the reference span) over every non-silent frame of the buffer.
    void widenRecordedSpanOverMaterial();
    Status clearAudioData();

    // Positions.
    double activeHeadPositionSeconds() const;
    double inactiveHeadPositionSeconds() const;
    double displayHeadPositionSeconds() const;
    // A head phase in the loop region, reduced to [0, 1); 0 for an empty region.
    double normalizeHeadPosition(double phase) const;
    // The active transport head, the inactive one (both also when stopped),
    // then the sounding note heads; at most capacity entries. Returns how
    // many it wrote, 0 before initialisation. Allocation free.
    std::uint32_t getPlayheadSnapshots(PlayheadSnapshot* out, std::uint32_t capacity) const;
    std::uint64_t wrapCount() const { return wrapCounter->load(std::memory_order_relaxed); }

    std::uint32_t bufferFrames() const { return buffer.bufferFrames; }
    std::uint32_t loopStartFrame() const { return buffer.loopStartFrame; }
    std::uint32_t loopEndFrame() const { return buffer.loopEndFrame; }
    std::uint32_t recordedStartFrame() const { return buffer.recordedStartFrame; }
    std::uint32_t recordedEndFrame() const { return buffer.recordedEndFrame; }
    bool hasRecordedReferenceSpan() const { return buffer.hasRecordedReferenceSpan; }
    std::uint32_t recordedReferenceStartFrame() const { return buffer.recordedReferenceStartFrame; }
    std::uint32_t recordedReferenceEndFrame() const { return buffer.recordedReferenceEndFrame; }
    bool isBufferModified() const { return buffer.bufferModified; }
    // What normalised recorded positions refer to: the recorded reference span
    // when the voice holds a non-empty one, else the given region.
    FrameSpan referenceSpanOr(FrameSpan region) const;

    // Components.
    StereoSvfStage& preFilterStage() { return preFilter; }
    StereoSvfStage& postFilterStage() { return postFilter; }
    StereoTapeStage& tapeStage() { return tape; }
    const StereoTapeStage& tapeStage() const { return tape; }
    const CoreTransport& coreTransport() const { return transport; }
    const PostRollWriter& postRollWriter() const { return postRoll; }

private:
    void prepareStages();
    void resetSmoothers();
    void applySlewTimes();
    void refreshTransportRecordFlag();
    // Returns whether it cut.
    bool applyPeriodicReset(double rate);
    void realignPeriodicReset(std::uint32_t oldInterval);
    // Frames between periodic resets, 0 for none.
    std::uint32_t periodicResetInterval() const { return resetIntervalFrames; }
    void updatePeriodicResetInterval();
    void emit(EventType type, std::uint32_t frameOffset);
    // Steps up to the transport's read, then wrap detection and the
    // recording bookkeeping; the read lands in left and right. Returns the
    // frame's rate.
    double processTransportFrame(const ProcessContext& context, std::uint32_t i, double& left, double& right);
    // Frames from now on in which nothing per-frame changes, so that the
    // transport can take them as one run; 0 when the next frame needs the
    // full frame steps.
    std::uint32_t steadyRunLength(std::uint32_t maxFrames) const;
    // Frames from here on that a stopped, silent transport can take as one run.
    std::uint32_t stoppedRunLength(std::uint32_t maxFrames) const;
    void processStoppedRun(const ProcessContext& context, std::uint32_t offset, std::uint32_t frames, double* left,
                           double* right);
    void processSteadyRun(const ProcessContext& context, std::uint32_t offset, std::uint32_t frames,
                          double* left, double* right);
    // Pan, volume and sends of frames already through the tape stage and filters.
    void finishOutputRun(const ProcessContext& context, std::uint32_t offset, std::uint32_t count,
                         double* left, double* right);
    void applyRampedPanAndGain(const double* left, const double* right, double* outLeft, double* outRight,
                               std::uint32_t count);
    void writeSends(const ProcessContext& context, std::uint32_t offset, std::uint32_t count,
                    const double* outLeft, const double* outRight);
    void updatePanGains(double pan);
    void logBlockState();

    CoreTransport transport;
    RecordingStateMachine recordingStateMachine;
    StereoSvfStage preFilter;
    StereoSvfStage postFilter;
    PostFilterChain postFilters;
    StereoTapeStage tape;
    PostRollWriter postRoll;
    LoopBufferState buffer;

    Scheduler* scheduler = nullptr;
    VoiceId voiceId = kInvalidVoiceId;
    std::uint64_t timelineStartSample = 0;
    bool transportChangedPending = false;
    std::unique_ptr<std::atomic<std::uint64_t>> wrapCounter;
    bool initialized = false;

    bool playbackEnabled = false;
    bool recordEnabled = false;

    double sampleRate = 48000.0;
    double loopRate = 1.0;
    double baseRate = 1.0;
    TapeStopMode stopMode = TapeStopMode::None;
    TapeStopRamp tapeStop;
    double crossfadeTimeSeconds = 0.0;
    double keepFilterCutoffHz = 0.0;
    double postRollDurationSeconds = 0.0;

    static double slewSeconds(double seconds) { return seconds < 0.0 || !std::isfinite(seconds) ? 0.0 : seconds; }

    // Ramp times, kept so that a re-initialisation at another rate keeps them.
    double rateSlewSeconds = 0.0;
    double keepGainSlewSeconds = 0.0;
    double writeGainSlewSeconds = 0.0;
    double outputGainSlewSeconds = 0.0;
    double panSlewSeconds = 0.0;
    double sendSlewSeconds = 0.0;
    LinearSmoother rateSmoother{1.0};
    LinearSmoother keepGainSmoother{1.0};
    LinearSmoother writeGainSmoother{1.0};
    LinearSmoother outputGainSmoother{1.0};
    LinearSmoother panSmoother{0.0};
    LinearSmoother send1Smoother{0.0};
    LinearSmoother send2Smoother{0.0};
    LinearSmoother send3Smoother{0.0};
    // The library's cos and sin of the settled pan's angle, recomputed only
    // when it moves; a pan ramp leaves panAngleFor NaN, so they are taken again.
    double panAngleFor = 0.0;
    double panLeftGain = 0.7071067811865476;
    double panRightGain = 0.7071067811865476;

    double resetEverySeconds = 0.0;
    // resetEverySeconds in frames, kept with it: every run and frame asks.
    std::uint32_t resetIntervalFrames = 0;
    double resetToPercent = 0.0;
    // The note fields; the reset fields live in resetEverySeconds and resetToPercent.
    NotePlaybackParams noteParams;
    NoteHeadBank notes;
    std::uint64_t elapsedPlaybackSamples = 0;
    std::uint64_t nextResetSample = 0;
    std::uint32_t randomState = 1;

    double lastDebugLogSeconds = -1.0;
};

} // namespace tolv
