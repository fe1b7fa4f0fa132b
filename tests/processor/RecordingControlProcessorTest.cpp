/*
 * Tests recording control through the processor: a threshold that keeps a toggled loop primed
 * until the input reaches it, host transport starting and stopping only DAW-synced loops, no
 * allocation on the audio thread, and keyboard toggles queued from another thread. Global record
 * settings and loop settings take effect only after a rendered block, so the helpers render 64
 * frames after each change. Threshold timing is checked against a tape recorded by a toggle placed
 * at an exact frame.
 */
#include "ProcessorTestSupport.h"

#include "tests/plugin/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace tolv::test
{
namespace
{

constexpr double kRate = 48000.0;

// The host's transport: no position at all, or playing or stopped.
class FakePlayHead : public juce::AudioPlayHead
{
public:
    // No value means the host reports no position; otherwise only the playing flag is set.
    std::optional<bool> playing;

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (!playing.has_value())
            return {};
        PositionInfo info;
        info.setIsPlaying(*playing);
        return info;
    }
};

void setRecordSettings(TOLVProcessor& processor, double thresholdDb, bool chain = false)
{
    // Starts from the current global state, so only the threshold and chain flag change.
    RuntimeGlobalControlState global = processor.getRuntimeGlobalControlState();
    global.recordThresholdDb = thresholdDb;
    global.recordChainEnabled = chain;
    processor.setRuntimeGlobalControlState(global);
    renderProcessorBlock(processor, 64);
}

VoiceHandle firstLoop(TOLVProcessor& processor)
{
    return processor.getLoops().front().handle;
}

void enableDawSync(TOLVProcessor& processor, VoiceHandle loop)
{
    ImportLoopParams params = importLoopParamsFromSnapshot(*processor.getLoopUiSnapshot(loop));
    params.dawSyncEnabled = true;
    setLoopSettings(processor, loop, params);
}

bool isRecording(TOLVProcessor& processor, VoiceHandle loop)
{
    return processor.getEngine().getRecordEnabled(loop).value;
}

// Quiet below the threshold until the crossing, then loud and always over it.
float thresholdInput(int frame, int crossing)
{
    // Before the crossing the peak is at most 0.01, about -40 dB; after it the level never falls
    // below 0.1, which is -20 dB.
    return frame < crossing ? 0.01f * std::sin(0.05f * frame) : 0.3f + 0.2f * std::sin(0.013f * frame);
}

// midiOffsets: frames of each block that carry a MIDI event (segment cuts).
void renderInput(TOLVProcessor& processor, int from, int to, int blockSize, int crossing,
                 const std::vector<int>& midiOffsets = {})
{
    // Blocks run from from to to, and the last one is shortened to fit.
    for (int start = from; start < to; start += blockSize)
    {
        const int frames = std::min(blockSize, to - start);
        juce::AudioBuffer<float> buffer(2, frames);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < frames; ++i)
                buffer.setSample(c, i, thresholdInput(start + i, crossing));
        juce::MidiBuffer midi;
        for (const int offset : midiOffsets)
            if (offset < frames)
                midi.addEvent(juce::MidiMessage::midiClock(), offset);
        processor.processBlock(buffer, midi);
    }
}

// The first loop's tape after a recording started by hand exactly at frame startFrame.
std::vector<double> tapeStartedByHandAt(int startFrame, int crossing, int total)
{
    auto processor = makePreparedProcessor(kRate, 1024);
    // At -120 dB the input in use always starts recording at once, so the toggle starts the tape
    // on the next frame rendered.
    setRecordSettings(*processor, -120.0);
    // Rendering stops exactly at startFrame, so the toggle lands on that frame.
    renderInput(*processor, 0, startFrame, 1000, crossing);
    processor->toggleRecordingFromKeyboard(firstLoop(*processor));
    renderInput(*processor, startFrame, total, 1000, crossing);
    // A copy of the tape, taken before the processor is destroyed.
    return processor->getLoops().front().bufferLeft;
}

