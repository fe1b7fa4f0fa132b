#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolv
{

// Bounded lock-free ring for exactly one producer thread and one consumer
// thread. Indices only grow; the slot is index mod Capacity. The producer
// fills a slot before publishing the write index (release), the consumer
// copies it out before publishing the read index (release). Each index and
// the drop counter sit on their own cache line so the two threads do not
// share one.
template <typename T, std::size_t Capacity> class SpscRing
{
    static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

public:
    static constexpr std::size_t capacity() { return Capacity; }

    // Producer side. A refused item is counted as dropped.
    bool tryPush(const T& item)
    {
        const std::uint64_t write = writeIndex.load(std::memory_order_relaxed);
        const std::uint64_t read = readIndex.load(std::memory_order_acquire);
        if (write - read >= Capacity)
        {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        slots[write & (Capacity - 1)] = item;
        writeIndex.store(write + 1, std::memory_order_release);
        return true;
    }

    // Consumer side.
    bool tryPop(T& item)
    {
        const std::uint64_t read = readIndex.load(std::memory_order_relaxed);
        const std::uint64_t write = writeIndex.load(std::memory_order_acquire);
        if (read == write)
            return false;
        item = slots[read & (Capacity - 1)];
        readIndex.store(read + 1, std::memory_order_release);
        return true;
    }

    std::uint64_t droppedCount() const { return dropped.load(std::memory_order_relaxed); }

private:
    alignas(64) std::atomic<std::uint64_t> readIndex{0};
    alignas(64) std::atomic<std::uint64_t> writeIndex{0};
    alignas(64) std::atomic<std::uint64_t> dropped{0};
    alignas(64) T slots[Capacity]{};
};

} // namespace tolv
