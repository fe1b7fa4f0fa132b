/*
 * Tests the processor on its own: construction defaults, loop-number allocation and its errors,
 * supported bus layouts, identical output across host block sizes, silence from a block whose
 * command fails, chunking of long host blocks, and cutting segments at MIDI events. renderBlock
 * fills both channels with a constant, and preparedProcessor sets rate and block size before
 * prepareToPlay. recordAndPlay records one second of a sine into the first loop and captures two
 * seconds of playback, so different block sizes can be compared sample by sample.
 */
#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace
{

using tolv::Engine;

// Renders a block of the processor with a constant input on both channels.
juce::AudioBuffer<float> renderBlock(TOLVProcessor& processor, int frames, float input,
                                     const juce::MidiBuffer& midi = {})
{
    juce::AudioBuffer<float> buffer(2, frames);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(c, i, input);
    // Copied because processBlock takes a non-const buffer and midi is const.
    juce::MidiBuffer events(midi);
    processor.processBlock(buffer, events);
    return buffer;
}

std::unique_ptr<TOLVProcessor> preparedProcessor(double rate = 48000.0, int block = 512)
{
    auto processor = std::make_unique<TOLVProcessor>();
    // The rate and block size are set before prepareToPlay, which receives the same values.
    processor->setRateAndBufferSizeDetails(rate, block);
    processor->prepareToPlay(rate, block);
    return processor;
}

TEST(Processor, ConstructionCreatesTheFirstLoopWithASixtySecondWindowAtTenSeconds)
{
    TOLVProcessor processor;
    ASSERT_EQ(processor.getLoops().size(), 1u);
    const auto& first = processor.getLoops().front();
    EXPECT_EQ(first.loopNumber, 1);
    // 80 s at 48 kHz is 3,840,000 frames, already allocated without prepareToPlay.
    EXPECT_EQ(first.bufferLeft.size(), 80u * 48000u);
    EXPECT_EQ(first.midiChannelMode, 1);
    const auto boundaries = processor.getEngine().getLoopBoundaries(first.handle);
    // The window runs from 10 s to 70 s, the sixty seconds in the name.
    EXPECT_DOUBLE_EQ(boundaries.startSeconds, 10.0);
    EXPECT_DOUBLE_EQ(boundaries.endSeconds, 70.0);
    EXPECT_DOUBLE_EQ(processor.getEngine().getInputDb().value, -6.0);
    EXPECT_DOUBLE_EQ(processor.getEngine().getDryDb().value, -6.0);
    EXPECT_DOUBLE_EQ(processor.getEngine().getWetDb().value, -6.0);
    EXPECT_EQ(processor.getEngineMaxBlockFrames(), 1024);
}

TEST(Processor, LoopNumbersAndCreationErrors)
{
    TOLVProcessor processor;
    juce::String error;
    // Zero frames is rejected before any loop number is looked at.
    EXPECT_FALSE(processor.createLoopWithBufferFrames(0, &error).has_value());
    EXPECT_EQ(error, "required-frames-zero");
    // 0 and 17 fall outside the valid numbers 1 to 16.
    for (const std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{17}})
    {
        EXPECT_FALSE(processor.createLoopWithBufferFrames(48000, &error, 1.0, 0.0, bad).has_value());
        EXPECT_EQ(error, "invalid-loop-number");
    }
    // Number 1 belongs to the loop made at construction.
    EXPECT_FALSE(processor.createLoopWithBufferFrames(48000, &error, 1.0, 0.0, std::uint8_t{1}).has_value());
    EXPECT_EQ(error, "loop-number-in-use");
    ASSERT_TRUE(processor.createLoopWithBufferFrames(48000, &error, 1.0, 0.0, std::uint8_t{5}).has_value());
    // With 1 and 5 taken, the lowest free number is 2.
    EXPECT_EQ(processor.nextAvailableLoopNumber().value_or(0), 2);
    // Fourteen more fill 2–4 and 6–16, so all sixteen numbers are in use and the next request
    // fails.
    for (int i = 0; i < 14; ++i)
        ASSERT_TRUE(processor.createLoopWithBufferFrames(4800, &error, 0.05).has_value()) << error;
    EXPECT_FALSE(processor.createLoopWithBufferFrames(4800, &error).has_value());
    EXPECT_EQ(error, "no-free-loop-number");
    // Sorted by loop number.
    for (std::size_t i = 1; i < processor.getLoops().size(); ++i)
        EXPECT_LT(processor.getLoops()[i - 1].loopNumber, processor.getLoops()[i].loopNumber);
}

