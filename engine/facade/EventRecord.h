#pragma once

#include "engine/core/VoiceHandle.h"

#include <cstdint>

namespace tolv
{

enum class EventType : std::uint8_t
{
    LoopWrapped = 0,
    LoopBoundariesApplied = 1,
    RecordStopping = 2,
    RecordFinished = 3,
    TransportChanged = 4,
    QueueOverflow = 5,
};

// Something that happened inside a block, read by the caller after it.
struct EventRecord
{
    EventType type = EventType::LoopWrapped;
    // kInvalidVoiceId for engine-wide events.
    VoiceId voiceId = kInvalidVoiceId;
    std::uint32_t frameOffset = 0;
    std::uint64_t timelineSample = 0;
};

} // namespace tolv
