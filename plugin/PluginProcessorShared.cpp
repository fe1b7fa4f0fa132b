#include "PluginProcessorShared.h"

#include <cstdlib>

namespace tolv
{

bool debugSwitchValueIsOn(const char* value)
{
    return value != nullptr && value[0] != '\0' && value[0] != '0';
}

bool readDebugSwitch(const char* name)
{
    return debugSwitchValueIsOn(std::getenv(name));
}

} // namespace tolv
