#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace tolv::monome
{

// Bounded single-producer single-consumer queue with its storage inside, so
// neither side allocates, locks or waits: the grid worker pushes key events and
// the audio thread pops them. A full queue refuses the new element.
template <typename T, std::size_t Capacity>
class SpscQueue
{
    static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

public:
    bool push(const T& value)
    {
        const auto tail = writeIndex.load(std::memory_order_relaxed);
        if (tail - readIndex.load(std::memory_order_acquire) == Capacity)
            return false;
        slots[tail & (Capacity - 1)] = value;
        writeIndex.store(tail + 1, std::memory_order_release);
        return true;
    }

    bool pop(T& value)
    {
        const auto head = readIndex.load(std::memory_order_relaxed);
        if (head == writeIndex.load(std::memory_order_acquire))
            return false;
        value = slots[head & (Capacity - 1)];
        readIndex.store(head + 1, std::memory_order_release);
        return true;
    }

    bool empty() const
    {
        return readIndex.load(std::memory_order_acquire) == writeIndex.load(std::memory_order_acquire);
    }

private:
    std::array<T, Capacity> slots{};
    // Apart, so the two threads do not share a cache line.
    alignas(64) std::atomic<std::size_t> writeIndex{0};
    alignas(64) std::atomic<std::size_t> readIndex{0};
};

} // namespace tolv::monome
