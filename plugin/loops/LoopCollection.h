#pragma once

#include "LoopCommandBatch.h"
#include "LoopOrderSnapshot.h"

#include "plugin/PluginProcessorShared.h"
#include "plugin/control/ControlRuntime.h"
#include "plugin/control/ControlTarget.h"
#include "plugin/snapshots/UiSnapshotStore.h"

#include "engine/core/SeqLockedValue.h"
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

// The processor's loops: their numbers, audio memory, routing and settings,
// and every operation that makes loops come and go. Structural operations run
// with processing suspended (or before it starts); applyLoopCommandBatch and
// the routing also run on the audio thread and never change the list.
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
    void attachControlRuntime(control::ControlRuntime& runtime) { control = &runtime; }
    void setHooks(Hooks newHooks) { hooks = std::move(newHooks); }
    void setEngineState(bool initialised, double sampleRate);
    double sampleRate() const { return rate; }

    std::vector<LoopSlot>& slots() { return loops; }
    const std::vector<LoopSlot>& slots() const { return loops; }

    // ---- numbers and routing slots ----
    std::optional<std::uint8_t> nextAvailableLoopNumber() const;
    bool isLoopNumberInUse(int number) const;
    std::optional<VoiceHandle> loopHandleForLoopNumber(int number) const;
    std::optional<std::uint8_t> loopNumberForHandle(VoiceHandle loop) const;
    LoopSlot* findLoopSlot(VoiceHandle loop);
    const LoopSlot* findLoopSlot(VoiceHandle loop) const;
    std::vector<std::uint8_t> getRoutableSourceLoopNumbers(VoiceHandle loop) const;
    std::optional<std::uint8_t> routingSourceLoopNumberForSlotIndex(VoiceHandle loop, int slot) const;
    std::optional<int> routingSlotForSourceLoopNumber(VoiceHandle loop, int number) const;

    // ---- the loop order, for any thread ----
    LoopOrderSnapshot loadLoopOrderSnapshot() const { return loopOrder.load(); }
    std::vector<VoiceHandle> getLoopHandles() const;
    // Republishes the order after any change of the list.
    void publishMonomeLoopOrderSnapshotFromLoops();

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

    // ---- settings (audio thread, or suspended) ----
    // Only values that differ from what this funnel last pushed into the
    // engine are pushed again. Code that changes a loop's engine settings by
    // another way must call invalidateAppliedSettings for it.
    bool applyLoopCommandBatch(VoiceHandle loop, const LoopCommandBatch& batch, std::string* errorText);
    void invalidateAppliedSettings(VoiceHandle loop);
    // With pushed (the settings last pushed in this routing generation), only the gains that moved.
    void applyLoopInputRoutingForHandle(VoiceHandle loop, const ImportLoopParams& params,
                                        const ImportLoopParams* pushed = nullptr);
    void rebuildAllLoopInputRoutingFromControlState();

    // ---- control::ControlTarget ----
    std::size_t loopCount() const override { return loops.size(); }
    VoiceHandle loopHandleAt(std::size_t index) const override { return loops[index].handle; }
    bool hasLoop(VoiceHandle loop) const override { return findLoopSlot(loop) != nullptr; }
    int routingSourceLoopNumberForSlot(VoiceHandle loop, int slot) const override;
    void routingSourceLoopNumbers(VoiceHandle loop, int (&numbers)[control::kRoutingSlotCount]) const override;
    LoopSpan loopSpan(VoiceHandle loop) const override;
    std::uint64_t loopSpansStamp(VoiceHandle loop) const override;
    bool applyLoopControls(VoiceHandle loop, const ImportLoopParams& params, LoopWindowMode windowMode,
                           bool applyParameters, double currentLoopLengthSeconds) override;
    bool applyRuntimeLoopControls(VoiceHandle loop, const ImportLoopParams& params, LoopWindowMode windowMode,
                                  double currentLoopLengthSeconds, std::uint64_t movedWords) override;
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
    // The loop's place in the list, -1 when it is not there.
    int listIndexOf(VoiceHandle loop) const;
    int listIndexBySearch(VoiceHandle loop) const;
    void indexLoopList();
    // Puts a loop destroyed for a failed import back on its own memory, with
    // its number, window and settings (under a new handle).
    void restoreLoopAfterFailedImport(VoiceHandle old, std::vector<double>&& left, std::vector<double>&& right);
    void finishImport(VoiceHandle loop, const ImportedLoopAudio& audio, const ImportLoopParams* params,
                      bool wasPlaying);
    // A batch's parts, for callers that hold the settings elsewhere (no copy).
    struct BatchView
    {
        const ImportLoopParams& params;
        LoopWindowMode windowMode;
        bool applyParameters;
        double currentLoopLengthSeconds;
        // From the control runtime: the words that may have moved since its last push.
        bool fromControlRuntime = false;
        std::uint64_t runtimeMovedWords = 0;
    };
    // Whether the loop's snapshot only needs the words that moved since the last push.
    struct SnapshotPatch
    {
        bool possible = false;
        std::uint64_t words = 0;
    };
    // Inline (in the .cpp, its only user): the runtime's push reaches it for every loop every block.
    inline bool applyBatch(VoiceHandle loop, const BatchView& batch, std::string* errorText);
    void pushBatchToEngine(VoiceHandle loop, const BatchView& batch, LoopCommandStatuses& statuses, double& length,
                           SnapshotPatch& patch);
    // Inline (in the .cpp, one user each), as pushLoopUpdate: they run for every loop every block.
    inline void updateSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length,
                                         const SnapshotPatch& patch);
    // A batch without settings: only the window it sets reaches the snapshot.
    void storeWindowSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length);
    struct AppliedSettings;
    inline StatusCode pushLoopUpdate(VoiceHandle loop, const ImportLoopParams& params, const AppliedSettings* last,
                                     std::uint64_t changed, double panRamp, double volumeRamp);
    void storeSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length);
    // Inline (in the .cpp): the common case of every loop every block.
    inline void patchSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length,
                                        std::uint64_t movedWords);
    // The notes sounding on a loop that is about to go or be refilled.
    void releaseNotes(VoiceHandle loop);
    void log(const std::string& line) const;

    // What the funnel last pushed into the engine for one loop.
    struct AppliedSettings
    {
        bool valid = false;
        VoiceHandle handle;
        ImportLoopParams params;
        double crossfadeSeconds = 0.0;
        double panRampSeconds = 0.0;
        double volumeRampSeconds = 0.0;
        std::uint64_t routingGeneration = 0;
        // A NaN in params: bitwise-equal NaNs still count as moved.
        bool holdsNan = false;
        // params are the control runtime's last push: its moved words may stand in for the diff.
        bool fromControlRuntime = false;
        // The snapshot store's version of the loop's record after this funnel wrote it.
        std::uint64_t snapshotVersion = 0;
    };
    // Inline: the funnel looks its record up for every loop every block.
    const AppliedSettings* appliedSettings(VoiceHandle loop) const
    {
        const int index = control::loopEntryIndex(loop);
        if (index < 0 || !applied[index].valid || applied[index].handle != loop)
            return nullptr;
        return &applied[index];
    }
    void routingChanged() { ++routingGeneration; }

    Engine& engine;
    UiSnapshotStore& snapshots;
    control::ControlRuntime* control = nullptr;
    Hooks hooks;
    bool engineReady = false;
    double rate = 48000.0;
    std::vector<LoopSlot> loops;
    // Each loop's place in the list by its loop key, rebuilt whenever the
    // list is sorted; every read checks it against the list.
    std::int8_t listIndexByKey[control::kMaxLoops];
    SeqLockedValue<LoopOrderSnapshot> loopOrder;
    AppliedSettings applied[control::kMaxLoops];
    // Advances whenever loops come and go or the routing is rebuilt: a loop's
    // routing then has to be pushed again.
    std::uint64_t routingGeneration = 0;
};

} // namespace tolv
