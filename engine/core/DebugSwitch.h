#pragma once

namespace tolv
{

// A debug switch is an environment variable that is on when set, non-empty
// and not starting with '0'. Callers cache the answer once per process.
bool readDebugSwitch(const char* variableName);
bool debugSwitchValueIsOn(const char* value);

// "TOLV_DEBUG_HEADS": one stderr line per explicit cut and boundary wrap.
bool isHeadDebugLoggingEnabled();

} // namespace tolv
