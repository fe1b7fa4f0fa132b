/*
 * Holds the runtime copy of every loop's control state and the global state, and pushes them to a
 * ControlTarget. drainControlCommands takes the intent queue's buffer and merges it in a fixed
 * order: replace-all, clears, loop sets, the global set, then the active loop.
 * applyControlStateTick evaluates enabled LFOs, clamps each loop window into its reference span,
 * throttles window re-applies by the policy, and passes the target only the settings words marked
 * unpushed. Readers on other threads see a published snapshot, rebuilt by
 * publishControlStateSnapshotIfDue when it is dirty and due.
 */
#include "ControlRuntime.h"

#include "plugin/loops/LoopParamsDiff.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolv::control
{
namespace
{
// This is both the shortest window length allowed and the margin within which a clamp counts as no
// change.
constexpr double kWindowEpsilonSeconds = 0.000001;
// Far enough in the past that now minus this exceeds any apply interval for a loop that has never
// applied a window.
constexpr double kNeverAppliedSeconds = -1.0e12;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;

// The loop field an LFO on a continuous loop parameter drives (routing slots apart).
double* loopFieldForParameter(RuntimeLoopControlState& s, int id)
{
    // Ids without a continuous loop field return null, and applyLoopLfos skips them.
    switch (static_cast<ParameterId>(id))
    {
    case ParameterId::Pan: return &s.pan;
    case ParameterId::Volume: return &s.volumeDb;
    case ParameterId::RecordKeep: return &s.bufferKeepGain;
    case ParameterId::RecordNew: return &s.inputWriteGain;
    case ParameterId::LoopLength: return &s.loopLengthSeconds;
    case ParameterId::LoopStart: return &s.loopStartSeconds;
    case ParameterId::Rate: return &s.playbackRate;
    case ParameterId::FadeTime: return &s.fadeTimeSeconds;
    case ParameterId::ReverbSend: return &s.sendBus1;
    case ParameterId::TapeBias: return &s.tapeBias;
    case ParameterId::TapeGain: return &s.tapePregain;
    case ParameterId::BassFreq: return &s.tapeBassFrequency;
    case ParameterId::BassBoost: return &s.tapeBassBoost;
    case ParameterId::BassQ: return &s.tapeBassQ;
    case ParameterId::PostLpf: return &s.postLowpassFrequencyHz;
    case ParameterId::PostLpfQ: return &s.postLowpassQ;
    case ParameterId::PostHpf: return &s.postHighpassFrequencyHz;
    case ParameterId::PostHpfQ: return &s.postHighpassQ;
    case ParameterId::NoteAttack: return &s.noteAttackSeconds;
    case ParameterId::NoteDecay: return &s.noteDecaySeconds;
    case ParameterId::NoteSustain: return &s.noteSustainLevel;
    case ParameterId::NoteRelease: return &s.noteReleaseSeconds;
    case ParameterId::NoteStart: return &s.noteStartPercent;
    case ParameterId::ResetEvery: return &s.resetEverySeconds;
    case ParameterId::ResetTo: return &s.resetToPercent;
    case ParameterId::RecordKeepFreq: return &s.bufferKeepFilterCutoffHz;
    case ParameterId::InputLive: return &s.inputLivePercent;
    default: return nullptr;
    }
}

std::optional<double>* globalFieldForParameter(RuntimeGlobalControlState& s, int id)
{
    switch (static_cast<ParameterId>(id))
    {
    case ParameterId::RecordThreshold: return &s.recordThresholdDb;
    case ParameterId::QuantizeBpm: return &s.lengthQuantizeBpm;
    case ParameterId::Input: return &s.inputDb;
    case ParameterId::Dry: return &s.dryDb;
    case ParameterId::Wet: return &s.wetDb;
    case ParameterId::ReverbPredelay: return &s.reverbPredelayMs;
    case ParameterId::ReverbInput: return &s.reverbInputAmountPercent;
    case ParameterId::ReverbInLpf: return &s.reverbInputLowpassHz;
    case ParameterId::ReverbInHpf: return &s.reverbInputHighpassHz;
    case ParameterId::ReverbDamping: return &s.reverbDampingHz;
    case ParameterId::ReverbModFreq: return &s.reverbModFrequencyHz;
    case ParameterId::ReverbModDepth: return &s.reverbModDepthMs;
    case ParameterId::ReverbShimmer: return &s.reverbShimmerPercent;
    default: return nullptr;
    }
}

// All of the state but its LFO slots, which are most of it.
void copyLoopStateLeavingLfos(RuntimeLoopControlState& to, const RuntimeLoopControlState& from)
{
    // The assert fails whenever the state's size changes, so a new field cannot be left out of
    // this copy unnoticed.
    static_assert(sizeof(RuntimeLoopControlState) ==
                      sizeof(ImportLoopParams) + 8 + sizeof(ControlLfoSlot) * kLoopParameterCount,
                  "a field added to the state is copied here too");
    to.params() = from.params();
    to.windowLengthPending = from.windowLengthPending;
    to.windowStartPending = from.windowStartPending;
    to.applyPending = from.applyPending;
}

// The bit of the settings word that holds the field.
std::uint64_t paramWordBitOf(const RuntimeLoopControlState& state, const double* field)
{
    // The field's byte offset inside params() picks the settings word it belongs to.
    return paramWordBit(static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(field) -
                                                 reinterpret_cast<const unsigned char*>(&state.params())));
}

double wrapAngle(double angle)
{
    // Gives the angle's distance from the nearest multiple of 2π, in [-π, π], so angles many turns
    // apart compare correctly.
    return std::remainder(angle, kTwoPi);
}

// Turns the slot on over [min, max] with the phase that continues from the
// parameter's current value, taking the nearer of the two sine branches.
void continueLfoFrom(ControlLfoSlot& slot, const MonomeLoopLfoAxisConfig& config, double current, double now)
{
    slot.enabled = true;
    slot.initialized = true;
    slot.min = config.min;
    slot.max = config.max;
    if (!(slot.period > 0.0))
        slot.period = 10.0;
    const double lo = std::min(slot.min, slot.max);
    const double hi = std::max(slot.min, slot.max);
    const double center = 0.5 * (lo + hi);
    const double half = 0.5 * (hi - lo);
    // This is where the current value sits in the range, mapped to [-1, 1]. Half is floored at
    // 1e-9 so that min equal to max does not divide by zero.
    const double h = std::clamp((current - center) / std::max(half, 1.0e-9), -1.0, 1.0);
    const double alpha = std::asin(h);
    const double d = kTwoPi * now / std::max(slot.period, 0.001);
    const double oldAngle = slot.phase + d;
    const double first = alpha;
    const double second = kPi - alpha;
    // Example: range [0,100] with current 75 gives h=0.5, so the candidates are π/6 ≈ 0.52 and
    // 5π/6 ≈ 2.62. If the old angle is 2.5, the second candidate is 0.12 away against 1.98, so it
    // is chosen.
    const double chosen =
        std::fabs(wrapAngle(oldAngle - first)) <= std::fabs(wrapAngle(oldAngle - second)) ? first : second;
    // Shifts the phase so that phase plus the same d lands on the chosen angle at now.
    slot.phase = chosen - d;
}

// Clamps the state's window into the span's reference; returns the loop length
// the span gives, NaN when it is not valid.
double clampWindowToSpan(RuntimeLoopControlState& state, const ControlTarget::LoopSpan& span)
{
    const double knownLength = span.valid ? span.loopLengthSeconds : std::numeric_limits<double>::quiet_NaN();
    const double a = span.referenceStartSeconds;
    const double b = span.referenceEndSeconds;
    // An invalid or empty reference span leaves the window as it is. The return is NaN unless the
    // span itself is valid.
    if (!span.valid || !std::isfinite(a) || !std::isfinite(b) || !(a < b))
        return knownLength;
    double length = state.loopLengthSeconds;
    if (!(length > 0.0) || !std::isfinite(length))
        length = std::max(span.loopLengthSeconds, kWindowEpsilonSeconds);
    length = std::clamp(length, kWindowEpsilonSeconds, b - a);
    // Example: span [0,10] with length 4 and start 8 moves the start to 6. A length of 12 is cut
    // to 10, and the start then goes to 0.
    const double start = std::clamp(state.loopStartSeconds, a, std::max(b - length, a));
    // A NaN length fails the comparison too, so the flag is set and the clamped value is applied.
    if (!(std::fabs(length - state.loopLengthSeconds) <= kWindowEpsilonSeconds))
        state.windowLengthPending = true;
    if (!(std::fabs(start - state.loopStartSeconds) <= kWindowEpsilonSeconds))
        state.windowStartPending = true;
    state.loopLengthSeconds = length;
    state.loopStartSeconds = start;
    return knownLength;
}
} // namespace

