/*
 * Measures heap allocations during control-runtime work at full load. Sixteen loops play, and
 * before each block the test queues a loop control state for every loop, a global state and an
 * active-loop change. Eight loops have LFOs on different parameters and the global state has one.
 * A fake clock, advanced by one block each time, drives the processor's control timing, so
 * snapshot publishing follows simulated time. After a warm-up, separate counters cover the queuing
 * calls and processBlock. A check on one loop's published pan confirms snapshots appeared at the
 * expected rate.
 */
#include "ProcessorTestSupport.h"

#include "tests/plugin/AllocationCounter.h"

#include <gtest/gtest.h>

namespace tolv::test
{
namespace
{

using control::ParameterId;
using control::parameterIndex;

// Simulated time in seconds, read by the processor through fakeClock and advanced by the test
// after every block.
double fakeNowSeconds = 100.0;
double fakeClock()
{
    return fakeNowSeconds;
}

// An LFO slot that is enabled and initialized and moves between min and max with the given period
// in seconds.
ControlLfoSlot sweep(double min, double max, double period)
{
    ControlLfoSlot slot;
    slot.enabled = slot.initialized = true;
    slot.min = min;
    slot.max = max;
    slot.period = period;
    return slot;
}

// The control runtime at its busiest: sixteen loops playing, every loop and
// the global state receiving a full intent before every block, eight loop
// LFOs and a global one running, and the snapshot published 30 times a second.
TEST(ControlRealTime, TheAudioThreadAllocatesNothingWhileControlRuns)
{
    // The counter only sees allocations if the global operator new is replaced.
    ASSERT_TRUE(AllocationCounter::replacementIsGlobal());
    constexpr int kBlock = 256;
    auto processor = makePreparedProcessor(48000.0, kBlock);
    processor->setControlClock(&fakeClock);
    for (int i = 1; i < 16; ++i)
        ASSERT_TRUE(processor->createLoopWithBufferFrames(96000, nullptr, 1.0, 0.5).has_value());
    // States are flushed before being read back through the UI snapshots below.
    processor->flushControlStateForSerializationOrSuspendedMutation();

    const ParameterId swept[] = {ParameterId::Pan,       ParameterId::Volume,    ParameterId::LoopStart,
                                 ParameterId::LoopLength, ParameterId::Rate,     ParameterId::ReverbSend,
                                 ParameterId::PostLpf,   ParameterId::InputLoop1};
    std::vector<RuntimeLoopControlState> states;
    for (const auto& slot : processor->getLoops())
    {
        processor->getEngine().commandLoop(slot.handle, Engine::LoopCommand::Play);
        RuntimeLoopControlState state =
            runtimeControlStateFromParams(importLoopParamsFromSnapshot(*processor->getLoopUiSnapshot(slot.handle)));
        states.push_back(state);
    }
    for (int i = 0; i < 8; ++i)
    {
        const int id = parameterIndex(swept[i]);
        const double lo = swept[i] == ParameterId::PostLpf ? 2000.0 : 0.4;
        // LFOs go on the even loops 0, 2, …, 14, with periods 0.3 s to 1.0 s. The PostLpf sweep
        // runs 2000 to 6000 and the others 0.4 to 1.2. Loop 6 gets LoopLength.
        states[static_cast<std::size_t>(2 * i)].lfos[id] = sweep(lo, lo * 3.0, 0.3 + 0.1 * i);
    }
    RuntimeGlobalControlState global = processor->getRuntimeGlobalControlState();
    global.lfos[parameterIndex(ParameterId::ReverbDamping)] = sweep(2000.0, 8000.0, 0.5);

    auto queueEverything = [&](int block) {
        for (std::size_t l = 0; l < states.size(); ++l)
        {
            // Pan changes every block, so each queued state differs from the last.
            states[l].pan = 0.001 * block - 0.5;
            processor->setRuntimeLoopControlState(processor->getLoops()[l].handle, states[l]);
        }
        processor->setRuntimeGlobalControlState(global);
        // The active loop moves one step per block through all 16.
        processor->setActiveControlLoop(processor->getLoops()[static_cast<std::size_t>(block % 16)].handle);
    };

    // Warm-up: the first blocks may size what they use once.
    for (int block = 0; block < 20; ++block)
    {
        queueEverything(block);
        renderProcessorBlock(*processor, kBlock);
        // 256 frames at 48 kHz add about 5.33 ms per block.
        fakeNowSeconds += kBlock / 48000.0;
    }

    std::int64_t writerAllocations = 0;
    std::int64_t audioAllocations = 0;
    int publications = 0;
    double lastPublishedPan = 0.0;
    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    for (int block = 20; block < 400; ++block)
    {
        AllocationCounter::begin();
        queueEverything(block);
        writerAllocations += AllocationCounter::end();

        buffer.clear();
        AllocationCounter::begin();
        // processBlock is called directly on a buffer allocated beforehand, so the counter sees
        // only the processor's own work.
        processor->processBlock(buffer, midi);
        audioAllocations += AllocationCounter::end();
        fakeNowSeconds += kBlock / 48000.0;

        const double published = processor->getRuntimeLoopControlState(processor->getLoops()[1].handle)->pan;
        // A publication is counted whenever loop 1's read-back pan changes. Loop 1 has no LFO, and
        // its queued pan changes every block.
        publications += published != lastPublishedPan;
        lastPublishedPan = published;
    }
    EXPECT_EQ(audioAllocations, 0);
    EXPECT_EQ(writerAllocations, 0);
    // 380 blocks of 256 frames are about 2 s: about 60 publications.
    EXPECT_GE(publications, 55);
    EXPECT_LE(publications, 62);
    // The LFOs ran: the loop whose length sweeps 0.4 to 1.2 s has a shorter window than its 1 s.
    const auto window = processor->getEngine().getLoopBoundaries(processor->getLoops()[6].handle);
    EXPECT_LT(window.endSeconds - window.startSeconds, 0.99);
}

} // namespace
} // namespace tolv::test
