#pragma once

#include "GlobalUiSnapshot.h"
#include "LoopUiSnapshot.h"

#include "plugin/control/LoopKey.h"
#include "engine/core/SeqLockedValue.h"

#include <cstdint>
#include <optional>

namespace tolv
{

// The loop and global UI snapshots. Written by one thread at a time (the
// audio thread, or the message thread while processing is suspended); read
// from any thread as whole copies of one record, without a lock. Stores reach
// readers at the next publishSnapshots (the audio thread's 30 Hz publication,
// or a flush); clears reach them at once.
class UiSnapshotStore
{
public:
    UiSnapshotStore();

    // ---- writer side ----
    // The writer's own record, or null when the loop has none.
    const LoopUiSnapshot* loopSnapshot(VoiceHandle loop) const;
    void storeLoopSnapshot(VoiceHandle loop, const LoopUiSnapshot& snapshot);
    // The settings part of the loop's record (ramps kept), stored only when
    // it differs; false when the loop has no record.
    bool storeLoopParams(VoiceHandle loop, const ImportLoopParams& params);
    // The writer's record to change in place, null when the loop has none;
    // it is published as changed. Inline: the loop funnel patches every
    // loop's record every block.
    LoopUiSnapshot* editLoopSnapshot(VoiceHandle loop)
    {
        const int index = control::loopEntryIndex(loop);
        if (index < 0 || !loopWriter[index].used || loopWriter[index].handle != loop)
            return nullptr;
        loopDirty[index] = true;
        ++loopVersion[index];
        unpublished = true;
        return &loopWriter[index].value;
    }
    // Changes with every write to the loop's record (any of the calls here):
    // a writer that saw its own number again knows the record is as it left it.
    std::uint64_t loopRecordVersion(VoiceHandle loop) const
    {
        const int index = control::loopEntryIndex(loop);
        return index < 0 ? 0 : loopVersion[index];
    }
    void clearLoopSnapshot(VoiceHandle loop);
    void clearAllLoopSnapshots();
    const GlobalUiSnapshot& globalSnapshot() const { return globalWriter; }
    void storeGlobalSnapshot(const GlobalUiSnapshot& snapshot);
    bool hasUnpublishedChanges() const { return unpublished; }
    void publishSnapshots();

    // ---- readers: any thread ----
    std::optional<LoopUiSnapshot> readLoopSnapshot(VoiceHandle loop) const;
    GlobalUiSnapshot readGlobalSnapshot() const { return globalPublished.load(); }

private:
    // Published as the writer holds it: one pass from the writer's record.
    using LoopEntry = control::KeyedLoopEntry<LoopUiSnapshot>;

    LoopEntry loopWriter[control::kMaxLoops];
    bool loopDirty[control::kMaxLoops] = {};
    std::uint64_t loopVersion[control::kMaxLoops] = {};
    bool globalDirty = false;
    bool unpublished = false;
    SeqLockedValue<LoopEntry> loopPublished[control::kMaxLoops];
    GlobalUiSnapshot globalWriter;
    SeqLockedValue<GlobalUiSnapshot> globalPublished;
};

} // namespace tolv
