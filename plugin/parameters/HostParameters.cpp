/*
 * Registers the loop parameters with the JUCE processor and carries host automation into the
 * active loop. Every parameter bumps one shared atomic write counter from valueChanged. Each
 * block, applyHostAutomationControl uses that counter to skip blocks nobody wrote, compares raw
 * bits with the last look, and tests each parameter against a threshold from its last applied
 * value. Changed values are written into the loop's settings taken from its UI snapshot, which
 * then go to the target and the runtime. Editor writes go through the same parameters, so they are
 * counted too.
 */
#include "HostParameters.h"

#include "plugin/control/ControlRuntime.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tolv
{
namespace
{
int decimalsForInterval(float interval)
{
    int decimals = 0;
    // Counts decimals until the step reaches one: 0.01 gives 2, 0.0001 gives 4 and 1 gives 0. The
    // 0.999 bound absorbs float error in the products, and the cap of 6 stops a zero interval.
    for (float step = interval; step < 0.999f && decimals < 6; step *= 10.0f)
        ++decimals;
    return decimals;
}

juce::AudioParameterFloatAttributes attributesFor(int index, const HostParameterSpec& spec)
{
    const int decimals = decimalsForInterval(spec.interval);
    const juce::String unit = spec.unit.empty() ? juce::String() : " " + juce::String(spec.unit);
    // The high-pass at its minimum reads Off, and DAW Sync reads On or Off. Volume at its minimum
    // reads -inf dB. Anything else shows the value with the interval's decimals and unit.
    auto toText = [index, decimals, unit, min = spec.minimum](float value, int) -> juce::String {
        if (index == kHostPostHpfHz && hostPostHighpassMeansOff(value))
            return "Off";
        if (index == kHostDawSync)
            return value >= 0.5f ? "On" : "Off";
        if (index == kHostVolumeDb && value <= min)
            return "-inf dB";
        return juce::String(value, decimals) + unit;
    };
    // The inverse of toText: Off means 0 for DAW Sync and the minimum elsewhere, On means 1, and
    // -inf means the minimum. Any other text parses as a number.
    auto fromText = [index, min = spec.minimum](const juce::String& text) -> float {
        const auto trimmed = text.trim();
        if (trimmed.equalsIgnoreCase("off"))
            return index == kHostDawSync ? 0.0f : min;
        if (trimmed.equalsIgnoreCase("on"))
            return 1.0f;
        if (trimmed.startsWithIgnoreCase("-inf"))
            return min;
        return trimmed.getFloatValue();
    };
    return juce::AudioParameterFloatAttributes()
        .withLabel(spec.unit)
        .withStringFromValueFunction(toText)
        .withValueFromStringFunction(fromText);
}

// A host parameter that counts its writes. JUCE calls valueChanged after
// every setValue, whoever makes it: the host, the editor's setters, a state
// restore.
class CountedHostParameter final : public juce::AudioParameterFloat
{
public:
    CountedHostParameter(int index, const HostParameterSpec& spec, std::atomic<std::uint32_t>& writes)
        : juce::AudioParameterFloat(juce::ParameterID{spec.id, 1}, spec.name,
                                    juce::NormalisableRange<float>(spec.minimum, spec.maximum, spec.interval),
                                    spec.defaultValue, attributesFor(index, spec)),
          writes(writes)
    {
    }

private:
    // Release: a reader that sees the count also sees the value stored before it.
    void valueChanged(float) override { writes.fetch_add(1, std::memory_order_release); }

    std::atomic<std::uint32_t>& writes;
};

// Writes one changed host value into the loop's settings. Values arrive
// clamped to the parameter's range.
void writeHostValue(int index, double v, const int (&sources)[control::kRoutingSlotCount], ImportLoopParams& p)
{
    switch (index)
    {
    case 0: p.pan = v; break;
    case 1: p.volumeDb = v; break;
    case 2: p.loopStartSeconds = v; break;
    case 3: p.loopLengthSeconds = v; break;
    case 4: p.inputWriteGain = v; break;
    case 5: p.bufferKeepGain = v; break;
    case 6: p.sendBus1 = v; break;
    case 7: p.playbackRate = v; break;
    case 8: p.tapeBias = v; break;
    case 9: p.tapePregain = v; break;
    // The host holds a note number and the loop gets Hz, so 36 becomes about 65.4 Hz.
    case 10: p.tapeBassFrequency = bassFrequencyHzForNote(static_cast<float>(v)); break;
    case 11: p.tapeBassBoost = v; break;
    case 12: p.tapeBassQ = v; break;
    case 13: p.postLowpassFrequencyHz = v; break;
    case 14: p.postLowpassQ = v; break;
    case 15:
        // Off becomes the high-pass frequency of a default-constructed ImportLoopParams.
        p.postHighpassFrequencyHz =
            hostPostHighpassMeansOff(static_cast<float>(v)) ? ImportLoopParams{}.postHighpassFrequencyHz : v;
        break;
    case 16: p.postHighpassQ = v; break;
    case 17: p.noteAttackSeconds = v; break;
    case 18: p.noteDecaySeconds = v; break;
    case 19: p.noteSustainLevel = v; break;
    case 20: p.noteReleaseSeconds = v; break;
    case 21: p.noteStartPercent = v; break;
    case 22: p.fadeTimeSeconds = v; break;
    // Ties to even, the default rounding mode.
    case 23: p.tapeStopMode = static_cast<std::int32_t>(std::nearbyint(v)); break;
    // 0.5 and above means on.
    case 24: p.dawSyncEnabled = v >= 0.5; break;
    case 25: p.midiChannelMode = static_cast<std::int32_t>(std::nearbyint(v)); break;
    case 26: p.noteMode = static_cast<std::int32_t>(std::nearbyint(v)); break;
    case 27: p.recordMode = static_cast<std::int32_t>(std::nearbyint(v)); break;
    case 43: p.resetEverySeconds = v; break;
    case 44: p.resetToPercent = v; break;
    case 45: p.bufferKeepFilterCutoffHz = v; break;
    case 46: p.inputLivePercent = v; break;
    default:
        if (index >= kHostInputSlotFirstParam && index < kHostInputSlotFirstParam + control::kRoutingSlotCount)
        {
            // Slot parameters address loops through the routing table: the slot's 1-based source
            // loop number picks the percentage to set. A source outside 1 to kMaxLoops, such as 0,
            // is skipped.
            const int source = sources[index - kHostInputSlotFirstParam];
            if (source >= 1 && source <= control::kMaxLoops)
                p.loopInputPercentByLoopNumber[source - 1] = v;
        }
        break;
    }
}
} // namespace

void HostParameters::addTo(juce::AudioProcessor& processor)
{
    for (int i = 0; i < kHostLoopAutomationParamCount; ++i)
    {
        const auto& spec = hostParameterSpec(i);
        auto parameter = std::make_unique<CountedHostParameter>(i, spec, hostWrites);
        hostParameters[i] = parameter.get();
        // At most half a step, so a move of one whole interval always counts as a change; a step-1
        // parameter changes on any whole-number move.
        changeThresholds[i] = std::min(kChangeThreshold, 0.5f * spec.interval);
        minimumValues[i] = spec.minimum;
        maximumValues[i] = spec.maximum;
        // The processor takes ownership, and the raw pointer kept above refers to the object it
        // now holds.
        processor.addParameter(parameter.release());
    }
}

juce::AudioParameterFloat* HostParameters::parameter(int param) const
{
    if (param < 0 || param >= kHostLoopAutomationParamCount)
        return nullptr;
    return hostParameters[param];
}

float HostParameters::getHostLoopAutomationValue(int param) const
{
    const auto* p = parameter(param);
    if (p == nullptr)
        return 0.0f;
    // What a host may have stored is no value for a reader.
    const float value = p->get();
    return std::isfinite(value) ? value : hostParameterSpec(param).defaultValue;
}

void HostParameters::setHostLoopAutomationValue(int param, float value)
{
    auto* p = parameter(param);
    if (p == nullptr || !std::isfinite(value))
        return;
    const auto& range = p->getNormalisableRange();
    // Clamped, normalised to 0..1 and sent through setValueNotifyingHost, which also bumps the
    // write count via valueChanged.
    p->setValueNotifyingHost(range.convertTo0to1(std::clamp(value, range.start, range.end)));
}

void HostParameters::beginHostLoopAutomationGesture(int param)
{
    if (auto* p = parameter(param))
        p->beginChangeGesture();
}

void HostParameters::endHostLoopAutomationGesture(int param)
{
    if (auto* p = parameter(param))
        p->endChangeGesture();
}

void HostParameters::beginHostPanVolumeGesture()
{
    // Both gestures open together here and close together in endHostPanVolumeGesture.
    beginHostLoopAutomationGesture(kHostPan);
    beginHostLoopAutomationGesture(kHostVolumeDb);
}

void HostParameters::endHostPanVolumeGesture()
{
    endHostLoopAutomationGesture(kHostPan);
    endHostLoopAutomationGesture(kHostVolumeDb);
}

void HostParameters::setHostPanVolumeForAutomation(float pan, float volumeDb)
{
    setHostLoopAutomationValue(kHostPan, pan);
    setHostLoopAutomationValue(kHostVolumeDb, volumeDb);
}

bool HostParameters::applyHostAutomationControl(control::ControlRuntime& runtime, control::ControlTarget& target)
{
    const auto active = runtime.runtimeActiveControlLoop();
    if (!active.has_value())
    {
        // With no active loop the baseline is dropped, so the next active loop is primed afresh
        // rather than treating older values as changes.
        runtime.setHostAutomationPrimed(false);
        return false;
    }
    // Before addTo has run there are no parameters to read, and the priming state is left as it
    // is.
    if (!target.hasLoop(*active) || hostParameters[0] == nullptr)
        return false;
    // Read before the values: a write after this is seen by the next block.
    const std::uint32_t writes = hostWrites.load(std::memory_order_acquire);
    // Priming makes the current values both the last applied values and the last look, and nothing
    // is applied this block.
    if (!runtime.hostAutomationPrimed())
    {
        hostWritesAtLastLook = writes;
        for (int i = 0; i < kHostLoopAutomationParamCount; ++i)
            lastHostAutomationValues[i] = hostParameters[i]->get();
        std::memcpy(valuesAtLastLook, lastHostAutomationValues, sizeof(valuesAtLastLook));
        runtime.setHostAutomationPrimed(true);
        return false;
    }

    // Most blocks no host wrote at all, or wrote the values it held: the same
    // bits as at the last finished look can hold no change.
    if (writes == hostWritesAtLastLook)
        return false;
    float values[kHostLoopAutomationParamCount];
    // The next look starts from these values and this count.
    auto finishLook = [&] {
        std::memcpy(valuesAtLastLook, values, sizeof(valuesAtLastLook));
        hostWritesAtLastLook = writes;
    };
    std::uint32_t bitsMoved = 0;
#pragma GCC unroll 8
    for (int i = 0; i < kHostLoopAutomationParamCount; ++i)
    {
        // Compares raw bits rather than floats, so NaN with unchanged bits is no move, while 0 to
        // -0 is a move.
        values[i] = hostParameters[i]->get();
        std::uint32_t now;
        std::uint32_t before;
        std::memcpy(&now, &values[i], sizeof(now));
        std::memcpy(&before, &valuesAtLastLook[i], sizeof(before));
        bitsMoved |= now ^ before;
    }
    if (bitsMoved == 0)
    {
        finishLook();
        return false;
    }

    // The changes first: a block without one reads no loop settings. The
    // test vectorises.
    std::int32_t changes[kHostLoopAutomationParamCount];
    std::int32_t changed = 0;
    for (int i = 0; i < kHostLoopAutomationParamCount; ++i)
    {
        // A host may hand over anything; a non-finite value never reaches the loop.
        const bool finite = std::isfinite(values[i]);
        // A NaN previous value makes any finite value a change, since the comparison fails.
        // lastHostAutomationValues moves only for changes, so small steps add up: three moves of
        // 0.4 of the threshold make the third one a change.
        changes[i] = finite & !(std::abs(values[i] - lastHostAutomationValues[i]) <= changeThresholds[i]);
        changed |= changes[i];
    }
    if (changed == 0)
    {
        finishLook();
        return false;
    }

    ImportLoopParams block;
    // Not a finished look: the same values are changes again next block.
    if (!target.loopParamsFromUiSnapshot(*active, block))
        return false;
    // The slots' loops once, not per slot.
    const std::int32_t* slotChanges = changes + kHostInputSlotFirstParam;
    // Left as zeros when no slot changed; writeHostValue then never reaches a slot index.
    int sources[control::kRoutingSlotCount] = {};
    if (std::any_of(slotChanges, slotChanges + control::kRoutingSlotCount, [](std::int32_t c) { return c != 0; }))
        target.routingSourceLoopNumbers(*active, sources);
    for (int i = 0; i < kHostLoopAutomationParamCount; ++i)
    {
        if (!changes[i])
            continue;
        lastHostAutomationValues[i] = values[i];
        // Clamped again to the spec's range before writing, whatever value the host held.
        writeHostValue(i, static_cast<double>(std::clamp(values[i], minimumValues[i], maximumValues[i])), sources,
                       block);
    }
    finishLook();
    const bool startChanged = changes[kHostLoopStart] != 0;
    const bool lengthChanged = changes[kHostLoopLength] != 0;

    // Start adds 1 and length adds 2: start alone gives 1, length alone gives 2, both give 3 and
    // neither gives 0.
    const auto windowMode = static_cast<LoopWindowMode>((startChanged ? 1 : 0) + (lengthChanged ? 2 : 0));
    target.applyLoopControls(*active, block, windowMode, true, std::nan(""));
    // The runtime stores the same settings that were just applied to the target.
    runtime.storeHostAutomatedLoopParams(*active, block);
    return true;
}

} // namespace tolv
