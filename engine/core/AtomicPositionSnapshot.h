#pragma once

#include <atomic>
#include <cstdint>

namespace tolv
{

// A position and the timeline sample it belongs to, written by one thread at
// a time and read by any thread without a lock. The sequence counter is odd
// while a store is in progress; a reader retries until it sees one whole store.
class AtomicPositionSnapshot
{
public:
    struct Value
    {
        double positionSeconds = 0.0;
        std::uint64_t timelineSample = 0;
    };

    void store(double positionSeconds, std::uint64_t timelineSample);
    Value load() const;
    void reset();

private:
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<double> positionSeconds{0.0};
    std::atomic<std::uint64_t> timelineSample{0};
};

} // namespace tolv
