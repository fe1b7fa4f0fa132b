// The recording control's share of the audio callback: the threshold search
// over an armed block with no crossing (the longest scan), the engine event
// drain and the host transport check, against the engine block of sixteen
// playing loops that it accompanies, measured side by side, and alone.

#include "RatioReport.h"

#include "plugin/recording/RecordingControl.h"

#include <cmath>
#include <vector>

namespace
{

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr int kLoops = 16;
constexpr const char* kCounter = "seconds_per_channel_sample";

struct Looper
{
    tolv::Engine engine;
    tolv::UiSnapshotStore snapshots;
    tolv::LoopCollection loops{engine, snapshots};
    tolv::control::ControlRuntime runtime{loops};
    tolv::RecordingControl recording{engine, loops, snapshots, runtime};
    std::vector<double> inL = std::vector<double>(kBlock), inR = std::vector<double>(kBlock);
    std::vector<double> outL = std::vector<double>(kBlock), outR = std::vector<double>(kBlock);

    Looper()
    {
        engine.initialize({kRate, kLoops, 1024});
        loops.attachControlRuntime(runtime);
        loops.setEngineState(true, kRate);
        recording.setEngineInitialised(true);
        for (int l = 1; l <= kLoops; ++l)
        {
            const auto loop =
                loops.createLoopWithBufferFrames(10 * 48000, 8.0, 1.0, static_cast<std::uint8_t>(l));
            tolv::RuntimeLoopUiState sync;
            sync.dawSyncEnabled = true;
            tolv::LoopUiSnapshot snapshot = *snapshots.loopSnapshot(*loop.handle);
            tolv::applyRuntimeLoopUiState(snapshot, sync);
            snapshots.storeLoopSnapshot(*loop.handle, snapshot);
            engine.commandLoop(*loop.handle, tolv::Engine::LoopCommand::Play);
        }
        runtime.drainControlCommands(false);
        // Armed on the last loop, with a threshold the quiet input never reaches.
        recording.setRecordThresholdDb(-6.0);
        recording.toggleRecordingFromKeyboard(loops.slots().back().handle);
        for (int i = 0; i < kBlock; ++i)
        {
            inL[static_cast<std::size_t>(i)] = 0.3 * std::sin(0.01 * i);
            inR[static_cast<std::size_t>(i)] = 0.3 * std::cos(0.013 * i);
        }
    }

    // One callback's worth: the recording control's steps around the engine block, or either alone.
    void block(bool withEngine, bool withRecordingControl)
    {
        if (withRecordingControl)
        {
            recording.syncLoopsToHostTransport(true);
            benchmark::DoNotOptimize(recording.findRecordStartFrame(inL.data(), inR.data(), kBlock));
        }
        if (withEngine)
            engine.processBlock({inL.data(), inR.data(), outL.data(), outR.data(), kBlock});
        if (withRecordingControl)
            recording.drainEngineEventsForRecordChain();
        benchmark::DoNotOptimize(outL.data());
    }
};

void runBlocks(benchmark::State& state, bool withEngine, bool withRecordingControl)
{
    Looper looper;
    for (auto _ : state)
        looper.block(withEngine, withRecordingControl);
    state.counters[kCounter] = tolv::bench::secondsPerUnit(2.0 * kBlock);
}

void BM_EngineBlock(benchmark::State& state)
{
    runBlocks(state, true, false);
}
BENCHMARK(BM_EngineBlock);

void BM_EngineBlockWithRecordingControl(benchmark::State& state)
{
    runBlocks(state, true, true);
}
BENCHMARK(BM_EngineBlockWithRecordingControl);

// The same work without the engine block: its share of the block's cost.
void BM_RecordingControlAlone(benchmark::State& state)
{
    runBlocks(state, false, true);
}
BENCHMARK(BM_RecordingControlAlone);

} // namespace

int main(int argc, char** argv)
{
    return tolv::bench::runWithRatios(argc, argv, "BM_EngineBlock", kCounter);
}
