#pragma once

#include "LoopOrderSnapshot.h"

#include "plugin/PluginProcessorShared.h"
#include "plugin/control/LoopKey.h"
#include "plugin/control/ParameterId.h"

#include "engine/core/SeqLockedValue.h"
#include "engine/core/VoiceHandle.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tolv
{

// The loops in loop-number order: their numbers, the routing slots that name
// the other loops, and the order snapshot any thread may read. Changed only
// with processing suspended; the lookups also run on the audio thread.
class LoopList
{
public:
    LoopList();

    std::vector<LoopSlot>& slots() { return loops; }
    const std::vector<LoopSlot>& slots() const { return loops; }
    // The loop leaves the list (not yet sorted again).
    void remove(VoiceHandle loop);
    // Back into loop-number order after any change of the list.
    void sortByLoopNumber();

    // ---- numbers and routing slots ----
    std::optional<std::uint8_t> nextAvailableLoopNumber() const;
    bool isLoopNumberInUse(int number) const;
    std::optional<VoiceHandle> loopHandleForLoopNumber(int number) const;
    std::optional<std::uint8_t> loopNumberForHandle(VoiceHandle loop) const;
    LoopSlot* findLoopSlot(VoiceHandle loop);
    const LoopSlot* findLoopSlot(VoiceHandle loop) const;
    std::vector<std::uint8_t> getRoutableSourceLoopNumbers(VoiceHandle loop) const;
    std::optional<std::uint8_t> routingSourceLoopNumberForSlotIndex(VoiceHandle loop, int slot) const;
    // The loop number behind routing slot 0..14 of the loop, 0 when none.
    int routingSourceLoopNumberForSlot(VoiceHandle loop, int slot) const;
    void routingSourceLoopNumbers(VoiceHandle loop, int (&numbers)[control::kRoutingSlotCount]) const;
    std::optional<int> routingSlotForSourceLoopNumber(VoiceHandle loop, int number) const;

    // ---- the loop order, for any thread ----
    LoopOrderSnapshot loadLoopOrderSnapshot() const { return loopOrder.load(); }
    std::vector<VoiceHandle> getLoopHandles() const;
    void publishMonomeLoopOrderSnapshotFromLoops();

private:
    // The loop's place in the list, -1 when it is not there.
    int listIndexOf(VoiceHandle loop) const;
    int listIndexBySearch(VoiceHandle loop) const;
    void indexLoopList();

    std::vector<LoopSlot> loops;
    // Each loop's place in the list by its loop key, rebuilt whenever the
    // list is sorted; every read checks it against the list.
    std::int8_t listIndexByKey[control::kMaxLoops];
    SeqLockedValue<LoopOrderSnapshot> loopOrder;
};

} // namespace tolv
