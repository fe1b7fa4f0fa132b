/*
 * Keeps the loops in a vector sorted by loop number, plus a small table from each handle's loop
 * key to its place in the vector, so that lookups made every block avoid a scan. The routing slots
 * are derived from that order: slot k of a loop names the k-th other loop. A structural change
 * calls remove and then sortByLoopNumber, which rebuilds the table. Publishing copies the order
 * into a seqlocked snapshot that other threads read whole.
 */
#include "LoopList.h"

#include <algorithm>
#include <iterator>

namespace tolv
{

LoopList::LoopList()
{
    // With capacity for kMaxLoops slots, adding up to that many does not reallocate; the table
    // starts uninitialised, so it must be filled with -1 here.
    loops.reserve(control::kMaxLoops);
    indexLoopList();
}

void LoopList::remove(VoiceHandle loop)
{
    // Every slot with this handle goes, and later slots shift down; the key table stays stale
    // until the next sort, and listIndexOf's handle check covers that gap.
    loops.erase(std::remove_if(loops.begin(), loops.end(), [loop](const LoopSlot& s) { return s.handle == loop; }),
                loops.end());
}

void LoopList::sortByLoopNumber()
{
    // std::sort is not stable, so slots that share a number come out in no fixed order.
    std::sort(loops.begin(), loops.end(),
              [](const LoopSlot& a, const LoopSlot& b) { return a.loopNumber < b.loopNumber; });
    indexLoopList();
}

// ---- numbers and routing slots ----

std::optional<std::uint8_t> LoopList::nextAvailableLoopNumber() const
{
    // This returns the lowest free number, e.g. 3 when 1, 2 and 4 are taken, and nullopt only when
    // all of 1..kMaxLoops are in use.
    for (int number = 1; number <= control::kMaxLoops; ++number)
        if (!isLoopNumberInUse(number))
            return static_cast<std::uint8_t>(number);
    return std::nullopt;
}

bool LoopList::isLoopNumberInUse(int number) const
{
    return loopHandleForLoopNumber(number).has_value();
}

std::optional<VoiceHandle> LoopList::loopHandleForLoopNumber(int number) const
{
    // Numbers outside 1..kMaxLoops never match a loop, so they count as not in use.
    if (number < 1 || number > control::kMaxLoops)
        return std::nullopt;
    for (const auto& slot : loops)
        if (slot.loopNumber == number)
            return slot.handle;
    return std::nullopt;
}

std::optional<std::uint8_t> LoopList::loopNumberForHandle(VoiceHandle loop) const
{
    const LoopSlot* slot = findLoopSlot(loop);
    return slot != nullptr ? std::optional<std::uint8_t>(slot->loopNumber) : std::nullopt;
}

LoopSlot* LoopList::findLoopSlot(VoiceHandle loop)
{
    const int index = listIndexOf(loop);
    // The pointer is valid only until the vector is next changed.
    return index >= 0 ? &loops[static_cast<std::size_t>(index)] : nullptr;
}

void LoopList::indexLoopList()
{
    // -1 marks a key with no loop; a handle whose loopEntryIndex is negative is left out and is
    // found by searching.
    std::fill(std::begin(listIndexByKey), std::end(listIndexByKey), std::int8_t{-1});
    for (std::size_t i = 0; i < loops.size(); ++i)
        if (const int key = control::loopEntryIndex(loops[i].handle); key >= 0)
            listIndexByKey[key] = static_cast<std::int8_t>(i);
}

inline int LoopList::listIndexOf(VoiceHandle loop) const
{
    // Host automation asks for every routing slot of a loop on every block.
    const int key = control::loopEntryIndex(loop);
    if (key >= 0)
    {
        const int index = listIndexByKey[key];
        // A table hit counts only if it is in range and the slot there holds this very handle, so
        // a stale table still yields the right answer through the search.
        if (index >= 0 && static_cast<std::size_t>(index) < loops.size() && loops[index].handle == loop)
            return index;
    }
    return listIndexBySearch(loop);
}

int LoopList::listIndexBySearch(VoiceHandle loop) const
{
    // The list changed without a sort (cleared for a new engine) or the key is out of range.
    for (std::size_t i = 0; i < loops.size(); ++i)
        if (loops[i].handle == loop)
            return static_cast<int>(i);
    return -1;
}

const LoopSlot* LoopList::findLoopSlot(VoiceHandle loop) const
{
    // This reuses the non-const lookup, which only reads.
    return const_cast<LoopList*>(this)->findLoopSlot(loop);
}

std::vector<std::uint8_t> LoopList::getRoutableSourceLoopNumbers(VoiceHandle loop) const
{
    std::vector<std::uint8_t> numbers;
    for (const auto& slot : loops)
        if (slot.handle != loop)
            numbers.push_back(slot.loopNumber);
    return numbers;
}

std::optional<std::uint8_t> LoopList::routingSourceLoopNumberForSlotIndex(VoiceHandle loop, int slot) const
{
    const int number = routingSourceLoopNumberForSlot(loop, slot);
    // Loop numbers start at 1, so 0 from the slot lookup means no source.
    return number > 0 ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(number)) : std::nullopt;
}

