/*
 * Keeps a writer copy of every loop's snapshot and of the global snapshot, and hands them to
 * readers through seq-locked published copies. Each loop lives in the slot that loopEntryIndex
 * gives, and that slot is checked against the stored handle, so a handle for a slot now used by
 * another loop finds nothing. Stores mark the slot dirty, bump its version and set unpublished.
 * publishSnapshots then copies only the dirty slots across. Clears skip that step and write an
 * empty entry to the published side at once.
 */
#include "UiSnapshotStore.h"

#include <cstring>

namespace tolv
{

UiSnapshotStore::UiSnapshotStore()
{
    // Readers get the default global snapshot even before the first publishSnapshots.
    globalPublished.store(globalWriter);
}

const LoopUiSnapshot* UiSnapshotStore::loopSnapshot(VoiceHandle loop) const
{
    const int index = control::loopEntryIndex(loop);
    if (index < 0 || !loopWriter[index].used || loopWriter[index].handle != loop)
        return nullptr;
    return &loopWriter[index].value;
}

void UiSnapshotStore::storeLoopSnapshot(VoiceHandle loop, const LoopUiSnapshot& snapshot)
{
    const int index = control::loopEntryIndex(loop);
    if (index < 0)
        return;
    // Unlike storeLoopParams, this creates the record when the slot was empty or held another
    // loop. It replaces the ramps too.
    loopWriter[index] = {true, loop, snapshot};
    loopDirty[index] = true;
    ++loopVersion[index];
    unpublished = true;
}

bool UiSnapshotStore::storeLoopParams(VoiceHandle loop, const ImportLoopParams& params)
{
    const int index = control::loopEntryIndex(loop);
    if (index < 0 || !loopWriter[index].used || loopWriter[index].handle != loop)
        return false;
    ImportLoopParams& stored = loopWriter[index].value;
    // Readers copy what is published; an unchanged record is not published again.
    if (std::memcmp(&stored, &params, sizeof(ImportLoopParams)) == 0)
        return true;
    stored = params;
    loopDirty[index] = true;
    ++loopVersion[index];
    unpublished = true;
    return true;
}

void UiSnapshotStore::clearLoopSnapshot(VoiceHandle loop)
{
    const int index = control::loopEntryIndex(loop);
    if (index < 0 || !loopWriter[index].used || loopWriter[index].handle != loop)
        return;
    loopWriter[index].used = false;
    // The published side is emptied right here, so the slot stops being dirty; a later publish
    // then can't bring back the old record.
    loopDirty[index] = false;
    ++loopVersion[index];
    loopPublished[index].store({});
}

void UiSnapshotStore::clearAllLoopSnapshots()
{
    for (int i = 0; i < control::kMaxLoops; ++i)
    {
        loopWriter[i].used = false;
        loopDirty[i] = false;
        // The version moves even for slots that were already unused, so any writer holding an old
        // number sees a change.
        ++loopVersion[i];
        loopPublished[i].store({});
    }
}

void UiSnapshotStore::storeGlobalSnapshot(const GlobalUiSnapshot& snapshot)
{
    globalWriter = snapshot;
    globalDirty = true;
    unpublished = true;
}

void UiSnapshotStore::publishSnapshots()
{
    for (int i = 0; i < control::kMaxLoops; ++i)
    {
        if (!loopDirty[i])
            continue;
        loopDirty[i] = false;
        // The whole entry is copied, with used and handle, so readers can check that it belongs to
        // them.
        loopPublished[i].store(loopWriter[i]);
    }
    if (globalDirty)
        globalPublished.store(globalWriter);
    // The global copy is published only when storeGlobalSnapshot ran since the last publish.
    globalDirty = false;
    unpublished = false;
}

std::optional<LoopUiSnapshot> UiSnapshotStore::readLoopSnapshot(VoiceHandle loop) const
{
    const int index = control::loopEntryIndex(loop);
    if (index < 0)
        return std::nullopt;
    const LoopEntry published = loopPublished[index].load();
    // A published slot now owned by another loop, or one that was cleared, reads as no snapshot.
    if (!published.used || published.handle != loop)
        return std::nullopt;
    return published.value;
}

} // namespace tolv
