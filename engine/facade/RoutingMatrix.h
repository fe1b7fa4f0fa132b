#pragma once

#include "engine/core/ParameterRanges.h"
#include "engine/core/Status.h"
#include "engine/core/VoiceHandle.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tolv
{

// Decides what every loop records: the engine's main input times the loop's
// stereo gain pair, plus other loops' outputs times per-route gain pairs, left
// to left and right to right. Sources are the loops' outputs of the previous
// block, so any loop can feed any other in any order, cycles included.
//
// Gains change at once or at a scheduled timeline sample. The pending list is
// not a cross-thread queue: schedule from the rendering thread or under the
// engine caller's exclusion. Everything is allocated by the constructor.
class RoutingMatrix
{
public:
    static constexpr std::uint32_t kMaxPendingUpdates = 4096;

    struct GainPair
    {
        double left = 0.0;
        double right = 0.0;
    };

    struct PendingUpdate
    {
        enum Kind : std::uint8_t
        {
            MainInputGain = 0,
            RouteGain = 1
        };

        std::uint8_t kind = MainInputGain;
        VoiceId destination = kInvalidVoiceId;
        // kInvalidVoiceId for a main input gain.
        VoiceId source = kInvalidVoiceId;
        std::uint64_t sampleTime = 0;
        // Already clamped.
        double gainLeft = 0.0;
        double gainRight = 0.0;
        std::uint64_t sequence = 0;
    };

    explicit RoutingMatrix(std::uint32_t maxVoices);
    RoutingMatrix(const RoutingMatrix&) = delete;
    RoutingMatrix& operator=(const RoutingMatrix&) = delete;

    std::uint32_t maxVoices() const { return voiceCount; }
    bool isValidVoice(VoiceId id) const { return id != kInvalidVoiceId && id < voiceCount; }
    bool selfRoutingEnabled() const { return selfRouting; }
    void setSelfRoutingEnabled(bool enabled) { selfRouting = enabled; }

    // Gains are clamped to 0..1; a NaN gain is refused.
    Status setMainInputGain(VoiceId voice, double left, double right);
    Result<GainPair> getMainInputGain(VoiceId voice) const;
    void clearMainInputGains();

    // A loop feeding itself is InvalidArgument unless self-routing is on; the
    // getter then reads (0, 0).
    Status setLoopRouteGain(VoiceId destination, VoiceId source, double left, double right);
    Result<GainPair> getLoopRouteGain(VoiceId destination, VoiceId source) const;
    void clearLoopRouteGains();
    void clearAllGains();
    std::uint32_t routeIndex(VoiceId destination, VoiceId source) const
    {
        return destination * voiceCount + source;
    }

    // CapacityExceeded once kMaxPendingUpdates are waiting.
    Status scheduleMainInputGainChange(VoiceId voice, std::uint64_t sampleTime, double left, double right);
    Status scheduleLoopRouteGainChange(VoiceId destination, VoiceId source, std::uint64_t sampleTime,
                                       double left, double right);
    void clearScheduledUpdates();
    // Drops the scheduled changes that name the loop as destination or source.
    void discardScheduledUpdatesFor(VoiceId voice);
    std::uint32_t pendingUpdateCount() const { return pendingCount - appliedCount; }

    // Fills each computed loop's destination buffers with its routed input.
    // With activeIds null every loop is computed and is a source; otherwise
    // only the listed ones. The four tables need an entry for every loop.
    Status processBlock(std::uint64_t blockStartSample, std::uint32_t frames, const double* mainLeft,
                        const double* mainRight, const double* const* sourceLeft,
                        const double* const* sourceRight, double* const* destinationLeft,
                        double* const* destinationRight, const VoiceId* activeIds, std::uint32_t activeCount);
    // After every loop has rendered: the sources of the next block.
    Status saveDelayedSources(const double* const* sourceLeft, const double* const* sourceRight,
                              std::uint32_t frames);

private:
    // Ids, then NaN gains, then a self route while self-routing is off.
    Status validateMain(VoiceId voice, double left, double right) const;
    Status validateRoute(VoiceId destination, VoiceId source, double left, double right) const;
    Status validateProcessPointers(const double* mainLeft, const double* mainRight,
                                   const double* const* sourceLeft, const double* const* sourceRight,
                                   double* const* destinationLeft, double* const* destinationRight) const;
    Status enqueueUpdate(const PendingUpdate& update);
    void ingestAndSortUpdates();
    void applyUpdatesAtSampleTime(std::uint64_t sampleTime);
    void dropAppliedUpdates();
    void applyUpdate(const PendingUpdate& update);
    void routeSegment(VoiceId destination, std::uint32_t begin, std::uint32_t end, const double* mainLeft,
                      const double* mainRight, const double* const* sourceLeft,
                      const double* const* sourceRight, double* destinationLeft, double* destinationRight,
                      const VoiceId* sources, std::uint32_t sourceCount) const;

    std::uint32_t voiceCount = 0;
    bool selfRouting = false;
    std::vector<GainPair> mainInputGains;
    // Row = destination, column = source.
    std::vector<GainPair> routeGains;
    std::vector<double> delayedSourceLeft;
    std::vector<double> delayedSourceRight;
    std::uint32_t delayedFrames = 0;
    std::vector<PendingUpdate> pendingUpdates;
    std::uint32_t pendingCount = 0;
    std::uint32_t appliedCount = 0;
    bool pendingSorted = true;
    std::vector<VoiceId> allVoiceIds;
    std::atomic<std::uint64_t> nextSequence{0};
};

// Inline: host automation sets every route into a loop on every block.
inline Status RoutingMatrix::validateMain(VoiceId voice, double left, double right) const
{
    if (!isValidVoice(voice))
        return makeStatus(StatusCode::InvalidVoiceId);
    return makeStatus(std::isnan(left) || std::isnan(right) ? StatusCode::InvalidArgument : StatusCode::Ok);
}

inline Status RoutingMatrix::validateRoute(VoiceId destination, VoiceId source, double left, double right) const
{
    if (!isValidVoice(source))
        return makeStatus(StatusCode::InvalidVoiceId);
    const Status main = validateMain(destination, left, right);
    if (!main.ok())
        return main;
    if (destination == source && !selfRouting)
        return makeStatus(StatusCode::InvalidArgument);
    return makeStatus(StatusCode::Ok);
}

inline Status RoutingMatrix::setLoopRouteGain(VoiceId destination, VoiceId source, double left, double right)
{
    const Status status = validateRoute(destination, source, left, right);
    if (status.ok())
        routeGains[routeIndex(destination, source)] = {clampGainControl(left), clampGainControl(right)};
    return status;
}

} // namespace tolv