TEST(Processor, LayoutsAcceptMonoAndStereoOnly)
{
    TOLVProcessor processor;
    using Set = juce::AudioChannelSet;
    struct Case
    {
        Set input, output;
        bool supported;
    };
    // Only matching mono/mono or stereo/stereo layouts pass; mixed, surround and disabled inputs
    // fail.
    const Case cases[] = {{Set::stereo(), Set::stereo(), true},
                          {Set::mono(), Set::mono(), true},
                          {Set::mono(), Set::stereo(), false},
                          {Set::create5point1(), Set::create5point1(), false},
                          {Set::disabled(), Set::stereo(), false}};
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.input);
        layout.outputBuses.add(c.output);
        EXPECT_EQ(processor.checkBusesLayoutSupported(layout), c.supported)
            << c.input.getDescription() << " -> " << c.output.getDescription();
    }
}

// Records one second of a constant into the first loop, then plays it back.
void recordAndPlay(TOLVProcessor& processor, int blockSize, std::vector<float>& played)
{
    auto& engine = processor.getEngine();
    const auto loop = processor.getLoops().front().handle;
    // Input and wet at 0 dB and dry at minus infinity, so the output is the loop alone.
    engine.setInputDb(0.0);
    engine.setDryDb(-std::numeric_limits<double>::infinity());
    engine.setWetDb(0.0);
    // A one-second window, which is exactly the 48000 frames recorded below.
    engine.setLoopBoundaries(loop, 10.0, 11.0);
    // No lag on the input gain, so every block size sees the same gain from the first frame.
    engine.setInputDbLagTime(0.0);
    ASSERT_TRUE(engine.commandLoop(loop, Engine::LoopCommand::Record).ok());
    std::mt19937 random(7);
    int rendered = 0;
    // A block size of 0 means random sizes from 1 to 700, with a fixed seed so the sequence
    // repeats.
    auto nextSize = [&] { return blockSize > 0 ? blockSize : static_cast<int>(random() % 700) + 1; };
    while (rendered < 48000)
    {
        // The last block is trimmed so exactly 48000 frames are recorded.
        const int n = std::min(nextSize(), 48000 - rendered);
        juce::AudioBuffer<float> buffer(2, n);
        for (int i = 0; i < n; ++i)
        {
            const float v = 0.5f * static_cast<float>(std::sin(0.01 * (rendered + i)));
            buffer.setSample(0, i, v);
            // The right channel is the negated left, so a swapped channel would show.
            buffer.setSample(1, i, -v);
        }
        juce::MidiBuffer midi;
        processor.processBlock(buffer, midi);
        rendered += n;
    }
    ASSERT_TRUE(engine.commandLoop(loop, Engine::LoopCommand::StopRecording).ok());
    played.clear();
    // Collects at least 96000 frames, two passes of the loop, and trims to exactly that.
    while (played.size() < 96000)
    {
        const int n = nextSize();
        auto buffer = renderBlock(processor, n, 0.0f);
        played.insert(played.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + n);
    }
    played.resize(96000);
}

TEST(Processor, ALoopRecordedAtOneBlockSizePlaysIdenticallyAtAnother)
{
    std::vector<float> reference;
    {
        auto processor = preparedProcessor(48000.0, 256);
        recordAndPlay(*processor, 256, reference);
    }
    // A peak above 0.1 shows the reference is not silent; two silent renders would match
    // trivially.
    double peak = 0.0;
    for (float v : reference)
        peak = std::max(peak, std::fabs(static_cast<double>(v)));
    EXPECT_GT(peak, 0.1);
    // The sizes include a single frame, sizes above the engine's 1024-frame maximum, and 0 for
    // random sizes.
    for (const int blockSize : {1, 64, 1000, 1024, 2048, 4096, 0})
    {
        // The random sizes reach 700, so 700 is the size prepared for them.
        auto processor = preparedProcessor(48000.0, blockSize > 0 ? blockSize : 700);
        std::vector<float> played;
        recordAndPlay(*processor, blockSize, played);
        ASSERT_EQ(played.size(), reference.size());
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < played.size(); ++i)
            mismatches += played[i] != reference[i];
        EXPECT_EQ(mismatches, 0u) << "block size " << blockSize;
    }
}