TEST(RecordingControlProcessor, ThresholdStartBeginsOnTheExactCrossingFrameAtEveryBlockSize)
{
    // 5003 is not a multiple of 64 or 4096, so the crossing falls inside a block for each size
    // tested.
    constexpr int kCrossing = 5003;
    constexpr int kTotal = 12000;
    const std::vector<double> byHand = tapeStartedByHandAt(kCrossing, kCrossing, kTotal);
    const std::vector<double> oneLate = tapeStartedByHandAt(kCrossing + 1, kCrossing, kTotal);
    // The two tapes differ, so equality below proves the start frame exactly.
    ASSERT_NE(byHand, oneLate) << "the comparison must tell one frame apart";

    for (const int blockSize : {1, 64, 4096})
    {
        auto processor = makePreparedProcessor(kRate, blockSize);
        // At -20 dB the quiet part stays below threshold, so the toggle only primes the loop until
        // frame 5003.
        setRecordSettings(*processor, -20.0);
        processor->toggleRecordingFromKeyboard(firstLoop(*processor));
        renderInput(*processor, 0, kTotal, blockSize, kCrossing);
        EXPECT_TRUE(isRecording(*processor, firstLoop(*processor))) << blockSize;
        EXPECT_TRUE(processor->getLoops().front().bufferLeft == byHand) << "block size " << blockSize;
    }

    // MIDI events before and after the crossing in its block cut the render too.
    auto processor = makePreparedProcessor(kRate, 4096);
    setRecordSettings(*processor, -20.0);
    processor->toggleRecordingFromKeyboard(firstLoop(*processor));
    // In the second 4096-frame block the crossing sits at local frame 907, which is kCrossing -
    // 4096, so one event falls on the crossing itself.
    renderInput(*processor, 0, kTotal, 4096, kCrossing, {0, 300, kCrossing - 4096, 2000, 4095});
    EXPECT_TRUE(processor->getLoops().front().bufferLeft == byHand) << "with MIDI events";
}

TEST(RecordingControlProcessor, ThresholdValuesDecideWhichInputStartsRecording)
{
    struct Case
    {
        double thresholdDb;
        float input;
        bool recordsAfterOneBlock;
    };
    for (const Case c :
         {Case{-120.0, 0.0f, true}, Case{-110.0, 0.0f, true}, Case{-20.0, 0.05f, false},
          Case{-20.0, 0.1f, true}, Case{-20.0, -0.1f, true}, Case{0.0, 0.99f, false}, Case{0.0, 1.0f, true}})
    {
        auto processor = makePreparedProcessor();
        setRecordSettings(*processor, c.thresholdDb);
        const VoiceHandle loop = firstLoop(*processor);
        EXPECT_TRUE(processor->toggleRecordingFromKeyboard(loop));
        renderProcessorBlock(*processor, 256, c.input);
        EXPECT_EQ(isRecording(*processor, loop), c.recordsAfterOneBlock)
            << c.thresholdDb << " dB, " << c.input;
        // A loop is primed exactly when it has been toggled but is not yet recording.
        EXPECT_EQ(processor->isLoopRecordPrimed(loop), !c.recordsAfterOneBlock);
    }
}

TEST(RecordingControlProcessor, HostTransportDrivesOnlyDawSyncedLoops)
{
    auto processor = makePreparedProcessor();
    FakePlayHead head;
    processor->setPlayHead(&head);
    const VoiceHandle synced = firstLoop(*processor);
    const VoiceHandle unsynced = *processor->createLoop();
    enableDawSync(*processor, synced);

    auto hostBlock = [&](std::optional<bool> playing)
    {
        head.playing = playing;
        // Two blocks per transport state, because the first block reads the new position.
        renderProcessorBlock(*processor, 64);
        renderProcessorBlock(*processor, 64);
        return std::make_pair(processor->getEngine().getPlaybackEnabled(synced).value,
                              processor->getEngine().getPlaybackEnabled(unsynced).value);
    };
    EXPECT_EQ(hostBlock(std::nullopt), std::make_pair(false, false));
    // The first position only records the state, so a host already playing starts nothing.
    EXPECT_EQ(hostBlock(true), std::make_pair(false, false)) << "the first position only records the state";
    EXPECT_EQ(hostBlock(false), std::make_pair(false, false));
    // Only a change from stopped to playing starts the synced loop; the unsynced loop never moves.
    EXPECT_EQ(hostBlock(true), std::make_pair(true, false)) << "host started";
    EXPECT_EQ(hostBlock(false), std::make_pair(false, false)) << "host stopped";
    processor->setPlayHead(nullptr);
}

