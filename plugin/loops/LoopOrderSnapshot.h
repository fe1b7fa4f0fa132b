#pragma once

#include "plugin/control/ParameterId.h"

#include "engine/core/VoiceHandle.h"

#include <cstdint>

namespace tolv
{

// The loops' handles in loop-number order, replaced as a whole at every change
// of the loop list and read by any thread.
struct LoopOrderSnapshot
{
    std::uint32_t count = 0;
    VoiceHandle handles[control::kMaxLoops];
    std::uint8_t loopNumbers[control::kMaxLoops] = {};
};

} // namespace tolv
