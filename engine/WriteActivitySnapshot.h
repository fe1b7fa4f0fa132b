#pragma once

#include <cstdint>

namespace tolv
{

// Every buffer index written during the most recent processBlock, in order
// (the first kCapacity of them), also seen as runs of indices one frame
// apart in one direction, so that a reader can handle a run as a whole.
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

    std::uint32_t runCount() const { return runs; }
    Run run(std::uint32_t k) const
    {
        const std::uint32_t begin = runStarts[k];
        const std::uint32_t end = k + 1 < runs ? runStarts[k + 1] : count;
        return {indices[begin], end - begin, runSteps[k]};
    }

    void clear()
    {
        count = 0;
        overflowed = false;
        runs = 0;
    }
    // A write at index by a cursor moving by step (+1 or -1). A run is kept
    // as where it starts in indices: extending one stores nothing more.
    void append(std::uint32_t index, std::int32_t step)
    {
        if (count >= kCapacity)
        {
            overflowed = true;
            return;
        }
        if (runs == 0 || index != nextInRun || step != runSteps[runs - 1])
        {
            runStarts[runs] = count;
            runSteps[runs] = step;
            ++runs;
        }
        indices[count++] = index;
        nextInRun = index + static_cast<std::uint32_t>(step);
    }
    // frames writes at first, first + step, ...: the same as appending each.
    void appendRun(std::uint32_t first, std::uint32_t frames, std::int32_t step)
    {
        if (frames == 0)
            return;
        append(first, step);
        const std::uint32_t room = kCapacity - count;
        const std::uint32_t rest = frames - 1 < room ? frames - 1 : room;
        std::uint32_t* const next = indices + count;
        for (std::uint32_t k = 0; k < rest; ++k)
            next[k] = first + static_cast<std::uint32_t>(step) * (k + 1);
        count += rest;
        nextInRun = first + static_cast<std::uint32_t>(step) * (rest + 1);
        if (rest < frames - 1)
            overflowed = true;
    }

private:
    std::uint32_t runStarts[kCapacity];
    std::int32_t runSteps[kCapacity];
    std::uint32_t runs = 0;
    std::uint32_t nextInRun = 0;
};

} // namespace tolv