ControlRuntime::ControlRuntime(ControlTarget& controlTarget)
    : target(controlTarget),
      global(std::make_unique<RuntimeGlobalControlState>(runtimeGlobalStateFromSnapshot(kGlobalDefaults)))
{
    // Tries to publish a snapshot of the defaults before any intent is drained.
    publishControlStateSnapshotFromRt();
}

const RuntimeLoopControlState* ControlRuntime::runtimeLoopControlState(VoiceHandle loop) const
{
    const LoopRecord* record = findRecord(loop);
    return record != nullptr ? record->state.get() : nullptr;
}

// Handing out a writable state means nothing can be assumed about it afterwards. The LFO mask is
// recomputed later, all words count as unpushed, and the LFO slots count as changed.
RuntimeLoopControlState* ControlRuntime::runtimeLoopControlState(VoiceHandle loop)
{
    LoopRecord* record = findRecord(loop);
    if (record == nullptr)
        return nullptr;
    // The caller may switch LFOs on or off, and change any setting.
    record->lfoMaskKnown = false;
    record->forgetPushedWords();
    lfosMayHaveChanged(*record);
    return record->state.get();
}

bool ControlRuntime::storeHostAutomatedLoopParams(VoiceHandle loop, const ImportLoopParams& params)
{
    LoopRecord* record = findRecord(loop);
    if (record == nullptr)
        return false;
    // The LFO mask stays known: no LFO changes here.
    record->forgetPushedWords();
    record->state->params() = params;
    // The window flags are dropped because the new settings did not arrive through an intent, so
    // nothing of them is held back here.
    record->state->windowStartPending = false;
    record->state->windowLengthPending = false;
    return true;
}

