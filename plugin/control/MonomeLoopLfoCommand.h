#pragma once

#include "engine/core/VoiceHandle.h"

#include <optional>

namespace tolv::control
{

struct MonomeLoopLfoAxisConfig
{
    bool enabled = false;
    double min = 0.0;
    double max = 1.0;
};

// A grid page's change of one loop's pan, volume or rate and their LFOs.
struct MonomeLoopLfoCommand
{
    VoiceHandle loop;
    std::optional<double> pan;
    std::optional<double> volumeDb;
    std::optional<double> rate;
    std::optional<MonomeLoopLfoAxisConfig> panLfo;
    std::optional<MonomeLoopLfoAxisConfig> volumeLfo;
    std::optional<MonomeLoopLfoAxisConfig> rateLfo;
};

} // namespace tolv::control
