/*
 * Checks that MIDI passed to processBlock plays loop notes, sets loop controls and their published
 * state, and that floods of arbitrary MIDI neither allocate nor produce non-finite output. The
 * fixture prepares a processor at 48 kHz with 512-frame blocks and keeps the first loop's handle.
 * loadToneIntoFirstLoop swaps that loop for a one-second tone and must run before the pitch test
 * reads notes from it. noteState reads a note playhead's state from the engine, and pitch is
 * measured from rising zero crossings.
 */
#include "ProcessorTestSupport.h"

#include "tests/plugin/AllocationCounter.h"
#include "tests/plugin/ZeroCrossingPitch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

namespace tolv::test
{
namespace
{

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
// Note 60 plays the tone unchanged, and each twelve semitones doubles or halves it.
constexpr double kToneHz = 440.0;

// The buffer is cleared, so the output holds only what the processor adds. The MIDI buffer goes in
// by reference because processBlock takes it as non-const.
juce::AudioBuffer<float> renderWithMidi(TOLVProcessor& processor, int frames, juce::MidiBuffer& midi)
{
    juce::AudioBuffer<float> buffer(2, frames);
    buffer.clear();
    processor.processBlock(buffer, midi);
    return buffer;
}

// A second of a 440 Hz tone (a whole number of cycles, so its seam is clean) as a WAV in memory.
std::unique_ptr<juce::AudioFormatReader> toneReader()
{
    // 48000 frames at 48 kHz is one second, which holds exactly 440 cycles, so the wrap from last
    // sample to first has no jump.
    const int frames = static_cast<int>(kRate);
    juce::AudioBuffer<float> tone(2, frames);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            tone.setSample(c, i,
                           static_cast<float>(
                               0.5 * std::sin(2.0 * juce::MathConstants<double>::pi * kToneHz * i / kRate)));
    juce::MemoryBlock wav;
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            format.createWriterFor(new juce::MemoryOutputStream(wav, false), kRate, 2, 24, {}, 0));
        writer->writeFromAudioSampleBuffer(tone, 0, frames);
    }
    return std::unique_ptr<juce::AudioFormatReader>(
        juce::WavAudioFormat().createReaderFor(new juce::MemoryInputStream(wav, true), true));
}

class MidiInput : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = makePreparedProcessor(kRate, kBlock);
        loop = processor->getLoops().front().handle;
    }

    // The processor's first loop holds the tone and stays stopped; a MIDI
    // controller takes its notes' attack to zero.
    void loadToneIntoFirstLoop()
    {
        auto reader = toneReader();
        ASSERT_NE(reader, nullptr);
        // The import installs a new voice and reports its handle here, and loop is replaced with
        // it; error carries the reason shown on failure.
        std::optional<VoiceHandle> installed;
        juce::String error;
        ASSERT_TRUE(processor->importAudioReaderToLoop(*reader, loop, &installed, nullptr, &error)) << error;
        loop = *installed;
        // A stopped loop sounds only through notes, which the first test relies on when it checks
        // for silence before a note.
        processor->getEngine().commandLoop(loop, Engine::LoopCommand::Stop);
        juce::MidiBuffer midi;
        midi.addEvent(juce::MidiMessage::controllerEvent(1, 73, 0), 0);
        // One rendered block applies the controller before any note arrives.
        renderWithMidi(*processor, kBlock, midi);
    }

    // Returns the first Note head with this note number; a loop with no such head reads as
    // Stopped, the same as a head that has finished.
    HeadState noteState(int note)
    {
        for (const auto& head : processor->getEngine().getLoopPlayheads(loop).heads)
            if (head.kind == PlayheadKind::Note && head.note == note)
                return head.state;
        return HeadState::Stopped;
    }

    std::unique_ptr<TOLVProcessor> processor;
    VoiceHandle loop;
};