void ControlRuntime::storeLoopState(VoiceHandle loop, const RuntimeLoopControlState& state)
{
    if (loopEntryIndex(loop) < 0)
        return;
    LoopRecord& record = recordFor(loop);
    *record.state = state;
    // The mask is worked out here, so applyLoopLfos does not recompute it.
    record.lfoMask = enabledLoopLfoMask(state);
    record.lfoMaskKnown = true;
    record.forgetPushedWords();
    lfosMayHaveChanged(record);
}

inline void ControlRuntime::takeLoopState(PendingLoopState& pending)
{
    if (loopEntryIndex(pending.handle) < 0)
        return;
    LoopRecord& record = recordFor(pending.handle);
    // The queue's record and this one trade places. The old runtime state goes back into the
    // buffer as garbage to be overwritten by later writes, and nothing is copied.
    std::swap(record.state, pending.state);
    record.state->applyPending = true;
    record.lfoMask = pending.lfoMask;
    record.lfoMaskKnown = true;
    // The intent differs from the state it replaced in its moved words and
    // in what this runtime wrote since the intent before.
    record.unpushedWords |= pending.movedWords | record.ownWordsSinceIntent;
    record.ownWordsSinceIntent = 0;
    if (pending.lfosMoved || record.ownLfoChangeSinceIntent)
        record.lfoStamp = ++lastLfoStamp;
    record.ownLfoChangeSinceIntent = false;
}

bool ControlRuntime::eraseLoopState(VoiceHandle loop)
{
    const int index = loopEntryIndex(loop);
    if (index < 0)
        return false;
    LoopRecord& record = loops[index];
    // A clear for an older generation than the loop now in the slot leaves the newer loop alone.
    if (!record.used || record.handle.generation > loop.generation)
        return false;
    record.used = false;
    record.forgetWindowCaches();
    return true;
}

