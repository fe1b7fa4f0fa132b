/*
 * Maps each StatusCode to the lowercase text written to the log. A value outside the listed cases
 * falls through the switch to "unknown_status".
 */
#include "PluginProcessorShared.h"

namespace tolv
{

const char* presetStatusCodeToString(StatusCode code)
{
    switch (code)
    {
    case StatusCode::Ok:
        return "ok";
    case StatusCode::InvalidArgument:
        return "invalid_argument";
    case StatusCode::InvalidVoiceId:
        return "invalid_voice_id";
    case StatusCode::CapacityExceeded:
        return "capacity_exceeded";
    case StatusCode::NullPointer:
        return "null_pointer";
    case StatusCode::QueueOverflow:
        return "queue_overflow";
    case StatusCode::InvalidState:
        return "invalid_state";
    }
    // Reached only for values not named in the switch, such as a code cast from an out-of-range
    // integer.
    return "unknown_status";
}

} // namespace tolv
