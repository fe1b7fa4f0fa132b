/*
 * Parses a profile name and turns a profile into window-apply timing. One frame count per profile
 * sets both the least interval between window re-applies and the tolerance below which window
 * moves are ignored.
 */
#include "ControlPolicy.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tolv::control
{

ControlPolicyProfile controlPolicyProfileFromText(const char* text)
{
    if (text == nullptr)
        return ControlPolicyProfile::Default;
    // Each byte is lowercased through unsigned char, because passing a negative char to tolower is
    // undefined.
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "smooth")
        return ControlPolicyProfile::Smooth;
    if (lower == "lowcpu" || lower == "low_cpu")
        return ControlPolicyProfile::LowCpu;
    return ControlPolicyProfile::Default;
}

ControlPolicy controlPolicyForProfile(ControlPolicyProfile profile, double sampleRate)
{
    double frames = 2048.0;
    if (profile == ControlPolicyProfile::Smooth)
        frames = 1024.0;
    else if (profile == ControlPolicyProfile::LowCpu)
        frames = 4096.0;
    // Default at 48000 Hz gives 2048/16384 = 0.125 s between applies and 2048/48000 ≈ 0.043 s of
    // tolerance. Smooth halves both and LowCpu doubles them. A sample rate below 1 is treated as
    // 1, so the division never blows up.
    return {frames / 16384.0, frames / std::max(sampleRate, 1.0)};
}

} // namespace tolv::control
