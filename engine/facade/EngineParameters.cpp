// Per-loop parameters forwarded to the voice and the effects bus, the global
// gains and the reverb controls.

#include "engine/facade/Engine.h"

#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolv
{

namespace
{
// Longer ramps would overflow the smoothers' 32-bit sample counts.
double clampSlewSeconds(double seconds)
{
    // Negative times become 0 and anything above FxBus::kMaxLagSeconds becomes that limit.
    return std::clamp(seconds, 0.0, FxBus::kMaxLagSeconds);
}

double clampPostOutputGain(double gain)
{
    // Gain is held between 0 and Voice::kMaxPostOutputGain.
    return std::clamp(gain, 0.0, Voice::kMaxPostOutputGain);
}
} // namespace

// Shared path for one-number voice setters: withVoiceValues gets the value as passed, and the
// lambda, copying value, setter and clamp, applies the clamp before the member setter, so the
// voice only ever sees the clamped value.
Status Engine::setVoiceValue(VoiceHandle handle, double value, void (Voice::*setter)(double),
                             double (*clamp)(double))
{
    return withVoiceValues(handle, {value}, [=](Voice& voice) { (voice.*setter)(clamp(value)); });
}

Status Engine::setVoiceSlew(VoiceHandle handle, double seconds, void (Voice::*setter)(double))
{
    // Every per-voice slew time passes through clampSlewSeconds before it reaches the voice.
    return setVoiceValue(handle, seconds, setter, clampSlewSeconds);
}

Status Engine::setInputWriteGain(VoiceHandle handle, double gain)
{
    // Gain controls share clampGainControl; the keep-filter cutoff, playback rate, crossfade and
    // post-roll each have their own clamp from the parameter ranges.
    return setVoiceValue(handle, gain, &Voice::setInputWriteGain, clampGainControl);
}

Status Engine::setBufferKeepGain(VoiceHandle handle, double gain)
{
    return setVoiceValue(handle, gain, &Voice::setBufferKeepGain, clampGainControl);
}

Status Engine::setBufferKeepFilterCutoffHz(VoiceHandle handle, double hz)
{
    return setVoiceValue(handle, hz, &Voice::setBufferKeepFilterCutoffHz, clampRecordKeepFilterCutoffHz);
}

Status Engine::setPlaybackRate(VoiceHandle handle, double rate)
{
    return setVoiceValue(handle, rate, &Voice::setPlaybackRate, clampPlaybackRate);
}

Status Engine::setPlaybackRateSlewTime(VoiceHandle handle, double seconds)
{
    return setVoiceSlew(handle, seconds, &Voice::setPlaybackRateSlewTime);
}

Status Engine::setBufferKeepGainSlewTime(VoiceHandle handle, double seconds)
{
    return setVoiceSlew(handle, seconds, &Voice::setBufferKeepGainSlewTime);
}

Status Engine::setInputWriteGainSlewTime(VoiceHandle handle, double seconds)
{
    return setVoiceSlew(handle, seconds, &Voice::setInputWriteGainSlewTime);
}

Status Engine::setCrossfadeTimeSeconds(VoiceHandle handle, double seconds)
{
    return setVoiceValue(handle, seconds, &Voice::setCrossfadeTimeSeconds, clampCrossfadeTimeSeconds);
}

Status Engine::setPostRollDurationSeconds(VoiceHandle handle, double seconds)
{
    return setVoiceValue(handle, seconds, &Voice::setPostRollDurationSeconds, clampPostRollDurationSeconds);
}

Status Engine::setTapeStopMode(VoiceHandle handle, Voice::TapeStopMode mode)
{
    // The mode reaches applyTapeStopMode as its underlying number, with no value list to check.
    return withVoice(handle, [this, mode](Voice& voice)
                     { applyTapeStopMode(voice, static_cast<std::uint32_t>(mode)); });
}

Status Engine::setNotePlaybackParams(VoiceHandle handle, const Voice::NotePlaybackParams& p)
{
    // All seven numeric fields are handed to withVoiceValues; the struct itself goes to the voice
    // whole, with no clamping here.
    return withVoiceValues(handle,
                           {p.attackSeconds, p.decaySeconds, p.sustainLevel, p.releaseSeconds, p.startPercent,
                            p.resetEverySeconds, p.resetToPercent},
                           [&p](Voice& voice) { voice.setNotePlaybackParams(p); });
}

// ---- volume and pan ----

Status Engine::setPostOutputGain(VoiceHandle handle, double gain)
{
    // Capped by clampPostOutputGain, the same limit setVolumeOfVoice applies after its dB
    // conversion: a gain of -1 reaches the voice as 0.
    return setVoiceValue(handle, gain, &Voice::setPostOutputGain, clampPostOutputGain);
}

Status Engine::setPostGain(VoiceHandle handle, double gain)
{
    // Another name for setPostOutputGain.
    return setPostOutputGain(handle, gain);
}

Status Engine::setPostOutputGainSlewTime(VoiceHandle handle, double seconds)
{
    return setVoiceSlew(handle, seconds, &Voice::setPostOutputGainSlewTime);
}

Status Engine::setPostPanPosition(VoiceHandle handle, double pan)
{
    // Pan without a slew argument goes through clampPostPanPosition, the same clamp setPanOfVoice
    // uses.
    return setVoiceValue(handle, pan, &Voice::setPostPanPosition, clampPostPanPosition);
}

Status Engine::setPostPanSlewTime(VoiceHandle handle, double seconds)
{
    return setVoiceSlew(handle, seconds, &Voice::setPostPanSlewTime);
}

Status Engine::setPan(VoiceHandle handle, double position, double slewSeconds)
{
    const Status checked = checkHandle(handle);
    // The handle is checked here; setPanOfVoice works on a voice already in hand.
    return checked.ok() ? setPanOfVoice(voices[handle.id], position, slewSeconds) : checked;
}

Status Engine::setPanOfVoice(Voice& voice, double position, double slewSeconds)
{
    // NaN in either argument is refused before the voice changes; other values are clamped, pan by
    // clampPostPanPosition and slew by clampSlewSeconds, and applied together.
    if (std::isnan(position) || std::isnan(slewSeconds))
        return makeStatus(StatusCode::InvalidArgument);
    voice.setPostPanWithSlew(clampPostPanPosition(position), clampSlewSeconds(slewSeconds));
    return {};
}

Status Engine::setVolume(VoiceHandle handle, double db, double slewSeconds)
{
    const Status checked = checkHandle(handle);
    // Volume is given in dB with its own slew time, while setPostOutputGain takes a linear
    // amplitude.
    return checked.ok() ? setVolumeOfVoice(voices[handle.id], db, slewSeconds) : checked;
}

Status Engine::setVolumeOfVoice(Voice& voice, double db, double slewSeconds)
{
    if (std::isnan(db) || std::isnan(slewSeconds))
        return makeStatus(StatusCode::InvalidArgument);
    // Decibels become amplitude before the clamp: -6 dB gives about 0.501, 0 dB gives 1, -infinity
    // gives 0, and +infinity clamps to Voice::kMaxPostOutputGain.
    voice.setPostOutputGainWithSlew(clampPostOutputGain(dbToAmplitude(db)), clampSlewSeconds(slewSeconds));
    return {};
}

// ---- post filters: the voice gives non-finite values their defined fallbacks ----

Status Engine::setPostHighpassCutoffHz(VoiceHandle handle, double hz)
{
    // Filter values are passed raw: no clamp or NaN check happens at this level.
    return withVoice(handle, [hz](Voice& voice) { voice.setPostHpfCutoffHz(hz); });
}

Status Engine::setPostHighpassQ(VoiceHandle handle, double q)
{
    return withVoice(handle, [q](Voice& voice) { voice.setPostHpfQ(q); });
}

Status Engine::setPostLowpassCutoffHz(VoiceHandle handle, double hz)
{
    return withVoice(handle, [hz](Voice& voice) { voice.setPostLpfCutoffHz(hz); });
}

Status Engine::setPostLowpassQ(VoiceHandle handle, double q)
{
    return withVoice(handle, [q](Voice& voice) { voice.setPostLpfQ(q); });
}

Result<double> Engine::getPostHighpassCutoffHz(VoiceHandle handle) const
{
    // Readers go through readVoice and return the voice's stored filter values.
    return readVoice(handle, [](const Voice& voice) { return voice.getPostHpfCutoffHz(); });
}

Result<double> Engine::getPostHighpassQ(VoiceHandle handle) const
{
    return readVoice(handle, [](const Voice& voice) { return voice.getPostHpfQ(); });
}

Result<double> Engine::getPostLowpassCutoffHz(VoiceHandle handle) const
{
    return readVoice(handle, [](const Voice& voice) { return voice.getPostLpfCutoffHz(); });
}

Result<double> Engine::getPostLowpassQ(VoiceHandle handle) const
{
    return readVoice(handle, [](const Voice& voice) { return voice.getPostLpfQ(); });
}

Status Engine::setFilterControlSlewTime(VoiceHandle handle, double seconds)
{
    // The filter slew time is clamped like the other per-voice slews, although the filter values
    // themselves are not.
    return setVoiceSlew(handle, seconds, &Voice::setFilterControlSlewTime);
}

// ---- sends ----

Status Engine::setSendSlewTime(VoiceHandle handle, double seconds)
{
    const Status status = setVoiceSlew(handle, seconds, &Voice::setSendSlewTime);
    // The voice is updated first and the effects bus only if that succeeded; both receive the same
    // clamped time.
    return status.ok() ? fxBus->setSendSlewTime(clampSlewSeconds(seconds)) : status;
}

Status Engine::setSendBusInternal(VoiceHandle handle, double gain, int bus)
{
    // Three parallel tables indexed by bus - 1: bus 2 picks index 1, so Voice::setSendBus2,
    // FxBus::setSendBus2 and clampSendBus2.
    static constexpr void (Voice::*kVoiceSends[])(double) = {&Voice::setSendBus1, &Voice::setSendBus2,
                                                             &Voice::setSendBus3};
    static constexpr Status (FxBus::*kBusSends[])(VoiceId, double) = {
        &FxBus::setSendBus1, &FxBus::setSendBus2, &FxBus::setSendBus3};
    static constexpr double (*kClamps[])(double) = {clampSendBus1, clampSendBus2, clampSendBus3};
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    // A bus outside 1 to 3 or a NaN gain is refused before either table is used.
    if (bus < 1 || bus > 3 || std::isnan(gain))
        return makeStatus(StatusCode::InvalidArgument);
    const auto index = static_cast<std::size_t>(bus - 1);
    (voices[handle.id].*kVoiceSends[index])(kClamps[index](gain));
    // The voice gets the clamped gain while the effects bus gets the gain as passed, and the bus's
    // status is the result.
    return ((*fxBus).*kBusSends[index])(handle.id, gain);
}

Status Engine::setSendBus1(VoiceHandle handle, double gain)
{
    return setSendBusInternal(handle, gain, 1);
}

Status Engine::setSendReverb(VoiceHandle handle, double gain)
{
    // Same as setSendBus1: the reverb send is bus 1.
    return setSendBusInternal(handle, gain, 1);
}

Status Engine::setSendBus2(VoiceHandle handle, double gain)
{
    return setSendBusInternal(handle, gain, 2);
}

Status Engine::setSendBus3(VoiceHandle handle, double gain)
{
    return setSendBusInternal(handle, gain, 3);
}

Result<Engine::SendBusGains> Engine::getSendBusInternal(VoiceHandle handle) const
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return {checked, {}};
    // Send gains are read from the effects bus, not from the voice.
    return fxBus->getSendBusGains(handle.id);
}