void ControlRuntime::initializeRuntimeLoopControlState(VoiceHandle loop, const ImportLoopParams& params)
{
    const RuntimeLoopControlState state = runtimeControlStateFromParams(params);
    // During a drain the state is stored directly and the snapshot marked dirty. From any other
    // context it goes through the queue.
    if (drainingOnAudioThread)
    {
        storeLoopState(loop, state);
        snapshotDirty = true;
    }
    else
        queue.setRuntimeLoopControlState(loop, state);
}

void ControlRuntime::clearRuntimeLoopControlState(VoiceHandle loop)
{
    if (!drainingOnAudioThread)
    {
        queue.enqueueClearRuntimeLoopControlState(loop);
        return;
    }
    // Both the erase and a dropped active loop mark the snapshot for republishing.
    if (eraseLoopState(loop))
        snapshotDirty = true;
    if (activeLoop == loop)
    {
        activeLoop.reset();
        snapshotDirty = true;
    }
}

bool ControlRuntime::applyReplaceAll(PendingControlIntentBuffer& taken)
{
    // Every record is dropped first, so loops absent from the replace-all vanish.
    for (auto& record : loops)
    {
        record.used = false;
        record.forgetWindowCaches();
    }
    for (auto& entry : taken.replaceAllLoopStates)
        if (entry.used)
            takeLoopState(entry);
    *global = taken.replaceAllGlobal;
    globalLfoMask = taken.replaceAllGlobalLfoMask;
    global->applyPending = true;
    // Forgetting the pushed global state makes the next tick push the global settings in full.
    pushedGlobalKnown = false;
    activeLoop = taken.replaceAllActiveLoop;
    automationPrimed = false;
    return true;
}

bool ControlRuntime::applyActiveLoopIntent(std::optional<VoiceHandle> requested)
{
    // A requested loop the target does not hold counts as a request for no active loop.
    if (requested.has_value() && target.hasLoop(*requested))
    {
        if (activeLoop == requested)
            return false;
        activeLoop = requested;
    }
    else
    {
        if (!activeLoop.has_value())
            return false;
        activeLoop.reset();
    }
    // Any change of active loop resets automationPrimed, as replace-all and clears do.
    automationPrimed = false;
    return true;
}

bool ControlRuntime::drainControlCommands(bool onlyTry)
{
    PendingControlIntentBuffer* taken = queue.take(onlyTry);
    if (taken == nullptr)
        return false;

    // Replace-all goes first, so the clears and sets queued after it in the same buffer still
    // apply on top of it.
    bool changed = taken->hasReplaceAll && applyReplaceAll(*taken);
    // Clears before sets, each in ascending key order: the slot order is the key order.
    for (const auto& cleared : taken->clearedLoops)
    {
        if (!cleared.used)
            continue;
        // The erase is written first so it runs even when changed is already true.
        changed = eraseLoopState(cleared.handle) || changed;
        if (activeLoop == cleared.handle)
        {
            activeLoop.reset();
            automationPrimed = false;
            changed = true;
        }
    }
    for (auto& entry : taken->loopStates)
    {
        if (!entry.used)
            continue;
        takeLoopState(entry);
        changed = true;
    }
    if (taken->hasGlobalIntent)
    {
        // The pointer swap hands the old global record back to the buffer, as takeLoopState does
        // for loops.
        std::swap(global, taken->global);
        globalLfoMask = taken->globalLfoMask;
        global->applyPending = true;
        changed = true;
    }
    if (taken->hasActiveLoopIntent)
        changed = applyActiveLoopIntent(taken->activeLoop) || changed;

    // The buffer must go back before the next take.
    queue.finishTaken(taken);
    return changed;
}

