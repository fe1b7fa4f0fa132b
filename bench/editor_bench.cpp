// The editor's cost with sixteen loops playing, and what it costs the audio
// callback, all in one run:
// 1. One 60 Hz frame of the loop field (snapshot reads, two 120 Hz circle
//    ticks, a software paint of the whole editor) against the same frame of
//    an editor without loops (Google Benchmark, ratio table).
// 2. Paint time per frame, median and 99th percentile.
// 3. A live run: an audio thread renders the processor in real time while
//    the message thread runs its loop, first without an editor, then with
//    one open and painted at 60 Hz, alternately; the median block time of
//    each phase, their ratio, and the message thread's CPU time per second.

#include "RatioReport.h"

#include "../tests/editor/FakeLoopFieldModel.h"
#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace juce
{
// The message loop's single step (juce_events); the build has no modal loops.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
constexpr const char* kCounter = "seconds_per_frame";
constexpr int kLoops = 16;
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

TOLVProcessor& quietProcessor()
{
    static TOLVProcessor processor;
    return processor;
}

// Sixteen loops with a main, a secondary and two note heads each.
std::unique_ptr<FakeLoopFieldModel> playingLoops(int count)
{
    auto model = std::make_unique<FakeLoopFieldModel>();
    for (int i = 0; i < count; ++i)
    {
        const auto handle = model->addLoop(0.5 + 0.4 * i, std::fmod(0.07 * i, 1.0));
        auto& snapshot = model->snapshotOf(handle);
        snapshot.headCount = 4;
        snapshot.heads[0] = {0, 2, snapshot.phase, 1.0, 1.0, 0, false};
        snapshot.heads[1] = {1, 3, snapshot.phase, 1.0, 0.5, 0, false};
        snapshot.heads[2] = {2, 2, snapshot.phase, 1.5, 0.8, 0, false};
        snapshot.heads[3] = {2, 2, snapshot.phase, -1.0, 0.6, 1, true};
    }
    return model;
}

void advancePlayheads(FakeLoopFieldModel& model)
{
    int index = 0;
    for (const auto handle : model.getLoopHandles())
    {
        auto& snapshot = model.snapshotOf(handle);
        const double step = 1.0 / (60.0 * (0.5 + 0.4 * index++));
        snapshot.phase = std::fmod(snapshot.phase + step, 1.0);
        const double offsets[] = {0.0, 0.5, 0.25, 0.75};
        for (int h = 0; h < snapshot.headCount; ++h)
            snapshot.heads[static_cast<std::size_t>(h)].phase = std::fmod(snapshot.phase + offsets[h], 1.0);
    }
}

struct FieldUnderTest
{
    explicit FieldUnderTest(int loops)
    {
        auto owned = playingLoops(loops);
        model = owned.get();
        TOLVEditor::Services services;
        services.loopFieldModel = std::move(owned);
        editor = std::make_unique<TOLVEditor>(quietProcessor(), std::move(services));
        editor->getLoopField().setRandomSource(random);
        // Spread over the field as pan and volume would.
        auto& field = editor->getLoopField();
        for (int i = 0; i < field.getNumLoops(); ++i)
            field.positionLoopAt(*field.getLoop(i), {field.getWidth() * (i % 4 + 0.5f) / 4.0f,
                                                    60.0f + (field.getHeight() - 60.0f) * (i / 4 + 0.5f) / 4.0f});
        image = juce::Image(juce::Image::RGB, editor->getWidth(), editor->getHeight(), true);
    }

    // The work the two timers do in one 60 Hz frame.
    void tick()
    {
        advancePlayheads(*model);
        auto& field = editor->getLoopField();
        field.reconcileLoops();
        for (int twice = 0; twice < 2; ++twice)
            for (int i = 0; i < field.getNumLoops(); ++i)
                field.getLoop(i)->advanceFrame();
        editor->timerCallback();
    }

    void paint()
    {
        juce::Graphics g(image);
        editor->paintEntireComponent(g, true);
    }

    juce::Random random{1};
    FakeLoopFieldModel* model = nullptr;
    std::unique_ptr<TOLVEditor> editor;
    juce::Image image;
};

void runFrames(benchmark::State& state, int loops)
{
    FieldUnderTest field(loops);
    for (int i = 0; i < 120; ++i)
        field.tick(); // trails up to their steady size
    for (auto _ : state)
    {
        field.tick();
        field.paint();
    }
    state.counters[kCounter] = tolv::bench::secondsPerUnit(1.0);
}

void BM_EditorFrameNoLoops(benchmark::State& state)
{
    runFrames(state, 0);
}
BENCHMARK(BM_EditorFrameNoLoops)->Unit(benchmark::kMicrosecond);

void BM_EditorFrame16Loops(benchmark::State& state)
{
    runFrames(state, kLoops);
}
BENCHMARK(BM_EditorFrame16Loops)->Unit(benchmark::kMicrosecond);

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
    return values[index];
}

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void reportPaintTimes()
{
    FieldUnderTest field(kLoops);
    for (int i = 0; i < 120; ++i)
        field.tick();
    std::vector<double> paints;
    std::vector<double> frames;
    for (int i = 0; i < 600; ++i)
    {
        const double start = nowSeconds();
        field.tick();
        const double painted = nowSeconds();
        field.paint();
        const double end = nowSeconds();
        paints.push_back(end - painted);
        frames.push_back(end - start);
    }
    std::printf("\npaint of the editor with %d loops, %zu frames: median %.3f ms, p99 %.3f ms\n", kLoops,
                paints.size(), percentile(paints, 0.5) * 1e3, percentile(paints, 0.99) * 1e3);
    std::printf("whole frame (ticks + paint): median %.3f ms, p99 %.3f ms -> %.1f %% of one core at 60 Hz\n",
                percentile(frames, 0.5) * 1e3, percentile(frames, 0.99) * 1e3,
                percentile(frames, 0.5) * 60.0 * 100.0);
}