Result<double> Engine::getSendBus1(VoiceHandle handle) const
{
    const Result<SendBusGains> gains = getSendBusInternal(handle);
    // On failure the status is kept and bus1 comes from the default gains returned with it.
    return {gains.status, gains.value.bus1};
}

Result<double> Engine::getSendBus2(VoiceHandle handle) const
{
    const Result<SendBusGains> gains = getSendBusInternal(handle);
    return {gains.status, gains.value.bus2};
}

Result<double> Engine::getSendBus3(VoiceHandle handle) const
{
    const Result<SendBusGains> gains = getSendBusInternal(handle);
    return {gains.status, gains.value.bus3};
}

// ---- tape stage ----

Status Engine::setTapeStageValue(VoiceHandle handle, double value, void (StereoTapeStage::*setter)(double))
{
    // Tape values reach the tape stage unclamped; withVoiceValues receives the value first.
    return withVoiceValues(handle, {value}, [=](Voice& voice) { (voice.tapeStage().*setter)(value); });
}

Result<double> Engine::getTapeStageValue(VoiceHandle handle, double (StereoTapeStage::*getter)() const) const
{
    // Getters take a const member pointer and read through the voice's tape stage.
    return readVoice(handle, [getter](const Voice& voice) { return (voice.tapeStage().*getter)(); });
}

