#pragma once

#include "engine/tape/SubHead.h"

#include <cstdint>

namespace tolv
{

enum class PlayheadKind : std::uint8_t
{
    TransportActive = 0,
    TransportInactive = 1,
    Note = 2,
};

// One sounding head of a loop as the editor draws it.
struct PlayheadSnapshot
{
    PlayheadKind kind = PlayheadKind::TransportActive;
    HeadState state = HeadState::Stopped;
    double positionSeconds = 0.0;
    // In the loop region, reduced to [0, 1); 0 for an empty region.
    double normalizedPosition = 0.0;
    double rate = 0.0;
    double level = 0.0;
    // MIDI note number; 0 for transport heads.
    std::uint8_t note = 0;
    bool fadingOut = false;
};

} // namespace tolv
