#pragma once

#include "dsp/LaneWidth.h"
#include "engine/core/LoopBufferState.h"

#include <cstdint>

namespace tolv
{

// Reads a held note where its rate and level stay put, four frames at a
// time in vector lanes where the CPU has them (AVX2 or AVX-512, chosen at
// run time). Every lane runs the one-frame read's operations in the same
// order, so the output and the phase come out bit for bit as frame by frame.
class SteadyNoteReader
{
public:
    // The widest width this CPU runs.
    SteadyNoteReader();

    // A width the CPU lacks falls back to the widest it has. Two lanes read
    // nothing here: the caller's one-frame read does it all.
    void setLaneWidth(LaneWidth width);
    LaneWidth laneWidth() const { return width; }
    // False for two lanes: addGroups then never reads a frame.
    bool readsGroups() const { return groups != nullptr; }

    // The frames a call read and the phase after them.
    struct Progress
    {
        std::uint32_t frames = 0;
        double phase = 0.0;
    };

    // Adds level times the Hermite read at phase, phase + rate, ... to
    // left[k] and right[k] in whole groups of four frames, while no step
    // reaches the loop seam (rate >= 0: loopEnd; rate < 0: below loopStart)
    // and every read's taps lie inside the buffer without wrapping. The
    // frames done are a multiple of four, at most count. The phase goes in
    // and out by value, so that the caller's stays in a register.
    Progress addGroups(const LoopBufferState& buffer, double phase, double rate, double level, double* left,
                       double* right, std::uint32_t count) const
    {
        if (groups == nullptr)
            return {0, phase};
        return groups(buffer, phase, rate, level, left, right, count);
    }

private:
    using GroupFunction = Progress (*)(const LoopBufferState&, double, double, double, double*, double*,
                                       std::uint32_t);

    LaneWidth width = LaneWidth::Two;
    GroupFunction groups = nullptr;
};

} // namespace tolv
