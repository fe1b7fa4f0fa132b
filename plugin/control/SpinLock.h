#pragma once

#include <atomic>
#include <thread>

namespace tolv::control
{

// A lock held only for a few instructions. The audio thread only ever tries it.
class SpinLock
{
public:
    bool tryLock() { return !locked.exchange(true, std::memory_order_acquire); }

    void lock()
    {
        while (!tryLock())
            while (locked.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }

    void unlock() { locked.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked{false};
};

class ScopedSpinLock
{
public:
    explicit ScopedSpinLock(SpinLock& l) : lock(l) { lock.lock(); }
    ~ScopedSpinLock() { lock.unlock(); }
    ScopedSpinLock(const ScopedSpinLock&) = delete;
    ScopedSpinLock& operator=(const ScopedSpinLock&) = delete;

private:
    SpinLock& lock;
};

} // namespace tolv::control
