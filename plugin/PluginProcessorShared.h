#pragma once

#include "engine/core/Status.h"
#include "engine/core/VoiceHandle.h"

#include <cstdint>
#include <vector>

namespace tolv
{

// One loop of the processor: its engine handle, the number the user sees and
// the audio memory the engine plays and records through the handle.
struct LoopSlot
{
    VoiceHandle handle;
    std::uint8_t loopNumber = 0;
    std::vector<double> bufferLeft;
    std::vector<double> bufferRight;
    std::int32_t midiChannelMode = 0;
    std::int32_t noteMode = 0;
    bool recordPrimed = false;
};

inline constexpr std::uint8_t kMaxLoopNumber = 16;

// The 64-bit handle with its two halves swapped: the key of every per-loop map.
inline std::uint64_t runtimeLoopKey(VoiceHandle handle)
{
    return (static_cast<std::uint64_t>(handle.id) << 32) | handle.generation;
}

inline bool sameLoopHandle(VoiceHandle a, VoiceHandle b)
{
    return a.id == b.id && a.generation == b.generation;
}

// Spare buffer around a loop's window: 10 s before and after it.
inline double paddedLoopAllocationSeconds(double seconds)
{
    return (seconds > 0.0 ? seconds : 0.0) + 20.0;
}

// "ok", "invalid_argument", ... as written to the log.
const char* presetStatusCodeToString(StatusCode code);

} // namespace tolv
