#include "EngineTestSupport.h"

#include <atomic>
#include <thread>
#include <vector>

namespace
{

using namespace tolv;
using tolv::testing::EngineRig;

// The threading rule as a plug-in lives it: a control thread schedules loop
// edits and cuts through the engine, the audio thread renders, and a third
// thread drains the events and reads the published saved position and wrap
// counter. Every region edit that was accepted is applied once, in timeline
// order; every wrap the counter shows arrives as an event; and the reader
// never sees a counter go back or a position outside the buffer.
TEST(EngineThreads, ControlAudioAndReaderThreadsShareTheEngine)
{
    constexpr std::uint32_t kBlock = 64;
    constexpr std::uint64_t kBlocks = 3000;
    constexpr double kBufferSeconds = 1.5;
    EngineRig rig(4, kBlock);
    const VoiceHandle loop = rig.createLoop(0.1, 0.3, kBufferSeconds);
    ASSERT_TRUE(rig.engine.commandLoop(loop, Engine::LoopCommand::Play).ok());
    // Setting the loop up reports events of its own.
    rig.run(kBlock);
    const std::uint64_t firstBlockStart = rig.engine.timelineSample();

    // What the audio thread publishes for the test: the engine's own
    // timeline may not be read while blocks run.
    std::atomic<std::uint64_t> blocksRendered{0};
    std::atomic<bool> audioDone{false};
    std::atomic<bool> allRendered{false};
    std::atomic<std::uint64_t> editsTried{0};
    std::uint64_t editsAccepted = 0;

    std::thread control(
        [&]
        {
            while (!audioDone.load())
            {
                // About one edit every other block, due in the next block.
                const std::uint64_t blocks = blocksRendered.load();
                const std::uint64_t edit = editsTried.load();
                if (edit > blocks / 2)
                {
                    std::this_thread::yield();
                    continue;
                }
                const std::uint64_t at = firstBlockStart + (blocks + 1) * kBlock + edit % kBlock;
                // The same region each time: a head left outside a changed
                // region moves without a wrap, which would hide the wraps.
                if (rig.engine.scheduleSetLoopBoundaries(loop, at, 0.1, 0.4).ok())
                    ++editsAccepted;
                // Now and then a cut, rare enough to let the loop wrap.
                if (edit % 256 == 255)
                    rig.engine.scheduleCutToPositionAndRate(loop, at + 1, 0.15, edit % 512 == 255 ? 1.5 : 1.0);
                editsTried.fetch_add(1);
            }
        });

    std::uint64_t editsSeen = 0;
    std::uint64_t wrapsSeen = 0;
    std::uint64_t outOfOrder = 0;
    std::uint64_t overflows = 0;
    std::uint64_t badPositions = 0;
    std::uint64_t wrapCountDrops = 0;
    std::thread reader(
        [&]
        {
            EventRecord batch[64];
            std::uint64_t lastEditSample = 0;
            std::uint64_t lastWrapCount = 0;
            for (;;)
            {
                const bool finished = allRendered.load();
                const std::size_t n = rig.engine.popEvents(batch, 64).value;
                for (std::size_t i = 0; i < n; ++i)
                {
                    if (batch[i].type == EventType::QueueOverflow)
                        ++overflows;
                    if (batch[i].type == EventType::LoopWrapped)
                        ++wrapsSeen;
                    if (batch[i].type != EventType::LoopBoundariesApplied)
                        continue;
                    if (batch[i].timelineSample < lastEditSample)
                        ++outOfOrder;
                    lastEditSample = batch[i].timelineSample;
                    ++editsSeen;
                }
                const double saved = rig.engine.getSavedPosition(loop).value;
                if (!(saved >= 0.0 && saved <= kBufferSeconds))
                    ++badPositions;
                const std::uint64_t wraps = rig.engine.getLoopWrapCount(loop).value;
                if (wraps < lastWrapCount)
                    ++wrapCountDrops;
                lastWrapCount = wraps;
                if (finished && n == 0)
                    return;
                if (n == 0)
                    std::this_thread::yield();
            }
        });

    std::vector<double> in(kBlock, 0.25), outLeft(kBlock), outRight(kBlock);
    std::uint64_t failedBlocks = 0;
    auto render = [&]
    {
        if (!rig.engine.processBlock({in.data(), in.data(), outLeft.data(), outRight.data(), kBlock}).ok())
            ++failedBlocks;
        blocksRendered.fetch_add(1);
    };
    for (std::uint64_t block = 0; block < kBlocks; ++block)
    {
        // Paced so that the threads meet however they are scheduled.
        while (editsTried.load() < block / 2)
            std::this_thread::yield();
        render();
    }
    audioDone = true;
    control.join();
    // The last edits fall due up to two blocks ahead.
    for (int block = 0; block < 3; ++block)
        render();
    allRendered = true;
    reader.join();

    EXPECT_EQ(failedBlocks, 0u);
    EXPECT_EQ(editsAccepted, editsTried.load());
    EXPECT_EQ(editsSeen, editsAccepted);
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(overflows, 0u);
    EXPECT_EQ(badPositions, 0u);
    EXPECT_EQ(wrapCountDrops, 0u);
    EXPECT_GT(wrapsSeen, 0u);
    EXPECT_EQ(rig.engine.getLoopWrapCount(loop).value, wrapsSeen);
}

} // namespace
