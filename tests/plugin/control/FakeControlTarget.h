/*
 * Answers every ControlTarget query from plain public fields that the tests set directly, and
 * appends each loop or global push to a vector for inspection. loopSpan counts its calls and
 * stamps each span with spansStamp, which shows when the runtime rereads. applyLoopControls
 * answers with acceptApplies, so a refused push can be simulated. applyGlobalControls counts a
 * push as full when it comes with no pointer to earlier settings.
 */
#pragma once

#include "plugin/control/ControlTarget.h"
#include "plugin/control/LoopKey.h"

#include <map>
#include <vector>

namespace tolv::test
{

// A loop list without an engine: records what the runtime pushes.
class FakeControlTarget : public control::ControlTarget
{
public:
    // One entry per applyLoopControls call; the final double argument is not kept.
    struct Applied
    {
        VoiceHandle loop;
        ImportLoopParams params;
        LoopWindowMode mode;
        bool applyParameters;
    };

    std::vector<std::pair<VoiceHandle, int>> loops; // handle, loop number; in number order
    // Keyed by loopKeyOf; a loop with no entry gets a default LoopSpan.
    std::map<std::uint64_t, LoopSpan> spans;
    // 0: the runtime reads every span every tick.
    std::uint64_t spansStamp = 0;
    // Mutable because loopSpan is const; every call counts, whether or not the loop is known.
    mutable int spanReads = 0;
    std::vector<Applied> applied;
    std::vector<RuntimeGlobalControlState> globals;
    // Counts global pushes that arrived with no record of earlier settings.
    int fullGlobalPushes = 0;
    bool acceptApplies = true;

    std::size_t loopCount() const override { return loops.size(); }
    VoiceHandle loopHandleAt(std::size_t index) const override { return loops[index].first; }
    bool hasLoop(VoiceHandle loop) const override
    {
        for (const auto& entry : loops)
            if (entry.first == loop)
                return true;
        return false;
    }
    // Counts only the other loops, in list order: with loops 1 and 3, loop 1's slot 0 gives 3 and
    // slot 1 gives 0, and a negative slot never matches, so it also gives 0.
    int routingSourceLoopNumberForSlot(VoiceHandle loop, int slot) const override
    {
        int index = 0;
        for (const auto& entry : loops)
        {
            if (entry.first == loop)
                continue;
            if (index++ == slot)
                return entry.second;
        }
        return 0;
    }
    LoopSpan loopSpan(VoiceHandle loop) const override
    {
        ++spanReads;
        const auto found = spans.find(control::loopKeyOf(loop));
        LoopSpan span = found != spans.end() ? found->second : LoopSpan{};
        // Every returned span carries the current stamp, whatever the stored entry held.
        span.stamp = spansStamp;
        return span;
    }
    std::uint64_t loopSpansStamp(VoiceHandle) const override { return spansStamp; }
    bool applyLoopControls(VoiceHandle loop, const ImportLoopParams& params, LoopWindowMode mode,
                           bool applyParameters, double) override
    {
        // Recorded before answering, so refused pushes also appear in applied.
        applied.push_back({loop, params, mode, applyParameters});
        return acceptApplies;
    }
    void applyGlobalControls(const RuntimeGlobalControlState& state,
                             const RuntimeGlobalSettings* pushed) override
    {
        globals.push_back(state);
        fullGlobalPushes += pushed == nullptr ? 1 : 0;
    }
    bool loopParamsFromUiSnapshot(VoiceHandle loop, ImportLoopParams& params) const override
    {
        if (!hasLoop(loop))
            return false;
        // A known loop gets all-default parameters.
        params = {};
        return true;
    }
};

} // namespace tolv::test
