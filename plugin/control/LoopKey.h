#pragma once

#include "ParameterId.h"

#include "engine/core/VoiceHandle.h"

#include <cstdint>

namespace tolv::control
{

// Per-loop records live in fixed storage, one entry per engine voice slot:
// a slot holds at most one live loop, and a newer generation replaces an older one.
inline std::uint64_t loopKeyOf(VoiceHandle handle)
{
    return (static_cast<std::uint64_t>(handle.id) << 32) | handle.generation;
}

inline VoiceHandle handleOfLoopKey(std::uint64_t key)
{
    return {static_cast<VoiceId>(key >> 32), static_cast<std::uint32_t>(key)};
}

// The entry index of a handle, or -1 when it lies outside the 16 slots.
inline int loopEntryIndex(VoiceHandle handle)
{
    return handle.id < static_cast<VoiceId>(kMaxLoops) ? static_cast<int>(handle.id) : -1;
}

template <typename T> struct KeyedLoopEntry
{
    bool used = false;
    VoiceHandle handle;
    T value{};
};

} // namespace tolv::control
