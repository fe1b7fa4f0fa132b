/*
 * Runs one looping voice over a caller-owned stereo buffer, tying a two-head transport, a
 * recording state machine, a post-roll writer, note heads, a tape-stop speed ramp, filters, a tape
 * stage and smoothed output, pan and send gains into one block renderer. Setters only move
 * targets, store clamped values or cut the heads; processBlock then works in chunks of
 * kChunkFrames, choosing for each stretch a steady run, a stopped run or single frames, before the
 * note heads, tape stage, post filters, gain, pan and sends run over the chunk. The buffer state
 * is shared with the transport, the note bank and the post-roll writer, and most calls return
 * InvalidState until initialize has succeeded. Events reach the scheduler stamped with the block's
 * timeline start plus a frame offset.
 */
#include "engine/voice/Voice.h"

#include "engine/core/DebugSwitch.h"
#include "engine/core/ParameterRanges.h"
#include "engine/voice/ConstantPowerPan.h"
#include "engine/facade/Scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tolv
{

namespace
{
// logBlockState prints at most once per quarter second of timeline time, however small the blocks.
constexpr double kHeadDebugIntervalSeconds = 0.25;
} // namespace

// The start ramp belongs to Start and StartAndStop; setPlaybackEnabled(true) spins up from the
// slowest factor only for these.
bool Voice::tapeStopModeIncludesStart(TapeStopMode mode)
{
    return mode == TapeStopMode::Start || mode == TapeStopMode::StartAndStop;
}

// The stop ramp belongs to Stop and StartAndStop; setPlaybackEnabled(false) glides down to the
// slowest factor only for these.
bool Voice::tapeStopModeIncludesStop(TapeStopMode mode)
{
    return mode == TapeStopMode::Stop || mode == TapeStopMode::StartAndStop;
}

// The wrap counter sits behind a unique_ptr: a std::atomic can be neither copied nor moved, and
// this keeps the counter at one address while the voice itself can move.
Voice::Voice() : wrapCounter(std::make_unique<std::atomic<std::uint64_t>>(0)) {}

Status Voice::initialize(const Configuration& c)
{
    // Rejects null channels, an empty buffer, a zero, negative or NaN sample rate (the negated
    // comparison catches NaN), an empty or reversed loop and a loop past the buffer's end; on any
    // of these nothing is changed and the voice stays as it was.
    if (c.bufferLeft == nullptr || c.bufferRight == nullptr || c.bufferFrames == 0 || !(c.sampleRate > 0.0) ||
        c.loopStartFrame >= c.loopEndFrame || c.loopEndFrame > c.bufferFrames)
        return makeStatus(StatusCode::InvalidArgument);

    sampleRate = c.sampleRate;
    // The buffer state is rebuilt from defaults, and the recorded span starts equal to the loop
    // region.
    buffer = LoopBufferState{};
    buffer.left = c.bufferLeft;
    buffer.right = c.bufferRight;
    buffer.bufferFrames = c.bufferFrames;
    buffer.loopStartFrame = c.loopStartFrame;
    buffer.loopEndFrame = c.loopEndFrame;
    buffer.recordedStartFrame = c.loopStartFrame;
    buffer.recordedEndFrame = c.loopEndFrame;
    // The transport's journal is cleared here; setWriteJournal hands one to the buffer and the
    // transport together.
    transport.setWriteJournal(nullptr);
    postRoll = PostRollWriter{};
    postRoll.resetStoppingWriteState(c.loopEndFrame);
    // A voice whose counter was moved away gets a fresh one, so later stores and fetch_adds always
    // have a target.
    if (!wrapCounter)
        wrapCounter = std::make_unique<std::atomic<std::uint64_t>>(0);
    wrapCounter->store(0, std::memory_order_relaxed);

    // The seed doubles as the voice id that emit stamps on events, and is mixed into the random
    // state by a multiply and an xor.
    voiceId = c.randomSeed;
    randomState = c.randomSeed * 747796405u ^ 0x9E3779B9u;
    // The random state, handed to the note bank on each noteOn, is kept non-zero.
    if (randomState == 0)
        randomState = 1;

    // Any non-finite crossfade time becomes zero here, whereas setCrossfadeTimeSeconds ignores
    // only NaN.
    crossfadeTimeSeconds =
        std::isfinite(c.crossfadeTimeSeconds) ? clampCrossfadeTimeSeconds(c.crossfadeTimeSeconds) : 0.0;
    transport.initialize(sampleRate, c.bufferLeft, c.bufferRight, c.bufferFrames, c.loopStartFrame,
                         c.loopEndFrame, crossfadeTimeSeconds);
    recordingStateMachine.setSampleRate(sampleRate);

    // Rates start at unity, the tape-stop factor sits at 1 with no ramp running, and the keep
    // filter starts at its bypass value.
    loopRate = 1.0;
    baseRate = 1.0;
    tapeStop.jumpTo(1.0);
    keepFilterCutoffHz = kRecordKeepFilterBypassSentinelHz;
    // The playback counter restarts and the first periodic reset falls one interval in;
    // resetEverySeconds itself survives initialize and is only recomputed against the new sample
    // rate.
    elapsedPlaybackSamples = 0;
    updatePeriodicResetInterval();
    nextResetSample = periodicResetInterval();
    notes.setTiming(sampleRate, crossfadeTimeSeconds);
    notes.clearAll();
    // Reapplying the stored note parameters passes them through their clamps again and hands the
    // envelope to the freshly cleared note bank.
    setNotePlaybackParams(notePlaybackParams());
    resetSmoothers();
    prepareStages();

    // The playback flag survives initialize; a voice that was off is parked where its active head
    // now stands.
    transport.setPlaybackEnabled(playbackEnabled);
    if (!playbackEnabled)
        transport.forceStopAtCurrentPhase();
    initialized = true;
    // Called once initialized is set, so the transport's record flag matches recordEnabled and the
    // state machine from the start.
    refreshTransportRecordFlag();
    return {};
}

// Every smoother jumps to its resting value: rate and gains at 1, pan centred, sends silent. The
// cached pan gains are set for pan 0, so the first settled chunk's updatePanGains(0) has nothing
// to recompute.
void Voice::resetSmoothers()
{
    rateSmoother.setCurrentAndTarget(1.0);
    keepGainSmoother.setCurrentAndTarget(1.0);
    writeGainSmoother.setCurrentAndTarget(1.0);
    outputGainSmoother.setCurrentAndTarget(1.0);
    panSmoother.setCurrentAndTarget(0.0);
    send1Smoother.setCurrentAndTarget(0.0);
    send2Smoother.setCurrentAndTarget(0.0);
    send3Smoother.setCurrentAndTarget(0.0);
    panAngleFor = 0.0;
    const PanGains centred = constantPowerPanGains(0.0);
    panLeftGain = centred.left;
    panRightGain = centred.right;
    // Ramp lengths are in frames and depend on the sample rate, so they are set again after the
    // jump.
    applySlewTimes();
}

void Voice::applySlewTimes()
{
    rateSmoother.setRampTimeSeconds(rateSlewSeconds, sampleRate);
    keepGainSmoother.setRampTimeSeconds(keepGainSlewSeconds, sampleRate);
    writeGainSmoother.setRampTimeSeconds(writeGainSlewSeconds, sampleRate);
    outputGainSmoother.setRampTimeSeconds(outputGainSlewSeconds, sampleRate);
    panSmoother.setRampTimeSeconds(panSlewSeconds, sampleRate);
    send1Smoother.setRampTimeSeconds(sendSlewSeconds, sampleRate);
    send2Smoother.setRampTimeSeconds(sendSlewSeconds, sampleRate);
    send3Smoother.setRampTimeSeconds(sendSlewSeconds, sampleRate);
}

// Each stage is prepared for the current sample rate; the filters and the tape stage are also
// cleared of state from earlier audio.
void Voice::prepareStages()
{
    preFilter.prepare(sampleRate);
    preFilter.reset();
    postFilter.prepare(sampleRate);
    postFilter.reset();
    postFilters.prepare(sampleRate);
    tape.prepare(sampleRate);
    tape.reset();
}

void Voice::refreshTransportRecordFlag()
{
    // The transport keeps recording while the state machine is Stopping, so a disable does not cut
    // off the post-roll; processTransportFrame overrides this flag frame by frame with the
    // decision's state.
    transport.setRecordEnabled(recordEnabled || recordingStateMachine.recordState() == RecordState::Stopping);
}

void Voice::updateTransportMode()
{
    refreshTransportRecordFlag();
}

// Without a scheduler or with the invalid voice id nothing is sent. Example: a block starting at
// timeline 96000 with an event at frame 17 stamps 96017.
void Voice::emit(EventType type, std::uint32_t frameOffset)
{
    if (scheduler == nullptr || voiceId == kInvalidVoiceId)
        return;
    EventRecord event;
    event.type = type;
    event.voiceId = voiceId;
    event.frameOffset = frameOffset;
    event.timelineSample = timelineStartSample + frameOffset;
    scheduler->emitEvent(event);
}

// ---- transport ----

void Voice::setPlaybackEnabled(bool enabled)
{
    // Debug trace of the command with the timeline time in seconds at the start of the current
    // block.
    if (isHeadDebugLoggingEnabled())
        std::fprintf(stderr, "[HEADDBG_CMD voice=%u t=%.3fs setPlaybackEnabled(%d) prev=%d\n", voiceId,
                     static_cast<double>(timelineStartSample) / sampleRate, enabled ? 1 : 0,
                     playbackEnabled ? 1 : 0);
    // The transport is told even when nothing changes; a repeated value then only refreshes the
    // record flag, with no tape-stop ramp restarted and no TransportChanged event.
    const bool previous = playbackEnabled;
    playbackEnabled = enabled;
    transport.setPlaybackEnabled(enabled);
    if (previous == enabled)
    {
        refreshTransportRecordFlag();
        return;
    }
    if (enabled)
    {
        // A fresh start counts periodic resets from zero again, so the first one falls a full
        // interval after playback begins.
        elapsedPlaybackSamples = 0;
        nextResetSample = periodicResetInterval();
        if (tapeStopModeIncludesStart(stopMode))
        {
            // Spin-up from the slowest factor to unity over the crossfade time; with a zero
            // crossfade rampTo sees no frames and jumps straight to 1.
            tapeStop.jumpTo(kTapeStopMinFactor);
            tapeStop.rampTo(1.0, crossfadeTimeSeconds, sampleRate);
        }
        else
            tapeStop.jumpTo(1.0);
    }
    else if (tapeStopModeIncludesStop(stopMode))
    {
        // The glide down starts from wherever the factor stands, even in the middle of a spin-up.
        const double from = TapeStopRamp::clampFactor(tapeStop.currentFactor());
        // A factor already at the floor jumps there instead of starting a ramp that goes nowhere,
        // since a running ramp alone blocks steady and stopped runs and silence detection.
        if (std::fabs(from - kTapeStopMinFactor) <= 1e-12)
            tapeStop.jumpTo(kTapeStopMinFactor);
        else
        {
            tapeStop.jumpTo(from);
            tapeStop.rampTo(kTapeStopMinFactor, crossfadeTimeSeconds, sampleRate);
        }
    }
    refreshTransportRecordFlag();
    // The event goes out at frame 0 of the next processBlock.
    transportChangedPending = true;
}

void Voice::setRecordEnabled(bool enabled)
{
    if (isHeadDebugLoggingEnabled())
        std::fprintf(stderr, "[HEADDBG_CMD voice=%u t=%.3fs setRecordEnabled(%d) prev=%d state=%d\n", voiceId,
                     static_cast<double>(timelineStartSample) / sampleRate, enabled ? 1 : 0,
                     recordEnabled ? 1 : 0, static_cast<int>(recordingStateMachine.recordState()));
    const bool previous = recordEnabled;
    recordEnabled = enabled;
    recordingStateMachine.setRecordEnabled(enabled);
    // A new enable starts a fresh session of post-roll post-process tracking; disabling keeps it
    // for the stop that follows.
    if (enabled)
        postRoll.resetRecordSessionPostProcessTracking();
    refreshTransportRecordFlag();
    // Only a real change raises TransportChanged.
    if (previous != enabled)
        transportChangedPending = true;
}

void Voice::setLoopEnabled(bool enabled)
{
    transport.setLoopEnabled(enabled);
}

void Voice::setCrossfadeTimeSeconds(double seconds)
{
    // NaN is ignored; the clamped time reaches the transport and the note bank, but not a
    // tape-stop ramp already running.
    if (std::isnan(seconds))
        return;
    crossfadeTimeSeconds = clampCrossfadeTimeSeconds(seconds);
    transport.setCrossfadeTimeSeconds(crossfadeTimeSeconds);
    notes.setTiming(sampleRate, crossfadeTimeSeconds);
}

void Voice::setTapeStopMode(TapeStopMode mode)
{
    stopMode = mode;
    // None ends any ramp at unity at once; the other modes act only at the next playback change.
    if (mode == TapeStopMode::None)
        tapeStop.jumpTo(1.0);
}

// Seconds become frames at the current sample rate; range and rate are left to the transport.
void Voice::cutToPositionAndRate(double seconds, double rate)
{
    if (!(sampleRate > 0.0))
        return;
    transport.cutToPositionAndRate(seconds * sampleRate, rate);
}

// Needs an initialized voice with a loop region and a fraction in [0, 1]. Example: loop [1000,
// 5000) at 0.25 gives 1000 + 4000 × 0.25 = 2000; 1.0 lands on the loop end itself. The active
// head's rate is kept.
Status Voice::cutToNormalizedPosition(double fraction)
{
    if (!initialized || !(sampleRate > 0.0))
        return makeStatus(StatusCode::InvalidState);
    if (!std::isfinite(fraction) || fraction < 0.0 || fraction > 1.0)
        return makeStatus(StatusCode::InvalidArgument);
    if (!buffer.hasRegion())
        return makeStatus(StatusCode::InvalidState);
    transport.cutToPositionAndRate(buffer.loopStartFrame + buffer.loopLength() * fraction,
                                   transport.activeHeadRate());
    return {};
}

// The new region reaches the transport and the note bank, and post-process tracking starts over
// for it.
Status Voice::setLoopBoundariesFrames(std::uint32_t start, std::uint32_t end)
{
    if (!initialized)
        return makeStatus(StatusCode::InvalidState);
    if (start >= end || end > buffer.bufferFrames)
        return makeStatus(StatusCode::InvalidArgument);
    buffer.loopStartFrame = start;
    buffer.loopEndFrame = end;
    postRoll.resetRecordSessionPostProcessTracking();
    transport.setLoopRegion(start, end);
    notes.moveIntoRegion(start, end);

    // Only the active head decides: one outside the new region is cut into it unless it is already
    // fading out, which is left to finish.
    const double phase = transport.activeHeadPhase();
    const bool outside = phase < start || phase >= end;
    const bool fadingOut = transport.activeHeadState() == HeadState::FadeOut;
    const bool forceCut = outside && !fadingOut;
    if (isHeadDebugLoggingEnabled())
    {
        const double t = static_cast<double>(timelineStartSample) / sampleRate;
        const char* state = headStateName(transport.activeHeadState());
        std::fprintf(stderr,
                     "[HEADDBG_BOUNDARY_SET voice=%u t=%.3fs loop=[%u,%u) "
                     "phase=%.2f outside=%d forceCut=%d "
                     "activeState=%s activeRate=%.4f]\n",
                     voiceId, t, start, end, phase, outside ? 1 : 0, forceCut ? 1 : 0, state,
                     transport.activeHeadRate());
        if (outside)
            std::fprintf(stderr,
                         "[HEADDBG_BOUNDARY voice=%u t=%.3fs outside=1 forceCut=%d "
                         "phase=%.2f loop=[%u,%u) "
                         "activeState=%s activeRate=%.4f\n",
                         voiceId, t, forceCut ? 1 : 0, phase, start, end, state, transport.activeHeadRate());
    }
    // The phase is wrapped into the region by its offset from start. Example: loop [1000, 3000)
    // and phase 3500 give fmod(2500, 2000) = 500, so 1500; phase 400 gives fmod(-600, 2000) =
    // -600, which fmod leaves negative, so 2000 is added and the cut lands at 2400.
    if (forceCut)
    {
        const double length = end - start;
        double offset = std::fmod(phase - start, length);
        if (offset < 0.0)
            offset += length;
        const double target = start + offset;
        const double rate = transport.activeHeadRate();
        transport.cutToPositionAndRate(target, rate);
        // A stop in progress restarts its post-roll write at the cut target, running backwards
        // when the rate is negative.
        if (recordingStateMachine.recordState() == RecordState::Stopping)
            postRoll.restartStoppingWriteAt(target, rate < 0.0, buffer);
    }

    // Every frame the region takes in counts as recorded from now on: the
    // loop-editing record cleared it as it came in, and it may be written
    // since. A span narrower than the regions it has had would let that
    // record clear an overdub when the region grows back over it.
    buffer.recordedStartFrame = std::min(buffer.recordedStartFrame, start);
    buffer.recordedEndFrame = std::max(buffer.recordedEndFrame, end);
    return {};
}

// ---- rates ----

double Voice::effectiveLoopPlaybackRate() const
{
    // The loop rate and the base rate multiply, and the product is clamped again, since each can
    // be in range while their product is not.
    return clampPlaybackRate(loopRate * baseRate);
}

void Voice::setPlaybackRate(double rate)
{
    // Non-finite rates are ignored; the smoother glides to the new product at the rate slew time.
    if (!std::isfinite(rate))
        return;
    loopRate = clampPlaybackRate(rate);
    rateSmoother.setTarget(effectiveLoopPlaybackRate());
}

void Voice::setBasePlaybackRate(double rate)
{
    // A zero, negative or non-finite base rate means unity.
    baseRate = rate > 0.0 && std::isfinite(rate) ? rate : 1.0;
    rateSmoother.setTarget(effectiveLoopPlaybackRate());
}

void Voice::setPlaybackRateSlewTime(double seconds)
{
    // The slew time is kept so applySlewTimes can set it again after a sample rate change.
    rateSlewSeconds = slewSeconds(seconds);
    rateSmoother.setRampTimeSeconds(rateSlewSeconds, sampleRate);
}

// ---- recording ----

void Voice::setRecordMode(RecordMode mode)
{
    recordingStateMachine.setRecordMode(mode);
}

Status Voice::setRecordOnceSpanFrames(std::uint64_t frames)
{
    return recordingStateMachine.setRecordOnceSpanFrames(frames);
}

void Voice::setPostRollDurationSeconds(double seconds)
{
    // Non-finite means no post-roll; the voice keeps its own copy because the post-roll writer is
    // handed the duration in seconds on each call.
    postRollDurationSeconds = std::isfinite(seconds) ? clampPostRollDurationSeconds(seconds) : 0.0;
    recordingStateMachine.setPostRollDurationSeconds(postRollDurationSeconds);
}

// Only the smoother's target moves; processTransportFrame passes its stepped value on to the state
// machine frame by frame.
void Voice::setInputWriteGain(double gain)
{
    if (std::isfinite(gain))
        writeGainSmoother.setTarget(clampGainControl(gain));
}

void Voice::setBufferKeepGain(double gain)
{
    if (std::isfinite(gain))
        keepGainSmoother.setTarget(clampGainControl(gain));
}

void Voice::setInputWriteGainSlewTime(double seconds)
{
    writeGainSlewSeconds = slewSeconds(seconds);
    writeGainSmoother.setRampTimeSeconds(writeGainSlewSeconds, sampleRate);
}

void Voice::setBufferKeepGainSlewTime(double seconds)
{
    keepGainSlewSeconds = slewSeconds(seconds);
    keepGainSmoother.setRampTimeSeconds(keepGainSlewSeconds, sampleRate);
}

void Voice::setBufferKeepFilterCutoffHz(double hz)
{
    // Stored clamped and given to the transport with every frame or run.
    keepFilterCutoffHz = clampRecordKeepFilterCutoffHz(hz);
}

// ---- post chain and sends ----

void Voice::setPostOutputGainSlewTime(double seconds)
{
    outputGainSlewSeconds = slewSeconds(seconds);
    outputGainSmoother.setRampTimeSeconds(outputGainSlewSeconds, sampleRate);
}

void Voice::setPostPanSlewTime(double seconds)
{
    panSlewSeconds = slewSeconds(seconds);
    panSmoother.setRampTimeSeconds(panSlewSeconds, sampleRate);
}

// Both filters ramp their controls over the same time.
void Voice::setFilterControlSlewTime(double seconds)
{
    preFilter.setControlSlewTime(seconds);
    postFilter.setControlSlewTime(seconds);
}

// This gain drives both the reverb send pair and bus 1's pair in writeSends.
void Voice::setSendReverb(double gain)
{
    if (std::isfinite(gain))
        send1Smoother.setTarget(clampSendReverb(gain));
}

void Voice::setSendBus2(double gain)
{
    if (std::isfinite(gain))
        send2Smoother.setTarget(clampSendBus2(gain));
}

void Voice::setSendBus3(double gain)
{
    if (std::isfinite(gain))
        send3Smoother.setTarget(clampSendBus3(gain));
}

void Voice::setSendSlewTime(double seconds)
{
    sendSlewSeconds = slewSeconds(seconds);
    send1Smoother.setRampTimeSeconds(sendSlewSeconds, sampleRate);
    send2Smoother.setRampTimeSeconds(sendSlewSeconds, sampleRate);
    send3Smoother.setRampTimeSeconds(sendSlewSeconds, sampleRate);
}

// ---- periodic reset ----

void Voice::updatePeriodicResetInterval()
{
    // Zero disables resets. Example: 48000 Hz and 0.5 s round to 24000 frames; any positive time
    // that rounds to zero frames still gives 1, so a reset can at most fall on every frame.
    if (!(resetEverySeconds > 0.0) || !(sampleRate > 0.0))
    {
        resetIntervalFrames = 0;
        return;
    }
    const long long frames = std::llround(sampleRate * resetEverySeconds);
    resetIntervalFrames = static_cast<std::uint32_t>(std::max(1LL, frames));
}

void Voice::realignPeriodicReset(std::uint32_t oldInterval)
{
    // During playback an interval change moves the next reset to the next multiple of the new
    // interval past the frames played. Example: 50000 frames played and a new interval of 24000
    // give (2 + 1) × 24000 = 72000. A stopped voice is left, since starting playback resets the
    // schedule.
    const std::uint32_t interval = periodicResetInterval();
    if (interval == oldInterval || !playbackEnabled)
        return;
    nextResetSample = interval == 0 ? 0 : (elapsedPlaybackSamples / interval + 1) * interval;
}

void Voice::setResetEverySeconds(double seconds)
{
    // The old interval has to be read before it is recomputed, or realignPeriodicReset would see
    // no change.
    const std::uint32_t oldInterval = periodicResetInterval();
    resetEverySeconds = std::isfinite(seconds) ? clampNoteResetEverySeconds(seconds) : 0.0;
    updatePeriodicResetInterval();
    realignPeriodicReset(oldInterval);
}

void Voice::setResetToPercent(double percent)
{
    if (std::isfinite(percent))
        resetToPercent = clampNoteResetToPercent(percent);
}

void Voice::setNotePlaybackParams(const NotePlaybackParams& params)
{
    // NaN fields keep the stored value; the others are clamped. The start mode is always taken,
    // and the reset percent goes through setResetToPercent, which ignores any non-finite value.
    const auto keep = [](double& stored, double value, double (*clamp)(double))
    {
        if (!std::isnan(value))
            stored = clamp(value);
    };
    keep(noteParams.attackSeconds, params.attackSeconds, clampNoteAdsrSeconds);
    keep(noteParams.decaySeconds, params.decaySeconds, clampNoteAdsrSeconds);
    keep(noteParams.sustainLevel, params.sustainLevel, clampNoteAdsrSustain);
    keep(noteParams.releaseSeconds, params.releaseSeconds, clampNoteAdsrSeconds);
    noteParams.startMode = params.startMode;
    keep(noteParams.startPercent, params.startPercent, clampNoteStartPercent);
    notes.setEnvelope({noteParams.attackSeconds, noteParams.decaySeconds, noteParams.sustainLevel,
                       noteParams.releaseSeconds});
    if (!std::isnan(params.resetEverySeconds))
        setResetEverySeconds(params.resetEverySeconds);
    setResetToPercent(params.resetToPercent);
}

Voice::NotePlaybackParams Voice::notePlaybackParams() const
{
    // The reset settings live on the voice rather than in the stored params, so they are merged in
    // here.
    NotePlaybackParams params = noteParams;
    params.resetEverySeconds = resetEverySeconds;
    params.resetToPercent = resetToPercent;
    return params;
}

// The velocity is not used. The note starts at the transport's active head when the start mode is
// Playhead, else at its start percent of the loop region.
Status Voice::noteOn(std::uint8_t note, std::uint8_t /*velocity*/)
{
    if (!initialized)
        return makeStatus(StatusCode::InvalidState);
    if (note >= NoteHeadBank::kNoteCount)
        return makeStatus(StatusCode::InvalidArgument);
    NoteHeadBank::StartSource source;
    source.atPlayhead = noteParams.startMode == NoteStartMode::Playhead;
    source.startPercent = noteParams.startPercent;
    source.transportPhase = transport.activeHeadPhase();
    source.transportRate = transport.activeHeadRate();
    source.loopStart = buffer.loopStartFrame;
    source.loopEnd = buffer.loopEndFrame;
    notes.noteOn(note, source, randomState);
    return {};
}

Status Voice::noteOff(std::uint8_t note)
{
    if (!initialized)
        return makeStatus(StatusCode::InvalidState);
    if (note >= NoteHeadBank::kNoteCount)
        return makeStatus(StatusCode::InvalidArgument);
    notes.noteOff(note);
    return {};
}

// Called once per played frame from processTransportFrame. A zero interval or a zero next sample
// means no resets. Example: loop [0, 48000) and 25% cut to 12000 at the frame's rate.
bool Voice::applyPeriodicReset(double rate)
{
    const std::uint32_t interval = periodicResetInterval();
    bool cut = false;
    if (interval != 0 && nextResetSample != 0 && elapsedPlaybackSamples >= nextResetSample &&
        buffer.hasRegion())
    {
        cut = true;
        transport.cutToPositionAndRate(buffer.loopStartFrame + buffer.loopLength() * resetToPercent / 100.0,
                                       rate);
        // Moves the next reset past the current count so a reset that fell due late fires once
        // rather than on each following frame.
        while (nextResetSample <= elapsedPlaybackSamples)
            nextResetSample += interval;
    }
    // Counted after the check, so the first played frame sees zero.
    ++elapsedPlaybackSamples;
    return cut;
}

// ---- audio data ----

void Voice::setWriteJournal(BufferWriteJournal* journal)
{
    // Buffer and transport get the same journal so all their writes are noted in one place.
    buffer.writeJournal = journal;
    transport.setWriteJournal(journal);
}

Status Voice::loadAudioData(const double* left, const double* right, std::uint32_t frames)
{
    if (!initialized)
        return makeStatus(StatusCode::InvalidState);
    if (left == nullptr || right == nullptr)
        return makeStatus(StatusCode::NullPointer);
    // At most the buffer's length; the loop becomes the loaded frames.
    if (frames == 0 || frames > buffer.bufferFrames)
        return makeStatus(StatusCode::InvalidArgument);
    // Audio already in the loop's own buffer is loaded in place.
    if (left != buffer.left)
        std::copy(left, left + frames, buffer.left);
    // The channels are checked one by one, so either alone may already be the loop's own storage.
    if (right != buffer.right)
        std::copy(right, right + frames, buffer.right);
    // Frames past the loaded audio are zeroed, and the whole buffer is noted as overwritten so the
    // journal covers both parts.
    std::fill(buffer.left + frames, buffer.left + buffer.bufferFrames, 0.0);
    std::fill(buffer.right + frames, buffer.right + buffer.bufferFrames, 0.0);
    buffer.noteOverwritten(0, buffer.bufferFrames - 1);
    // Loop region, recorded span and reference span all become [0, frames).
    buffer.loopStartFrame = 0;
    buffer.loopEndFrame = frames;
    buffer.recordedStartFrame = 0;
    buffer.recordedEndFrame = frames;
    buffer.hasRecordedReferenceSpan = true;
    buffer.recordedReferenceStartFrame = 0;
    buffer.recordedReferenceEndFrame = frames;
    buffer.bufferModified = true;
    // Wrap count, post-roll state and note heads from the old audio are dropped.
    wrapCounter->store(0, std::memory_order_relaxed);
    postRoll.resetStoppingWriteState(buffer.loopEndFrame);
    postRoll.resetRecordSessionPostProcessTracking();
    notes.clearAll();
    transport.setLoopRegion(0, frames);
    const double rate = transport.activeHeadRate();
    // A reverse head is cut to the loaded end, a forward one to frame 0.
    transport.cutToPositionAndRate(rate < 0.0 ? static_cast<double>(frames) : 0.0, rate);
    return {};
}

Status Voice::setRecordedSpan(std::uint32_t start, std::uint32_t end)
{
    if (!initialized)
        return makeStatus(StatusCode::InvalidState);
    if (start >= end || end > buffer.bufferFrames)
        return makeStatus(StatusCode::InvalidArgument);
    buffer.recordedStartFrame = start;
    buffer.recordedEndFrame = end;
    // Loaded audio was recorded over this span: queries report it as the reference.
    buffer.hasRecordedReferenceSpan = true;
    buffer.recordedReferenceStartFrame = start;
    buffer.recordedReferenceEndFrame = end;
    return {};
}

// Grows the recorded span to reach any non-silent frame outside it, and never shrinks it. A frame
// is silent only when both channels are exactly 0.0. Example: span [1000, 2000) in 8000 frames
// with sound at 300 and 5000 scans to first 300 and end 5001, giving [300, 5001).
void Voice::widenRecordedSpanOverMaterial()
{
    auto silent = [this](std::uint32_t f) { return buffer.left[f] == 0.0 && buffer.right[f] == 0.0; };
    std::uint32_t first = 0;
    // With nothing but silence before the span the scan stops at its start, and the min leaves it
    // there.
    while (first < buffer.recordedStartFrame && silent(first))
        ++first;
    std::uint32_t end = buffer.bufferFrames;
    while (end > buffer.recordedEndFrame && silent(end - 1))
        --end;
    buffer.recordedStartFrame = std::min(buffer.recordedStartFrame, first);
    buffer.recordedEndFrame = std::max(buffer.recordedEndFrame, end);
}

// Silences the whole buffer and returns the recorded span to the loop region; the loop region and
// the head positions are kept.
Status Voice::clearAudioData()
{
    if (!initialized)
        return makeStatus(StatusCode::InvalidState);
    std::fill(buffer.left, buffer.left + buffer.bufferFrames, 0.0);
    std::fill(buffer.right, buffer.right + buffer.bufferFrames, 0.0);
    buffer.noteOverwritten(0, buffer.bufferFrames - 1);
    buffer.recordedStartFrame = buffer.loopStartFrame;
    buffer.recordedEndFrame = buffer.loopEndFrame;
    // Cleared audio has no reference span, and the buffer counts as unmodified.
    buffer.hasRecordedReferenceSpan = false;
    buffer.recordedReferenceStartFrame = 0;
    buffer.recordedReferenceEndFrame = 0;
    buffer.bufferModified = false;
    wrapCounter->store(0, std::memory_order_relaxed);
    postRoll.resetStoppingWriteState(buffer.loopEndFrame);
    postRoll.resetRecordSessionPostProcessTracking();
    notes.clearAll();
    return {};
}

// ---- positions ----

double Voice::activeHeadPositionSeconds() const
{
    // Zero when the sample rate is not positive, in the two getters after this one as well.
    return sampleRate > 0.0 ? transport.activeHeadPhase() / sampleRate : 0.0;
}

double Voice::inactiveHeadPositionSeconds() const
{
    return sampleRate > 0.0 ? transport.inactiveHeadPhase() / sampleRate : 0.0;
}

double Voice::displayHeadPositionSeconds() const
{
    return sampleRate > 0.0 ? transport.displayHeadPhase() / sampleRate : 0.0;
}

double Voice::normalizeHeadPosition(double phase) const
{
    return normalizedPositionInRange(phase, buffer.loopStartFrame, buffer.loopEndFrame);
}

// The reference span is used only when it is both set and non-empty; otherwise the given region
// stands in.
FrameSpan Voice::referenceSpanOr(FrameSpan region) const
{
    const FrameSpan reference{buffer.recordedReferenceStartFrame, buffer.recordedReferenceEndFrame};
    return buffer.hasRecordedReferenceSpan && !reference.isEmpty() ? reference : region;
}

// Fills out up to capacity, transport heads first, then sounding notes in slot order, and returns
// how many were written.
std::uint32_t Voice::getPlayheadSnapshots(PlayheadSnapshot* out, std::uint32_t capacity) const
{
    if (!initialized || out == nullptr)
        return 0;
    std::uint32_t count = 0;
    const auto addTransportHead = [&](PlayheadKind kind, HeadState state, double phase, double rate)
    {
        // Each transport head checks capacity itself, so a capacity of 1 still gets the active
        // head.
        if (count == capacity)
            return;
        PlayheadSnapshot& head = out[count++];
        head = {};
        head.kind = kind;
        head.state = state;
        head.positionSeconds = sampleRate > 0.0 ? phase / sampleRate : 0.0;
        head.normalizedPosition = normalizeHeadPosition(phase);
        head.rate = rate;
        // A transport head counts as full level whenever it is not stopped; fade levels are not
        // reported.
        head.level = state != HeadState::Stopped ? 1.0 : 0.0;
        head.fadingOut = state == HeadState::FadeOut;
    };
    addTransportHead(PlayheadKind::TransportActive, transport.activeHeadState(), transport.activeHeadPhase(),
                     transport.activeHeadRate());
    addTransportHead(PlayheadKind::TransportInactive, transport.inactiveHeadState(),
                     transport.inactiveHeadPhase(), transport.inactiveHeadRate());
    const double transportRate = transport.activeHeadRate();
    for (std::uint32_t slot = 0; slot < notes.soundingCount() && count < capacity; ++slot)
    {
        const NoteHead& note = notes.soundingHead(slot);
        PlayheadSnapshot& head = out[count++];
        head = {};
        head.kind = PlayheadKind::Note;
        head.state = noteStageToHeadState(note.stage);
        head.positionSeconds = sampleRate > 0.0 ? note.phase / sampleRate : 0.0;
        head.normalizedPosition = normalizeHeadPosition(note.phase);
        // A note's reported rate is its own factor composed with the transport's active rate, so
        // notes follow rate changes.
        head.rate = NoteHeadBank::composeNotePlaybackRate(note.rateFactor, transportRate);
        head.level = note.level;
        head.note = note.note;
        head.fadingOut = note.stage == NoteEnvelopeStage::Release;
    }
    return count;
}

// ---- rendering ----

Status Voice::processBlock(const ProcessContext& context)
{
    if (!initialized)
        return makeStatus(StatusCode::InvalidState);
    // An empty block succeeds before the pointers are checked, so it may come with null buffers.
    if (context.numFrames == 0)
        return {};
    if (context.inputLeft == nullptr || context.inputRight == nullptr || context.outputLeft == nullptr ||
        context.outputRight == nullptr)
        return makeStatus(StatusCode::NullPointer);

    if (transportChangedPending)
    {
        emit(EventType::TransportChanged, 0);
        transportChangedPending = false;
    }
    // Heads and recording first, then the output stages over the same
    // frames: nothing in the output stages feeds back, and running the tape
    // stage over a run of frames lets its saturators overlap.
    double left[kChunkFrames];
    double right[kChunkFrames];
    double rates[kChunkFrames];
    // Chunks bound the stack arrays. Within a chunk each stretch goes as a steady run, a stopped
    // run, or single frames when neither run reaches kMinSteadyRunFrames; rates collects each
    // frame's rate for the note heads.
    for (std::uint32_t start = 0; start < context.numFrames; start += kChunkFrames)
    {
        const std::uint32_t count = std::min(kChunkFrames, context.numFrames - start);
        for (std::uint32_t j = 0; j < count;)
        {
            const std::uint32_t run = steadyRunLength(count - j);
            if (run >= kMinSteadyRunFrames)
            {
                processSteadyRun(context, start + j, run, left + j, right + j);
                std::fill(rates + j, rates + j + run, transport.currentPlaybackRate());
                j += run;
            }
            else if (const std::uint32_t quiet = stoppedRunLength(count - j); quiet >= kMinSteadyRunFrames)
            {
                processStoppedRun(context, start + j, quiet, left + j, right + j);
                std::fill(rates + j, rates + j + quiet, transport.currentPlaybackRate());
                j += quiet;
            }
            else
            {
                rates[j] = processTransportFrame(context, start + j, left[j], right[j]);
                ++j;
            }
        }
        // Note heads add onto the transport's output, then the tape stage, the post filter and the
        // post-filter chain run over the whole chunk in place.
        notes.render(buffer, rates, left, right, count);
        tape.processBlock(left, right, count);
        postFilter.processBlock(left, right, left, right, count);
        postFilters.processBlock(left, right, count);
        finishOutputRun(context, start, count, left, right);
    }

    // Advanced once per block, so every event emitted inside it is stamped from the block's own
    // start.
    timelineStartSample += context.numFrames;
    if (isHeadDebugLoggingEnabled())
        logBlockState();
    return {};
}

// True only when running frames would change nothing but the state machine's and the voice's
// timelines, which is all skipSilentBlock advances; debug logging needs real blocks, so it also
// answers false.
bool Voice::isSilentAndSettled() const
{
    if (!initialized || playbackEnabled || recordEnabled || transportChangedPending ||
        recordingStateMachine.recordState() != RecordState::Idle || recordingStateMachine.isRecordEnabled() ||
        transport.readWriteHead().isAudible() || transport.isRecordEnabled() || isHeadDebugLoggingEnabled())
        return false;
    // Each frame hands the smoothed values on; they must already be there.
    for (const LinearSmoother* smoother :
         {&rateSmoother, &keepGainSmoother, &writeGainSmoother, &outputGainSmoother, &panSmoother,
          &send1Smoother, &send2Smoother, &send3Smoother})
        if (smoother->isRamping())
            return false;
    // The rate the next frame would compute must already be the transport's, or that frame would
    // call setPlaybackRate.
    const double rate = clampPlaybackRate(tapeStop.currentFactor() * rateSmoother.current());
    if (tapeStop.isRamping() || rate != transport.currentPlaybackRate() ||
        rate != transport.activeHeadRate() ||
        keepGainSmoother.current() != recordingStateMachine.getTargetBufferKeepGain() ||
        writeGainSmoother.current() != recordingStateMachine.getTargetInputWriteGain())
        return false;
    // Sounding notes or any filter or tape stage not yet at rest still has output to give.
    return notes.isEmpty() && preFilter.isRestingInBypass() && postFilter.isRestingInBypass() &&
           tape.isAtRest() && postFilters.isAtRest();
}

void Voice::skipSilentBlock(std::uint32_t numFrames)
{
    // Rate 0 matches a stopped transport; the outputs are left unwritten.
    recordingStateMachine.processFrames(0.0, numFrames);
    timelineStartSample += numFrames;
}

double Voice::processTransportFrame(const ProcessContext& context, std::uint32_t i, double& left,
                                    double& right)
{
    // The phase before this frame's move is the reference for both the wrap test and the stop
    // anchor.
    const double p0 = transport.activeHeadPhase();
    // The tape-stop factor scales the smoothed rate; both advance by one frame here.
    const double rate = clampPlaybackRate(tapeStop.advance() * rateSmoother.step());

    const double keepGain = keepGainSmoother.step();
    const double writeGain = writeGainSmoother.step();
    // The stepped gains reach the state machine only when they change.
    if (keepGain != recordingStateMachine.getTargetBufferKeepGain())
        recordingStateMachine.setTargetBufferKeepGain(keepGain);
    if (writeGain != recordingStateMachine.getTargetInputWriteGain())
        recordingStateMachine.setTargetInputWriteGain(writeGain);
    // Setting the rate the transport and its active head already run at
    // would only recompute the same fade increments.
    if (rate != transport.currentPlaybackRate() || rate != transport.activeHeadRate())
        transport.setPlaybackRate(rate);

    // A periodic reset jumps the head inside this frame; measured from where
    // the jump landed it is not mistaken for a wrap.
    double wrapFromPhase = p0;
    if (playbackEnabled && applyPeriodicReset(rate))
        wrapFromPhase = transport.activeHeadPhase();

    // States before and after this frame tell a recording that has just started or finished;
    // recordEnabled is read back because a record-once pass ends by itself.
    const RecordState s0 = recordingStateMachine.recordState();
    const RecordingFrameDecision decision = recordingStateMachine.processFrame(rate);
    const RecordState s1 = recordingStateMachine.recordState();
    recordEnabled = recordingStateMachine.isRecordEnabled();
    if (s0 == RecordState::Idle && s1 == RecordState::Active)
        postRoll.beginRecording(rate < 0.0, postRollDurationSeconds, sampleRate);

    // The transport writes itself only while Active; Stopping frames are written by the post-roll
    // writer after the transport's step.
    transport.setRecordEnabled(decision.state == RecordState::Active);

    PostRollWriter::FrameWrite write;
    // The input filter runs every frame to keep its state, even when routed input replaces its
    // output; routing needs both pointers.
    preFilter.processSample(context.inputLeft[i], context.inputRight[i], write.inputLeft, write.inputRight);
    if (context.routedInputLeft != nullptr && context.routedInputRight != nullptr)
    {
        write.inputLeft = context.routedInputLeft[i];
        write.inputRight = context.routedInputRight[i];
    }
    write.keepGain = decision.bufferKeepGain;
    write.writeGain = decision.inputWriteGain;
    write.keepFilterCutoffHz = keepFilterCutoffHz;

    // RecordStopping marks the frame a stop begins, RecordFinished the frame the machine returns
    // to Idle.
    if (s1 == RecordState::Stopping && decision.stoppingStarted)
        emit(EventType::RecordStopping, i);
    else if (s1 == RecordState::Idle && s0 != RecordState::Idle)
        emit(EventType::RecordFinished, i);
    // The boundary write is anchored at p0, the phase before this frame's step.
    if (decision.stoppingStarted)
        postRoll.beginBoundaryStoppingWrite(decision.stoppingReversed, p0, postRollDurationSeconds,
                                            sampleRate, buffer);

    const bool stopping = decision.state == RecordState::Stopping;
    postRoll.applyStoppingCompensationIfNeeded(stopping, buffer);
    const bool gapWritten = stopping && postRoll.consumePendingStoppingWriteGap(write, transport, buffer);

    left = 0.0;
    right = 0.0;
    CoreTransport::ProcessContext frame;
    frame.inputLeft = &write.inputLeft;
    frame.inputRight = &write.inputRight;
    frame.outputLeft = &left;
    frame.outputRight = &right;
    frame.numFrames = 1;
    frame.bufferKeepGain = decision.bufferKeepGain;
    frame.inputWriteGain = decision.inputWriteGain;
    frame.bufferKeepFilterCutoffHz = keepFilterCutoffHz;
    transport.processBlock(frame);

    postRoll.writeStoppingContinuationFrame(stopping, gapWritten, write, transport, buffer);

    // The note heads add their output for this frame in processBlock, a
    // chunk at a time: of the frame steps only the rate reaches them.

    // A stop that has faded out puts the heads back where it was pressed:
    // that jump is no wrap.
    const double p1 = transport.activeHeadPhase();
    // A wrap is a jump against the rate of more than half a frame, counted only while the heads
    // are audible. Example: loop [0, 1000) at rate 1 moving from 999.5 to 0.5 has 999.5 > 1.0, so
    // it wrapped.
    const bool wrapped = transport.readWriteHead().isAudible() && ((rate > 0.0 && wrapFromPhase > p1 + 0.5) ||
                                                                   (rate < 0.0 && p1 > wrapFromPhase + 0.5));
    if (wrapped)
    {
        // Only a recording Active at the frame's start counts, so the start ramp is finished
        // rather than laid over itself.
        if (s0 == RecordState::Active)
        {
            postRoll.markWrappedWhileRecording();
            recordingStateMachine.notifyLoopWrappedWhileRecording();
        }
        // Relaxed ordering: the counter is a plain tally with no other data published through it.
        wrapCounter->fetch_add(1, std::memory_order_relaxed);
        emit(EventType::LoopWrapped, i);
    }

    if (decision.state == RecordState::Active)
    {
        // Each Active frame's write activity goes to the post-roll writer, which mirrors it
        // outside the loop.
        postRoll.captureActiveWriteTelemetryAndShadowWrite(transport.lastWriteActivitySnapshot(),
                                                           postRollDurationSeconds, sampleRate, buffer);
    }
    // Tracking ends on the frame the recording finishes, so the next session starts clean.
    if (s1 == RecordState::Idle && s0 != RecordState::Idle)
        postRoll.resetRecordSessionPostProcessTracking();
    return rate;
}

std::uint32_t Voice::steadyRunLength(std::uint32_t maxFrames) const
{
    // Every per-frame input of the transport and the state machine must stay
    // as it is: no ramps, the same rate already set, one head playing alone
    // with playback requested and looping on.
    if (rateSmoother.isRamping() || tapeStop.isRamping() || keepGainSmoother.isRamping() ||
        writeGainSmoother.isRamping() || !playbackEnabled || !transport.isLoopEnabled())
        return 0;
    const double rate = clampPlaybackRate(tapeStop.currentFactor() * rateSmoother.current());
    // A zero rate or a head not yet at its set rate, not playing, or with another head still
    // sounding rules a run out.
    if (rate == 0.0 || rate != transport.currentPlaybackRate() || rate != transport.activeHeadRate() ||
        transport.activeHeadState() != HeadState::Playing ||
        !transport.readWriteHead().onlyActiveHeadSounds())
        return 0;

    // The recording decision repeats frame after frame: idle, or a continuous
    // recording past its start ramp at the gains it was last given.
    const RecordState state = recordingStateMachine.recordState();
    const bool steadyIdle = state == RecordState::Idle && !recordingStateMachine.isRecordEnabled();
    // The gains the state machine holds must equal the settled smoothers, or the next frame would
    // push new ones.
    const bool steadyActive = state == RecordState::Active && recordingStateMachine.isRecordEnabled() &&
                              recordingStateMachine.getRecordMode() == RecordMode::Continuous &&
                              recordingStateMachine.isActiveFadeComplete() &&
                              recordingStateMachine.getTargetBufferKeepGain() == keepGainSmoother.current() &&
                              recordingStateMachine.getTargetInputWriteGain() == writeGainSmoother.current();
    if (!steadyIdle && !steadyActive)
        return 0;

    // No wrap inside the run (two frames of margin), so no wrap to detect.
    // And every read stays inside the loop: the Hermite taps reach one frame
    // before the phase and two after it, and the shadow writes land outside
    // the loop, so mirroring the run's writes at its end is then the same as
    // mirroring them frame by frame.
    const double phase = transport.activeHeadPhase();
    // The margins keep every Hermite tap inside the loop. Example: loop [0, 48000) gives [1,
    // 47998); phase 47000 at rate 2 leaves room (47998 - 47000) / 2 = 499, so the run is at most
    // 497 frames.
    const double start = buffer.loopStartFrame + 1.0;
    const double end = buffer.loopEndFrame - 2.0;
    if (!(phase >= start && phase < end))
        return 0;
    const double room = rate > 0.0 ? (end - phase) / rate : (phase - start) / -rate;
    if (!(room > 2.0 + kMinSteadyRunFrames))
        return 0;
    std::uint64_t frames = std::min<std::uint64_t>(maxFrames, static_cast<std::uint64_t>(room - 2.0));

    // No periodic reset due inside the run.
    if (periodicResetInterval() != 0 && nextResetSample != 0)
    {
        // A reset already due has to go through processTransportFrame; otherwise the run ends
        // exactly on the reset frame, and the next call returns 0 so that frame takes the
        // single-frame path.
        if (nextResetSample <= elapsedPlaybackSamples)
            return 0;
        frames = std::min(frames, nextResetSample - elapsedPlaybackSamples);
    }
    return static_cast<std::uint32_t>(frames);
}

void Voice::processSteadyRun(const ProcessContext& context, std::uint32_t offset, std::uint32_t frames,
                             double* left, double* right)
{
    // The same steps as processTransportFrame with everything that would
    // stay unchanged left out, and the transport given the whole run at once.
    const double rate = transport.currentPlaybackRate();
    // Safe in bulk: steadyRunLength kept the next periodic reset outside the run.
    elapsedPlaybackSamples += frames;
    const RecordingFrameDecision decision = recordingStateMachine.processFrames(rate, frames);

    double inputLeft[kChunkFrames];
    double inputRight[kChunkFrames];
    preFilter.processBlock(context.inputLeft + offset, context.inputRight + offset, inputLeft, inputRight,
                           frames);
    const bool routed = context.routedInputLeft != nullptr && context.routedInputRight != nullptr;

    // Continuous recording past its ramp gives one decision for the run; the smoothers are
    // settled, so no step is needed.
    const bool active = decision.state == RecordState::Active;
    transport.setRecordEnabled(active);
    CoreTransport::ProcessContext run;
    // Routed input replaces the filtered input for the whole run, but the filter has still run
    // over it.
    run.inputLeft = routed ? context.routedInputLeft + offset : inputLeft;
    run.inputRight = routed ? context.routedInputRight + offset : inputRight;
    run.outputLeft = left;
    run.outputRight = right;
    run.numFrames = frames;
    run.bufferKeepGain = decision.bufferKeepGain;
    run.inputWriteGain = decision.inputWriteGain;
    run.bufferKeepFilterCutoffHz = keepFilterCutoffHz;
    transport.processBlock(run);

    if (active)
    {
        // Mirrors land beyond the loop, where no head of this run reads or
        // writes, so mirroring the run's writes together equals doing it
        // frame by frame.
        postRoll.captureActiveWriteTelemetryAndShadowWrite(transport.lastWriteActivitySnapshot(),
                                                           postRollDurationSeconds, sampleRate, buffer);
    }
}

// Covers the whole rest of the chunk, since nothing in it can change until a control moves.
std::uint32_t Voice::stoppedRunLength(std::uint32_t maxFrames) const
{
    // A stopped transport that has faded out reads nothing and writes
    // nothing; while no control moves, each frame of it is the same step.
    if (playbackEnabled || rateSmoother.isRamping() || tapeStop.isRamping() || keepGainSmoother.isRamping() ||
        writeGainSmoother.isRamping() || transport.readWriteHead().isAudible() || transport.isRecordEnabled())
        return 0;
    const double rate = clampPlaybackRate(tapeStop.currentFactor() * rateSmoother.current());
    if (rate != transport.currentPlaybackRate() || rate != transport.activeHeadRate() ||
        recordingStateMachine.recordState() != RecordState::Idle || recordingStateMachine.isRecordEnabled() ||
        keepGainSmoother.current() != recordingStateMachine.getTargetBufferKeepGain() ||
        writeGainSmoother.current() != recordingStateMachine.getTargetInputWriteGain())
        return 0;
    return maxFrames;
}

void Voice::processStoppedRun(const ProcessContext& context, std::uint32_t offset, std::uint32_t frames,
                              double* left, double* right)
{
    // processTransportFrame over the run with every step that changes
    // nothing left out. The input filter still runs: its state carries on.
    recordingStateMachine.processFrames(transport.currentPlaybackRate(), frames);
    double filteredLeft[kChunkFrames];
    double filteredRight[kChunkFrames];
    preFilter.processBlock(context.inputLeft + offset, context.inputRight + offset, filteredLeft, filteredRight,
                           frames);
    // The transport is silent; the note heads still add their output to these zeros afterwards in
    // processBlock.
    std::fill(left, left + frames, 0.0);
    std::fill(right, right + frames, 0.0);
}

namespace
{
// Applies one fixed gain per channel, used when pan and output gain are settled.
void scaleInto(double* outLeft, double* outRight, const double* left, const double* right, double leftGain,
               double rightGain, std::uint32_t count)
{
    for (std::uint32_t j = 0; j < count; ++j)
    {
        outLeft[j] = left[j] * leftGain;
        outRight[j] = right[j] * rightGain;
    }
}

// A send pair is written only when both its pointers are set; gain(j) is
// frame j's send gain.
template <typename Gain>
void writeSendPair(double* sendLeft, double* sendRight, std::uint32_t offset, const double* left,
                   const double* right, Gain gain, std::uint32_t count)
{
    // The send buffers span the whole block, hence the offset; the sources are indexed from the
    // chunk's start.
    if (sendLeft == nullptr || sendRight == nullptr)
        return;
    for (std::uint32_t j = 0; j < count; ++j)
    {
        sendLeft[offset + j] = left[j] * gain(j);
        sendRight[offset + j] = right[j] * gain(j);
    }
}
} // namespace

// Constant-power gains are recomputed only when the pan moves; a NaN cached angle never compares
// equal, which forces the next call to recompute.
void Voice::updatePanGains(double pan)
{
    if (pan == panAngleFor)
        return;
    const PanGains gains = constantPowerPanGains(pan);
    panLeftGain = gains.left;
    panRightGain = gains.right;
    panAngleFor = pan;
}

void Voice::finishOutputRun(const ProcessContext& context, std::uint32_t offset, std::uint32_t count,
                            double* left, double* right)
{
    double* outLeft = context.outputLeft + offset;
    double* outRight = context.outputRight + offset;
    // The ramped path steps the smoothers frame by frame; the settled one uses a single pair of
    // gains.
    if (outputGainSmoother.isRamping() || panSmoother.isRamping())
        applyRampedPanAndGain(left, right, outLeft, outRight, count);
    else
    {
        // Settled smoothers give the same gains every frame.
        updatePanGains(panSmoother.current());
        const double gain = outputGainSmoother.current();
        scaleInto(outLeft, outRight, left, right, panLeftGain * gain, panRightGain * gain, count);
    }
    // Sends take the signal after output gain and pan.
    writeSends(context, offset, count, outLeft, outRight);
}

void Voice::applyRampedPanAndGain(const double* left, const double* right, double* outLeft, double* outRight,
                                  std::uint32_t count)
{
    // The ramps stepped ahead into arrays, so that the frame loop keeps to
    // the arithmetic.
    double gains[kChunkFrames];
    // With the pan ramping, both smoothers are stepped together and pan gains are computed per
    // frame.
    if (panSmoother.isRamping())
    {
        double pans[kChunkFrames];
        LinearSmoother::stepPairInto(outputGainSmoother, gains, panSmoother, pans, count);
        constantPowerPanInto(pans, gains, left, right, outLeft, outRight, count);
        // Once settled, the pan takes the library's gains again.
        panAngleFor = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    // Only the gain ramps, so the cached pan gains serve every frame.
    outputGainSmoother.stepInto(gains, count);
    updatePanGains(panSmoother.current());
    for (std::uint32_t j = 0; j < count; ++j)
    {
        outLeft[j] = left[j] * (panLeftGain * gains[j]);
        outRight[j] = right[j] * (panRightGain * gains[j]);
    }
}

void Voice::writeSends(const ProcessContext& context, std::uint32_t offset, std::uint32_t count,
                       const double* outLeft, const double* outRight)
{
    // The reverb pair and bus 1 share send1's gain.
    auto writeAll = [&](auto send1, auto send2, auto send3)
    {
        writeSendPair(context.sendReverbLeft, context.sendReverbRight, offset, outLeft, outRight, send1, count);
        writeSendPair(context.sendBus1Left, context.sendBus1Right, offset, outLeft, outRight, send1, count);
        writeSendPair(context.sendBus2Left, context.sendBus2Right, offset, outLeft, outRight, send2, count);
        writeSendPair(context.sendBus3Left, context.sendBus3Right, offset, outLeft, outRight, send3, count);
    };
    // All three settled gives constant gains; a single ramp steps all three together.
    if (!send1Smoother.isRamping() && !send2Smoother.isRamping() && !send3Smoother.isRamping())
    {
        auto settled = [](double gain) { return [gain](std::uint32_t) { return gain; }; };
        writeAll(settled(send1Smoother.current()), settled(send2Smoother.current()),
                 settled(send3Smoother.current()));
        return;
    }
    double send1[kChunkFrames];
    double send2[kChunkFrames];
    double send3[kChunkFrames];
    // The smoothers step even when no send buffer is given, so their ramps keep to the timeline.
    LinearSmoother::stepPairInto(send1Smoother, send1, send2Smoother, send2, count);
    send3Smoother.stepInto(send3, count);
    auto ramped = [](const double* gains) { return [gains](std::uint32_t j) { return gains[j]; }; };
    writeAll(ramped(send1), ramped(send2), ramped(send3));
}

void Voice::logBlockState()
{
    const double t = static_cast<double>(timelineStartSample) / sampleRate;
    // A negative last time lets the first log through; after that one line per interval.
    if (lastDebugLogSeconds >= 0.0 && t - lastDebugLogSeconds < kHeadDebugIntervalSeconds)
        return;
    lastDebugLogSeconds = t;
    const auto state = transport.transportStateSnapshot();
    std::fprintf(stderr,
                 "[HEADDBG voice=%u t=%.3fs req=%d aud=%d fullStop=%d recEn=%d "
                 "recState=%d loop=[%u,%u) "
                 "active{phase=%.2f rate=%.4f state=%s} inactive{phase=%.2f rate=%.4f "
                 "state=%s}\n",
                 voiceId, t, state.playbackRequested ? 1 : 0, state.audible ? 1 : 0, state.fullStop ? 1 : 0,
                 recordEnabled ? 1 : 0, static_cast<int>(recordingStateMachine.recordState()),
                 buffer.loopStartFrame, buffer.loopEndFrame, transport.activeHeadPhase(),
                 transport.activeHeadRate(), headStateName(transport.activeHeadState()),
                 transport.inactiveHeadPhase(), transport.inactiveHeadRate(),
                 headStateName(transport.inactiveHeadState()));
}

} // namespace tolv
