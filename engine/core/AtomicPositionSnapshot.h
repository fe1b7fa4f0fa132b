#pragma once

#include "engine/core/SeqLockedValue.h"

#include <cstdint>

namespace tolv
{

// A position and the timeline sample it belongs to, written by one thread at
// a time and read by any thread without a lock. A reader always gets a pair
// from one store.
class AtomicPositionSnapshot
{
public:
    struct Value
    {
        double positionSeconds = 0.0;
        std::uint64_t timelineSample = 0;
    };

    void store(double positionSeconds, std::uint64_t timelineSample)
    {
        value.store(Value{positionSeconds, timelineSample});
    }

    Value load() const { return value.load(); }

    // Zero is stored like any other pair: a reader overlapping it retries
    // rather than mixing the old pair with the zeros.
    void reset() { value.store(Value{}); }

private:
    SeqLockedValue<Value> value;
};

} // namespace tolv