// Renders the processor in real time on its own thread, timing each block.
class AudioThread
{
public:
    explicit AudioThread(TOLVProcessor& processor) : processor(processor)
    {
        thread = std::thread([this] { run(); });
    }
    ~AudioThread()
    {
        stop = true;
        thread.join();
    }
    // Block times since the last call.
    std::vector<double> take()
    {
        const juce::SpinLock::ScopedLockType lock(timesLock);
        std::vector<double> out;
        out.swap(times);
        return out;
    }

private:
    void run()
    {
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        const double period = kBlock / kRate;
        double next = nowSeconds();
        std::vector<double> local;
        local.reserve(4096);
        while (!stop)
        {
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill(buffer.getWritePointer(c), 0.1f, kBlock);
            const double start = nowSeconds();
            processor.processBlock(buffer, midi);
            local.push_back(nowSeconds() - start);
            if (local.size() >= 64)
            {
                const juce::SpinLock::ScopedLockType lock(timesLock);
                times.insert(times.end(), local.begin(), local.end());
                local.clear();
            }
            next += period;
            const double wait = next - nowSeconds();
            if (wait > 0.0)
                std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            else
                next = nowSeconds();
        }
    }

    TOLVProcessor& processor;
    std::thread thread;
    std::atomic<bool> stop{false};
    juce::SpinLock timesLock;
    std::vector<double> times;
};

// Runs the message loop for a while; returns the message thread's CPU seconds.
double runMessageLoop(double seconds, TOLVEditor* editor, juce::Image* canvas)
{
    const double cpuStart = threadCpuSeconds();
    const double end = nowSeconds() + seconds;
    double nextPaint = nowSeconds();
    while (nowSeconds() < end)
    {
        // A window's peer paints at most at the display's rate: 60 Hz here.
        if (editor != nullptr && nowSeconds() >= nextPaint)
        {
            juce::Graphics g(*canvas);
            editor->paintEntireComponent(g, true);
            nextPaint += 1.0 / 60.0;
        }
        if (!juce::dispatchNextMessageOnSystemQueue(true))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return threadCpuSeconds() - cpuStart;
}

void reportLiveRun()
{
    auto processor = std::make_unique<TOLVProcessor>();
    processor->setRateAndBufferSizeDetails(kRate, kBlock);
    processor->prepareToPlay(kRate, kBlock);
    for (int l = 1; l < kLoops; ++l)
        processor->createLoopWithBufferFrames(5 * 48000, nullptr, 0.5 + 0.25 * l, 1.0);
    for (const auto& slot : processor->getLoops())
        processor->getEngine().commandLoop(slot.handle, tolv::Engine::LoopCommand::Play);

    constexpr int kRounds = 5;
    constexpr double kPhaseSeconds = 2.0;
    std::vector<double> ratios;
    std::vector<double> cpuShares;
    std::vector<double> without;
    std::vector<double> with;
    AudioThread audio(*processor);
    for (int round = 0; round < kRounds; ++round)
    {
        audio.take();
        runMessageLoop(kPhaseSeconds, nullptr, nullptr);
        const auto plain = audio.take();

        auto editor = std::make_unique<TOLVEditor>(*processor);
        juce::Image canvas(juce::Image::RGB, editor->getWidth(), editor->getHeight(), true);
        audio.take();
        const double cpu = runMessageLoop(kPhaseSeconds, editor.get(), &canvas);
        const auto withEditor = audio.take();
        editor.reset();

        const double a = percentile(plain, 0.5);
        const double b = percentile(withEditor, 0.5);
        without.push_back(a);
        with.push_back(b);
        ratios.push_back(b / a);
        cpuShares.push_back(cpu / kPhaseSeconds);
        std::printf("round %d: block median %.2f us without, %.2f us with the editor (ratio %.3f); "
                    "message thread %.1f %% of one core, %d loops on screen\n",
                    round + 1, a * 1e6, b * 1e6, b / a, 100.0 * cpu / kPhaseSeconds,
                    static_cast<int>(processor->getLoops().size()));
    }
    std::printf("live run, medians of %d rounds: audio block ratio with/without editor %.3f; "
                "message thread CPU %.1f %% of one core\n",
                kRounds, percentile(ratios, 0.5), 100.0 * percentile(cpuShares, 0.5));
}
} // namespace

int main(int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI gui;
    const int status = tolv::bench::runWithRatios(argc, argv, "BM_EditorFrameNoLoops", kCounter);
    if (status != 0)
        return status;
    reportPaintTimes();
    reportLiveRun();
    return 0;
}
