#pragma once

#include "plugin/control/SpinLock.h"

#include "engine/core/VoiceHandle.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolv
{

// A recording command another thread asked the audio thread to run.
struct RecordingCommand
{
    enum class Kind : std::uint8_t
    {
        Toggle,
        StopFromUser,
    };
    Kind kind = Kind::Toggle;
    VoiceHandle loop;
};

// Commands in the order they were posted, in fixed storage. Posters take the
// lock for one store; the audio thread only tries it, so it never waits.
class RecordingCommandQueue
{
public:
    static constexpr std::size_t kCapacity = 64;

    // False when the queue is full.
    bool post(const RecordingCommand& command);

    // Runs run(command) for every queued command in order and empties the
    // queue; false (nothing run) when onlyTry and a poster holds the lock.
    template <typename Run> bool drain(bool onlyTry, Run&& run)
    {
        if (onlyTry)
        {
            if (!lock.tryLock())
                return false;
        }
        else
            lock.lock();
        std::array<RecordingCommand, kCapacity> taken;
        const std::size_t count = size;
        for (std::size_t i = 0; i < count; ++i)
            taken[i] = commands[i];
        size = 0;
        lock.unlock();
        // Run outside the lock: a command must not hold up the posters.
        for (std::size_t i = 0; i < count; ++i)
            run(taken[i]);
        return true;
    }

private:
    control::SpinLock lock;
    std::array<RecordingCommand, kCapacity> commands{};
    std::size_t size = 0;
};

} // namespace tolv