Status Engine::setTapeBias(VoiceHandle handle, double bias)
{
    return setTapeStageValue(handle, bias, &StereoTapeStage::setTapeBias);
}

Status Engine::setTapePregain(VoiceHandle handle, double gain)
{
    return setTapeStageValue(handle, gain, &StereoTapeStage::setTapePregain);
}

Status Engine::setTapeBassFrequency(VoiceHandle handle, double hz)
{
    return setTapeStageValue(handle, hz, &StereoTapeStage::setTapeBassFrequency);
}

Status Engine::setTapeBassBoost(VoiceHandle handle, double db)
{
    return setTapeStageValue(handle, db, &StereoTapeStage::setTapeBassBoost);
}

Status Engine::setTapeBassQ(VoiceHandle handle, double q)
{
    return setTapeStageValue(handle, q, &StereoTapeStage::setTapeBassQ);
}

Result<double> Engine::getTapeBias(VoiceHandle handle) const
{
    return getTapeStageValue(handle, &StereoTapeStage::getTapeBias);
}

Result<double> Engine::getTapePregain(VoiceHandle handle) const
{
    return getTapeStageValue(handle, &StereoTapeStage::getTapePregain);
}

Result<double> Engine::getTapeBassFrequency(VoiceHandle handle) const
{
    return getTapeStageValue(handle, &StereoTapeStage::getTapeBassFrequency);
}

