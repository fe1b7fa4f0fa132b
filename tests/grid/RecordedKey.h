#pragma once

#include <cstdint>

namespace tolv::monome::test
{

// One key event as a handler received it.
struct RecordedKey
{
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    bool pressed = false;

    bool operator==(const RecordedKey& other) const
    {
        return x == other.x && y == other.y && pressed == other.pressed;
    }
};

} // namespace tolv::monome::test