bool ControlRuntime::applyLoopLfos(LoopRecord& record, double now)
{
    RuntimeLoopControlState& state = *record.state;
    if (!record.lfoMaskKnown)
    {
        record.lfoMask = enabledLoopLfoMask(state);
        record.lfoMaskKnown = true;
    }
    std::uint64_t written = 0;
    // In ascending id order, as the parameters are numbered.
    for (std::uint64_t pending = record.lfoMask; pending != 0; pending &= pending - 1)
    {
        // The lowest set bit is handled first, and pending &= pending - 1 clears it. Mask 0b1010
        // visits ids 1 and then 3.
        const int id = __builtin_ctzll(pending);
        const ControlLfoSlot& slot = state.lfos[id];
        const double value = evaluateLfoValue(slot, now).value;
        const int routingSlot = routingSlotForParameter(id);
        if (routingSlot >= 0)
        {
            const int source = target.routingSourceLoopNumberForSlot(record.handle, routingSlot);
            // A routing slot whose source is not a loop number from 1 to kMaxLoops writes nothing.
            if (source >= 1 && source <= kMaxLoops)
            {
                state.loopInputPercentByLoopNumber[source - 1] = std::clamp(value, 0.0, 100.0);
                written |= paramWordBitOf(state, &state.loopInputPercentByLoopNumber[source - 1]);
            }
            continue;
        }
        double* field = loopFieldForParameter(state, id);
        if (field == nullptr)
            continue;
        written |= paramWordBitOf(state, field);
        *field = id == parameterIndex(ParameterId::InputLive) ? std::clamp(value, 0.0, 100.0) : value;
        if (id == parameterIndex(ParameterId::LoopLength))
            state.windowLengthPending = true;
        else if (id == parameterIndex(ParameterId::LoopStart))
            state.windowStartPending = true;
    }
    record.unpushedWords |= written;
    record.ownWordsSinceIntent |= written;
    // True whenever any LFO is enabled, even if none of them had a field to write.
    return record.lfoMask != 0;
}

inline double ControlRuntime::clampWindowToReferenceSpan(LoopRecord& record)
{
    RuntimeLoopControlState& state = *record.state;
    // This reuses the last clamp when the window and the span stamp are both unchanged. A stamp of
    // 0 means no clamp has been cached yet.
    if (record.clampedSpanStamp != 0 && state.loopStartSeconds == record.clampedStartSeconds &&
        state.loopLengthSeconds == record.clampedLengthSeconds &&
        target.loopSpansStamp(record.handle) == record.clampedSpanStamp)
        return record.clampedKnownLengthSeconds;
    const ControlTarget::LoopSpan span = target.loopSpan(record.handle);
    const double knownLength = clampWindowToSpan(state, span);
    // The window words are marked unpushed on every recompute, whether or not the clamp moved
    // them.
    record.unpushedWords |= kWindowParamWords;
    record.ownWordsSinceIntent |= kWindowParamWords;
    record.clampedSpanStamp = span.stamp;
    record.clampedStartSeconds = state.loopStartSeconds;
    record.clampedLengthSeconds = state.loopLengthSeconds;
    record.clampedKnownLengthSeconds = knownLength;
    return knownLength;
}