TEST_F(MidiInput, ANoteTwelveAboveMiddleCPlaysTheLoopAnOctaveUp)
{
    loadToneIntoFirstLoop();
    const juce::AudioBuffer<float> silent = renderProcessorBlock(*processor, kBlock);
    ASSERT_LT(silent.getMagnitude(0, 0, kBlock), 1e-4f) << "the stopped loop is silent without a note";

    // Note 72 should give 880 Hz, 60 gives 440 Hz and 48 gives 220 Hz.
    for (const auto& [note, expectedHz] :
         {std::pair{72, 2.0 * kToneHz}, std::pair{60, kToneHz}, std::pair{48, 0.5 * kToneHz}})
    {
        juce::MidiBuffer midi;
        midi.addEvent(juce::MidiMessage::noteOn(1, note, 0.8f), 100);
        const auto played = renderWithMidi(*processor, 24000, midi);
        // Silence before sample 100 shows the note starts on its own sample and not at the block's
        // start.
        EXPECT_LT(played.getMagnitude(0, 0, 100), 1e-4f) << "note " << note << " starts at its own sample";
        EXPECT_GT(played.getMagnitude(0, 100, 2000), 0.1f) << "note " << note;
        // Measured from frame 2000 to the end, within 1%; for note 72 that means 880 ± 8.8 Hz.
        EXPECT_NEAR(
            risingZeroCrossingFrequencyHz(played.getReadPointer(0), 2000, played.getNumSamples(), kRate),
            expectedHz, expectedHz * 0.01)
            << "note " << note;

        juce::MidiBuffer off;
        // Controller 123 (all notes off in the MIDI standard) at sample 0 should move the head
        // into its release.
        off.addEvent(juce::MidiMessage::controllerEvent(1, 123, 0), 0);
        renderWithMidi(*processor, kBlock, off);
        EXPECT_EQ(noteState(note), HeadState::FadeOut) << "note " << note;
        // The default release is two seconds.
        for (int i = 0; i < 5; ++i)
            renderProcessorBlock(*processor, 24000);
        // Five 24000-frame blocks are 2.5 s, past the two-second release, so the head has stopped
        // before the next note.
        EXPECT_EQ(noteState(note), HeadState::Stopped) << "note " << note;
    }
}

// A note held by the pedal on a loop whose channel then changes would never
// get its note-off.
TEST_F(MidiInput, ChangingTheChannelOfALoopReleasesItsNotes)
{
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 64, 127), 0);
    midi.addEvent(juce::MidiMessage::noteOn(1, 64, 0.8f), 10);
    midi.addEvent(juce::MidiMessage::noteOff(1, 64), 20);
    renderWithMidi(*processor, kBlock, midi);
    // The pedal went down before the note-off, so the note is still held and, with the default
    // attack, still fading in.
    ASSERT_EQ(noteState(64), HeadState::FadeIn);

    ImportLoopParams params = importLoopParamsFromSnapshot(*processor->getLoopUiSnapshot(loop));
    // Mode 3 differs from the first loop's mode 1; setLoopSettings renders a block so the change
    // takes effect before the state is read.
    params.midiChannelMode = 3;
    setLoopSettings(*processor, loop, params);
    EXPECT_EQ(noteState(64), HeadState::FadeOut);
}

TEST_F(MidiInput, ControllersReachTheLoopAndItsPublishedState)
{
    juce::MidiBuffer midi;
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 10, 0), 7);
    midi.addEvent(juce::MidiMessage::controllerEvent(1, 74, 127), 9);
    // Channel 2 still reaches the first loop because its mode is 1.
    midi.addEvent(juce::MidiMessage::controllerEvent(2, 91, 127), 9);
    renderWithMidi(*processor, kBlock, midi);
    // Publishes what the block changed, so getRuntimeLoopControlState sees it.
    processor->flushControlStateForSerializationOrSuspendedMutation();
    const auto state = processor->getRuntimeLoopControlState(loop);
    ASSERT_TRUE(state.has_value());
    // Controller 10 at 0 sets pan fully left, and controller 74 at 127 sets the post lowpass to 18
    // kHz.
    EXPECT_DOUBLE_EQ(state->pan, -1.0);
    EXPECT_NEAR(state->postLowpassFrequencyHz, 18000.0, 1e-6);
    EXPECT_DOUBLE_EQ(state->sendBus1, 1.0) << "the first loop listens to every channel";
}

