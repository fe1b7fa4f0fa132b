/*
 * Maps each StatusCode to its enumerator name as a fixed string, so a status can be logged or
 * shown.
 */
#include "engine/core/Status.h"

namespace tolv
{

const char* statusCodeToString(StatusCode code)
{
    switch (code)
    {
    case StatusCode::Ok:
        return "Ok";
    case StatusCode::InvalidArgument:
        return "InvalidArgument";
    case StatusCode::InvalidVoiceId:
        return "InvalidVoiceId";
    case StatusCode::CapacityExceeded:
        return "CapacityExceeded";
    case StatusCode::NullPointer:
        return "NullPointer";
    case StatusCode::QueueOverflow:
        return "QueueOverflow";
    case StatusCode::InvalidState:
        return "InvalidState";
    }
    // Reached for any byte outside the enum's listed values, since the switch has no default.
    return "UnknownStatus";
}

} // namespace tolv
