#pragma once

#include <cstdint>

namespace tolv
{

// Every buffer index written during the most recent processBlock, in order
// (the first kCapacity of them). Writes appended as a run, one frame apart
// in one direction, are remembered as that run too, so that a reader can
// handle them as a whole.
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
    // The span of the writes past kCapacity, valid when overflowed.
    std::uint32_t unstoredLowest = 0;
    std::uint32_t unstoredHighest = 0;

    void clear()
    {
        count = 0;
        overflowed = false;
        marks = 0;
    }
    void append(std::uint32_t index)
    {
        if (count < kCapacity)
            indices[count++] = index;
        else
            noteUnstored(index, index);
    }
    // frames writes at first, first + step, ...: the same as appending each.
    void appendRun(std::uint32_t first, std::uint32_t frames, std::int32_t step)
    {
        const std::uint32_t room = kCapacity - count;
        const std::uint32_t stored = frames < room ? frames : room;
        if (stored > 0)
            runMarks[marks++] = {count, stored, step};
        std::uint32_t* const next = indices + count;
        for (std::uint32_t k = 0; k < stored; ++k)
            next[k] = first + static_cast<std::uint32_t>(step) * k;
        count += stored;
        if (stored < frames)
        {
            const std::uint32_t from = first + static_cast<std::uint32_t>(step) * stored;
            const std::uint32_t to = first + static_cast<std::uint32_t>(step) * (frames - 1);
            noteUnstored(step > 0 ? from : to, step > 0 ? to : from);
        }
    }
    // Calls visit(run) for all the writes in order: runs appended as one,
    // and each other write as a run of its own.
    template <typename Visit> void forEachRun(Visit&& visit) const
    {
        std::uint32_t position = 0;
        auto visitSingles = [&](std::uint32_t end)
        {
            for (; position < end; ++position)
                visit(Run{indices[position], 1, 1});
        };
        for (std::uint32_t k = 0; k < marks; ++k)
        {
            const RunMark& mark = runMarks[k];
            visitSingles(mark.start);
            visit(Run{indices[mark.start], mark.length, mark.step});
            position = mark.start + mark.length;
        }
        visitSingles(count);
    }

private:
    void noteUnstored(std::uint32_t lowest, std::uint32_t highest)
    {
        unstoredLowest = overflowed && unstoredLowest < lowest ? unstoredLowest : lowest;
        unstoredHighest = overflowed && unstoredHighest > highest ? unstoredHighest : highest;
        overflowed = true;
    }

    // Where in indices a run appended as one lies.
    struct RunMark
    {
        std::uint32_t start;
        std::uint32_t length;
        std::int32_t step;
    };

    RunMark runMarks[kCapacity];
    std::uint32_t marks = 0;
};

} // namespace tolv
