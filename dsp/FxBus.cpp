/*
 * Mixes each voice's post-output signal, scaled by its bus-1 send gain, into a stereo scratch
 * input, runs that input through the reverb adapter and, when enabled, the shimmer, and adds the
 * enveloped return to the caller's output. Send gains move along per-voice linear ramps of
 * sendRampSamples steps. The eight reverb controls move along smoothers that are stepped once per
 * block and then handed to the reverb. A block is opened by beginBlock, or implicitly by the first
 * joinBlock caller, and is closed by mixReverbReturnIntoOutput, which resets blockFrames to 0.
 * prepare must run before any block, because it sizes the per-voice tables and scratch buffers
 * that the audio path indexes without growing them.
 */
#include "dsp/FxBus.h"

#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

namespace
{

// Below this difference two gains or levels count as equal, so no ramp is started for the change.
constexpr double kEpsilon = 1e-12;
// Ramp time every reverb control gets in prepare, until setParameterLag changes it.
constexpr double kDefaultLagSeconds = 0.1;
// Gate fade length; at 48000 Hz prepare turns it into 2400 samples.
constexpr double kEnvelopeSeconds = 0.05;

// A control's value after prepare, and the range setParameterTarget clamps its targets to.
struct ControlDefinition
{
    double defaultValue;
    ParameterRange range;
};

// In the order of FxBus::ReverbControl.
constexpr ControlDefinition kControlDefinitions[] = {
    {150.0, {0.0, FxBus::kPredelayMaxMs}},
    {100.0, {0.0, FxBus::kInputAmountMaxPercent}},
    {10000.0, {FxBus::kInputHighpassMinHz, FxBus::kDampingMaxHz}},
    {100.0, {FxBus::kInputHighpassMinHz, FxBus::kInputHighpassMaxHz}},
    {5500.0, {FxBus::kDampingMinHz, FxBus::kDampingMaxHz}},
    {1.0, {FxBus::kModFrequencyMinHz, FxBus::kModFrequencyMaxHz}},
    {0.5, {0.0, FxBus::kModDepthMaxMs}},
    {0.0, {FxBus::kShimmerAmountMinPercent, FxBus::kShimmerAmountMaxPercent}},
};
// Rows are indexed by the enum value, so a new enum entry without a matching row fails to compile.
static_assert(sizeof(kControlDefinitions) / sizeof(kControlDefinitions[0]) ==
              static_cast<int>(FxBus::ReverbControl::Count));

// Ramp length in whole samples, never below 1, where 1 means a jump: 0.1 s at 48000 Hz gives 4800,
// and zero, negative or NaN seconds or rate give 1.
std::uint32_t samplesForSeconds(double seconds, double rate)
{
    if (!(seconds > 0.0) || !(rate > 0.0))
        return 1;
    return static_cast<std::uint32_t>(std::max(1LL, std::llround(seconds * rate)));
}

} // namespace

void FxBus::prepare(std::uint32_t maxBlockSize, std::uint32_t voices, double newSampleRate)
{
    maxVoices = voices;
    // A non-positive or NaN rate falls back to 48000 so every sample count derived from it stays
    // finite.
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    // Every voice starts with all three sends at 0 and settled; these tables must exist before
    // setSendSlewTime walks them.
    sends.assign(voices, {});
    tapped.assign(voices, 0);

    reverb.prepare(sampleRate, maxBlockSize);
    reverb.reset();
    shimmer.prepare(sampleRate);
    // Recomputes sendRampSamples for the new rate while keeping the slew time in seconds.
    setSendSlewTime(sendSlewSeconds);

    blockFrames = 0;
    reverbInputActive = false;
    reverbRunning = false;
    silentFrames = 0;
    // One second of frames without send input before the return fades out, e.g. 48000 at 48000 Hz.
    silenceFrames = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(sampleRate));
    envelopeLength = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(kEnvelopeSeconds * sampleRate));
    envelope.setCurrentAndTarget(0.0);
    // The smoother counts its ramp in whole samples from a time; this gives
    // it exactly envelopeLength.
    envelope.setRampTimeSeconds(envelopeLength / sampleRate, sampleRate);

    // Each control jumps to its default and then ramps with the default lag.
    for (int i = 0; i < kControlCount; ++i)
    {
        LinearSmoother& smoother = controls[static_cast<std::size_t>(i)];
        smoother.setCurrentAndTarget(kControlDefinitions[i].defaultValue);
        smoother.setRampTimeSeconds(kDefaultLagSeconds, sampleRate);
    }
    // Zero frames steps nothing and only pushes the defaults into the reverb and the stored
    // shimmer amount.
    applyReverbParametersForBlock(0);

    // Zeroing capacity forces all six scratch buffers to be reallocated and zeroed even when the
    // size is unchanged.
    capacity = 0;
    ensureCapacity(maxBlockSize);
}

