#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolv::test
{
namespace
{

using control::ParameterId;
using control::parameterIndex;

// The last output sample of each block while the dry gain ramps down over
// half a second from a constant input, with or without the reverb damping
// sweeping (the reverb itself hears nothing).
std::vector<float> dryRamp(bool dampingLfo)
{
    auto processor = makePreparedProcessor(48000.0, 256);
    processor->getEngine().setDryDbLagTime(0.5);
    RuntimeGlobalControlState global = processor->getRuntimeGlobalControlState();
    global.dryDb = -40.0;
    if (dampingLfo)
    {
        ControlLfoSlot& slot = global.lfos[parameterIndex(ParameterId::ReverbDamping)];
        slot.enabled = slot.initialized = true;
        slot.min = 2000.0;
        slot.max = 8000.0;
        slot.period = 0.7;
    }
    processor->setRuntimeGlobalControlState(global);
    std::vector<float> ends;
    for (int block = 0; block < 40; ++block)
        ends.push_back(renderProcessorBlock(*processor, 256, 0.5f).getSample(0, 255));
    return ends;
}

TEST(GlobalControlPush, ARampInProgressIsNotRestartedByAnotherGlobalsLfo)
{
    const std::vector<float> alone = dryRamp(false);
    ASSERT_GT(alone.front(), alone.back()) << "the dry gain ramps";
    EXPECT_EQ(dryRamp(true), alone);
}

} // namespace
} // namespace tolv::test
