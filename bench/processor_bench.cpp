// The processor's audio callback against the engine alone, sixteen loops
// playing at 48 kHz in 256-frame blocks, measured side by side.

#include "RatioReport.h"

#include "plugin/PluginProcessor.h"

#include <cmath>
#include <memory>
#include <vector>

namespace
{

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr int kLoops = 16;
constexpr const char* kCounter = "seconds_per_channel_sample";

void fill(std::vector<double>& left, std::vector<double>& right)
{
    for (std::size_t i = 0; i < left.size(); ++i)
    {
        left[i] = 0.3 * std::sin(0.01 * static_cast<double>(i));
        right[i] = 0.3 * std::cos(0.013 * static_cast<double>(i));
    }
}

void BM_EngineAlone(benchmark::State& state)
{
    tolv::Engine engine;
    engine.initialize({kRate, kLoops, 1024});
    std::vector<std::vector<double>> buffers(2 * kLoops, std::vector<double>(10 * 48000));
    for (int l = 0; l < kLoops; ++l)
    {
        fill(buffers[2 * l], buffers[2 * l + 1]);
        tolv::Engine::LoopConfiguration c;
        c.bufferLeft = buffers[2 * l].data();
        c.bufferRight = buffers[2 * l + 1].data();
        c.bufferFrames = 10 * 48000;
        c.loopStartSeconds = 1.0;
        c.loopLengthSeconds = 8.0;
        c.crossfadeTimeSeconds = 0.1;
        const auto loop = engine.createLoop(c).value;
        engine.commandLoop(loop, tolv::Engine::LoopCommand::Play);
    }
    std::vector<double> inL(kBlock, 0.1), inR(kBlock, 0.1), outL(kBlock), outR(kBlock);
    for (auto _ : state)
    {
        engine.processBlock({inL.data(), inR.data(), outL.data(), outR.data(), kBlock});
        benchmark::DoNotOptimize(outL.data());
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(2.0 * kBlock);
}
BENCHMARK(BM_EngineAlone);

void BM_ProcessorCallback(benchmark::State& state)
{
    auto processor = std::make_unique<TOLVProcessor>();
    processor->setRateAndBufferSizeDetails(kRate, kBlock);
    processor->prepareToPlay(kRate, kBlock);
    // The first loop has an 80 s buffer; the others match the engine case.
    for (int l = 1; l < kLoops; ++l)
        processor->createLoopWithBufferFrames(10 * 48000, nullptr, 8.0, 1.0);
    for (const auto& slot : processor->getLoops())
    {
        fill(const_cast<std::vector<double>&>(slot.bufferLeft),
             const_cast<std::vector<double>&>(slot.bufferRight));
        processor->getEngine().commandLoop(slot.handle, tolv::Engine::LoopCommand::Play);
    }
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.1f, kBlock);
        processor->processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(2.0 * kBlock);
}
BENCHMARK(BM_ProcessorCallback);

} // namespace

int main(int argc, char** argv)
{
    return tolv::bench::runWithRatios(argc, argv, "BM_EngineAlone", kCounter);
}
