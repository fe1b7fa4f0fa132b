#pragma once

#include <chrono>

namespace tolv::monome
{

// When the key now being delivered reached the machine and the grid worker,
// for telling the kernel's share of key latency from ours. Valid only inside
// the key handler, on the worker thread.
struct KeyArrival
{
    // The worker had the input in hand (its wait ended, or its read began).
    std::chrono::steady_clock::time_point readAt{};
    // The kernel took the datagram in; the epoch when not known (serial, or UDP without receive timestamps).
    std::chrono::system_clock::time_point kernelReceivedAt{};
};

} // namespace tolv::monome