int LoopList::routingSourceLoopNumberForSlot(VoiceHandle loop, int slot) const
{
    if (slot < 0 || slot >= control::kRoutingSlotCount)
        return 0;
    const int own = listIndexOf(loop);
    if (own < 0)
        return 0;
    // The slots count the other loops in list order, skipping the loop itself.
    const auto source = static_cast<std::size_t>(slot < own ? slot : slot + 1);
    // Example: loops 1, 2, 3, 4 with this loop at index 1: slot 0 gives index 0 (loop 1), slot 1
    // gives index 2 (loop 3), slot 2 gives index 3 (loop 4), and slot 3 gives index 4, which is
    // past the end, so 0.
    return source < loops.size() ? loops[source].loopNumber : 0;
}

void LoopList::routingSourceLoopNumbers(VoiceHandle loop, int (&numbers)[control::kRoutingSlotCount]) const
{
    const int own = listIndexOf(loop);
    const int count = static_cast<int>(loops.size());
    int slot = 0;
    // The slots count the other loops in list order, skipping the loop itself.
    if (own >= 0)
    {
        // Before the loop's own place the slot index equals the list index; after it the next loop
        // fills each slot; a loop not in the list gets all zeros.
        for (; slot < own && slot < control::kRoutingSlotCount; ++slot)
            numbers[slot] = loops[static_cast<std::size_t>(slot)].loopNumber;
        for (; slot < control::kRoutingSlotCount && slot + 1 < count; ++slot)
            numbers[slot] = loops[static_cast<std::size_t>(slot + 1)].loopNumber;
    }
    // Slots beyond the last other loop are zeroed, so every entry of the array is written.
    for (; slot < control::kRoutingSlotCount; ++slot)
        numbers[slot] = 0;
}

std::optional<int> LoopList::routingSlotForSourceLoopNumber(VoiceHandle loop, int number) const
{
    const LoopSlot* own = findLoopSlot(loop);
    // A loop never routes from itself, and an out-of-range number has no slot.
    if (own == nullptr || number < 1 || number > control::kMaxLoops || number == own->loopNumber)
        return std::nullopt;
    // The count skips the loop itself, the same way routingSourceLoopNumberForSlot does, so the
    // two lookups invert each other.
    int index = 0;
    for (const auto& other : loops)
    {
        if (other.handle == loop)
            continue;
        if (other.loopNumber == number)
            return index;
        ++index;
    }
    return std::nullopt;
}

// ---- the loop order ----

std::vector<VoiceHandle> LoopList::getLoopHandles() const
{
    // This reads the published snapshot, not the live vector, so it reflects the last publish.
    const LoopOrderSnapshot order = loopOrder.load();
    return std::vector<VoiceHandle>(order.handles, order.handles + order.count);
}

void LoopList::publishMonomeLoopOrderSnapshotFromLoops()
{
    LoopOrderSnapshot order;
    for (const auto& slot : loops)
    {
        // At most kMaxLoops entries fit the fixed arrays, and any further slots are dropped.
        if (order.count >= static_cast<std::uint32_t>(control::kMaxLoops))
            break;
        order.handles[order.count] = slot.handle;
        order.loopNumbers[order.count] = slot.loopNumber;
        ++order.count;
    }
    // The whole order is stored at once, so a reader gets either the old order or the new one.
    loopOrder.store(order);
}

} // namespace tolv
