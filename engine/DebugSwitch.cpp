/*
 * Reads on/off debug switches from environment variables; the head-logging switch is read once and
 * cached for the process.
 */
#include "engine/DebugSwitch.h"

#include <cstdlib>

namespace tolv
{

bool readDebugSwitch(const char* variableName)
{
    const char* value = std::getenv(variableName);
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

bool isHeadDebugLoggingEnabled()
{
    static const bool enabled = readDebugSwitch("TOLV_DEBUG_HEADS");
    return enabled;
}

} // namespace tolv
