// The whole engine per 256-frame block at 48 kHz: sixteen loops playing and
// overdubbing with every stage the engine reaches engaged (keep filter, tape
// bias and bass boost, post high-pass and low-pass, pan, volume, a routing
// chain) and sends to the reverb with shimmer on, at rate 1 and at mixed rates;
// and the idle engine (sixteen loops stopped, reverb gate closed). Each against
// a plain copy of the block's samples measured in the same run.

#include "EngineLoopSetup.h"
#include "RatioReport.h"

#include "engine/facade/Engine.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{

using namespace tolv;

constexpr double kSampleRate = 48000.0;
constexpr std::uint32_t kBlockFrames = 256;
constexpr std::uint32_t kLoops = 16;
constexpr std::uint32_t kBufferFrames = 10 * 48000;
constexpr const char* kCounter = "seconds_per_channel_sample";

void reportCounters(benchmark::State& state)
{
    state.counters[kCounter] = tolv::bench::secondsPerUnit(2.0 * kBlockFrames);
    // The real-time factor: seconds of audio rendered per second of one core.
    state.counters["audio_seconds"] =
        benchmark::Counter(kBlockFrames / kSampleRate, benchmark::Counter::kIsIterationInvariantRate);
}

struct Block
{
    Block() : inLeft(kBlockFrames), inRight(kBlockFrames), outLeft(kBlockFrames), outRight(kBlockFrames)
    {
        for (std::uint32_t i = 0; i < kBlockFrames; ++i)
        {
            inLeft[i] = 0.25 * std::sin(i * 0.05);
            inRight[i] = 0.25 * std::cos(i * 0.031);
        }
    }
    std::vector<double> inLeft, inRight, outLeft, outRight;
};

void BM_PlainCopy(benchmark::State& state)
{
    Block block;
    for (auto _ : state)
    {
        std::copy(block.inLeft.begin(), block.inLeft.end(), block.outLeft.begin());
        std::copy(block.inRight.begin(), block.inRight.end(), block.outRight.begin());
        benchmark::DoNotOptimize(block.outLeft.data());
        benchmark::DoNotOptimize(block.outRight.data());
        benchmark::ClobberMemory();
    }
    reportCounters(state);
}

struct EngineRig
{
    enum class Load
    {
        // Sixteen loops stopped, no sends: the reverb gate stays closed.
        Idle,
        // All loops at rate 1.
        Busy,
        // Rates 1, 0.73, -1 and 1.25 in turn: the write path resamples.
        BusyMixedRates,
    };

    explicit EngineRig(Load load) : buffers(2 * kLoops, std::vector<double>(kBufferFrames))
    {
        Engine::Configuration configuration;
        configuration.sampleRate = kSampleRate;
        configuration.maxVoices = kLoops;
        configuration.maxBlockSize = kBlockFrames;
        engine.initialize(configuration);
        engine.setDryDb(-6.0);
        engine.setWetDb(-6.0);
        const bool busy = load != Load::Idle;
        if (busy)
            engine.setReverbShimmerAmountPercent(50.0);

        static constexpr double kRates[] = {1.0, 0.73, -1.0, 1.25};
        for (std::uint32_t k = 0; k < kLoops; ++k)
        {
            Engine::LoopConfiguration loop =
                tolv::bench::fillLoop(buffers[2 * k], buffers[2 * k + 1], k, 0.3);
            loop.mainInputGainLeft = 1.0;
            loop.mainInputGainRight = 1.0;
            loop.inputWriteGain = 0.5;
            loop.bufferKeepGain = 0.8;
            loop.bufferKeepFilterCutoffHz = 2000.0;
            handles[k] = engine.createLoop(loop).value;
            if (!busy)
                continue;
            const VoiceHandle h = handles[k];
            engine.setPlaybackRate(h, load == Load::BusyMixedRates ? kRates[k % 4] : 1.0);
            engine.setTapeStopMode(h, Voice::TapeStopMode::StartAndStop);
            tolv::bench::engageLoopChain(engine, h, k);
            if (k > 0)
                engine.setLoopRouteGain(h, handles[k - 1], 0.25, 0.25);
            engine.commandLoop(h, Engine::LoopCommand::Record);
        }
        context.inputLeft = block.inLeft.data();
        context.inputRight = block.inRight.data();
        context.outputLeft = block.outLeft.data();
        context.outputRight = block.outRight.data();
        context.numFrames = kBlockFrames;
        // Past the start ramps, so that the figure is the steady state.
        for (int i = 0; i < 200; ++i)
            engine.processBlock(context);
    }

    std::vector<std::vector<double>> buffers;
    Engine engine;
    VoiceHandle handles[kLoops];
    Block block;
    Engine::DeinterleavedProcessContext context;
};

void runEngine(benchmark::State& state, EngineRig::Load load)
{
    EngineRig rig(load);
    for (auto _ : state)
    {
        if (!rig.engine.processBlock(rig.context).ok())
        {
            state.SkipWithError("processBlock failed");
            break;
        }
        benchmark::DoNotOptimize(rig.block.outLeft.data());
        benchmark::ClobberMemory();
    }
    reportCounters(state);
}

void BM_EngineSixteenLoopsPlayOverdubReverbShimmer(benchmark::State& state)
{
    runEngine(state, EngineRig::Load::Busy);
}

void BM_EngineSixteenLoopsMixedRatesPlayOverdubReverbShimmer(benchmark::State& state)
{
    runEngine(state, EngineRig::Load::BusyMixedRates);
}

void BM_EngineSixteenLoopsStoppedGateClosed(benchmark::State& state)
{
    runEngine(state, EngineRig::Load::Idle);
}

BENCHMARK(BM_PlainCopy);
BENCHMARK(BM_EngineSixteenLoopsPlayOverdubReverbShimmer);
BENCHMARK(BM_EngineSixteenLoopsMixedRatesPlayOverdubReverbShimmer);
BENCHMARK(BM_EngineSixteenLoopsStoppedGateClosed);

} // namespace

int main(int argc, char** argv)
{
    return tolv::bench::runWithRatios(argc, argv, "BM_PlainCopy", kCounter);
}