// Out-of-range data, channels nobody listens to, 10,000 events in a block
// and every note on sixteen loops: nothing allocates, the output stays finite.
TEST_F(MidiInput, FloodsAndGarbageNeitherAllocateNorBreakTheOutput)
{
    // Counting only means something when operator new is replaced process-wide.
    ASSERT_TRUE(AllocationCounter::replacementIsGlobal());
    // Fifteen more loops make sixteen, each 48000 frames.
    for (int i = 1; i < 16; ++i)
        ASSERT_TRUE(processor->createLoopWithBufferFrames(48000, nullptr, 0.5, 0.25).has_value());
    for (const auto& slot : processor->getLoops())
    {
        ImportLoopParams params = importLoopParamsFromSnapshot(*processor->getLoopUiSnapshot(slot.handle));
        // Every loop gets mode 1 and zero attack, so every note on every channel starts a head at
        // once.
        params.midiChannelMode = 1;
        params.noteAttackSeconds = 0.0;
        setLoopSettings(*processor, slot.handle, params);
    }

    // A fixed seed makes the same garbage on every run.
    std::mt19937 random(12);
    std::uniform_int_distribution<int> byte(0, 255);
    // Times run from -50 to 562, so some events fall outside the 512-frame block.
    std::uniform_int_distribution<int> position(-50, kBlock + 50);
    juce::MidiBuffer flood;
    // One note-on for each of the 128 notes, spread over all sixteen channels.
    for (int note = 0; note < 128; ++note)
        flood.addEvent(juce::MidiMessage::noteOn(1 + note % 16, note, 1.0f), note);
    for (int i = 0; i < 10000; ++i)
    {
        // A channel message with any data bytes, or anything at all.
        const std::uint8_t event[3] = {
            static_cast<std::uint8_t>(i % 3 == 0 ? byte(random) : 0x80 + byte(random) % 0x70),
            static_cast<std::uint8_t>(byte(random)), static_cast<std::uint8_t>(byte(random))};
        flood.addEvent(event, 3, position(random));
    }
    juce::MidiBuffer pedalAndNotes;
    for (int channel = 1; channel <= 16; ++channel)
    {
        // The pedal goes down first on each channel, so note-offs at 200 to 327 leave every note
        // held.
        pedalAndNotes.addEvent(juce::MidiMessage::controllerEvent(channel, 64, 127), 0);
        for (int note = 0; note < 128; ++note)
        {
            pedalAndNotes.addEvent(juce::MidiMessage::noteOn(channel, note, 1.0f), note);
            pedalAndNotes.addEvent(juce::MidiMessage::noteOff(channel, note), 200 + note);
        }
    }
    // The warm-up round renders these three blocks once uncounted.
    const juce::MidiBuffer blocks[] = {flood, pedalAndNotes, flood};
    // A first round lets anything that grows once do so.
    for (auto midi : blocks)
        renderWithMidi(*processor, kBlock, midi);

    for (int round = 0; round < 3; ++round)
        for (const auto& block : blocks)
        {
            // A fresh copy each time, because processBlock may change the buffer it gets and
            // blocks is const.
            juce::MidiBuffer midi(block);
            juce::AudioBuffer<float> audio(2, kBlock);
            audio.clear();
            // Only processBlock runs between begin and end; the buffers are made beforehand.
            AllocationCounter::begin();
            processor->processBlock(audio, midi);
            EXPECT_EQ(AllocationCounter::end(), 0) << "round " << round;
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < kBlock; ++i)
                    ASSERT_TRUE(std::isfinite(audio.getSample(c, i))) << "round " << round << " sample " << i;
        }
}

} // namespace
} // namespace tolv::test
