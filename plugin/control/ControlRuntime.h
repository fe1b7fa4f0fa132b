#pragma once

#include "ControlIntentQueue.h"
#include "ControlPolicy.h"
#include "ControlState.h"
#include "ControlTarget.h"
#include "MonomeLoopLfoCommand.h"
#include "PublishedControlState.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tolv::control
{

// The one path by which loop and global settings reach the engine. Other
// threads queue intents; the audio thread drains them, runs the LFOs, pushes
// changed values through the target and publishes the state for readers.
//
// The runtime state belongs to the audio thread, or to the message thread
// while processing is suspended. Nothing here allocates, frees or blocks on
// the audio thread: every record lives in fixed storage made at construction.
class ControlRuntime
{
public:
    explicit ControlRuntime(ControlTarget& target);

    // ---- writers: any thread ----
    ControlIntentQueue& intents() { return queue; }

    // ---- context-sensitive: direct while draining on the audio thread, else queued ----
    void initializeRuntimeLoopControlState(VoiceHandle loop, const ImportLoopParams& params);
    void clearRuntimeLoopControlState(VoiceHandle loop);
    void setDrainingOnAudioThread(bool draining) { drainingOnAudioThread = draining; }
    bool isDrainingOnAudioThread() const { return drainingOnAudioThread; }

    // ---- audio thread (or suspended); each returns whether the state changed ----
    // onlyTry: give up at once when a writer holds the intent lock (audio thread).
    bool drainControlCommands(bool onlyTry);
    bool applyControlStateTick(double nowSeconds, double sampleRate);
    bool applyMonomeLfoCommandsToControlState(double nowSeconds, const MonomeLoopLfoCommand* commands,
                                              std::size_t count);
    void markControlStateSnapshotDirty() { snapshotDirty = true; }
    bool controlStateSnapshotDirty() const { return snapshotDirty; }
    // Publishes the state now; keeps it dirty when every buffer is held by readers.
    void publishControlStateSnapshotFromRt();
    // Publishes a dirty state at most 30 times a second; true when it did.
    bool publishControlStateSnapshotIfDue(double nowSeconds);

    // The runtime's own records (audio thread or suspended).
    const RuntimeLoopControlState* runtimeLoopControlState(VoiceHandle loop) const;
    // Changes through this pointer (LFOs included) are seen by the next tick.
    RuntimeLoopControlState* runtimeLoopControlState(VoiceHandle loop);
    // Host automation's settings for the loop, its window taken as applied;
    // the LFOs stay as they are. False when the runtime holds no such loop.
    bool storeHostAutomatedLoopParams(VoiceHandle loop, const ImportLoopParams& params);
    const RuntimeGlobalControlState& runtimeGlobalControlState() const { return *global; }
    std::optional<VoiceHandle> runtimeActiveControlLoop() const { return activeLoop; }
    bool hostAutomationPrimed() const { return automationPrimed; }
    void setHostAutomationPrimed(bool primed) { automationPrimed = primed; }

    // The next global apply pushes every set field, as into a fresh engine.
    void forgetPushedGlobalSettings() { pushedGlobalKnown = false; }

    void setPolicyProfile(ControlPolicyProfile profile) { profile_ = profile; }
    ControlPolicyProfile policyProfile() const { return profile_; }

    // ---- readers: any thread ----
    ControlSnapshotLease loadControlStateSnapshot() const { return published.acquire(); }
    std::optional<VoiceHandle> getActiveControlLoop() const;
    std::optional<RuntimeLoopControlState> getRuntimeLoopControlState(VoiceHandle loop) const;
    RuntimeGlobalControlState getRuntimeGlobalControlState() const;

    static constexpr double kPublishIntervalSeconds = 1.0 / 30.0;

private:
    struct LoopRecord
    {
        bool used = false;
        VoiceHandle handle;
        std::unique_ptr<RuntimeLoopControlState> state = std::make_unique<RuntimeLoopControlState>();
        // enabledLoopLfoMask of the state; worked out again once the state
        // was handed out for changes.
        std::uint64_t lfoMask = 0;
        bool lfoMaskKnown = true;
        // Words of the settings that may differ from what this runtime last
        // pushed with success, and the words it wrote itself since it took
        // the last intent; all when unknown.
        std::uint64_t unpushedWords = ~std::uint64_t{0};
        std::uint64_t ownWordsSinceIntent = ~std::uint64_t{0};
        bool hasWindowApplyTime = false;
        double windowApplySeconds = 0.0;
        bool hasAppliedWindow = false;
        double appliedStartSeconds = 0.0;
        double appliedLengthSeconds = 0.0;
        // The last clamp: the spans stamp read with the span (0: none), the
        // window it left and the loop length it read. Clamping that window
        // again to the same span changes nothing.
        std::uint64_t clampedSpanStamp = 0;
        double clampedStartSeconds = 0.0;
        double clampedLengthSeconds = 0.0;
        double clampedKnownLengthSeconds = 0.0;
        // Changes whenever the state's LFO slots may have changed, and is
        // never the same in two records: a publication copies the slots (most
        // of the state) only into a buffer that holds another stamp.
        std::uint64_t lfoStamp = 0;
        // The LFO slots were changed here, not by an intent, since the last
        // intent: the next one differs from them whatever its writer saw.
        bool ownLfoChangeSinceIntent = true;

        void forgetPushedWords()
        {
            unpushedWords = ~std::uint64_t{0};
            ownWordsSinceIntent = ~std::uint64_t{0};
        }
        void forgetWindowCaches()
        {
            hasWindowApplyTime = false;
            hasAppliedWindow = false;
            clampedSpanStamp = 0;
        }
    };

    // Inline: the tick looks up every loop every block.
    LoopRecord* findRecord(VoiceHandle loop)
    {
        const int index = loopEntryIndex(loop);
        return index >= 0 && loops[index].used && loops[index].handle == loop ? &loops[index] : nullptr;
    }
    const LoopRecord* findRecord(VoiceHandle loop) const
    {
        return const_cast<ControlRuntime*>(this)->findRecord(loop);
    }
    // The record of the loop, emptied of another loop's caches. Inline: every
    // loop state taken on a drain looks its record up.
    LoopRecord& recordFor(VoiceHandle loop)
    {
        LoopRecord& record = loops[loopEntryIndex(loop)];
        if (!record.used || record.handle != loop)
        {
            // A new loop in the slot starts with empty window caches.
            record.used = true;
            record.handle = loop;
            record.forgetWindowCaches();
            record.forgetPushedWords();
            lfosMayHaveChanged(record);
        }
        return record;
    }
    void lfosMayHaveChanged(LoopRecord& record)
    {
        record.lfoStamp = ++lastLfoStamp;
        record.ownLfoChangeSinceIntent = true;
    }
    void storeLoopState(VoiceHandle loop, const RuntimeLoopControlState& state);
    // Takes the pending state in exchange for the record's old one.
    // Inline (in the .cpp): a drain takes one for every loop written since the last.
    inline void takeLoopState(PendingLoopState& pending);
    // Erases the loop (and any older loop of its slot); true when something was there.
    bool eraseLoopState(VoiceHandle loop);
    bool applyReplaceAll(PendingControlIntentBuffer& taken);
    bool applyActiveLoopIntent(std::optional<VoiceHandle> requested);
    bool applyRuntimeLoopControlState(LoopRecord& record, double now, const ControlPolicy& policy);
    bool applyLoopLfos(LoopRecord& record, double now);
    // Returns the loop length the engine reported, NaN when it could not.
    // Inline (in the .cpp): every loop every tick.
    inline double clampWindowToReferenceSpan(LoopRecord& record);
    bool applyRuntimeGlobalControlState(double now);

    ControlTarget& target;
    ControlIntentQueue queue;
    PublishedControlStatePool published;

    LoopRecord loops[kMaxLoops];
    std::uint64_t lastLfoStamp = 0;
    std::unique_ptr<RuntimeGlobalControlState> global;
    std::uint32_t globalLfoMask = 0;
    // The global settings as last pushed: a push carries only what differs.
    RuntimeGlobalSettings pushedGlobal;
    bool pushedGlobalKnown = false;
    std::optional<VoiceHandle> activeLoop;
    bool automationPrimed = false;
    bool snapshotDirty = false;
    bool drainingOnAudioThread = false;
    double nextPublishSeconds = 0.0;
    ControlPolicyProfile profile_ = ControlPolicyProfile::Default;
};

} // namespace tolv::control
