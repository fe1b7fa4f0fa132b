// A host's save while the session plays and overdubs: the audio callback
// keeps running and sounding while the chunk is written on another thread.
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <random>
#include <thread>

namespace tolv::test
{
namespace
{

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// Calls the processor as a plug-in wrapper does: under the callback lock,
// and silent while processing is suspended. Paced like a sound card.
class HostAudioThread
{
public:
    // Keeps a reference, so the processor must outlive this object.
    explicit HostAudioThread(TOLVProcessor& processor) : processor(processor) {}
    // Joins the worker so it never calls a processor that has been destroyed.
    ~HostAudioThread() { stop(); }

    void start()
    {
        // Set before the thread starts, so run does not see false and exit at once.
        running = true;
        worker = std::thread([this] { run(); });
    }
    void stop()
    {
        running = false;
        if (worker.joinable())
            worker.join();
    }

    // Counting starts now.
    void beginWatch()
    {
        blocks = 0;
        suspendedBlocks = 0;
        peak = 0.0f;
        longestCallbackSeconds = 0.0;
    }

    // Atomics because the worker writes them and the test thread reads them.
    std::atomic<int> blocks{0};
    std::atomic<int> suspendedBlocks{0};
    std::atomic<float> peak{0.0f};
    std::atomic<double> longestCallbackSeconds{0.0};

private:
    void run()
    {
        using Clock = std::chrono::steady_clock;
        // One block's duration, 256 / 48000 s, about 5.33 ms.
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBlock / kRate));
        juce::AudioBuffer<float> buffer(2, kBlock);
        juce::MidiBuffer midi;
        std::mt19937 random(11);
        std::uniform_real_distribution<float> noise(-0.25f, 0.25f);
        auto next = Clock::now();
        while (running)
        {
            // Fresh noise each block gives the recording loops new input to overdub.
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kBlock; ++i)
                    buffer.setSample(c, i, noise(random));
            const auto begin = Clock::now();
            {
                // processBlock runs only under the callback lock and only when not suspended; a
                // suspended block outputs silence and is counted.
                const juce::ScopedLock lock(processor.getCallbackLock());
                if (processor.isSuspended())
                {
                    buffer.clear();
                    ++suspendedBlocks;
                }
                else
                    processor.processBlock(buffer, midi);
            }
            const double took = std::chrono::duration<double>(Clock::now() - begin).count();
            // Only the worker writes these maxima, so the read and then the store cannot race with
            // another writer.
            if (took > longestCallbackSeconds)
                longestCallbackSeconds = took;
            const float level = buffer.getMagnitude(0, kBlock);
            if (level > peak)
                peak = level;
            ++blocks;
            // sleep_until on a fixed schedule keeps the cadence steady; when more than ten periods
            // behind, the schedule restarts from now instead of firing a burst of blocks to catch
            // up.
            next += period;
            std::this_thread::sleep_until(next);
            if (Clock::now() > next + 10 * period)
                next = Clock::now();
        }
    }

    TOLVProcessor& processor;
    std::atomic<bool> running{false};
    std::thread worker;
};

TEST(ProcessorLiveSave, SixteenLongLoopsPlayAndOverdubThroughAHostSave)
{
    auto processor = makePreparedProcessor(kRate, kBlock);
    // The processor starts with one loop, so fifteen are created.
    while (processor->getLoops().size() < 16)
        ASSERT_TRUE(processor->createLoop().has_value());
    Engine& engine = processor->getEngine();
    std::size_t totalFrames = 0;
    for (std::size_t i = 0; i < processor->getLoops().size(); ++i)
    {
        const LoopSlot& slot = processor->getLoops()[i];
        // Writes straight into each loop's buffers: a 0.2-amplitude sine at 110 + 20·i Hz, so loop
        // 0 is 110 Hz and loop 15 is 410 Hz.
        auto& left = const_cast<std::vector<double>&>(slot.bufferLeft);
        auto& right = const_cast<std::vector<double>&>(slot.bufferRight);
        const double step = 2.0 * M_PI * (110.0 + 20.0 * static_cast<double>(i)) / kRate;
        for (std::size_t f = 0; f < left.size(); ++f)
            left[f] = right[f] = 0.2 * std::sin(step * static_cast<double>(f));
        totalFrames += left.size();
        // Even-indexed loops record and odd ones play, so the save runs while half the loops
        // overdub.
        engine.commandLoop(slot.handle, i % 2 == 0 ? Engine::LoopCommand::Record : Engine::LoopCommand::Play);
    }
    // At least sixteen loops of 80 s at 48 kHz, so the save has a large amount of audio to write.
    EXPECT_GE(totalFrames, static_cast<std::size_t>(16 * 80 * kRate));

    HostAudioThread audio(*processor);
    audio.start();
    // 100 ms lets the callback settle before counting begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    audio.beginWatch();
    juce::MemoryBlock chunk;
    state::LiveStateCapture::Report report;
    const auto begin = std::chrono::steady_clock::now();
    // The save runs on this thread while the audio thread keeps calling processBlock.
    ASSERT_TRUE(processor->encodeStateInformation(chunk, &report));
    const double saveSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The counters are read before stop, so they cover only the save.
    const int blocksDuringSave = audio.blocks;
    const int suspendedDuringSave = audio.suspendedBlocks;
    const float peakDuringSave = audio.peak;
    const double longest = audio.longestCallbackSeconds;
    audio.stop();

    std::cout << "[ save ] " << chunk.getSize() / 1e6 << " MB in " << saveSeconds * 1e3 << " ms; " << blocksDuringSave
              << " callbacks meanwhile, longest " << longest * 1e3 << " ms (a block is " << 1e3 * kBlock / kRate
              << " ms); rounds " << report.rounds << ", pages copied again " << report.pagesCopiedAgain
              << ", by the audio thread " << report.pagesCopiedByAudioThread << "\n";

    EXPECT_TRUE(report.ranBesideAudio);
    EXPECT_TRUE(report.finishedOnAudioThread);
    // The callback never waited for the save: it kept running, unsuspended and sounding.
    EXPECT_EQ(suspendedDuringSave, 0);
    // At least two callbacks ran during the save, and a peak above 0.01 shows the output still
    // sounded.
    EXPECT_GE(blocksDuringSave, 2);
    EXPECT_GT(peakDuringSave, 0.01f);

    state::StateChunkV2 decoded;
    std::string error;
    // The chunk must decode back into sixteen loops.
    ASSERT_TRUE(state::decodeStateChunkV2(chunk.getData(), chunk.getSize(), decoded, error)) << error;
    ASSERT_EQ(decoded.loops.size(), 16u);
    for (std::size_t i = 0; i < decoded.loops.size(); ++i)
    {
        // Loops come back numbered 1 to 16 in order, and each is marked playing, the recording
        // ones included.
        EXPECT_EQ(decoded.loops[i].loopNumber, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(decoded.loops[i].playing, true) << "loop " << i + 1;
    }
    EXPECT_FALSE(decoded.controlJson.empty());
}

} // namespace
} // namespace tolv::test