TEST(RecordingControlProcessor, RecordingControlAllocatesNothingOnTheAudioThread)
{
    ASSERT_TRUE(AllocationCounter::replacementIsGlobal());
    constexpr int kBlock = 256;
    auto processor = makePreparedProcessor(kRate, kBlock);
    FakePlayHead head;
    processor->setPlayHead(&head);
    std::vector<VoiceHandle> loops{firstLoop(*processor)};
    // Three more short loops of 19200 frames make four DAW-synced loops.
    for (int i = 0; i < 3; ++i)
        loops.push_back(*processor->createLoopWithBufferFrames(19200, nullptr, 0.05, 0.1));
    for (const auto loop : loops)
        enableDawSync(*processor, loop);
    // Threshold at -30 dB with the record chain on.
    setRecordSettings(*processor, -30.0, true);

    juce::AudioBuffer<float> buffer(2, kBlock);
    juce::MidiBuffer midi;
    auto block = [&](int index)
    {
        // The transport flips every seven blocks.
        head.playing = (index / 7) % 2 == 0;
        buffer.clear();
        // Crosses the threshold in the middle of every eighth block.
        if (index % 8 == 3)
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill(buffer.getWritePointer(c) + 100, 0.5f, kBlock - 100);
        // Every 40th block toggles the next loop in turn.
        if (index % 40 == 0)
            processor->toggleRecordingFromKeyboard(
                loops[static_cast<std::size_t>(index / 40) % loops.size()]);
        // Only processBlock is counted, not the buffer filling or the toggle.
        AllocationCounter::begin();
        processor->processBlock(buffer, midi);
        return AllocationCounter::end();
    };
    // The first 40 blocks are uncounted, so anything that grows once has done so.
    for (int b = 0; b < 40; ++b)
        block(b);
    std::int64_t allocations = 0;
    bool chainSeen = false;
    for (int b = 40; b < 400; ++b)
    {
        allocations += block(b);
        // The chain must become active at some point, so the chain path is covered by the
        // allocation count.
        chainSeen = chainSeen || processor->getRecordingControl().recordChainActive();
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_TRUE(chainSeen);
    processor->setPlayHead(nullptr);
}

// The message thread toggles while the audio thread renders: every toggle
// that was queued runs once, in order, on the audio thread.
TEST(RecordingControlProcessorThreads, MessageThreadTogglesRunOnceEachOnTheAudioThread)
{
    auto processor = makePreparedProcessor(kRate, 128);
    const VoiceHandle loop = firstLoop(*processor);
    std::atomic<bool> done{false};
    int queued = 0;
    std::thread messageThread(
        [&]
        {
            // 301 attempts; only toggles the processor accepts are counted.
            for (int i = 0; i < 301; ++i)
            {
                if (processor->toggleRecordingFromKeyboard(loop))
                    ++queued;
                if (i % 16 == 0)
                    std::this_thread::yield();
            }
            done = true;
        });
    // The audio side keeps rendering while the other thread toggles.
    while (!done)
        renderProcessorBlock(*processor, 128, 0.1f);
    messageThread.join();
    // One more block runs any toggles queued after the last render.
    renderProcessorBlock(*processor, 128, 0.1f);
    EXPECT_GT(queued, 0);
    // Each accepted toggle runs once, so an odd count leaves the loop recording.
    EXPECT_EQ(isRecording(*processor, loop), queued % 2 == 1) << queued << " toggles queued";
}

} // namespace
} // namespace tolv::test
