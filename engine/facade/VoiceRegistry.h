#pragma once

#include "engine/core/AtomicPositionSnapshot.h"
#include "engine/core/Status.h"
#include "engine/core/VoiceHandle.h"

#include <cstdint>
#include <memory>

namespace tolv
{

// Hands out voice slots and validates handles. Slot changes and handle checks
// run under the engine caller's exclusion; saved positions are readable from
// any thread.
class VoiceRegistry
{
public:
    struct SavedPosition
    {
        Status status;
        double positionSeconds = 0.0;
        std::uint64_t timelineSample = 0;
    };

    explicit VoiceRegistry(std::uint32_t slotCount);

    Result<VoiceHandle> createVoice();
    Status destroyVoice(VoiceHandle handle);

    Status validateHandle(VoiceHandle handle) const;
    bool isHandleActive(VoiceHandle handle) const;
    Result<VoiceHandle> getHandleForVoiceId(VoiceId id) const;
    bool isVoiceIdInRange(VoiceId id) const { return id < slotCount; }

    std::uint32_t maxVoices() const { return slotCount; }
    std::uint32_t activeVoiceCount() const { return activeCount; }

    Status setSavedPosition(VoiceHandle handle, std::uint64_t timelineSample, double positionSeconds);
    SavedPosition getSavedPosition(VoiceHandle handle) const;

private:
    struct Slot
    {
        bool active = false;
        std::uint32_t generation = 1;
        AtomicPositionSnapshot savedPosition;
    };

    std::unique_ptr<Slot[]> slots;
    std::uint32_t slotCount = 0;
    std::uint32_t activeCount = 0;
};

// Inline: every engine call on a loop checks its handle first.
inline bool VoiceRegistry::isHandleActive(VoiceHandle handle) const
{
    if (handle.id == kInvalidVoiceId || handle.generation == 0 || handle.id >= slotCount)
        return false;
    const Slot& slot = slots[handle.id];
    return slot.active && slot.generation == handle.generation;
}

inline Status VoiceRegistry::validateHandle(VoiceHandle handle) const
{
    return makeStatus(isHandleActive(handle) ? StatusCode::Ok : StatusCode::InvalidVoiceId);
}

} // namespace tolv
