#pragma once

#include <cstdint>

namespace tolv::control
{

enum class ControlPolicyProfile : std::uint8_t
{
    Default = 0,
    Smooth = 1,
    LowCpu = 2,
};

// "smooth" or "lowcpu"/"low_cpu" in any case; anything else (or null) is the default.
ControlPolicyProfile controlPolicyProfileFromText(const char* text);

struct ControlPolicy
{
    // Least time between two window re-applies of one loop.
    double minWindowApplyIntervalSeconds = 0.125;
    // Start and length moves smaller than this are not re-applied.
    double windowToleranceSeconds = 2048.0 / 48000.0;
};

ControlPolicy controlPolicyForProfile(ControlPolicyProfile profile, double sampleRate);

} // namespace tolv::control
