// Cost of the tape stage per stereo frame, with the engine's settings (pregain
// 1.5, bias 0.3, 3 dB bass boost) and with the defaults (no shelf), in the
// engine's 64-frame runs and in 256-frame blocks, with the widest vectors the
// CPU has (last argument 0) and with each width forced (2, 4, 8 lanes). The
// baseline, measured in the same run, is the stage done one frame at a time
// with the two-lane saturator; a plain copy of the block shows the floor.

#include "RatioReport.h"

#include "dsp/StereoTapeStage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{

using namespace tolv;

constexpr double kSampleRate = 48000.0;
constexpr std::uint32_t kMaterialFrames = 48000;
constexpr const char* kCounter = "seconds_per_stereo_frame";

enum class Settings
{
    Engine,
    Defaults,
};

void applySettings(StereoTapeStage& stage, Settings settings)
{
    stage.prepare(kSampleRate);
    if (settings != Settings::Engine)
        return;
    stage.setTapePregain(1.5);
    stage.setTapeBias(0.3);
    stage.setTapeBassBoost(3.0);
    stage.setTapeBassFrequency(110.0);
    stage.setTapeBassQ(0.7071);
}

// A second of music-like material: a few partials under a slow swell plus a
// little noise, so the envelope rises and falls as it does on real loops.
struct Material
{
    Material()
        : left(kMaterialFrames), right(kMaterialFrames), outLeft(kMaterialFrames), outRight(kMaterialFrames)
    {
        std::mt19937 rng(7);
        std::uniform_real_distribution<double> noise(-0.02, 0.02);
        for (std::uint32_t i = 0; i < kMaterialFrames; ++i)
        {
            const double t = i / kSampleRate;
            const double swell = 0.35 + 0.25 * std::sin(2.0 * 3.14159265358979 * 1.5 * t);
            left[i] = swell * (0.6 * std::sin(2.0 * 3.14159265358979 * 110.0 * t) +
                               0.3 * std::sin(2.0 * 3.14159265358979 * 443.0 * t)) +
                      noise(rng);
            right[i] = swell * (0.6 * std::sin(2.0 * 3.14159265358979 * 165.0 * t) +
                                0.3 * std::cos(2.0 * 3.14159265358979 * 1250.0 * t)) +
                       noise(rng);
        }
    }

    // The next block of the material copied to the output, wrapping round.
    std::uint32_t copyNextBlock(std::uint32_t frames)
    {
        if (position + frames > kMaterialFrames)
            position = 0;
        const std::uint32_t start = position;
        std::copy_n(left.begin() + start, frames, outLeft.begin() + start);
        std::copy_n(right.begin() + start, frames, outRight.begin() + start);
        position += frames;
        return start;
    }

    std::vector<double> left, right, outLeft, outRight;
    std::uint32_t position = 0;
};

void finish(benchmark::State& state, const Material& m, std::uint32_t frames)
{
    state.counters[kCounter] = tolv::bench::secondsPerUnit(frames);
    benchmark::DoNotOptimize(m.outLeft.data());
    benchmark::DoNotOptimize(m.outRight.data());
}

LaneWidth laneWidthOf(std::int64_t lanes)
{
    return lanes == 8 ? LaneWidth::Eight : lanes == 4 ? LaneWidth::Four : LaneWidth::Two;
}

int lanesOf(LaneWidth width)
{
    return width == LaneWidth::Eight ? 8 : width == LaneWidth::Four ? 4 : 2;
}

StereoPair saturate(StereoPair x)
{
    return 1.0 - 2.0 / (expStereoPair(2.0 * x) + 1.0);
}

// The stage one frame at a time, both channels in one two-lane value.
void runFrameByFrame(benchmark::State& state, Settings settings)
{
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    StereoTapeStage stage;
    applySettings(stage, settings);
    const double pregain = stage.getTapePregain();
    const double bias = stage.getTapeBias();
    StereoPair dcInput{};
    StereoPair dcOutput{};
    StereoTapeStage::BassState<StereoPair> shelf;
    Material m;
    for (auto _ : state)
    {
        const std::uint32_t start = m.copyNextBlock(frames);
        double* left = m.outLeft.data() + start;
        double* right = m.outRight.data() + start;
        for (std::uint32_t i = 0; i < frames; ++i)
        {
            const StereoPair x = makeStereoPair(left[i], right[i]) * pregain;
            stage.updateFollower(std::max(std::fabs(x[0]), std::fabs(x[1])));
            const StereoPair s = saturate(x + bias * stage.getFollowerValue());
            const StereoPair dc = s - dcInput + 0.99 * dcOutput;
            dcInput = s;
            dcOutput = dc;
            const StereoPair out = stage.processBassSample(saturate(dc), shelf);
            left[i] = out[0];
            right[i] = out[1];
        }
        benchmark::ClobberMemory();
    }
    finish(state, m, frames);
}

void runBlocks(benchmark::State& state, Settings settings)
{
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    StereoTapeStage stage;
    applySettings(stage, settings);
    if (state.range(1) != 0)
    {
        const LaneWidth width = laneWidthOf(state.range(1));
        if (!canRunLaneWidth(width))
        {
            state.SkipWithError("this CPU lacks the lane width");
            return;
        }
        stage.setLaneWidth(width);
    }
    Material m;
    for (auto _ : state)
    {
        const std::uint32_t start = m.copyNextBlock(frames);
        stage.processBlock(m.outLeft.data() + start, m.outRight.data() + start, frames);
        benchmark::ClobberMemory();
    }
    finish(state, m, frames);
}

void BM_PlainCopy(benchmark::State& state)
{
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    Material m;
    for (auto _ : state)
    {
        m.copyNextBlock(frames);
        benchmark::ClobberMemory();
    }
    finish(state, m, frames);
}

void BM_TapeEngineSettingsFrameByFrame(benchmark::State& state)
{
    runFrameByFrame(state, Settings::Engine);
}

void BM_TapeEngineSettingsBlock(benchmark::State& state)
{
    runBlocks(state, Settings::Engine);
}

void BM_TapeDefaultsFrameByFrame(benchmark::State& state)
{
    runFrameByFrame(state, Settings::Defaults);
}

void BM_TapeDefaultsBlock(benchmark::State& state)
{
    runBlocks(state, Settings::Defaults);
}

// Blocks of 64 and 256 frames with the widest width, then 64 with each.
void blockArgs(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Args({64, 0})->Args({256, 0});
    for (const std::int64_t lanes : {2, 4, 8})
        benchmark->Args({64, lanes});
}

BENCHMARK(BM_PlainCopy)->Arg(64);
BENCHMARK(BM_TapeEngineSettingsFrameByFrame)->Arg(64);
BENCHMARK(BM_TapeEngineSettingsBlock)->Apply(blockArgs);
BENCHMARK(BM_TapeDefaultsFrameByFrame)->Arg(64);
BENCHMARK(BM_TapeDefaultsBlock)->Apply(blockArgs);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    std::printf("tape stage blocks run with %d lanes on this CPU\n", lanesOf(widestLaneWidth()));
    tolv::bench::RatioReporter reporter(kCounter);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios("BM_TapeEngineSettingsFrameByFrame/64", "BM_TapeEngineSettings");
    reporter.printRatios("BM_TapeDefaultsFrameByFrame/64", "BM_TapeDefaults");
    reporter.printRatios("BM_PlainCopy/64");
    benchmark::Shutdown();
    return 0;
}
