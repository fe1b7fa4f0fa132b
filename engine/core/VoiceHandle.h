#pragma once

#include <cstdint>

namespace tolv
{

using VoiceId = std::uint32_t;

inline constexpr VoiceId kInvalidVoiceId = 0xFFFFFFFFu;

// A slot id and the slot's generation when the handle was made: destroying a
// voice advances the generation, so old handles to the slot stop working.
struct VoiceHandle
{
    VoiceId id = kInvalidVoiceId;
    std::uint32_t generation = 0;

    constexpr bool operator==(const VoiceHandle& other) const
    {
        return id == other.id && generation == other.generation;
    }
    constexpr bool operator!=(const VoiceHandle& other) const { return !(*this == other); }
};

inline constexpr VoiceHandle kInvalidVoiceHandle{};

} // namespace tolv
