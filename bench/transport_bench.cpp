// Cost of the tape transport per channel-sample, against a plain stereo
// Hermite read over the same buffer measured in the same run.

#include "LoopMaterial.h"
#include "RatioReport.h"

#include "engine/tape/CoreTransport.h"

#include <cmath>
#include <vector>

namespace
{

using tolv::bench::LoopMaterial;

constexpr double kSampleRate = tolv::bench::kMaterialSampleRate;
constexpr std::uint32_t kBufferFrames = tolv::bench::kMaterialBufferFrames;
constexpr std::uint32_t kBlockFrames = tolv::bench::kMaterialBlockFrames;
constexpr const char* kCounter = "seconds_per_channel_sample";

void reportPerChannelSample(benchmark::State& state)
{
    state.counters[kCounter] = tolv::bench::secondsPerUnit(2.0 * kBlockFrames);
}

void BM_StereoHermiteReadFloor(benchmark::State& state)
{
    LoopMaterial m;
    double phase = 1000.37;
    for (auto _ : state)
    {
        tolv::bench::readPlainStereoHermiteBlock(m, phase, 1.0);
        benchmark::DoNotOptimize(m.outLeft.data());
        benchmark::DoNotOptimize(m.outRight.data());
        benchmark::ClobberMemory();
    }
    reportPerChannelSample(state);
}
BENCHMARK(BM_StereoHermiteReadFloor);

struct TransportCase
{
    double rate;
    bool overdub;
    bool crossfadeEveryBlock;
    // Played for a block first when not 0: after a slower rate the write
    // resampler interpolates between inputs even at rate 1, as it does in a
    // loop that recorded through a tape-start ramp.
    double rateBefore = 0.0;
};

void runTransport(benchmark::State& state, TransportCase c)
{
    LoopMaterial m;
    tolv::CoreTransport transport;
    // A crossfade longer than a block keeps both heads sounding when every
    // block starts with a cut.
    const double crossfadeSeconds = c.crossfadeEveryBlock ? 0.1 : 0.01;
    transport.initialize(kSampleRate, m.left.data(), m.right.data(), kBufferFrames, 0, kBufferFrames,
                         crossfadeSeconds);
    transport.cutToPositionAndRate(1000.37, c.rate);
    transport.setRecordEnabled(c.overdub);

    tolv::CoreTransport::ProcessContext context;
    context.inputLeft = m.input.data();
    context.inputRight = m.input.data();
    context.outputLeft = m.outLeft.data();
    context.outputRight = m.outRight.data();
    context.numFrames = kBlockFrames;
    context.bufferKeepGain = 0.8;
    context.inputWriteGain = 0.5;
    context.bufferKeepFilterCutoffHz = 2000.0;

    if (c.rateBefore != 0.0)
    {
        transport.setPlaybackRate(c.rateBefore);
        transport.processBlock(context);
        transport.setPlaybackRate(c.rate);
    }

    double cutTarget = 5000.5;
    for (auto _ : state)
    {
        if (c.crossfadeEveryBlock)
        {
            transport.cutToPositionAndRate(cutTarget, c.rate);
            cutTarget = cutTarget > 400000.0 ? 5000.5 : cutTarget + 7777.0;
        }
        transport.processBlock(context);
        benchmark::DoNotOptimize(m.outLeft.data());
        benchmark::ClobberMemory();
    }
    reportPerChannelSample(state);
}

void BM_PlayRate1(benchmark::State& state)
{
    runTransport(state, {1.0, false, false});
}
void BM_PlayOverdubRate1(benchmark::State& state)
{
    runTransport(state, {1.0, true, false});
}
void BM_PlayOverdubRate1AfterSlowerRate(benchmark::State& state)
{
    runTransport(state, {1.0, true, false, 0.73});
}
void BM_PlayRate073(benchmark::State& state)
{
    runTransport(state, {0.73, false, false});
}
// Slower than 1 the anti-alias filter band-limits every recorded frame.
void BM_PlayOverdubRate073(benchmark::State& state)
{
    runTransport(state, {0.73, true, false});
}
void BM_PlayOverdubRateMinus05(benchmark::State& state)
{
    runTransport(state, {-0.5, true, false});
}
void BM_PlayOverdubRateMinus15(benchmark::State& state)
{
    runTransport(state, {-1.5, true, false});
}
void BM_PlayOverdubRate125(benchmark::State& state)
{
    runTransport(state, {1.25, true, false});
}
void BM_PlayOverdubBothHeadsSounding(benchmark::State& state)
{
    runTransport(state, {1.0, true, true});
}
void BM_PlayBothHeadsSounding(benchmark::State& state)
{
    runTransport(state, {1.0, false, true});
}

BENCHMARK(BM_PlayRate1);
BENCHMARK(BM_PlayOverdubRate1);
BENCHMARK(BM_PlayOverdubRate1AfterSlowerRate);
BENCHMARK(BM_PlayRate073);
BENCHMARK(BM_PlayOverdubRate073);
BENCHMARK(BM_PlayOverdubRateMinus05);
BENCHMARK(BM_PlayOverdubRateMinus15);
BENCHMARK(BM_PlayOverdubRate125);
BENCHMARK(BM_PlayBothHeadsSounding);
BENCHMARK(BM_PlayOverdubBothHeadsSounding);

} // namespace

int main(int argc, char** argv)
{
    return tolv::bench::runWithRatios(argc, argv, "BM_StereoHermiteReadFloor", kCounter);
}