void FxBus::ensureCapacity(std::uint32_t frames)
{
    // The reverb keeps its own capacity, so it is asked first; the bus buffers here only grow, and
    // assign zeroes them.
    reverb.ensureCapacity(frames);
    if (frames <= capacity)
        return;
    for (auto* scratch :
         {&reverbInLeft, &reverbInRight, &reverbOutLeft, &reverbOutRight, &shimmerOutLeft, &shimmerOutRight})
        scratch->assign(frames, 0.0);
    capacity = frames;
}

void FxBus::reset()
{
    // Clears signal state and the gate but keeps sends, control values, rates and buffer sizes.
    reverb.reset();
    shimmer.reset();
    blockFrames = 0;
    reverbInputActive = false;
    reverbRunning = false;
    silentFrames = 0;
    envelope.setCurrentAndTarget(0.0);
    for (auto* scratch :
         {&reverbInLeft, &reverbInRight, &reverbOutLeft, &reverbOutRight, &shimmerOutLeft, &shimmerOutRight})
        std::fill(scratch->begin(), scratch->end(), 0.0);
}

// Starts a linear ramp from the current value that reaches the target after sendRampSamples steps;
// with 4800 samples, 0 to 1 gives an increment of 1/4800. With one-sample ramps, or a target
// already matched, the value jumps, and stepsTaken = sendRampSamples makes isSendRamping report
// false.
void FxBus::startSendRamp(SendRamp& ramp, double target) const
{
    ramp.target = target;
    if (sendRampSamples > 1 && std::fabs(target - ramp.current) > kEpsilon)
    {
        ramp.stepsTaken = 0;
        ramp.increment = (target - ramp.current) / static_cast<double>(sendRampSamples);
        return;
    }
    ramp.current = target;
    ramp.increment = 0.0;
    ramp.stepsTaken = sendRampSamples;
}

// Moves a ramp on by a whole run of frames. Only an advance that stops short of the remaining
// steps keeps ramping: with 4800 steps and 4700 taken, 64 frames leaves 36 to go, while 100 or
// more frames land exactly on the target, so rounding never leaves it slightly off.
void FxBus::advanceSendByFrames(SendRamp& ramp, std::uint32_t frames) const
{
    if (isSendRamping(ramp) && frames < sendRampSamples - ramp.stepsTaken)
    {
        ramp.current += static_cast<double>(frames) * ramp.increment;
        ramp.stepsTaken += frames;
        if (ramp.stepsTaken < sendRampSamples && std::fabs(ramp.target - ramp.current) > kEpsilon)
            return;
    }
    ramp.current = ramp.target;
    ramp.increment = 0.0;
    ramp.stepsTaken = sendRampSamples;
}

Status FxBus::setSend(VoiceId id, int bus, double gain)
{
    if (!isValidVoiceId(id))
        return makeStatus(StatusCode::InvalidVoiceId);
    if (std::isnan(gain))
        return makeStatus(StatusCode::InvalidArgument);
    // Per-bus clamp functions indexed by bus, which the three public setters pass as 0 to 2.
    static constexpr double (*kClamps[kBusCount])(double) = {clampSendBus1, clampSendBus2, clampSendBus3};
    // The new target ramps from where the send is now, so a change in mid-ramp stays continuous.
    startSendRamp(sends[id][static_cast<std::size_t>(bus)], kClamps[bus](gain));
    return makeStatus(StatusCode::Ok);
}

Status FxBus::setSendBus1(VoiceId id, double gain)
{
    return setSend(id, 0, gain);
}
Status FxBus::setSendBus2(VoiceId id, double gain)
{
    return setSend(id, 1, gain);
}
Status FxBus::setSendBus3(VoiceId id, double gain)
{
    return setSend(id, 2, gain);
}

Result<FxBus::SendBusGains> FxBus::getSendBusGains(VoiceId id) const
{
    if (!isValidVoiceId(id))
        return {makeStatus(StatusCode::InvalidVoiceId), {}};
    const auto& ramps = sends[id];
    return {makeStatus(StatusCode::Ok), {ramps[0].target, ramps[1].target, ramps[2].target}};
}

