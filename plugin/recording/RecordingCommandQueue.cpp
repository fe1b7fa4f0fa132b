/*
 * Stores a posted command under the spin lock until the audio thread drains it.
 */
#include "RecordingCommandQueue.h"

namespace tolv
{

bool RecordingCommandQueue::post(const RecordingCommand& command)
{
    control::ScopedSpinLock held(lock);
    if (size == kCapacity)
        return false;
    commands[size++] = command;
    return true;
}

} // namespace tolv
