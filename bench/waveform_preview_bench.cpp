// The footer waveform preview: its cost must not grow with the loop's length.
// Ratios are to the preview of a 1 s loop measured in the same run.

#include "RatioReport.h"

#include "plugin/loops/LoopCollection.h"
#include "plugin/waveform/FooterWaveformPreviewStore.h"

#include <memory>
#include <random>

namespace
{

constexpr double kRate = 48000.0;
// Each case reports against a single unit, so the counter reflects the cost of one update or copy.
const char* const kCounter = "preview";

struct PreviewSetup
{
    tolv::Engine engine;
    tolv::UiSnapshotStore snapshots;
    tolv::LoopCollection loops{engine, snapshots};
    tolv::control::ControlRuntime runtime{loops};
    // Declared after engine and loops, so both are built before the store is given references to
    // them.
    tolv::FooterWaveformPreviewStore store{engine, loops};
    tolv::VoiceHandle loop;

    explicit PreviewSetup(double bufferSeconds)
    {
        engine.initialize({kRate, 16, 256});
        loops.attachControlRuntime(runtime);
        loops.setEngineState(true, kRate);
        // A 1 s buffer has 48,000 frames and an 80 s buffer has 3,840,000. The two further
        // arguments are half and a quarter of the buffer length in seconds.
        const auto created = loops.createLoopWithBufferFrames(static_cast<std::uint32_t>(bufferSeconds * kRate),
                                                              bufferSeconds / 2, bufferSeconds / 4);
        // If no loop was created, the handle becomes kInvalidVoiceHandle.
        loop = created.handle.value_or(tolv::kInvalidVoiceHandle);
        std::mt19937 random(7);
        std::uniform_real_distribution<double> noise(-0.5, 0.5);
        // Both channels are filled with noise in [−0.5, 0.5) from a fixed seed, so every run
        // previews the same material.
        for (auto* buffer : {&loops.findLoopSlot(loop)->bufferLeft, &loops.findLoopSlot(loop)->bufferRight})
            for (auto& sample : *buffer)
                sample = noise(random);
        store.setFooterWaveformLoop(loop);
    }
};

void previewOfLoop(benchmark::State& state, double bufferSeconds)
{
    auto setup = std::make_unique<PreviewSetup>(bufferSeconds);
    for (auto _ : state)
        setup->store.updateFooterWaveformPreview(kRate);
    // The check runs after the timed loop, so a store that published nothing is reported as an
    // error rather than as a fast result.
    if (!setup->store.getFooterWaveformPreview(setup->loop))
        state.SkipWithError("no preview was published");
    state.counters[kCounter] = tolv::bench::secondsPerUnit(1.0);
}

void BM_PreviewOfOneSecondBuffer(benchmark::State& state)
{
    previewOfLoop(state, 1.0);
}

// The buffer of a new loop: 80 s.
void BM_PreviewOfEightySecondBuffer(benchmark::State& state)
{
    previewOfLoop(state, 80.0);
}

// What a reader pays under the lock: one copy of the published preview.
void BM_CopyPublishedPreview(benchmark::State& state)
{
    PreviewSetup setup(1.0);
    // A preview is published once before timing, so each timed call copies an existing preview.
    setup.store.updateFooterWaveformPreview(kRate);
    for (auto _ : state)
    {
        auto copy = setup.store.getFooterWaveformPreview(setup.loop);
        benchmark::DoNotOptimize(copy);
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(1.0);
}

BENCHMARK(BM_PreviewOfOneSecondBuffer);
BENCHMARK(BM_PreviewOfEightySecondBuffer);
BENCHMARK(BM_CopyPublishedPreview);

} // namespace

int main(int argc, char** argv)
{
    // If the 80 s case's ratio to the 1 s case stays near 1, the preview's cost does not grow with
    // the loop's length.
    return tolv::bench::runWithRatios(argc, argv, "BM_PreviewOfOneSecondBuffer", kCounter);
}
