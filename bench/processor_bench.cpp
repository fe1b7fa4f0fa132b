// The processor's audio callback against the engine alone, sixteen loops
// playing at 48 kHz in 256-frame blocks, measured side by side; and the
// audio thread's control work per block at its busiest, against the same
// engine block.

#include "RatioReport.h"

#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <chrono>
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

std::unique_ptr<TOLVProcessor> processorWithSixteenPlayingLoops()
{
    auto processor = std::make_unique<TOLVProcessor>();
    processor->setRateAndBufferSizeDetails(kRate, kBlock);
    processor->prepareToPlay(kRate, kBlock);
    // The first loop has an 80 s buffer; the others match the engine case.
    for (int l = 1; l < kLoops; ++l)
        processor->createLoopWithBufferFrames(10 * 48000, nullptr, 8.0, 1.0);
    processor->flushControlStateForSerializationOrSuspendedMutation();
    for (const auto& slot : processor->getLoops())
    {
        fill(const_cast<std::vector<double>&>(slot.bufferLeft),
             const_cast<std::vector<double>&>(slot.bufferRight));
        processor->getEngine().commandLoop(slot.handle, tolv::Engine::LoopCommand::Play);
    }
    return processor;
}

// Every loop receives a full state each block; eight of them sweep one
// parameter with an LFO, and the global reverb damping sweeps too.
class BusyControl
{
public:
    explicit BusyControl(TOLVProcessor& p) : processor(p)
    {
        using tolv::control::ParameterId;
        const ParameterId swept[] = {ParameterId::Pan,        ParameterId::Volume, ParameterId::LoopStart,
                                     ParameterId::LoopLength, ParameterId::Rate,   ParameterId::ReverbSend,
                                     ParameterId::PostLpf,    ParameterId::InputLoop1};
        for (const auto& slot : processor.getLoops())
            states.push_back(tolv::runtimeControlStateFromParams(
                tolv::importLoopParamsFromSnapshot(*processor.getLoopUiSnapshot(slot.handle))));
        for (int i = 0; i < 8; ++i)
        {
            const double lo = swept[i] == ParameterId::PostLpf ? 2000.0 : 0.4;
            states[static_cast<std::size_t>(2 * i)].lfos[static_cast<int>(swept[i])] = sweep(lo, 3.0 * lo);
        }
        global = processor.getRuntimeGlobalControlState();
        global.lfos[static_cast<int>(ParameterId::ReverbDamping)] = sweep(2000.0, 8000.0);
    }

    void queueIntents()
    {
        for (std::size_t l = 0; l < states.size(); ++l)
        {
            states[l].pan = (states[l].pan > 0.0 ? -0.25 : 0.25);
            processor.setRuntimeLoopControlState(processor.getLoops()[l].handle, states[l]);
        }
        processor.setRuntimeGlobalControlState(global);
    }

private:
    static tolv::ControlLfoSlot sweep(double min, double max)
    {
        tolv::ControlLfoSlot slot;
        slot.enabled = slot.initialized = true;
        slot.min = min;
        slot.max = max;
        slot.period = 0.7;
        return slot;
    }

    TOLVProcessor& processor;
    std::vector<tolv::RuntimeLoopControlState> states;
    tolv::RuntimeGlobalControlState global;
};

void renderBlock(TOLVProcessor& processor)
{
    juce::AudioBuffer<float> buffer(2, kBlock);
    buffer.clear();
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
}

// Times the callback; beforeBlock runs ahead of each block, inside the timing.
template <typename BeforeBlock>
void timeCallback(benchmark::State& state, TOLVProcessor& processor, BeforeBlock beforeBlock)
{
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        beforeBlock();
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.1f, kBlock);
        processor.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(2.0 * kBlock);
}

void runCallback(benchmark::State& state, bool busyControl)
{
    auto processor = processorWithSixteenPlayingLoops();
    BusyControl control(*processor);
    timeCallback(state, *processor, [&] {
        if (busyControl)
            control.queueIntents();
    });
}

void BM_ProcessorCallback(benchmark::State& state)
{
    runCallback(state, false);
}
BENCHMARK(BM_ProcessorCallback);

