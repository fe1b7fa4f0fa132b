#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tolv
{

// A value written by one thread and read by any thread without a lock: the
// writer never waits, a reader retries while a write is in progress. The
// value is held in atomic words so that a reader racing a write is well
// defined and then discarded. The count only grows: a reader never sees the
// same count before and after a write.
template <typename T> class SeqLockedValue
{
    static_assert(std::is_trivially_copyable_v<T>, "copied word by word");

public:
    void store(const T& value)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        const std::uint64_t start = sequence.load(std::memory_order_relaxed);
        sequence.store(start + 1, std::memory_order_relaxed);
        // Each word is stored with release rather than after one release
        // fence: a reader that sees a new word then sees the odd count.
        // ThreadSanitizer models this ordering (it does not model fences),
        // and on x86 it costs nothing.
        for (std::size_t i = 0; i < kWords; ++i)
            words[i].store(wordOf(bytes, i), std::memory_order_release);
        sequence.store(start + 2, std::memory_order_release);
    }

    // The writer's store, skipped when the value is already there (the writer
    // reads its own words with no retry); true when it stored.
    bool storeIfChanged(const T& value)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
        for (std::size_t i = 0; i < kWords; ++i)
            if (words[i].load(std::memory_order_relaxed) != wordOf(bytes, i))
            {
                store(value);
                return true;
            }
        return false;
    }

    T load() const
    {
        std::uint64_t buffer[kWords];
        for (;;)
        {
            const std::uint64_t before = sequence.load(std::memory_order_acquire);
            if ((before & 1u) != 0)
                continue;
            // Acquire on each word, not one fence: keeps the second look at
            // the count after every word, in a way ThreadSanitizer checks.
            for (std::size_t i = 0; i < kWords; ++i)
                buffer[i] = words[i].load(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == before)
                break;
        }
        T value;
        std::memcpy(&value, buffer, sizeof(T));
        return value;
    }

private:
    static constexpr std::size_t kWords = (sizeof(T) + 7) / 8;
    static constexpr std::size_t kFullWords = sizeof(T) / 8;

    // Word i of the value, read straight from it (no whole copy first); a
    // last word the value does not fill is zero-padded.
    static std::uint64_t wordOf(const unsigned char* bytes, std::size_t i)
    {
        std::uint64_t word = 0;
        if (i < kFullWords)
            std::memcpy(&word, bytes + 8 * i, sizeof(word));
        else
            std::memcpy(&word, bytes + 8 * i, sizeof(T) - 8 * kFullWords);
        return word;
    }

    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uint64_t> words[kWords] = {};
};

} // namespace tolv
