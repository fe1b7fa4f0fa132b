// What callers ask about a loop.

#include "engine/Engine.h"

namespace tolv
{

Result<bool> Engine::getPlaybackEnabled(VoiceHandle handle) const
{
    const Status checked = checkHandle(handle);
    // An invalid handle gives its error status with false, and voices is indexed only after the
    // check has passed.
    return {checked, checked.ok() && voices[handle.id].isPlaybackEnabled()};
}

Result<bool> Engine::getRecordEnabled(VoiceHandle handle) const
{
    const Status checked = checkHandle(handle);
    return {checked, checked.ok() && voices[handle.id].isRecordEnabled()};
}

} // namespace tolv
