#pragma once

#include "engine/core/VoiceHandle.h"

#include <cstdint>

namespace tolv
{

enum class ScheduledCommandType : std::uint8_t
{
    None = 0,
    SetRecordEnabled = 1,
    SetPlaybackEnabled = 2,
    CutToPositionAndRate = 3,
    ExtendLoop = 4,
    CopyLoop = 5,
    SetLoopBoundaries = 6,
};

// A command stamped with the absolute timeline sample at which it acts.
// Extend and copy commands carry no parameters here: those stay in the loop
// editing request that scheduled them.
struct ScheduledCommand
{
    ScheduledCommandType type = ScheduledCommandType::None;
    VoiceId voiceId = 0;
    std::uint64_t sampleTime = 0;
    // Assigned by the scheduler; orders commands for the same sample.
    std::uint64_t sequence = 0;
    // Enable flag for record and playback commands (true when >= 0.5).
    double value = 0.0;
    double positionSeconds = 0.0;
    double rate = 1.0;
    double startSeconds = 0.0;
    double endSeconds = 0.0;

    bool enableFlag() const { return value >= 0.5; }
};

} // namespace tolv
