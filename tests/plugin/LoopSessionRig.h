#pragma once

#include "plugin/control/ControlRuntime.h"
#include "plugin/loops/LoopCollection.h"
#include "plugin/snapshots/UiSnapshotStore.h"

#include <vector>

namespace tolv::test
{

// Loops on a real engine with their control runtime, at 48 kHz in 256-frame
// blocks. The test thread plays every thread: it runs the audio thread's
// control step and renders blocks by hand.
struct LoopSessionRig
{
    static constexpr double kRigRate = 48000.0;
    static constexpr std::uint32_t kRigBlock = 256;

    Engine engine;
    UiSnapshotStore snapshots;
    LoopCollection loops{engine, snapshots};
    control::ControlRuntime runtime{loops};
    std::vector<double> in = std::vector<double>(kRigBlock, 0.0);
    std::vector<double> outL = std::vector<double>(kRigBlock), outR = std::vector<double>(kRigBlock);

    LoopSessionRig()
    {
        engine.initialize({kRigRate, 16, kRigBlock});
        loops.attachControlRuntime(runtime);
        loops.setEngineState(true, kRigRate);
    }

    // What the audio callback does with the control state before rendering.
    void controlStep()
    {
        runtime.setDrainingOnAudioThread(true);
        runtime.drainControlCommands(true);
        runtime.applyControlStateTick(0.0, kRigRate);
        runtime.setDrainingOnAudioThread(false);
    }

    void renderBlock() { engine.processBlock({in.data(), in.data(), outL.data(), outR.data(), kRigBlock}); }
};

} // namespace tolv::test
