#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolv::monome::test
{

// Polls until the condition holds or the timeout passes; returns the condition.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace tolv::monome::test
