#pragma once

#include <cstdint>

namespace tolv
{

// Every buffer index written during the most recent processBlock, in order:
// one by one in indices, and as runs of indices one frame apart in one
// direction, so that a reader can handle a run as a whole. Both hold the
// same first kCapacity writes.
struct WriteActivitySnapshot
{
    static constexpr std::uint32_t kCapacity = 2048;

    struct Run
    {
        std::uint32_t first;
        std::uint32_t count;
        // +1 or -1.
        std::int32_t step;

        std::uint32_t last() const { return first + static_cast<std::uint32_t>(step) * (count - 1); }
        std::uint32_t lowest() const { return step > 0 ? first : last(); }
        std::uint32_t highest() const { return step > 0 ? last() : first; }
    };

    std::uint32_t indices[kCapacity];
    std::uint32_t count = 0;
    bool overflowed = false;
    Run runs[kCapacity];
    std::uint32_t runCount = 0;

    void clear()
    {
        count = 0;
        overflowed = false;
        runCount = 0;
    }
    // A write at index by a cursor moving by step (+1 or -1).
    void append(std::uint32_t index, std::int32_t step)
    {
        if (count >= kCapacity)
        {
            overflowed = true;
            return;
        }
        indices[count++] = index;
        Run* run = runCount > 0 ? &runs[runCount - 1] : nullptr;
        if (run != nullptr && run->step == step && index == run->last() + static_cast<std::uint32_t>(step))
            ++run->count;
        else
            runs[runCount++] = {index, 1, step};
    }
    // frames writes at first, first + step, ...: the same as appending each.
    void appendRun(std::uint32_t first, std::uint32_t frames, std::int32_t step)
    {
        if (frames == 0)
            return;
        append(first, step);
        const std::uint32_t room = kCapacity - count;
        const std::uint32_t rest = frames - 1 < room ? frames - 1 : room;
        for (std::uint32_t k = 1; k <= rest; ++k)
            indices[count++] = first + static_cast<std::uint32_t>(step) * k;
        runs[runCount - 1].count += rest;
        if (rest < frames - 1)
            overflowed = true;
    }
};

} // namespace tolv