Result<double> Engine::getTapeBassBoost(VoiceHandle handle) const
{
    return getTapeStageValue(handle, &StereoTapeStage::getTapeBassBoost);
}

Result<double> Engine::getTapeBassQ(VoiceHandle handle) const
{
    return getTapeStageValue(handle, &StereoTapeStage::getTapeBassQ);
}

// ---- global gains ----

double Engine::dbToAmplitude(double db)
{
    // Minus infinity maps to exactly 0; otherwise 10^(db/20), so 20 dB gives 10, 0 dB gives 1 and
    // -20 dB gives 0.1.
    if (db == -std::numeric_limits<double>::infinity())
        return 0.0;
    return std::pow(10.0, db / 20.0);
}

Status Engine::setGlobalDbInternal(GlobalGain which, double db)
{
    const Status ready = requireInitialized();
    if (!ready.ok())
        return ready;
    if (std::isnan(db))
        return makeStatus(StatusCode::InvalidArgument);
    GlobalGainState& gain = globalGain(which);
    // Only an upper cap, kMaxGlobalDb; any lower value, down to -infinity for silence, is kept.
    // The capped dB is what getGlobalDb returns, and the smoother's target is its amplitude.
    gain.db = std::min(db, kMaxGlobalDb);
    gain.smoother.setTarget(dbToAmplitude(gain.db));
    return {};
}

Status Engine::setGlobalLagTimeInternal(GlobalGain which, double seconds)
{
    const Status ready = requireInitialized();
    if (!ready.ok())
        return ready;
    // A negative or NaN time is refused here rather than clamped; accepted times are capped by
    // clampSlewSeconds and turned into a ramp at the engine sample rate.
    if (std::isnan(seconds) || seconds < 0.0)
        return makeStatus(StatusCode::InvalidArgument);
    globalGain(which).smoother.setRampTimeSeconds(clampSlewSeconds(seconds), config.sampleRate);
    return {};
}

Result<double> Engine::getGlobalDb(GlobalGain which) const
{
    const Status ready = requireInitialized();
    // Reads 0.0 together with the error when the engine is not initialised.
    return {ready, ready.ok() ? globalGain(which).db : 0.0};
}

Status Engine::setInputDb(double db)
{
    // Input, dry and wet each select their own GlobalGainState through globalGain(which).
    return setGlobalDbInternal(GlobalGain::Input, db);
}

Status Engine::setDryDb(double db)
{
    return setGlobalDbInternal(GlobalGain::Dry, db);
}

Status Engine::setWetDb(double db)
{
    return setGlobalDbInternal(GlobalGain::Wet, db);
}