// A host automating every loop parameter of the active loop as an automation
// lane does: each continuous value glides along a triangle over 1 % of its
// range around its default (moved inside the range), a step or so of its own
// every block; a stepped parameter is written every block at a value it
// keeps. The held case keeps every value at its glide's centre, so both run
// the same signal paths and differ by the automation alone. That needs a
// centre with no path of its own: at exactly 1 the rate reads the tape frame
// by frame, where every other rate interpolates, so the rate's centre sits
// one step above its default (no block of the glide lands on 1 either).
// "Reset Every" glides mid-range: around its floor the glide would sweep the
// period down to a few milliseconds, a tape reset and its crossfade every
// block or two where the held value resets twice a second, which is work the
// musician asked for rather than the automation's.
class HostAutomationGlide
{
public:
    explicit HostAutomationGlide(TOLVProcessor& processor)
    {
        for (auto* parameter : processor.getParameters())
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter);
            const auto& range = ranged->getNormalisableRange();
            const bool stepped = range.interval >= 1.0f;
            const float amplitude = stepped ? 0.0f : 0.01f * (range.end - range.start);
            const float base = range.convertFrom0to1(parameter->getDefaultValue());
            const float offPath = ranged->paramID == "loop_rate" ? range.interval : 0.0f;
            const float start = ranged->paramID == "loop_reset_every_seconds" ? 0.5f * (range.start + range.end)
                                                                              : base + offPath;
            const float centre = std::clamp(start, range.start + amplitude, range.end - amplitude);
            parameters.push_back({parameter, &range, centre, amplitude});
        }
    }

    void hold()
    {
        for (const auto& p : parameters)
            p.parameter->setValue(p.range->convertTo0to1(p.centre));
    }

    void glide()
    {
        // A triangle from -1 to 1 and back over two seconds of 256-frame blocks.
        constexpr int kBlocksPerCycle = 375;
        block = (block + 1) % kBlocksPerCycle;
        const float phase = static_cast<float>(block) / kBlocksPerCycle;
        const float triangle = phase < 0.5f ? 4.0f * phase - 1.0f : 3.0f - 4.0f * phase;
        for (const auto& p : parameters)
            p.parameter->setValue(p.range->convertTo0to1(p.centre + p.amplitude * triangle));
    }

private:
    struct Glide
    {
        juce::AudioProcessorParameter* parameter;
        const juce::NormalisableRange<float>* range;
        float centre, amplitude;
    };
    std::vector<Glide> parameters;
    int block = 0;
};

void runHostAutomationCallback(benchmark::State& state, bool automate)
{
    auto processor = processorWithSixteenPlayingLoops();
    HostAutomationGlide automation(*processor);
    // The first block primes the automation with the defaults; the next
    // takes the held values as a change, so they reach the engine.
    renderBlock(*processor);
    automation.hold();
    renderBlock(*processor);
    timeCallback(state, *processor, [&] {
        if (automate)
            automation.glide();
        else
            automation.hold();
    });
}

// The baseline of the next case: the host writes every parameter every
// block, each at the value it holds.
void BM_ProcessorCallbackHostHeld(benchmark::State& state)
{
    runHostAutomationCallback(state, false);
}
BENCHMARK(BM_ProcessorCallbackHostHeld);

// All 47 host parameters written every block, every continuous one moving.
void BM_ProcessorCallbackHostAutomation(benchmark::State& state)
{
    runHostAutomationCallback(state, true);
}
BENCHMARK(BM_ProcessorCallbackHostAutomation);

// Includes queueing the intents, which other threads do in the plug-in.
void BM_ProcessorCallbackBusyControl(benchmark::State& state)
{
    runCallback(state, true);
}
BENCHMARK(BM_ProcessorCallbackBusyControl);

// The control step's clock: one block further on each step, so publication
// runs at its real 30 Hz however fast the loop goes.
double stepClockSeconds = 1000.0;
double stepClock()
{
    return stepClockSeconds;
}

// Queues a full state for every loop (other threads do that in the
// plug-in) and runs the processor's control step as processBlock runs it:
// drain, host automation, LFOs, applying every loop and the global state,
// recording follow-up, publication at 30 Hz. Only the step is timed; the
// timer's own reads (tens of nanoseconds) count against it.
//
// An engine block of engineFrames follows each step, outside the timing. In
// the plug-in the engine block after each step takes what the step scheduled
// (a loop window an LFO moves is a scheduled command); without it the
// command ring fills within the first few tens of thousands of steps, and
// then every window push fails and is retried each block, a state the
// plug-in never reaches.
void runControlSteps(benchmark::State& state, std::uint32_t engineFrames)
{
    auto processor = processorWithSixteenPlayingLoops();
    processor->setControlClock(&stepClock);
    BusyControl control(*processor);
    tolv::Engine& engine = processor->getEngine();
    std::vector<double> in(engineFrames, 0.1), outL(engineFrames), outR(engineFrames);
    for (auto _ : state)
    {
        control.queueIntents();
        const auto start = std::chrono::steady_clock::now();
        processor->runControlStep(kRate);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        engine.processBlock({in.data(), in.data(), outL.data(), outR.data(), engineFrames});
        stepClockSeconds += kBlock / kRate;
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(2.0 * kBlock);
}

// One engine frame: it takes the scheduled commands at the least cost to the caches.
void BM_ControlStep(benchmark::State& state)
{
    runControlSteps(state, 1);
}
BENCHMARK(BM_ControlStep)->UseManualTime();

// A whole engine block between steps, as in the plug-in: the step starts
// with the caches as the block left them.
void BM_ControlStepAfterEngineBlock(benchmark::State& state)
{
    runControlSteps(state, kBlock);
}
BENCHMARK(BM_ControlStepAfterEngineBlock)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    tolv::bench::RatioReporter reporter(kCounter);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios("BM_EngineAlone");
    // The automation's own cost.
    reporter.printRatios("BM_ProcessorCallbackHostHeld", "BM_ProcessorCallbackHost");
    benchmark::Shutdown();
    return 0;
}
