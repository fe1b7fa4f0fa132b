/*
 * Publishes a position and its timeline sample as one pair under a sequence count. The writer
 * makes the count odd, stores both values, then makes it even again. A reader retries while the
 * count is odd or has changed during its reads, so it never returns a mix of two stores.
 */
#include "engine/core/AtomicPositionSnapshot.h"

namespace tolv
{

void AtomicPositionSnapshot::store(double newPositionSeconds, std::uint64_t newTimelineSample)
{
    sequence.fetch_add(1, std::memory_order_acq_rel);
    timelineSample.store(newTimelineSample, std::memory_order_relaxed);
    positionSeconds.store(newPositionSeconds, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    sequence.fetch_add(1, std::memory_order_release);
}

AtomicPositionSnapshot::Value AtomicPositionSnapshot::load() const
{
    for (;;)
    {
        const auto before = sequence.load(std::memory_order_acquire);
        if ((before & 1u) != 0)
            continue;
        Value value;
        value.timelineSample = timelineSample.load(std::memory_order_relaxed);
        value.positionSeconds = positionSeconds.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence.load(std::memory_order_relaxed) == before)
            return value;
    }
}

void AtomicPositionSnapshot::reset()
{
    store(0.0, 0);
    // The count returns to zero, an even value.
    sequence.store(0, std::memory_order_release);
}

} // namespace tolv
