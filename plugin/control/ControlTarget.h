#pragma once

#include "ControlState.h"

#include <cstddef>
#include <cstdint>

namespace tolv::control
{

// What the control runtime drives: the loop list and the engine behind it.
// Called on the audio thread (or while processing is suspended): nothing here
// may allocate or block.
class ControlTarget
{
public:
    struct LoopSpan
    {
        bool valid = false;
        // The recorded reference span, or the window when there is none.
        double referenceStartSeconds = 0.0;
        double referenceEndSeconds = 0.0;
        double loopLengthSeconds = 0.0;
        // Stays while the span does; 0 when the target cannot tell.
        std::uint64_t stamp = 0;
    };

    virtual ~ControlTarget() = default;

    // The loops in list order (ascending loop number).
    virtual std::size_t loopCount() const = 0;
    virtual VoiceHandle loopHandleAt(std::size_t index) const = 0;
    virtual bool hasLoop(VoiceHandle loop) const = 0;
    // The loop number behind routing slot 0..14 of the loop, 0 when none.
    virtual int routingSourceLoopNumberForSlot(VoiceHandle loop, int slot) const = 0;
    // Every slot's number at once: host automation moves all of them each block.
    virtual void routingSourceLoopNumbers(VoiceHandle loop, int (&numbers)[kRoutingSlotCount]) const
    {
        for (int slot = 0; slot < kRoutingSlotCount; ++slot)
            numbers[slot] = routingSourceLoopNumberForSlot(loop, slot);
    }
    virtual LoopSpan loopSpan(VoiceHandle loop) const = 0;
    // Stays while the loop's span does: much cheaper than a span. A span
    // read carries it as it was just before; 0 when the target cannot tell.
    virtual std::uint64_t loopSpansStamp(VoiceHandle loop) const = 0;
    // currentLoopLengthSeconds: the span's loop length read this block, or NaN.
    virtual bool applyLoopControls(VoiceHandle loop, const ImportLoopParams& params, LoopWindowMode windowMode,
                                   bool applyParameters, double currentLoopLengthSeconds) = 0;
    // The runtime's own push. movedWords: the words of params (see
    // LoopParamsDiff.h) that may differ from its last push that returned
    // true; a target that keeps what it last pushed may skip the others.
    virtual bool applyRuntimeLoopControls(VoiceHandle loop, const ImportLoopParams& params,
                                          LoopWindowMode windowMode, double currentLoopLengthSeconds,
                                          std::uint64_t movedWords)
    {
        (void)movedWords;
        return applyLoopControls(loop, params, windowMode, true, currentLoopLengthSeconds);
    }
    // Pushes the set fields into the engine and the global snapshot; with
    // pushed, only the engine fields that differ from it (then some do).
    virtual void applyGlobalControls(const RuntimeGlobalControlState& state,
                                     const RuntimeGlobalSettings* pushed) = 0;
    // The loop's settings from its UI snapshot; false when it has none.
    virtual bool loopParamsFromUiSnapshot(VoiceHandle loop, ImportLoopParams& params) const = 0;
};

} // namespace tolv::control