Result<FxBus::SendBusGains> FxBus::getCurrentSendBusGains(VoiceId id) const
{
    if (!isValidVoiceId(id))
        return {makeStatus(StatusCode::InvalidVoiceId), {}};
    const auto& ramps = sends[id];
    return {makeStatus(StatusCode::Ok), {ramps[0].current, ramps[1].current, ramps[2].current}};
}

void FxBus::clearSends(VoiceId id)
{
    if (!isValidVoiceId(id))
        return;
    // The fields are written directly rather than through startSendRamp, so no fade can begin even
    // when the slew time is above zero.
    for (SendRamp& ramp : sends[id])
        ramp = SendRamp{0.0, 0.0, 0.0, sendRampSamples};
}

Status FxBus::setSendSlewTime(double seconds)
{
    if (std::isnan(seconds))
        return makeStatus(StatusCode::InvalidArgument);
    // Negative seconds clamp to 0, which samplesForSeconds turns into a single-sample jump.
    sendSlewSeconds = std::clamp(seconds, 0.0, kMaxLagSeconds);
    sendRampSamples = samplesForSeconds(sendSlewSeconds, sampleRate);
    // Every ramp restarts toward its own target with the new length, so a send caught mid-ramp
    // covers its remaining distance over the full new slew time.
    for (auto& ramps : sends)
        for (auto& ramp : ramps)
            startSendRamp(ramp, ramp.target);
    return makeStatus(StatusCode::Ok);
}

Status FxBus::setParameterTarget(ReverbControl c, double value)
{
    if (std::isnan(value))
        return makeStatus(StatusCode::InvalidArgument);
    control(c).setTarget(clampToRange(value, kControlDefinitions[static_cast<int>(c)].range));
    return makeStatus(StatusCode::Ok);
}

Status FxBus::setParameterLag(ReverbControl c, double seconds)
{
    if (std::isnan(seconds) || seconds < 0.0)
        return makeStatus(StatusCode::InvalidArgument);
    // Times above kMaxLagSeconds are cut to it rather than refused.
    control(c).setRampTimeSeconds(std::min(seconds, kMaxLagSeconds), sampleRate);
    return makeStatus(StatusCode::Ok);
}

double FxBus::getReverbControlTarget(ReverbControl c) const
{
    return controls[static_cast<std::size_t>(c)].target();
}

double FxBus::getReverbControlCurrent(ReverbControl c) const
{
    return controls[static_cast<std::size_t>(c)].current();
}

Status FxBus::setReverbPredelayMs(double ms)
{
    return setParameterTarget(ReverbControl::Predelay, ms);
}
Status FxBus::setReverbInputAmountPercent(double percent)
{
    return setParameterTarget(ReverbControl::InputAmount, percent);
}
Status FxBus::setReverbInputLowpassCutoffHz(double hz)
{
    return setParameterTarget(ReverbControl::InputLowpass, hz);
}
Status FxBus::setReverbInputHighpassCutoffHz(double hz)
{
    return setParameterTarget(ReverbControl::InputHighpass, hz);
}
Status FxBus::setReverbDampingHz(double hz)
{
    return setParameterTarget(ReverbControl::Damping, hz);
}
Status FxBus::setReverbModulatorFrequencyHz(double hz)
{
    return setParameterTarget(ReverbControl::ModulatorFrequency, hz);
}
Status FxBus::setReverbModulatorDepthMs(double ms)
{
    return setParameterTarget(ReverbControl::ModulatorDepth, ms);
}
Status FxBus::setReverbShimmerAmountPercent(double percent)
{
    return setParameterTarget(ReverbControl::ShimmerAmount, percent);
}

Status FxBus::setReverbPredelayLagTime(double s)
{
    return setParameterLag(ReverbControl::Predelay, s);
}
Status FxBus::setReverbInputAmountLagTime(double s)
{
    return setParameterLag(ReverbControl::InputAmount, s);
}
Status FxBus::setReverbInputLowpassLagTime(double s)
{
    return setParameterLag(ReverbControl::InputLowpass, s);
}
Status FxBus::setReverbInputHighpassLagTime(double s)
{
    return setParameterLag(ReverbControl::InputHighpass, s);
}
Status FxBus::setReverbDampingLagTime(double s)
{
    return setParameterLag(ReverbControl::Damping, s);
}
Status FxBus::setReverbModulatorFrequencyLagTime(double s)
{
    return setParameterLag(ReverbControl::ModulatorFrequency, s);
}
Status FxBus::setReverbModulatorDepthLagTime(double s)
{
    return setParameterLag(ReverbControl::ModulatorDepth, s);
}
Status FxBus::setReverbShimmerAmountLagTime(double s)
{
    return setParameterLag(ReverbControl::ShimmerAmount, s);
}