Status Engine::setInputDbLagTime(double seconds)
{
    return setGlobalLagTimeInternal(GlobalGain::Input, seconds);
}

Status Engine::setDryDbLagTime(double seconds)
{
    return setGlobalLagTimeInternal(GlobalGain::Dry, seconds);
}

Status Engine::setWetDbLagTime(double seconds)
{
    return setGlobalLagTimeInternal(GlobalGain::Wet, seconds);
}

Result<double> Engine::getInputDb() const
{
    return getGlobalDb(GlobalGain::Input);
}

Result<double> Engine::getDryDb() const
{
    return getGlobalDb(GlobalGain::Dry);
}

Result<double> Engine::getWetDb() const
{
    return getGlobalDb(GlobalGain::Wet);
}

// ---- reverb ----

Status Engine::forwardToFxBus(Status (FxBus::*setter)(double), double value)
{
    const Status ready = requireInitialized();
    // Only initialisation is checked here; the value goes to the FxBus setter as passed and its
    // status is returned.
    return ready.ok() ? ((*fxBus).*setter)(value) : ready;
}

Status Engine::setReverbPredelayMs(double ms)
{
    // Each reverb value and lag time uses this one forwarding path.
    return forwardToFxBus(&FxBus::setReverbPredelayMs, ms);
}

Status Engine::setReverbInputAmountPercent(double percent)
{
    return forwardToFxBus(&FxBus::setReverbInputAmountPercent, percent);
}

Status Engine::setReverbInputLowpassCutoffHz(double hz)
{
    return forwardToFxBus(&FxBus::setReverbInputLowpassCutoffHz, hz);
}

Status Engine::setReverbInputHighpassCutoffHz(double hz)
{
    return forwardToFxBus(&FxBus::setReverbInputHighpassCutoffHz, hz);
}

Status Engine::setReverbDampingHz(double hz)
{
    return forwardToFxBus(&FxBus::setReverbDampingHz, hz);
}

Status Engine::setReverbModulatorFrequencyHz(double hz)
{
    return forwardToFxBus(&FxBus::setReverbModulatorFrequencyHz, hz);
}

Status Engine::setReverbModulatorDepthMs(double ms)
{
    return forwardToFxBus(&FxBus::setReverbModulatorDepthMs, ms);
}

Status Engine::setReverbShimmerAmountPercent(double percent)
{
    return forwardToFxBus(&FxBus::setReverbShimmerAmountPercent, percent);
}

Status Engine::setReverbPredelayLagTime(double seconds)
{
    return forwardToFxBus(&FxBus::setReverbPredelayLagTime, seconds);
}

Status Engine::setReverbInputAmountLagTime(double seconds)
{
    return forwardToFxBus(&FxBus::setReverbInputAmountLagTime, seconds);
}

Status Engine::setReverbInputLowpassLagTime(double seconds)
{
    return forwardToFxBus(&FxBus::setReverbInputLowpassLagTime, seconds);
}

Status Engine::setReverbInputHighpassLagTime(double seconds)
{
    return forwardToFxBus(&FxBus::setReverbInputHighpassLagTime, seconds);
}

Status Engine::setReverbDampingLagTime(double seconds)
{
    return forwardToFxBus(&FxBus::setReverbDampingLagTime, seconds);
}

Status Engine::setReverbModulatorFrequencyLagTime(double seconds)
{
    return forwardToFxBus(&FxBus::setReverbModulatorFrequencyLagTime, seconds);
}

Status Engine::setReverbModulatorDepthLagTime(double seconds)
{
    return forwardToFxBus(&FxBus::setReverbModulatorDepthLagTime, seconds);
}

Status Engine::setReverbShimmerAmountLagTime(double seconds)
{
    return forwardToFxBus(&FxBus::setReverbShimmerAmountLagTime, seconds);
}

Status Engine::setRecordChainEnabled(bool enabled)
{
    const Status ready = requireInitialized();
    // The flag changes only on an initialised engine; otherwise the error is returned and the flag
    // is left as it was.
    if (ready.ok())
        recordChainEnabled = enabled;
    return ready;
}

Result<bool> Engine::getRecordChainEnabled() const
{
    const Status ready = requireInitialized();
    // Reads false alongside the error when uninitialised.
    return {ready, ready.ok() && recordChainEnabled};
}

} // namespace tolv
