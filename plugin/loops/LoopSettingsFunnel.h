#pragma once

#include "LoopCommandBatch.h"
#include "LoopList.h"

#include "plugin/PluginProcessorShared.h"
#include "plugin/control/ControlRuntime.h"
#include "plugin/snapshots/UiSnapshotStore.h"

#include "engine/facade/Engine.h"

#include <cstdint>
#include <string>

namespace tolv
{

// The one way a loop's settings reach the engine, its UI snapshot and its
// input routing. Runs on the audio thread (or with processing suspended) and
// never changes the loop list it reads.
//
// Only values that differ from what this funnel last pushed into the engine
// are pushed again. Code that changes a loop's engine settings by another way
// must call invalidateAppliedSettings for it.
class LoopSettingsFunnel
{
public:
    LoopSettingsFunnel(Engine& engine, UiSnapshotStore& snapshots, LoopList& loops);
    void attachControlRuntime(control::ControlRuntime& runtime) { control = &runtime; }
    // sameEngine false: another engine or rate, so nothing pushed before holds.
    void setEngineState(bool ready, bool sameEngine);

    bool applyLoopCommandBatch(VoiceHandle loop, const LoopCommandBatch& batch, std::string* errorText);
    bool applyLoopControls(VoiceHandle loop, const ImportLoopParams& params, LoopWindowMode windowMode,
                           bool applyParameters, double currentLoopLengthSeconds);
    // The control runtime's push; movedWords as ControlTarget::applyRuntimeLoopControls has them.
    bool applyRuntimeLoopControls(VoiceHandle loop, const ImportLoopParams& params, LoopWindowMode windowMode,
                                  double currentLoopLengthSeconds, std::uint64_t movedWords);
    void invalidateAppliedSettings(VoiceHandle loop);
    // With pushed (the settings last pushed in this routing generation), only the gains that moved.
    void applyLoopInputRoutingForHandle(VoiceHandle loop, const ImportLoopParams& params,
                                        const ImportLoopParams* pushed = nullptr);
    void rebuildAllLoopInputRoutingFromControlState();
    // Loops came or went: every loop's routing has to be pushed again.
    void routingChanged() { ++routingGeneration; }

private:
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

    // Inline (in the .cpp, its only user): the runtime's push reaches it for every loop every block.
    inline bool applyBatch(VoiceHandle loop, const BatchView& batch, std::string* errorText);
    void pushBatchToEngine(VoiceHandle loop, const BatchView& batch, LoopCommandStatuses& statuses, double& length,
                           SnapshotPatch& patch);
    // Inline (in the .cpp, one user each), as pushLoopUpdate: they run for every loop every block.
    inline void updateSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length,
                                         const SnapshotPatch& patch);
    // The one-setter pushes and the crossfade.
    void pushSetterWords(VoiceHandle loop, const ImportLoopParams& p, std::uint64_t changed, double crossfade,
                         bool crossfadeMoved, LoopCommandStatuses& s);
    // Inline (in the .cpp), as are the two below: every loop every block.
    inline StatusCode pushPanAndVolume(VoiceHandle loop, const ImportLoopParams& p, bool panMoved,
                                       bool volumeMoved, double panRamp, double volumeRamp);
    // The runtime's push in the common case (only pan, volume, fade, window or
    // one-setter words moved; the window left alone) skips the general path:
    // the record it may take that way, or null.
    inline AppliedSettings* recordForDirectPush(VoiceHandle loop, LoopWindowMode windowMode,
                                                double currentLoopLengthSeconds, std::uint64_t movedWords);
    inline bool pushMovedWordsDirectly(VoiceHandle loop, AppliedSettings& record, const ImportLoopParams& p,
                                       double currentLoopLengthSeconds, std::uint64_t movedWords);
    // A batch without settings: only the window it sets reaches the snapshot.
    void storeWindowSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length);
    inline StatusCode pushLoopUpdate(VoiceHandle loop, const ImportLoopParams& params, const AppliedSettings* last,
                                     std::uint64_t changed, double panRamp, double volumeRamp);
    void storeSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length);
    // Inline (in the .cpp): the common case of every loop every block.
    inline void patchSnapshotAfterBatch(VoiceHandle loop, const BatchView& batch, double length,
                                        std::uint64_t movedWords);
    // Inline: the funnel looks its record up for every loop every block.
    const AppliedSettings* appliedSettings(VoiceHandle loop) const
    {
        const int index = control::loopEntryIndex(loop);
        if (index < 0 || !applied[index].valid || applied[index].handle != loop)
            return nullptr;
        return &applied[index];
    }

    Engine& engine;
    UiSnapshotStore& snapshots;
    LoopList& loops;
    control::ControlRuntime* control = nullptr;
    bool engineReady = false;
    AppliedSettings applied[control::kMaxLoops];
    // Advances whenever loops come and go or the routing is rebuilt: a loop's
    // routing then has to be pushed again.
    std::uint64_t routingGeneration = 0;
};

} // namespace tolv