Status FxBus::beginBlock(std::uint32_t frames)
{
    // Growing here would allocate on the audio thread.
    if (frames > capacity)
        return makeStatus(StatusCode::InvalidArgument);
    // A nonzero blockFrames marks the block as open, so joinBlock does not begin it again.
    blockFrames = frames;
    // No voice has contributed yet; voices still untapped at the end have their bus-1 ramps
    // advanced there.
    std::fill(tapped.begin(), tapped.end(), std::uint8_t{0});
    reverbInputActive = false;
    // Only the first frames are cleared, which is the part this block reads.
    std::fill_n(reverbInLeft.begin(), frames, 0.0);
    std::fill_n(reverbInRight.begin(), frames, 0.0);
    // Buses 2 and 3 carry no audio, so their ramps advance by the whole block here; bus 1 advances
    // per sample in tapPostOutput, or in bulk for untapped voices at mix time.
    for (auto& ramps : sends)
    {
        advanceSendByFrames(ramps[1], frames);
        advanceSendByFrames(ramps[2], frames);
    }
    return makeStatus(StatusCode::Ok);
}

Status FxBus::tapPostOutput(VoiceId id, const double* left, const double* right, std::uint32_t frames)
{
    if (!isValidVoiceId(id))
        return makeStatus(StatusCode::InvalidVoiceId);
    if (!left || !right)
        return makeStatus(StatusCode::NullPointer);
    // Opens the block when beginBlock was not called; a frame count that differs from the open
    // block is refused before anything is summed.
    const Status block = joinBlock(frames);
    if (!block.ok())
        return block;

    // Marks the voice so that advanceUntappedSendBus1Voices does not advance its bus-1 ramp a
    // second time.
    tapped[id] = 1;
    SendRamp& send = sends[id][0];
    double* inLeft = reverbInLeft.data();
    double* inRight = reverbInRight.data();
    // While ramping, the gain is advanced per sample so the send fades smoothly within the block;
    // frames whose gain is exactly 0 add nothing and do not mark the input active.
    if (isSendRamping(send))
    {
        for (std::uint32_t i = 0; i < frames; ++i)
        {
            advanceSendByFrames(send, 1);
            const double gain = send.current;
            if (gain == 0.0)
                continue;
            inLeft[i] += left[i] * gain;
            inRight[i] += right[i] * gain;
            reverbInputActive = true;
        }
        return makeStatus(StatusCode::Ok);
    }
    // A settled zero send contributes nothing and leaves reverbInputActive unchanged, which lets
    // the gate count silence.
    if (send.target == 0.0)
        return makeStatus(StatusCode::Ok);
    const double gain = send.target;
    for (std::uint32_t i = 0; i < frames; ++i)
    {
        inLeft[i] += left[i] * gain;
        inRight[i] += right[i] * gain;
    }
    reverbInputActive = true;
    return makeStatus(StatusCode::Ok);
}

Status FxBus::joinBlock(std::uint32_t frames)
{
    if (blockFrames == 0)
    {
        const Status begun = beginBlock(frames);
        if (!begun.ok())
            return begun;
    }
    // For example, a block opened with 256 frames refuses a call with 128.
    return makeStatus(frames == blockFrames ? StatusCode::Ok : StatusCode::InvalidArgument);
}

// Keeps the bus-1 ramps of voices that did not render this block in step with time, so a voice
// that resumes starts at the gain its ramp would have reached.
void FxBus::advanceUntappedSendBus1Voices(std::uint32_t frames)
{
    for (std::uint32_t id = 0; id < maxVoices; ++id)
        if (!tapped[id])
            advanceSendByFrames(sends[id][0], frames);
}

void FxBus::advanceParameterByFrames(LinearSmoother& smoother, std::uint32_t frames)
{
    // An idle smoother already sits on its target.
    for (std::uint32_t i = 0; i < frames && smoother.isRamping(); ++i)
        smoother.step();
}

// Controls change only once per block: each smoother is stepped by frames and its current value is
// then handed over, so the reverb sees block-rate steps. The shimmer amount is only stored here
// and is applied at mix time.
void FxBus::applyReverbParametersForBlock(std::uint32_t frames)
{
    for (auto& smoother : controls)
        advanceParameterByFrames(smoother, frames);
    reverb.setPredelayMs(control(ReverbControl::Predelay).current());
    reverb.setInputAmountPercent(control(ReverbControl::InputAmount).current());
    reverb.setInputLowpassCutoffHz(control(ReverbControl::InputLowpass).current());
    reverb.setInputHighpassCutoffHz(control(ReverbControl::InputHighpass).current());
    reverb.setDampingHz(control(ReverbControl::Damping).current());
    reverb.setModulatorFrequencyHz(control(ReverbControl::ModulatorFrequency).current());
    reverb.setModulatorDepthMs(control(ReverbControl::ModulatorDepth).current());
    shimmerAmountCurrent = control(ReverbControl::ShimmerAmount).current();
}

