#include "VoiceTestSupport.h"

#include <gtest/gtest.h>

namespace
{

using namespace tolv;
using tolv::testing::VoiceRig;

// When a stop has faded out, the heads go back to where it was pressed; in
// either direction of travel that jump is not a loop wrap.
TEST(VoiceStop, TheReturnToTheStopPositionIsNoWrap)
{
    for (const double rate : {1.0, -1.0, 0.5})
    {
        VoiceRig rig(96000, 4800, 52800, 0.01);
        rig.voice.setPlaybackRate(rate);
        rig.voice.cutToPositionAndRate(0.5, rate);
        rig.voice.setPlaybackEnabled(true);
        rig.run(4800);
        const double stoppedAt = rig.voice.displayHeadPositionSeconds();
        rig.voice.setPlaybackEnabled(false);
        rig.run(4800);
        EXPECT_TRUE(rig.eventsOfType(EventType::LoopWrapped).empty()) << "rate " << rate;
        EXPECT_EQ(rig.voice.wrapCount(), 0u);
        EXPECT_DOUBLE_EQ(rig.voice.activeHeadPositionSeconds(), stoppedAt)
            << "rests where the stop was pressed";
    }
}

} // namespace
