// Cost of the shared reverb per stereo frame at 48 kHz in 256-frame blocks,
// against a plain stereo copy of the same block measured in the same run.
// After the usual table, a summary prints ns per frame and the ratio to the
// copy (medians when run with repetitions).

#include "dsp/FxBus.h"
#include "dsp/ReverbAdapter.h"
#include "dsp/ReverbShimmer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{

// Every case uses the same stereo frame count per block, so per-block times convert to per-frame
// times by dividing by 256 (as the summary at the end does).
constexpr double kRate = 48000.0;
constexpr std::uint32_t kBlock = 256;
constexpr std::uint32_t kVoices = 16;

struct StereoBlock
{
    std::vector<double> left, right;
    // The seed fixes the noise, so every case reads the same input block (seed 1) and the timings
    // compare like with like; the output block's contents are only overwritten.
    explicit StereoBlock(unsigned seed) : left(kBlock), right(kBlock)
    {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> noise(-0.5, 0.5);
        for (std::uint32_t i = 0; i < kBlock; ++i)
        {
            left[i] = noise(random);
            right[i] = noise(random);
        }
    }
};

void reportFrames(benchmark::State& state)
{
    // Counting items as iterations times 256 makes the library's items-per-second column read as
    // stereo frames per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBlock);
}

void StereoCopy(benchmark::State& state)
{
    StereoBlock in(1), out(2);
    for (auto _ : state)
    {
        std::copy(in.left.begin(), in.left.end(), out.left.begin());
        std::copy(in.right.begin(), in.right.end(), out.right.begin());
        benchmark::DoNotOptimize(out.left.data());
        benchmark::DoNotOptimize(out.right.data());
        // Keeps the copies from being dropped as dead stores, since nothing else reads the output.
        benchmark::ClobberMemory();
    }
    reportFrames(state);
}

void Reverb(benchmark::State& state)
{
    tolv::ReverbAdapter reverb;
    reverb.prepare(kRate, kBlock);
    StereoBlock in(1), out(2);
    for (auto _ : state)
    {
        reverb.processBlock(in.left.data(), in.right.data(), out.left.data(), out.right.data(), kBlock);
        benchmark::DoNotOptimize(out.left.data());
    }
    reportFrames(state);
}

void Shimmer(benchmark::State& state)
{
    tolv::ReverbShimmer shimmer;
    shimmer.prepare(kRate);
    StereoBlock in(1), out(2);
    for (auto _ : state)
    {
        shimmer.processBlock(in.left.data(), in.right.data(), out.left.data(), out.right.data(), kBlock, 1.0);
        benchmark::DoNotOptimize(out.left.data());
    }
    reportFrames(state);
}

void ReverbPlusShimmer(benchmark::State& state)
{
    tolv::ReverbAdapter reverb;
    reverb.prepare(kRate, kBlock);
    tolv::ReverbShimmer shimmer;
    shimmer.prepare(kRate);
    StereoBlock in(1), out(2), shimmerOut(3);
    for (auto _ : state)
    {
        reverb.processBlock(in.left.data(), in.right.data(), out.left.data(), out.right.data(), kBlock);
        // The shimmer reads the same dry input, not the reverb's output, so this case times the
        // two passes side by side.
        shimmer.processBlock(in.left.data(), in.right.data(), shimmerOut.left.data(), shimmerOut.right.data(),
                             kBlock, 1.0);
        benchmark::DoNotOptimize(out.left.data());
        benchmark::DoNotOptimize(shimmerOut.left.data());
    }
    reportFrames(state);
}

// The whole bus for sixteen loops: begin, tap every loop, mix the return.
// Closed: every send is 0 and the gate has shut. Open: every loop sends,
// with the shimmer at 100 %.
void runBus(benchmark::State& state, bool open)
{
    tolv::FxBus bus;
    bus.prepare(kBlock, kVoices, kRate);
    bus.setReverbShimmerAmountPercent(open ? 100.0 : 0.0);
    for (tolv::VoiceId id = 0; id < kVoices; ++id)
        bus.setSendBus1(id, open ? 0.5 : 0.0);
    StereoBlock in(1), out(2);
    auto block = [&]
    {
        bus.beginBlock(kBlock);
        for (tolv::VoiceId id = 0; id < kVoices; ++id)
            bus.tapPostOutput(id, in.left.data(), in.right.data(), kBlock);
        bus.mixReverbReturnIntoOutput(out.left.data(), out.right.data(), kBlock);
    };
    // Past the fade-in, or past the one-second hold and fade-out.
    for (int i = 0; i < 400; ++i)
        block();
    // If warming up left the gate in the wrong state, the case reports an error instead of a time.
    if (bus.isReverbRunning() != open)
        state.SkipWithError("the gate is not where the case needs it");
    for (auto _ : state)
    {
        block();
        benchmark::DoNotOptimize(out.left.data());
    }
    reportFrames(state);
}

void FxBusGateClosed(benchmark::State& state)
{
    runBus(state, false);
}
void FxBusGateOpen(benchmark::State& state)
{
    runBus(state, true);
}

BENCHMARK(StereoCopy);
BENCHMARK(Reverb);
BENCHMARK(Shimmer);
BENCHMARK(ReverbPlusShimmer);
BENCHMARK(FxBusGateClosed);
BENCHMARK(FxBusGateOpen);

// Keeps one time per case: the median when repeated, else the single run.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    std::vector<std::string> order;
    std::map<std::string, double> nsPerBlock;

    // The console table is still printed first; the summary only adds to it.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            const std::string name = run.run_name.function_name;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Aggregates other than the median (mean, standard deviation and so on) are ignored.
            if (run.run_type == Run::RT_Aggregate && !median)
                continue;
            if (nsPerBlock.count(name) == 0)
                order.push_back(name);
            // Each repetition overwrites the last, so without repetitions the single run is kept;
            // a median reported after the repetitions replaces them.
            if (median || nsPerBlock.count(name) == 0 || run.run_type == Run::RT_Iteration)
                nsPerBlock[name] = run.GetAdjustedCPUTime() *
                                   benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                   benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Looked up once; if a filter left StereoCopy out, each row prints "(no copy run)" instead of
    // a ratio.
    const auto copy = reporter.nsPerBlock.find("StereoCopy");
    std::printf("\n%-20s %14s %16s\n", "case", "ns/stereo frame", "ratio to copy");
    for (const auto& name : reporter.order)
    {
        // Block time over 256 frames, e.g. 5120 ns per block is 20.00 ns per stereo frame.
        const double ns = reporter.nsPerBlock[name] / kBlock;
        if (copy != reporter.nsPerBlock.end())
            std::printf("%-20s %14.2f %15.1fx\n", name.c_str(), ns, reporter.nsPerBlock[name] / copy->second);
        else
            std::printf("%-20s %14.2f %16s\n", name.c_str(), ns, "(no copy run)");
    }
    return 0;
}
