#pragma once

#include "LoopCommandBatch.h"
#include "LoopList.h"
#include "LoopSettingsFunnel.h"

#include "plugin/PluginProcessorShared.h"
#include "plugin/control/ControlRuntime.h"
#include "plugin/control/ControlTarget.h"
#include "plugin/snapshots/UiSnapshotStore.h"

#include "engine/facade/Engine.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolv
{

// A preset's loop: how much buffer to allocate, then its settings.
struct PresetLoopSpec
{
    double allocationSeconds = 60.0;
    ImportLoopParams params;
};

// Audio decoded for a loop: the whole padded buffer, with the audio after
// paddingFrames of silence, at its own sample rate.
struct ImportedLoopAudio
{
    std::vector<double> left;
    std::vector<double> right;
    std::uint32_t audioFrames = 0;
    std::uint32_t paddingFrames = 0;
    double sourceSampleRate = 0.0;
};

// The processor's loops and every operation that makes them come and go:
// create, delete, duplicate, import and presets. It owns the list (numbers,
// routing slots, order) and the settings funnel, and answers the control
// runtime for both. Structural operations run with processing suspended (or
// before it starts); applyLoopCommandBatch and the routing also run on the
// audio thread and never change the list.
class LoopCollection : public control::ControlTarget
{
public:
    // What other parts of the processor do when loops come and go.
    struct Hooks
    {
        std::function<void()> loopListChanged;
        std::function<void(VoiceHandle)> releaseNotesForLoop;
        std::function<void(VoiceHandle)> startRecordingForLoop;
        std::function<void(const std::string&)> log;
    };

    struct CreatedLoop
    {
        std::optional<VoiceHandle> handle;
        std::string error;
    };

    LoopCollection(Engine& engine, UiSnapshotStore& snapshots);
    void attachControlRuntime(control::ControlRuntime& runtime)
    {
        control = &runtime;
        funnel.attachControlRuntime(runtime);
    }
    void setHooks(Hooks newHooks) { hooks = std::move(newHooks); }
    void setEngineState(bool initialised, double sampleRate);
    double sampleRate() const { return rate; }

    std::vector<LoopSlot>& slots() { return list.slots(); }
    const std::vector<LoopSlot>& slots() const { return list.slots(); }

    // ---- numbers, routing slots and the loop order: see LoopList ----
    std::optional<std::uint8_t> nextAvailableLoopNumber() const { return list.nextAvailableLoopNumber(); }
    bool isLoopNumberInUse(int number) const { return list.isLoopNumberInUse(number); }
    std::optional<VoiceHandle> loopHandleForLoopNumber(int number) const
    {
        return list.loopHandleForLoopNumber(number);
    }
    std::optional<std::uint8_t> loopNumberForHandle(VoiceHandle loop) const { return list.loopNumberForHandle(loop); }
    LoopSlot* findLoopSlot(VoiceHandle loop) { return list.findLoopSlot(loop); }
    const LoopSlot* findLoopSlot(VoiceHandle loop) const { return list.findLoopSlot(loop); }
    std::vector<std::uint8_t> getRoutableSourceLoopNumbers(VoiceHandle loop) const
    {
        return list.getRoutableSourceLoopNumbers(loop);
    }
    std::optional<std::uint8_t> routingSourceLoopNumberForSlotIndex(VoiceHandle loop, int slot) const
    {
        return list.routingSourceLoopNumberForSlotIndex(loop, slot);
    }
    std::optional<int> routingSlotForSourceLoopNumber(VoiceHandle loop, int number) const
    {
        return list.routingSlotForSourceLoopNumber(loop, number);
    }
    LoopOrderSnapshot loadLoopOrderSnapshot() const { return list.loadLoopOrderSnapshot(); }
    std::vector<VoiceHandle> getLoopHandles() const { return list.getLoopHandles(); }
    // Republishes the order after any change of the list.
    void publishMonomeLoopOrderSnapshotFromLoops() { list.publishMonomeLoopOrderSnapshotFromLoops(); }

    // ---- structural (processing suspended) ----
    CreatedLoop createLoopWithBufferFrames(std::uint32_t frames, std::optional<double> lengthSeconds = {},
                                           std::optional<double> startSeconds = {},
                                           std::optional<std::uint8_t> loopNumber = {});
    // The same on buffers the caller allocated; they move into the loop only once the engine accepted it.
    CreatedLoop createLoopWithBuffers(std::vector<double>&& left, std::vector<double>&& right,
                                      std::optional<double> lengthSeconds, std::optional<double> startSeconds,
                                      std::optional<std::uint8_t> loopNumber);
    bool deleteLoop(VoiceHandle loop);
    std::optional<VoiceHandle> duplicateLoop(VoiceHandle source, std::string& error);
    // Fills the target from decoded audio. The target is replaced only once
    // its replacement stands; on failure it keeps its audio, settings, number
    // and routing, and error says what failed.
    std::optional<VoiceHandle> installImportedAudio(VoiceHandle target, ImportedLoopAudio&& audio,
                                                    const ImportLoopParams* params, std::string& error);
    bool replaceLoopsFromPreset(const std::vector<PresetLoopSpec>& specs, std::string& resultText);
    // Every loop out of the engine and the list (for a restore that refills it).
    void removeAllLoops();

    // ---- settings (audio thread, or suspended): see LoopSettingsFunnel ----
    bool applyLoopCommandBatch(VoiceHandle loop, const LoopCommandBatch& batch, std::string* errorText)
    {
        return funnel.applyLoopCommandBatch(loop, batch, errorText);
    }
    void invalidateAppliedSettings(VoiceHandle loop) { funnel.invalidateAppliedSettings(loop); }
    void applyLoopInputRoutingForHandle(VoiceHandle loop, const ImportLoopParams& params,
                                        const ImportLoopParams* pushed = nullptr)
    {
        funnel.applyLoopInputRoutingForHandle(loop, params, pushed);
    }
    void rebuildAllLoopInputRoutingFromControlState() { funnel.rebuildAllLoopInputRoutingFromControlState(); }

    // ---- control::ControlTarget ----
    std::size_t loopCount() const override { return list.slots().size(); }
    VoiceHandle loopHandleAt(std::size_t index) const override { return list.slots()[index].handle; }
    bool hasLoop(VoiceHandle loop) const override { return list.findLoopSlot(loop) != nullptr; }
    int routingSourceLoopNumberForSlot(VoiceHandle loop, int slot) const override
    {
        return list.routingSourceLoopNumberForSlot(loop, slot);
    }
    void routingSourceLoopNumbers(VoiceHandle loop, int (&numbers)[control::kRoutingSlotCount]) const override
    {
        list.routingSourceLoopNumbers(loop, numbers);
    }
    LoopSpan loopSpan(VoiceHandle loop) const override;
    std::uint64_t loopSpansStamp(VoiceHandle loop) const override;
    bool applyLoopControls(VoiceHandle loop, const ImportLoopParams& params, LoopWindowMode windowMode,
                           bool applyParameters, double currentLoopLengthSeconds) override
    {
        return funnel.applyLoopControls(loop, params, windowMode, applyParameters, currentLoopLengthSeconds);
    }
    bool applyRuntimeLoopControls(VoiceHandle loop, const ImportLoopParams& params, LoopWindowMode windowMode,
                                  double currentLoopLengthSeconds, std::uint64_t movedWords) override
    {
        return funnel.applyRuntimeLoopControls(loop, params, windowMode, currentLoopLengthSeconds, movedWords);
    }
    void applyGlobalControls(const RuntimeGlobalControlState& state,
                             const RuntimeGlobalSettings* pushed) override;
    bool loopParamsFromUiSnapshot(VoiceHandle loop, ImportLoopParams& params) const override;

    // Silence an imported file gets before and after it.
    static constexpr double kPaddingSeconds = 10.0;

private:
    std::optional<std::uint8_t> checkedLoopNumber(std::optional<std::uint8_t> requested, std::string& error) const;
    // The loop's slot leaves the engine, the list and every per-loop record.
    bool removeLoop(VoiceHandle loop);
    void sortAndPublishLoopOrder();
    // Puts a loop destroyed for a failed import back on its own memory, with
    // its number, window and settings (under a new handle).
    void restoreLoopAfterFailedImport(VoiceHandle old, std::vector<double>&& left, std::vector<double>&& right);
    void finishImport(VoiceHandle loop, const ImportedLoopAudio& audio, const ImportLoopParams* params,
                      bool wasPlaying);
    // The notes sounding on a loop that is about to go or be refilled.
    void releaseNotes(VoiceHandle loop);
    void log(const std::string& line) const;

    Engine& engine;
    UiSnapshotStore& snapshots;
    control::ControlRuntime* control = nullptr;
    Hooks hooks;
    bool engineReady = false;
    double rate = 48000.0;
    LoopList list;
    LoopSettingsFunnel funnel{engine, snapshots, list};
};

} // namespace tolv
