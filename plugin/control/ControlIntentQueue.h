#pragma once

#include "ControlState.h"
#include "LoopKey.h"
#include "SpinLock.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tolv::control
{

struct LoopControlStateEntry
{
    VoiceHandle handle;
    RuntimeLoopControlState state;
};

// A pending loop state. The record is allocated once and handed back and
// forth with the runtime's own on a drain, so that no state is copied there.
struct PendingLoopState
{
    bool used = false;
    VoiceHandle handle;
    std::unique_ptr<RuntimeLoopControlState> state = std::make_unique<RuntimeLoopControlState>();
    // enabledLoopLfoMask of the state, worked out by the writer.
    std::uint64_t lfoMask = 0;
    // The words of the settings (see LoopParamsDiff.h) that may differ from
    // the state written before it for the loop; all when that is unknown.
    std::uint64_t movedWords = 0;
    // Whether the LFO slots may differ from that state's; true when unknown.
    bool lfosMoved = true;
};

// What other threads asked for since the last drain. Fixed storage: writing
// and taking it never allocates.
struct PendingControlIntentBuffer
{
    bool hasActiveLoopIntent = false;
    std::optional<VoiceHandle> activeLoop;
    bool hasGlobalIntent = false;
    // Handed back and forth with the runtime's own on a drain, as loop states are.
    std::unique_ptr<RuntimeGlobalControlState> global = std::make_unique<RuntimeGlobalControlState>();
    // enabledGlobalLfoMask of global, worked out by the writer.
    std::uint32_t globalLfoMask = 0;
    PendingLoopState loopStates[kMaxLoops];
    KeyedLoopEntry<bool> clearedLoops[kMaxLoops];

    bool hasReplaceAll = false;
    std::optional<VoiceHandle> replaceAllActiveLoop;
    RuntimeGlobalControlState replaceAllGlobal;
    std::uint32_t replaceAllGlobalLfoMask = 0;
    PendingLoopState replaceAllLoopStates[kMaxLoops];

    bool empty() const;
    // Drops every intent; the records themselves stay as garbage.
    void reset();
};

// The intent buffer and its writers. Writers on any thread take the lock for
// a copy; the drain swaps the whole buffer out under it in O(1).
class ControlIntentQueue
{
public:
    ControlIntentQueue();

    void setActiveControlLoop(std::optional<VoiceHandle> loop);
    void setRuntimeLoopControlState(VoiceHandle loop, const RuntimeLoopControlState& state);
    void setRuntimeGlobalControlState(const RuntimeGlobalControlState& state);
    void enqueueClearRuntimeLoopControlState(VoiceHandle loop);
    // Drops every earlier intent.
    void enqueueReplaceAllControlState(std::optional<VoiceHandle> active, const RuntimeGlobalControlState& global,
                                       const std::vector<LoopControlStateEntry>& loops);

    // The pending intents, swapped out of the writers' way; null when nothing
    // is pending or, with onlyTry, when a writer holds the lock. Give it back
    // with finishTaken before taking again. One taker at a time.
    PendingControlIntentBuffer* take(bool onlyTry);
    void finishTaken(PendingControlIntentBuffer* taken);

    // Shows visit the pending replace-all global state, then the pending
    // global intent, each when queued; false when a writer holds the lock.
    template <typename Visit> bool tryVisitPendingGlobalStates(Visit&& visit)
    {
        if (!lock.tryLock())
            return false;
        if (pending->hasReplaceAll)
            visit(static_cast<const RuntimeGlobalControlState&>(pending->replaceAllGlobal));
        if (pending->hasGlobalIntent)
            visit(static_cast<const RuntimeGlobalControlState&>(*pending->global));
        lock.unlock();
        return true;
    }

private:
    // The settings and LFO slots last written for each loop entry, so that a
    // write can tell the runtime what moved. Unknown once an intent is dropped.
    struct WrittenLoopParams
    {
        bool known = false;
        VoiceHandle handle;
        ImportLoopParams params;
        ControlLfoSlot lfos[kLoopParameterCount];
    };

    SpinLock lock;
    WrittenLoopParams lastWritten[kMaxLoops];
    std::unique_ptr<PendingControlIntentBuffer> pending;
    std::unique_ptr<PendingControlIntentBuffer> spare;
};

} // namespace tolv::control
