#pragma once

#include "engine/core/BufferWriteJournal.h"

#include <algorithm>
#include <cstdint>

namespace tolv
{

// A voice's view of its caller-owned buffer: the loop region, the span known
// to hold recorded material, and the span a recording or load established
// (what normalised positions refer to).
struct LoopBufferState
{
    double* left = nullptr;
    double* right = nullptr;
    std::uint32_t bufferFrames = 0;
    std::uint32_t loopStartFrame = 0;
    std::uint32_t loopEndFrame = 0;
    std::uint32_t recordedStartFrame = 0;
    std::uint32_t recordedEndFrame = 0;
    bool hasRecordedReferenceSpan = false;
    std::uint32_t recordedReferenceStartFrame = 0;
    std::uint32_t recordedReferenceEndFrame = 0;
    bool bufferModified = false;
    // Set while a save copies the buffer; every write outside the transport reports here.
    BufferWriteJournal* writeJournal = nullptr;

    bool hasBuffer() const { return left != nullptr && right != nullptr && bufferFrames > 0; }
    bool hasRegion() const { return loopEndFrame > loopStartFrame; }
    std::uint32_t loopLength() const { return hasRegion() ? loopEndFrame - loopStartFrame : 0; }

    // Frames first to last changed, whether or not they now count as recorded.
    void noteOverwritten(std::uint32_t first, std::uint32_t last)
    {
        if (writeJournal != nullptr)
            writeJournal->markRange(first, last);
    }
    // A frame was written: it now holds recorded material.
    void markWritten(std::uint32_t index) { markWrittenRange(index, index); }
    // Frames first to last were written (not necessarily all between them):
    // the same as marking each of them.
    void markWrittenRange(std::uint32_t first, std::uint32_t last)
    {
        bufferModified = true;
        recordedStartFrame = std::min(recordedStartFrame, first);
        recordedEndFrame = std::max(recordedEndFrame, std::min(last + 1, bufferFrames));
    }
};

} // namespace tolv
