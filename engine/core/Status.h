#pragma once

#include <cstdint>

// The engine's only error channel: every operation returns a status code and
// none throws.

namespace tolv
{

enum class StatusCode : std::uint8_t
{
    Ok = 0,
    InvalidArgument = 1,
    InvalidVoiceId = 2,
    CapacityExceeded = 3,
    NullPointer = 4,
    QueueOverflow = 5,
    InvalidState = 6,
};

struct Status
{
    StatusCode code = StatusCode::Ok;

    constexpr bool ok() const { return code == StatusCode::Ok; }
    constexpr bool operator==(const Status& other) const { return code == other.code; }
    constexpr bool operator!=(const Status& other) const { return code != other.code; }
};

constexpr Status makeStatus(StatusCode code)
{
    return Status{code};
}

// The value is meaningful only when the status is Ok; otherwise it is the
// type's default.
template <typename T> struct Result
{
    Status status;
    T value{};
};

const char* statusCodeToString(StatusCode code);

} // namespace tolv
