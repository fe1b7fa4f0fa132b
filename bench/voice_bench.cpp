// One voice, whole chain, in ns per stereo frame, each case also reported as
// a ratio to the core transport alone (play + overdub at rate 1 on the same
// buffer), measured first in the same run.

#include "engine/CoreTransport.h"
#include "engine/Voice.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <vector>

namespace
{

using namespace tolv;

constexpr double kSampleRate = 48000.0;
constexpr std::uint32_t kBufferFrames = 12 * 48000;
constexpr std::uint32_t kLoopStart = 48000;
constexpr std::uint32_t kLoopEnd = 11 * 48000;
constexpr std::uint32_t kBlock = 256;
constexpr double kCrossfadeSeconds = 0.05;

double transportNsPerFrame = 0.0;

struct Buffers
{
    Buffers()
        : left(kBufferFrames), right(kBufferFrames), inLeft(kBlock), inRight(kBlock), outLeft(kBlock),
          outRight(kBlock)
    {
        for (std::uint32_t i = 0; i < kBufferFrames; ++i)
        {
            left[i] = 0.3 * std::sin(0.0131 * i);
            right[i] = 0.3 * std::sin(0.0173 * i);
        }
        for (std::uint32_t i = 0; i < kBlock; ++i)
        {
            inLeft[i] = 0.2 * std::sin(0.05 * i);
            inRight[i] = 0.2 * std::cos(0.05 * i);
        }
    }
    std::vector<double> left, right, inLeft, inRight, outLeft, outRight;
};

double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Times blocks in this thread's CPU time (the machine is shared, and wall
// time would count other processes' turns) and reports ns per frame and the
// ratio to the transport alone.
template <typename Render> void timeBlocks(benchmark::State& state, Render render, bool isBaseline)
{
    double seconds = 0.0;
    std::uint64_t frames = 0;
    for (auto _ : state)
    {
        const double start = threadSeconds();
        render();
        const double elapsed = threadSeconds() - start;
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        frames += kBlock;
    }
    const double nsPerFrame = frames > 0 ? seconds * 1e9 / static_cast<double>(frames) : 0.0;
    if (isBaseline)
        transportNsPerFrame = nsPerFrame;
    state.counters["ns_per_frame"] = nsPerFrame;
    if (transportNsPerFrame > 0.0)
        state.counters["x_transport"] = nsPerFrame / transportNsPerFrame;
}

void BM_TransportPlayOverdub(benchmark::State& state)
{
    Buffers b;
    CoreTransport transport;
    transport.initialize(kSampleRate, b.left.data(), b.right.data(), kBufferFrames, kLoopStart, kLoopEnd,
                         kCrossfadeSeconds);
    transport.setRecordEnabled(true);
    CoreTransport::ProcessContext context;
    context.inputLeft = b.inLeft.data();
    context.inputRight = b.inRight.data();
    context.outputLeft = b.outLeft.data();
    context.outputRight = b.outRight.data();
    context.numFrames = kBlock;
    context.bufferKeepGain = 1.0;
    context.inputWriteGain = 1.0;
    timeBlocks(
        state,
        [&]
        {
            transport.processBlock(context);
            benchmark::DoNotOptimize(b.outLeft.data());
        },
        true);
}

enum class Case
{
    Play,
    PlayOverdub,
    SlowOverdubTapeStop,
    // The post high-pass and low-pass, the filters a loop's settings reach.
    FiltersEngaged,
    // Those and both state-variable stages, which the engine leaves in bypass.
    AllFiltersEngaged,
};

void BM_Voice(benchmark::State& state, Case which)
{
    Buffers b;
    Voice voice;
    Voice::Configuration c;
    c.sampleRate = kSampleRate;
    c.bufferLeft = b.left.data();
    c.bufferRight = b.right.data();
    c.bufferFrames = kBufferFrames;
    c.loopStartFrame = kLoopStart;
    c.loopEndFrame = kLoopEnd;
    c.crossfadeTimeSeconds = kCrossfadeSeconds;
    voice.initialize(c);
    voice.setPostPanPosition(0.2);
    voice.setPostOutputGain(0.9);
    voice.setPlaybackEnabled(true);
    if (which != Case::Play)
        voice.setRecordEnabled(true);
    if (which == Case::SlowOverdubTapeStop)
    {
        voice.setPlaybackRate(0.73);
        voice.setTapeStopMode(Voice::TapeStopMode::StartAndStop);
    }
    if (which == Case::FiltersEngaged || which == Case::AllFiltersEngaged)
    {
        voice.setPostHpfCutoffHz(40.0);
        voice.setPostLpfCutoffHz(12000.0);
    }
    if (which == Case::AllFiltersEngaged)
    {
        for (StereoSvfStage* stage : {&voice.preFilterStage(), &voice.postFilterStage()})
        {
            stage->setDryMix(0.5);
            stage->setLowpassMix(0.5);
            stage->setCutoffHz(5000.0);
        }
    }

    Voice::ProcessContext context;
    context.inputLeft = b.inLeft.data();
    context.inputRight = b.inRight.data();
    context.outputLeft = b.outLeft.data();
    context.outputRight = b.outRight.data();
    context.numFrames = kBlock;
    timeBlocks(
        state,
        [&]
        {
            // Keep a tape-stop ramp running: restart it whenever it has ended
            // (a stop ramp, then a start ramp, each the crossfade long).
            if (which == Case::SlowOverdubTapeStop && !voice.isTapeStopRampActive())
                voice.setPlaybackEnabled(!voice.isPlaybackEnabled());
            voice.processBlock(context);
            benchmark::DoNotOptimize(b.outLeft.data());
        },
        false);
}

} // namespace

BENCHMARK(BM_TransportPlayOverdub)->UseManualTime();
BENCHMARK_CAPTURE(BM_Voice, Play, Case::Play)->UseManualTime();
BENCHMARK_CAPTURE(BM_Voice, PlayOverdub, Case::PlayOverdub)->UseManualTime();
BENCHMARK_CAPTURE(BM_Voice, PlayOverdubRate073TapeStop, Case::SlowOverdubTapeStop)->UseManualTime();
BENCHMARK_CAPTURE(BM_Voice, PlayOverdubFiltersEngaged, Case::FiltersEngaged)->UseManualTime();
BENCHMARK_CAPTURE(BM_Voice, PlayOverdubAllFiltersEngaged, Case::AllFiltersEngaged)->UseManualTime();