void FxBus::beginReverbEnvelopeRamp(double target)
{
    const double x = std::clamp(target, 0.0, 1.0);
    // Only a new target starts a ramp: restarting towards the same target
    // every block would stretch the 50 ms fade into a slow exponential.
    const bool newTarget = std::fabs(x - envelope.target()) > kEpsilon;
    // An idle envelope whose value still differs from x is restarted as well, so it cannot be left
    // short of the requested level.
    const bool stranded = !envelope.isRamping() && std::fabs(x - envelope.current()) > kEpsilon;
    if (newTarget || stranded)
        envelope.setTarget(x);
}

Status FxBus::mixReverbReturnIntoOutput(double* left, double* right, std::uint32_t frames)
{
    if (!left || !right)
        return makeStatus(StatusCode::NullPointer);
    const Status block = joinBlock(frames);
    if (!block.ok())
        return block;
    // Closes the block at once, so the next tap or mix opens a new one even when this call returns
    // early.
    blockFrames = 0;

    // Untapped voices' bus-1 ramps and all controls advance by this block's length exactly once
    // per block.
    advanceUntappedSendBus1Voices(frames);
    applyReverbParametersForBlock(frames);

    // Any nonzero send input resets the silence count and starts or keeps the fade-in; the check
    // on current and target skips the call once the gate is fully open.
    if (reverbInputActive)
    {
        silentFrames = 0;
        reverbRunning = true;
        if (envelope.current() != 1.0 || envelope.target() != 1.0)
            beginReverbEnvelopeRamp(1.0);
    }
    else
    {
        // Silence accumulates across blocks; with 256-frame blocks at 48000 Hz, the fade-out
        // starts on the 188th silent block, at 48128 frames.
        silentFrames += frames;
        if (silentFrames >= silenceFrames && (envelope.current() != 0.0 || envelope.target() != 0.0))
            beginReverbEnvelopeRamp(0.0);
    }

    // Once the gate has stopped and fully faded, the reverb is skipped entirely and the outputs
    // are left untouched.
    if (!reverbRunning && envelope.current() == 0.0 && envelope.target() == 0.0)
        return makeStatus(StatusCode::Ok);

    reverb.processBlock(reverbInLeft.data(), reverbInRight.data(), reverbOutLeft.data(),
                        reverbOutRight.data(), frames);
    // The shimmer keeps running while its amount ramps down to 0, and it starts as soon as a
    // target above 0 is set.
    const bool withShimmer =
        shimmerAmountCurrent > kEpsilon || control(ReverbControl::ShimmerAmount).target() > kEpsilon;
    // The shimmer reads the send input, not the plate output; the percent becomes a factor, so the
    // maximum of 200 gives 2.0.
    if (withShimmer)
        shimmer.processBlock(reverbInLeft.data(), reverbInRight.data(), shimmerOutLeft.data(),
                             shimmerOutRight.data(), frames, shimmerAmountCurrent / 100.0);

    const bool ramping = envelope.isRamping();
    for (std::uint32_t i = 0; i < frames; ++i)
    {
        // A settled envelope only repeats its value.
        const double gain = ramping ? advanceReverbEnvelopeSample() : envelope.current();
        double wetLeft = reverbOutLeft[i];
        double wetRight = reverbOutRight[i];
        if (withShimmer)
        {
            wetLeft += shimmerOutLeft[i];
            wetRight += shimmerOutRight[i];
        }
        left[i] += wetLeft * gain;
        right[i] += wetRight * gain;
    }

    // The gate stops only after the fade has finished and the silence has lasted its full length;
    // the output scratch is zeroed at that point.
    if (envelope.current() == 0.0 && envelope.target() == 0.0 && silentFrames >= silenceFrames)
    {
        reverbRunning = false;
        for (auto* scratch : {&reverbOutLeft, &reverbOutRight, &shimmerOutLeft, &shimmerOutRight})
            std::fill(scratch->begin(), scratch->end(), 0.0);
    }
    return makeStatus(StatusCode::Ok);
}

} // namespace tolv
