#pragma once

#include "ControlState.h"

namespace tolv
{
class Engine;

// Pushes the set engine-side fields into the engine, in a fixed order. With
// pushed, only those that differ from it: a smoother given its own target
// again would start its ramp over.
void applyGlobalStateToEngine(Engine& engine, const RuntimeGlobalSettings& state,
                              const RuntimeGlobalSettings* pushed = nullptr);

} // namespace tolv
