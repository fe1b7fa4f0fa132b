#pragma once

#include "ControlState.h"

namespace tolv
{
class Engine;

// Pushes every set engine-side field into the engine, in a fixed order.
void applyGlobalStateToEngine(Engine& engine, const RuntimeGlobalControlState& state);

} // namespace tolv
