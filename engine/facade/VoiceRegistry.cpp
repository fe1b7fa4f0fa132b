/*
 * Keeps a fixed array of slots, and a handle is a slot id plus that slot's generation. Destroying
 * a voice bumps the generation (7 becomes 8, 0xFFFFFFFF becomes 1), so older handles fail
 * isHandleActive even after the slot is handed out again. Saved positions are cleared on both
 * create and destroy.
 */
#include "engine/facade/VoiceRegistry.h"

#include <cmath>

namespace tolv
{

VoiceRegistry::VoiceRegistry(std::uint32_t count) : slots(new Slot[count]), slotCount(count) {}

Result<VoiceHandle> VoiceRegistry::createVoice()
{
    if (activeCount >= slotCount)
        return {makeStatus(StatusCode::CapacityExceeded), kInvalidVoiceHandle};

    // The lowest free id is taken first, so ids of destroyed voices are reused.
    for (std::uint32_t id = 0; id < slotCount; ++id)
    {
        Slot& slot = slots[id];
        if (slot.active)
            continue;
        slot.active = true;
        slot.savedPosition.reset();
        ++activeCount;
        return {makeStatus(StatusCode::Ok), VoiceHandle{id, slot.generation}};
    }
    return {makeStatus(StatusCode::CapacityExceeded), kInvalidVoiceHandle};
}

Status VoiceRegistry::destroyVoice(VoiceHandle handle)
{
    if (!isHandleActive(handle))
        return makeStatus(StatusCode::InvalidVoiceId);

    Slot& slot = slots[handle.id];
    slot.active = false;
    slot.savedPosition.reset();
    // Generation 0 is reserved for the invalid handle.
    slot.generation = slot.generation == 0xFFFFFFFFu ? 1u : slot.generation + 1u;
    --activeCount;
    return makeStatus(StatusCode::Ok);
}

Result<VoiceHandle> VoiceRegistry::getHandleForVoiceId(VoiceId id) const
{
    // The range check comes first, so an out-of-range id never indexes the array.
    if (!isVoiceIdInRange(id) || !slots[id].active)
        return {makeStatus(StatusCode::InvalidVoiceId), kInvalidVoiceHandle};
    return {makeStatus(StatusCode::Ok), VoiceHandle{id, slots[id].generation}};
}

Status VoiceRegistry::setSavedPosition(VoiceHandle handle, std::uint64_t timelineSample,
                                       double positionSeconds)
{
    if (!isHandleActive(handle))
        return makeStatus(StatusCode::InvalidVoiceId);
    // Infinite and NaN positions are refused; the timeline sample is stored as given.
    if (!std::isfinite(positionSeconds))
        return makeStatus(StatusCode::InvalidArgument);
    slots[handle.id].savedPosition.store(positionSeconds, timelineSample);
    return makeStatus(StatusCode::Ok);
}

VoiceRegistry::SavedPosition VoiceRegistry::getSavedPosition(VoiceHandle handle) const
{
    if (!isHandleActive(handle))
        return {makeStatus(StatusCode::InvalidVoiceId), 0.0, 0};
    const auto value = slots[handle.id].savedPosition.load();
    return {makeStatus(StatusCode::Ok), value.positionSeconds, value.timelineSample};
}

} // namespace tolv
