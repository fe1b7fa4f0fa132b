#pragma once

#include "ControlState.h"
#include "LoopKey.h"

#include <atomic>
#include <memory>
#include <optional>

namespace tolv::control
{

// The whole control state as the audio thread last published it.
struct PublishedControlState
{
    struct LoopEntry
    {
        VoiceHandle handle;
        RuntimeLoopControlState state;
        // The runtime's stamp of the LFO slots held here (0: none yet).
        std::uint64_t lfoStamp = 0;
    };

    std::optional<VoiceHandle> activeLoop;
    RuntimeGlobalControlState global;
    // In ascending loop key order.
    int loopCount = 0;
    LoopEntry loops[kMaxLoops];

    const RuntimeLoopControlState* find(VoiceHandle handle) const;
};

class PublishedControlStatePool;

// A reader's hold on one published state: the state stays unchanged while held.
class ControlSnapshotLease
{
public:
    ControlSnapshotLease() = default;
    ControlSnapshotLease(const PublishedControlStatePool* pool, int index) : pool(pool), index(index) {}
    ControlSnapshotLease(ControlSnapshotLease&& other) noexcept;
    ControlSnapshotLease& operator=(ControlSnapshotLease&& other) noexcept;
    ControlSnapshotLease(const ControlSnapshotLease&) = delete;
    ControlSnapshotLease& operator=(const ControlSnapshotLease&) = delete;
    ~ControlSnapshotLease();

    const PublishedControlState* get() const;
    const PublishedControlState* operator->() const { return get(); }
    const PublishedControlState& operator*() const { return *get(); }

private:
    void release();

    const PublishedControlStatePool* pool = nullptr;
    int index = -1;
};

// Published states in buffers allocated once. The writer fills a buffer that
// is neither current nor held by a reader and then makes it current; a reader
// counts itself on the current buffer and checks that it stayed current.
// Nothing allocates, frees or waits on either side.
class PublishedControlStatePool
{
public:
    PublishedControlStatePool();

    // A free buffer, or null when every other buffer is held by readers.
    PublishedControlState* beginWrite();
    void commit(PublishedControlState* written);

    ControlSnapshotLease acquire() const;

private:
    friend class ControlSnapshotLease;
    static constexpr int kBuffers = 4;

    std::unique_ptr<PublishedControlState[]> buffers;
    mutable std::atomic<int> readers[kBuffers] = {};
    std::atomic<int> current{0};
};

} // namespace tolv::control