bool ControlRuntime::applyRuntimeLoopControlState(LoopRecord& record, double now, const ControlPolicy& policy)
{
    const bool lfoActive = applyLoopLfos(record, now);
    const double currentLength = clampWindowToReferenceSpan(record);
    RuntimeLoopControlState& state = *record.state;
    if (!state.windowStartPending && !state.windowLengthPending && !state.applyPending && !lfoActive)
        return false;

    LoopWindowMode mode = LoopWindowMode::Leave;
    // Which window flags are set picks the mode: both flags, start only, length only, or neither.
    if (state.windowStartPending && state.windowLengthPending)
        mode = LoopWindowMode::StartAndLength;
    else if (state.windowStartPending)
        mode = LoopWindowMode::StartKeepingLength;
    else if (state.windowLengthPending)
        mode = LoopWindowMode::Length;
    if (mode != LoopWindowMode::Leave)
    {
        const double last = record.hasWindowApplyTime ? record.windowApplySeconds : kNeverAppliedSeconds;
        const double tolerance = policy.windowToleranceSeconds;
        // Example: with the Default interval of 0.125 s, a window last applied at 10.0 waits at
        // now=10.1 and may apply at 10.2.
        if (now - last < policy.minWindowApplyIntervalSeconds)
            mode = LoopWindowMode::Leave;
        else if (record.hasAppliedWindow &&
                 std::fabs(state.loopStartSeconds - record.appliedStartSeconds) < tolerance &&
                 std::fabs(state.loopLengthSeconds - record.appliedLengthSeconds) < tolerance)
            mode = LoopWindowMode::Leave;
        // Only a held-back window waits: a push that leaves the window would
        // carry nothing new, as whoever changed settings without an intent
        // (host automation, MIDI, a truncation) pushed them. Host automation
        // of a window the reference span clamps meets this every block.
        if (mode == LoopWindowMode::Leave && !state.applyPending && !lfoActive)
            return true;
    }

    // If the target refuses, the unpushed words and all flags stay, so the whole push is retried
    // on a later tick.
    if (!target.applyRuntimeLoopControls(record.handle, state.params(), mode, currentLength,
                                         record.unpushedWords))
        return false;
    record.unpushedWords = 0;
    if (mode != LoopWindowMode::Leave)
    {
        record.hasWindowApplyTime = true;
        record.windowApplySeconds = now;
        record.hasAppliedWindow = true;
        record.appliedStartSeconds = state.loopStartSeconds;
        record.appliedLengthSeconds = state.loopLengthSeconds;
        // A throttled window keeps its flags and is retried on a later block.
        state.windowStartPending = false;
        state.windowLengthPending = false;
    }
    state.applyPending = false;
    return true;
}

bool ControlRuntime::applyRuntimeGlobalControlState(double now)
{
    bool lfoWrote = false;
    // In ascending id order, as the parameters are numbered.
    for (std::uint32_t pending = globalLfoMask; pending != 0; pending &= pending - 1)
    {
        // Bit i of the global mask stands for parameter id kLoopParameterCount + i.
        const int id = kLoopParameterCount + __builtin_ctz(pending);
        const ControlLfoSlot& slot = global->lfos[id];
        std::optional<double>* field = globalFieldForParameter(*global, id);
        if (field == nullptr)
            continue;
        double value = evaluateLfoValue(slot, now).value;
        if (id == parameterIndex(ParameterId::QuantizeBpm))
            value = std::round(value);
        *field = value;
        lfoWrote = true;
    }
    if (!lfoWrote && !global->applyPending)
        return false;
    global->applyPending = false;
    // A global state equal to the last one pushed is not sent again, though applyPending has
    // already been cleared.
    if (pushedGlobalKnown && sameGlobalSettings(*global, pushedGlobal))
        return false;
    // The target gets the last pushed state to compare against, or null when there is none, such
    // as after a replace-all.
    target.applyGlobalControls(*global, pushedGlobalKnown ? &pushedGlobal : nullptr);
    pushedGlobal = *global;
    pushedGlobalKnown = true;
    return true;
}

bool ControlRuntime::applyControlStateTick(double now, double sampleRate)
{
    bool anyLoop = false;
    for (const auto& record : loops)
        anyLoop = anyLoop || record.used;
    // With no loops, no pending global apply and no global LFO, the tick does nothing.
    if (!global->applyPending && globalLfoMask == 0 && !anyLoop)
        return false;

    const ControlPolicy policy = controlPolicyForProfile(profile_, sampleRate);
    bool changed = false;
    // Loops are visited in the target's order, and those without a record here are skipped.
    const std::size_t count = target.loopCount();
    for (std::size_t i = 0; i < count; ++i)
    {
        LoopRecord* record = findRecord(target.loopHandleAt(i));
        if (record != nullptr)
            changed = applyRuntimeLoopControlState(*record, now, policy) || changed;
    }
    changed = applyRuntimeGlobalControlState(now) || changed;
    return changed;
}