TEST(Processor, AFailingSegmentLeavesSilenceNotTheInput)
{
    auto processor = preparedProcessor();
    auto& engine = processor->getEngine();
    engine.setDryDb(0.0);
    auto passing = renderBlock(*processor, 512, 0.5f);
    // 0.5011872 is the linear gain of -6 dB, so 0.5 input becomes about 0.2506.
    EXPECT_NEAR(passing.getSample(0, 100), 0.5f * 0.5011872f, 1e-4f); // input -6 dB, dry 0 dB

    // A command that fails at dispatch makes the engine refuse the block.
    tolv::ScheduledCommand command;
    command.type = tolv::ScheduledCommandType::SetPlaybackEnabled;
    command.voiceId = 9;
    // Scheduled at the current timeline sample, so it dispatches during the next block.
    command.sampleTime = engine.timelineSample();
    ASSERT_TRUE(engine.enqueueScheduledCommand(command).ok());
    auto failed = renderBlock(*processor, 512, 0.5f);
    // Every sample is zero, not the input passed through dry.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 512; ++i)
            ASSERT_EQ(failed.getSample(c, i), 0.0f) << c << " " << i;
}

TEST(Processor, LongHostBlocksAreRenderedInChunks)
{
    // A 4096-frame block is four times the engine's 1024-frame maximum, so frame 4000 lies in the
    // last chunk.
    auto processor = preparedProcessor(48000.0, 4096);
    processor->getEngine().setDryDb(0.0);
    auto buffer = renderBlock(*processor, 4096, 0.25f);
    // Dry gain -6 dB input x 0 dB dry on every frame, including past the engine's maximum block.
    EXPECT_NEAR(buffer.getSample(0, 4000), 0.25f * 0.5011872f, 1e-4f);
    EXPECT_NEAR(buffer.getSample(1, 1500), 0.25f * 0.5011872f, 1e-4f);
}

TEST(Processor, SegmentsAreCutAtMidiEventsWhateverTheirTimes)
{
    // A loop recording through the block must come out identical whether or
    // not the block is cut at MIDI events (events outside the block are
    // clamped to its ends).
    auto render = [](bool withEvents)
    {
        auto processor = preparedProcessor(48000.0, 512);
        auto& engine = processor->getEngine();
        const auto loop = processor->getLoops().front().handle;
        // Recording makes the output depend on exactly when each frame is processed, so a wrong
        // segment cut would change it.
        engine.commandLoop(loop, Engine::LoopCommand::Record);
        std::vector<float> out;
        for (int block = 0; block < 20; ++block)
        {
            juce::MidiBuffer midi;
            if (withEvents)
            {
                // The events at -5 and 9999 should clamp to the block's ends, and the repeated
                // event at 100 gives a zero-length segment.
                midi.addEvent(juce::MidiMessage::controllerEvent(16, 120, 0), -5);
                midi.addEvent(juce::MidiMessage::controllerEvent(16, 120, 0), 100);
                midi.addEvent(juce::MidiMessage::controllerEvent(16, 120, 0), 100);
                midi.addEvent(juce::MidiMessage::controllerEvent(16, 120, 0), 9999);
            }
            juce::AudioBuffer<float> buffer(2, 512);
            for (int i = 0; i < 512; ++i)
            {
                // The phase continues across blocks, so the input is one unbroken sine.
                const float v = 0.3f * std::sin(0.02f * static_cast<float>(block * 512 + i));
                buffer.setSample(0, i, v);
                buffer.setSample(1, i, v);
            }
            processor->processBlock(buffer, midi);
            out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + 512);
        }
        return out;
    };
    // The two renders must be equal in every sample.
    EXPECT_EQ(render(true), render(false));
}

} // namespace
