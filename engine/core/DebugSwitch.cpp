/*
 * Reads debug switches from environment variable values: "1" or "yes" turns one on, while unset,
 * empty or a leading '0' does not.
 */
#include "engine/core/DebugSwitch.h"

#include <cstdlib>

namespace tolv
{

bool debugSwitchValueIsOn(const char* value)
{
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

bool readDebugSwitch(const char* variableName)
{
    return debugSwitchValueIsOn(std::getenv(variableName));
}

bool isHeadDebugLoggingEnabled()
{
    static const bool enabled = readDebugSwitch("TOLV_DEBUG_HEADS");
    return enabled;
}

} // namespace tolv
