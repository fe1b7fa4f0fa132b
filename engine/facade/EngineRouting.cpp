// What each loop records: main input gains and loop-to-loop routes.

#include "engine/facade/Engine.h"
#include "engine/facade/VoiceRegistry.h"

namespace tolv
{

// The destination is checked first. When both handles are bad, the destination's status is the one
// returned.
Status Engine::checkRoute(VoiceHandle destination, VoiceHandle source) const
{
    const Status checked = checkHandle(destination);
    return checked.ok() ? checkHandle(source) : checked;
}

Status Engine::setMainInputGain(VoiceHandle handle, double gainLeft, double gainRight)
{
    const Status checked = checkHandle(handle);
    return checked.ok() ? routing->setMainInputGain(handle.id, gainLeft, gainRight) : checked;
}

Result<Engine::GainPair> Engine::getMainInputGain(VoiceHandle handle) const
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return {checked, {}};
    return routing->getMainInputGain(handle.id);
}

Status Engine::setLoopRouteGain(VoiceHandle destination, VoiceHandle source, double gainLeft,
                                double gainRight)
{
    const Status checked = checkRoute(destination, source);
    return checked.ok() ? routing->setLoopRouteGain(destination.id, source.id, gainLeft, gainRight) : checked;
}

// Each source gets gains[i] on both channels. Every entry is attempted even after a failure, and
// the first failing status is returned. A bad handle in the middle therefore still lets the other
// routes be set. With count 0 only the destination is checked.
Status Engine::setLoopRouteGains(VoiceHandle destination, const VoiceHandle* sources, const double* gains,
                                 std::size_t count)
{
    const Status checked = checkHandle(destination);
    if (!checked.ok())
        return checked;
    Status first;
    for (std::size_t i = 0; i < count; ++i)
    {
        Status status = registry->validateHandle(sources[i]);
        if (status.ok())
            status = routing->setLoopRouteGain(destination.id, sources[i].id, gains[i], gains[i]);
        if (first.ok())
            first = status;
    }
    return first;
}

// Sets the same route as setLoopRouteGain, with the arguments given source first.
Status Engine::setLoopInputGain(VoiceHandle source, VoiceHandle destination, double gainLeft,
                                double gainRight)
{
    return setLoopRouteGain(destination, source, gainLeft, gainRight);
}

Result<Engine::GainPair> Engine::getLoopRouteGain(VoiceHandle destination, VoiceHandle source) const
{
    const Status checked = checkRoute(destination, source);
    if (!checked.ok())
        return {checked, {}};
    return routing->getLoopRouteGain(destination.id, source.id);
}

Result<Engine::GainPair> Engine::getLoopInputGain(VoiceHandle source, VoiceHandle destination) const
{
    return getLoopRouteGain(destination, source);
}

// Routes are cleared only when the engine is initialized; otherwise nothing changes and the
// initialization status is returned.
Status Engine::clearInputRouting()
{
    const Status ready = requireInitialized();
    if (ready.ok())
        routing->clearAllGains();
    return ready;
}

// Zeroes the main input gain and every route feeding this loop. Routes from this loop into other
// loops are left alone. The self route is written only while self routing is enabled.
Status Engine::clearInputRouting(VoiceHandle handle)
{
    const Status checked = checkHandle(handle);
    if (!checked.ok())
        return checked;
    routing->setMainInputGain(handle.id, 0.0, 0.0);
    for (VoiceId source = 0; source < config.maxVoices; ++source)
        if (source != handle.id || routing->selfRoutingEnabled())
            routing->setLoopRouteGain(handle.id, source, 0.0, 0.0);
    return {};
}

// Only the handle is checked here; routing keeps the change until its sample time.
Status Engine::scheduleMainInputGainChange(VoiceHandle handle, std::uint64_t sampleTime, double gainLeft,
                                           double gainRight)
{
    const Status checked = checkHandle(handle);
    return checked.ok() ? routing->scheduleMainInputGainChange(handle.id, sampleTime, gainLeft, gainRight)
                        : checked;
}

Status Engine::scheduleLoopRouteGainChange(VoiceHandle destination, VoiceHandle source,
                                           std::uint64_t sampleTime, double gainLeft, double gainRight)
{
    const Status checked = checkRoute(destination, source);
    return checked.ok() ? routing->scheduleLoopRouteGainChange(destination.id, source.id, sampleTime,
                                                               gainLeft, gainRight)
                        : checked;
}

} // namespace tolv
