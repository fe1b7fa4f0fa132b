/*
 * Sweeps the allocations made by duplicating a loop and by replacing loops from a preset, refusing
 * each one in turn through AllocationCounter. Every pass must not throw and must leave the
 * processor's loop list consistent.
 */
#include "ProcessorTestSupport.h"
#include "tests/plugin/AllocationCounter.h"

#include <gtest/gtest.h>

#include <string>

namespace tolv::test
{
namespace
{

// Each allocation on the calling thread refused in turn, until the call meets
// none: nothing escapes the processor, and a failure comes back as a reason.
template <typename Call> int refuseEachAllocationOf(Call call)
{
    int refusals = 0;
    // Pass skip arms a refusal with skip as its count. A pass where disarmRefusal returns false
    // ends the sweep and returns the number of passes before it.
    for (int skip = 0;; ++skip)
    {
        SCOPED_TRACE("refused allocation " + std::to_string(skip));
        AllocationCounter::refuseOnceAbove(0, skip);
        EXPECT_NO_THROW(call());
        if (!AllocationCounter::disarmRefusal())
            return refusals;
        ++refusals;
    }
}

TEST(LoopLifecycleAllocation, DuplicateAndPresetTurnRefusedMemoryIntoAReason)
{
    auto processor = makePreparedProcessor();
    const VoiceHandle source = processor->getLoops().front().handle;
    const int duplicateRefusals = refuseEachAllocationOf([&] {
        if (const auto copy = processor->duplicateLoop(source))
            processor->deleteLoop(*copy);
        // Whether or not the copy was made, one loop remains and it is the source.
        EXPECT_EQ(processor->getLoops().size(), 1u);
        EXPECT_EQ(processor->getLoops().front().handle, source);
    });
    EXPECT_GT(duplicateRefusals, 0);

    std::vector<PresetLoopSpec> specs(3);
    for (auto& spec : specs)
    {
        spec.allocationSeconds = 0.5;
        spec.params.loopStartSeconds = 0.0;
        spec.params.loopLengthSeconds = 0.25;
    }
    const int presetRefusals = refuseEachAllocationOf([&] {
        juce::String result;
        const bool replaced = processor->replaceLoopsFromPreset(specs, &result);
        // Success and the "ok" text go together; a refused pass must still give a reason and leave
        // no more loops than were requested.
        EXPECT_EQ(replaced, result == "ok") << result;
        EXPECT_FALSE(result.isEmpty());
        EXPECT_LE(processor->getLoops().size(), specs.size());
    });
    EXPECT_GT(presetRefusals, 0);
    // The final pass, with nothing refused, leaves the three preset loops.
    EXPECT_EQ(processor->getLoops().size(), specs.size());
}

} // namespace
} // namespace tolv::test