bool ControlRuntime::applyMonomeLfoCommandsToControlState(double now, const MonomeLoopLfoCommand* commands,
                                                          std::size_t count)
{
    bool changed = false;
    for (std::size_t i = 0; i < count; ++i)
    {
        const MonomeLoopLfoCommand& command = commands[i];
        // Fetching through the writable overload marks everything unpushed and the LFOs changed.
        RuntimeLoopControlState* state = runtimeLoopControlState(command.loop);
        if (state == nullptr)
        {
            ImportLoopParams params;
            // A loop with no runtime state is seeded from the UI snapshot. Loops unknown there too
            // are skipped.
            if (!target.loopParamsFromUiSnapshot(command.loop, params))
                continue;
            storeLoopState(command.loop, runtimeControlStateFromParams(params));
            state = runtimeLoopControlState(command.loop);
            if (state == nullptr)
                continue;
        }
        if (command.pan)
            state->pan = *command.pan;
        if (command.volumeDb)
            state->volumeDb = storableLoopVolumeDb(*command.volumeDb);
        if (command.rate)
            state->playbackRate = *command.rate;
        state->applyPending = true;

        struct Axis
        {
            const std::optional<MonomeLoopLfoAxisConfig>& config;
            ParameterId id;
            double current;
        };
        // The current values are read after the direct sets above, so an LFO switched on continues
        // from the new pan, volume or rate.
        const Axis axes[] = {{command.panLfo, ParameterId::Pan, state->pan},
                             {command.volumeLfo, ParameterId::Volume, state->volumeDb},
                             {command.rateLfo, ParameterId::Rate, state->playbackRate}};
        for (const Axis& axis : axes)
        {
            if (!axis.config)
                continue;
            ControlLfoSlot& slot = state->lfos[parameterIndex(axis.id)];
            // Turning an LFO off keeps its range and phase in the slot.
            if (!axis.config->enabled)
                slot.enabled = false;
            else
                continueLfoFrom(slot, *axis.config, axis.current, now);
        }
        changed = true;
    }
    return changed;
}

void ControlRuntime::publishControlStateSnapshotFromRt()
{
    PublishedControlState* next = published.beginWrite();
    // When no write slot is free, nothing is published and the dirty flag stays set for a later
    // try.
    if (next == nullptr)
        return;
    next->activeLoop = activeLoop;
    next->global = *global;
    int count = 0;
    // Slot order is ascending key order.
    for (const auto& record : loops)
    {
        if (!record.used)
            continue;
        PublishedControlState::LoopEntry& entry = next->loops[count];
        // Same handle and same LFO stamp mean the entry's LFO slots already match, so only the
        // rest of the state is copied.
        if (entry.handle == record.handle && entry.lfoStamp == record.lfoStamp)
            copyLoopStateLeavingLfos(entry.state, *record.state);
        else
        {
            entry.handle = record.handle;
            entry.state = *record.state;
            entry.lfoStamp = record.lfoStamp;
        }
        ++count;
    }
    next->loopCount = count;
    published.commit(next);
    snapshotDirty = false;
}

bool ControlRuntime::publishControlStateSnapshotIfDue(double now)
{
    // Publishing happens only when something changed, at most once per kPublishIntervalSeconds.
    if (!snapshotDirty || now < nextPublishSeconds)
        return false;
    publishControlStateSnapshotFromRt();
    nextPublishSeconds = now + kPublishIntervalSeconds;
    return true;
}

std::optional<VoiceHandle> ControlRuntime::getActiveControlLoop() const
{
    // Getters read the last published snapshot, not the live state, so they can lag the audio
    // side.
    return loadControlStateSnapshot()->activeLoop;
}

std::optional<RuntimeLoopControlState> ControlRuntime::getRuntimeLoopControlState(VoiceHandle loop) const
{
    // The lease keeps the snapshot alive while the state is copied out of it.
    const ControlSnapshotLease snapshot = loadControlStateSnapshot();
    const RuntimeLoopControlState* state = snapshot->find(loop);
    if (state == nullptr)
        return std::nullopt;
    return *state;
}

RuntimeGlobalControlState ControlRuntime::getRuntimeGlobalControlState() const
{
    return loadControlStateSnapshot()->global;
}

} // namespace tolv::control
