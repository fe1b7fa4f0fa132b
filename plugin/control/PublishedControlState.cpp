/*
 * Implements the pool of published control states and the lease that keeps one of them readable.
 * beginWrite hands the writer a buffer that is neither current nor counted by a reader, and commit
 * makes that buffer current. acquire raises the current buffer's reader count, and the lease's
 * release lowers it again, so a buffer with a nonzero count is never rewritten.
 */
#include "PublishedControlState.h"

namespace tolv::control
{

const RuntimeLoopControlState* PublishedControlState::find(VoiceHandle handle) const
{
    // A linear scan over the first loopCount entries. The pointer it returns lives in this buffer
    // and is valid only while its lease is held.
    for (int i = 0; i < loopCount; ++i)
        if (loops[i].handle == handle)
            return &loops[i].state;
    return nullptr;
}

ControlSnapshotLease::ControlSnapshotLease(ControlSnapshotLease&& other) noexcept
    : pool(other.pool), index(other.index)
{
    // The source is left empty, so its destructor releases nothing and the count is lowered only
    // once.
    other.pool = nullptr;
    other.index = -1;
}

ControlSnapshotLease& ControlSnapshotLease::operator=(ControlSnapshotLease&& other) noexcept
{
    if (this != &other)
    {
        // Drops this lease's own hold before taking the other's, so its old buffer can be reused.
        release();
        pool = other.pool;
        index = other.index;
        other.pool = nullptr;
        other.index = -1;
    }
    return *this;
}

ControlSnapshotLease::~ControlSnapshotLease()
{
    release();
}

const PublishedControlState* ControlSnapshotLease::get() const
{
    return pool != nullptr ? &pool->buffers[index] : nullptr;
}

void ControlSnapshotLease::release()
{
    if (pool != nullptr)
        pool->readers[index].fetch_sub(1);
    pool = nullptr;
    index = -1;
}

PublishedControlStatePool::PublishedControlStatePool()
    : buffers(std::make_unique<PublishedControlState[]>(kBuffers))
{
}

PublishedControlState* PublishedControlStatePool::beginWrite()
{
    const int live = current.load();
    for (int i = 0; i < kBuffers; ++i)
        if (i != live && readers[i].load() == 0)
            return &buffers[i];
    return nullptr;
}

void PublishedControlStatePool::commit(PublishedControlState* written)
{
    // The index is derived from the pointer, so written must come from this pool's beginWrite.
    current.store(static_cast<int>(written - buffers.get()));
}

ControlSnapshotLease PublishedControlStatePool::acquire() const
{
    for (;;)
    {
        const int index = current.load();
        readers[index].fetch_add(1);
        // Still current: the writer never picks a current or held buffer.
        if (current.load() == index)
            return ControlSnapshotLease(this, index);
        readers[index].fetch_sub(1);
    }
}

} // namespace tolv::control
