/*
 * Mixes the main stereo input and per-voice source signals into each voice's destination buffer,
 * using a main gain pair per voice and a route gain pair for each destination-source combination.
 * Gains can be set directly or scheduled for a timeline sample. Scheduled updates wait in a
 * fixed-capacity array that is sorted when a block starts. processBlock applies each update at its
 * sample and splits the block at each due time. saveDelayedSources records how many frames of
 * source material the next processBlock may read and each source's last sample, which fills any
 * frames beyond that. Self routes count only when selfRouting is set, in updates, reads and mixing
 * alike.
 */
#include "engine/facade/RoutingMatrix.h"

#include "engine/core/ParameterRanges.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tolv
{

// routeGains holds one pair per destination-source combination, and the product is taken in size_t
// so it cannot wrap in 32 bits. allVoiceIds is filled with 0..N-1 so that processBlock can route
// every voice when no active list is given.
RoutingMatrix::RoutingMatrix(std::uint32_t maxVoices)
    : voiceCount(maxVoices), mainInputGains(maxVoices),
      routeGains(static_cast<std::size_t>(maxVoices) * maxVoices), delayedSourceLeft(maxVoices, 0.0),
      delayedSourceRight(maxVoices, 0.0), pendingUpdates(kMaxPendingUpdates), allVoiceIds(maxVoices)
{
    std::iota(allVoiceIds.begin(), allVoiceIds.end(), VoiceId{0});
}

Status RoutingMatrix::setMainInputGain(VoiceId voice, double left, double right)
{
    const Status status = validateMain(voice, left, right);
    if (status.ok())
        mainInputGains[voice] = {clampGainControl(left), clampGainControl(right)};
    return status;
}

Result<RoutingMatrix::GainPair> RoutingMatrix::getMainInputGain(VoiceId voice) const
{
    if (!isValidVoice(voice))
        return {makeStatus(StatusCode::InvalidVoiceId), {}};
    return {makeStatus(StatusCode::Ok), mainInputGains[voice]};
}

void RoutingMatrix::clearMainInputGains()
{
    std::fill(mainInputGains.begin(), mainInputGains.end(), GainPair{});
}

Result<RoutingMatrix::GainPair> RoutingMatrix::getLoopRouteGain(VoiceId destination, VoiceId source) const
{
    if (!isValidVoice(destination) || !isValidVoice(source))
        return {makeStatus(StatusCode::InvalidVoiceId), {}};
    // With self routing off, a voice's route to itself reads as zero whatever pair is stored in
    // its slot.
    if (destination == source && !selfRouting)
        return {makeStatus(StatusCode::Ok), {}};
    return {makeStatus(StatusCode::Ok), routeGains[routeIndex(destination, source)]};
}

void RoutingMatrix::clearLoopRouteGains()
{
    std::fill(routeGains.begin(), routeGains.end(), GainPair{});
}

void RoutingMatrix::clearAllGains()
{
    clearMainInputGains();
    clearLoopRouteGains();
}

Status RoutingMatrix::scheduleMainInputGainChange(VoiceId voice, std::uint64_t sampleTime, double left,
                                                  double right)
{
    const Status status = validateMain(voice, left, right);
    if (!status.ok())
        return status;
    return enqueueUpdate({PendingUpdate::MainInputGain, voice, kInvalidVoiceId, sampleTime,
                          clampGainControl(left), clampGainControl(right), 0});
}

Status RoutingMatrix::scheduleLoopRouteGainChange(VoiceId destination, VoiceId source,
                                                  std::uint64_t sampleTime, double left, double right)
{
    const Status status = validateRoute(destination, source, left, right);
    if (!status.ok())
        return status;
    return enqueueUpdate({PendingUpdate::RouteGain, destination, source, sampleTime, clampGainControl(left),
                          clampGainControl(right), 0});
}

Status RoutingMatrix::enqueueUpdate(const PendingUpdate& update)
{
    // The sequence is drawn before the capacity check, so a refused update still uses up a number.
    // Numbers stay unique, which the sort relies on. A later-scheduled update of the same kind and
    // sample time sorts after an earlier one and so overwrites it.
    const std::uint64_t sequence = nextSequence.fetch_add(1, std::memory_order_relaxed);
    if (pendingCount >= kMaxPendingUpdates)
        return makeStatus(StatusCode::CapacityExceeded);
    PendingUpdate& slot = pendingUpdates[pendingCount++];
    slot = update;
    slot.sequence = sequence;
    // Appending can break the order, so the next block sorts again.
    pendingSorted = false;
    return makeStatus(StatusCode::Ok);
}

void RoutingMatrix::clearScheduledUpdates()
{
    pendingCount = 0;
    appliedCount = 0;
    // An empty queue counts as sorted.
    pendingSorted = true;
}

void RoutingMatrix::discardScheduledUpdatesFor(VoiceId voice)
{
    // Only updates not yet applied are searched, and remove_if keeps the survivors in order, so
    // pendingSorted stays true if it was. Main input updates carry kInvalidVoiceId as their
    // source, so they match on destination only.
    const auto begin = pendingUpdates.begin() + appliedCount;
    const auto end = std::remove_if(begin, pendingUpdates.begin() + pendingCount,
                                    [voice](const PendingUpdate& update)
                                    { return update.destination == voice || update.source == voice; });
    pendingCount = static_cast<std::uint32_t>(end - pendingUpdates.begin());
}

void RoutingMatrix::ingestAndSortUpdates()
{
    if (pendingSorted)
        return;
    // Sequence numbers are unique, so this order is total and needs no stable sort.
    std::sort(pendingUpdates.begin() + appliedCount, pendingUpdates.begin() + pendingCount,
              [](const PendingUpdate& a, const PendingUpdate& b)
              {
                  // Due sample decides first, and kind and then sequence order updates due on the
                  // same sample.
                  if (a.sampleTime != b.sampleTime)
                      return a.sampleTime < b.sampleTime;
                  if (a.kind != b.kind)
                      return a.kind < b.kind;
                  return a.sequence < b.sequence;
              });
    pendingSorted = true;
}

void RoutingMatrix::applyUpdate(const PendingUpdate& update)
{
    const GainPair gains{update.gainLeft, update.gainRight};
    // A self route update is dropped unless selfRouting is on.
    if (update.kind == PendingUpdate::MainInputGain)
        mainInputGains[update.destination] = gains;
    else if (update.destination != update.source || selfRouting)
        routeGains[routeIndex(update.destination, update.source)] = gains;
}

void RoutingMatrix::applyUpdatesAtSampleTime(std::uint64_t sampleTime)
{
    // Updates whose sample has already passed are applied too, so a late update takes effect at
    // the first frame of the current segment.
    while (appliedCount < pendingCount && pendingUpdates[appliedCount].sampleTime <= sampleTime)
        applyUpdate(pendingUpdates[appliedCount++]);
}

// Applied updates must not run again in a later block.
void RoutingMatrix::dropAppliedUpdates()
{
    if (appliedCount == 0)
        return;
    std::copy(pendingUpdates.begin() + appliedCount, pendingUpdates.begin() + pendingCount,
              pendingUpdates.begin());
    pendingCount -= appliedCount;
    appliedCount = 0;
}

Status RoutingMatrix::validateProcessPointers(const double* mainLeft, const double* mainRight,
                                              const double* const* sourceLeft,
                                              const double* const* sourceRight,
                                              double* const* destinationLeft,
                                              double* const* destinationRight) const
{
    // Every voice's pointers must be present, not only those of the active voices.
    if (!mainLeft || !mainRight || !sourceLeft || !sourceRight || !destinationLeft || !destinationRight)
        return makeStatus(StatusCode::NullPointer);
    for (std::uint32_t v = 0; v < voiceCount; ++v)
        if (!sourceLeft[v] || !sourceRight[v] || !destinationLeft[v] || !destinationRight[v])
            return makeStatus(StatusCode::NullPointer);
    return makeStatus(StatusCode::Ok);
}

void RoutingMatrix::routeSegment(VoiceId destination, std::uint32_t begin, std::uint32_t end,
                                 const double* mainLeft, const double* mainRight,
                                 const double* const* sourceLeft, const double* const* sourceRight,
                                 double* destinationLeft, double* destinationRight, const VoiceId* sources,
                                 std::uint32_t sourceCount) const
{
    // The destination is overwritten with the main input first and each source is then added, so
    // nothing from an earlier block survives in it.
    const GainPair main = mainInputGains[destination];
    for (std::uint32_t i = begin; i < end; ++i)
    {
        destinationLeft[i] = mainLeft[i] * main.left;
        destinationRight[i] = mainRight[i] * main.right;
    }

    for (std::uint32_t s = 0; s < sourceCount; ++s)
    {
        const VoiceId source = sources[s];
        if (source == destination && !selfRouting)
            continue;
        const GainPair route = routeGains[routeIndex(destination, source)];
        // A route with both gains at zero adds nothing and is skipped.
        if (route.left == 0.0 && route.right == 0.0)
            continue;

        // A source block shorter than this one repeats its last sample.
        const std::uint32_t fromBuffer = std::clamp(delayedFrames, begin, end);
        const double* left = sourceLeft[source];
        const double* right = sourceRight[source];
        for (std::uint32_t i = begin; i < fromBuffer; ++i)
        {
            destinationLeft[i] += route.left * left[i];
            destinationRight[i] += route.right * right[i];
        }
        // When the last save recorded zero frames, the last samples kept by an earlier
        // saveDelayedSources call are used instead.
        const double lastLeft = delayedFrames > 0 ? left[delayedFrames - 1] : delayedSourceLeft[source];
        const double lastRight = delayedFrames > 0 ? right[delayedFrames - 1] : delayedSourceRight[source];
        for (std::uint32_t i = fromBuffer; i < end; ++i)
        {
            destinationLeft[i] += route.left * lastLeft;
            destinationRight[i] += route.right * lastRight;
        }
    }
}

Status RoutingMatrix::processBlock(std::uint64_t blockStartSample, std::uint32_t frames,
                                   const double* mainLeft, const double* mainRight,
                                   const double* const* sourceLeft, const double* const* sourceRight,
                                   double* const* destinationLeft, double* const* destinationRight,
                                   const VoiceId* activeIds, std::uint32_t activeCount)
{
    // An empty block returns before any validation and applies no due updates.
    if (frames == 0)
        return makeStatus(StatusCode::Ok);
    const Status pointers = validateProcessPointers(mainLeft, mainRight, sourceLeft, sourceRight,
                                                    destinationLeft, destinationRight);
    if (!pointers.ok())
        return pointers;
    // A null active list means every voice, and the same list serves both as destinations and as
    // sources.
    const VoiceId* ids = activeIds ? activeIds : allVoiceIds.data();
    const std::uint32_t count = activeIds ? activeCount : voiceCount;
    for (std::uint32_t k = 0; k < count; ++k)
        if (ids[k] >= voiceCount)
            return makeStatus(StatusCode::InvalidVoiceId);

    ingestAndSortUpdates();
    // Gains only change where an update falls due, so the block runs in
    // segments between those frames.
    for (std::uint32_t begin = 0; begin < frames;)
    {
        // After this step the next pending update lies beyond blockStartSample + begin, so due
        // exceeds begin and each pass advances. Example: a block at 1000 with 256 frames and one
        // update at 1100 runs frames 0..99 first, then applies the update and runs frames
        // 100..255.
        applyUpdatesAtSampleTime(blockStartSample + begin);
        std::uint32_t end = frames;
        if (appliedCount < pendingCount)
        {
            const std::uint64_t due = pendingUpdates[appliedCount].sampleTime - blockStartSample;
            end = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, due));
        }
        for (std::uint32_t k = 0; k < count; ++k)
            routeSegment(ids[k], begin, end, mainLeft, mainRight, sourceLeft, sourceRight,
                         destinationLeft[ids[k]], destinationRight[ids[k]], ids, count);
        begin = end;
    }
    dropAppliedUpdates();
    return makeStatus(StatusCode::Ok);
}

Status RoutingMatrix::saveDelayedSources(const double* const* sourceLeft, const double* const* sourceRight,
                                         std::uint32_t frames)
{
    if (!sourceLeft || !sourceRight)
        return makeStatus(StatusCode::NullPointer);
    for (std::uint32_t v = 0; v < voiceCount; ++v)
        if (!sourceLeft[v] || !sourceRight[v])
            return makeStatus(StatusCode::NullPointer);
    // Zero frames keeps the previously saved last samples but sets delayedFrames to zero, so the
    // next block uses those saved samples for every frame.
    if (frames > 0)
        for (std::uint32_t v = 0; v < voiceCount; ++v)
        {
            delayedSourceLeft[v] = sourceLeft[v][frames - 1];
            delayedSourceRight[v] = sourceRight[v][frames - 1];
        }
    delayedFrames = frames;
    return makeStatus(StatusCode::Ok);
}

} // namespace tolv
