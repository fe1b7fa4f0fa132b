#pragma once

#include <cstdint>
#include <string>

namespace tolv::monome
{

// One grid as a transport sees it; copied by value between threads.
struct GridDeviceInfo
{
    std::string path;     // device path, or "serialosc:" + the daemon's device id
    std::string serial;   // device serial, or the daemon's device id
    std::string name;     // friendly name, or the daemon's device type
    std::string protocol; // protocol name, or "serialosc"
    std::int32_t rows = 0;
    std::int32_t cols = 0;
};

} // namespace tolv::monome
