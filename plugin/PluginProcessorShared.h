#pragma once

namespace tolv
{

// A debug switch is an environment variable that is on when it is set,
// non-empty and does not start with '0'. Callers read each switch once per
// process and keep the answer.
bool debugSwitchValueIsOn(const char* value);
bool readDebugSwitch(const char* name);

} // namespace tolv
