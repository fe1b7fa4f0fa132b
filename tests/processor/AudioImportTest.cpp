/*
 * Checks that importing an audio file into an existing loop decodes WAV, AIFF, FLAC and Ogg Vorbis
 * files, keeps their native rate and sets a matching playback rate, and places the audio after ten
 * seconds of silence. Helpers write a two-tone test file through JUCE's writers, and can cut bytes
 * off the end to simulate damage. The fixture gives each test a temporary folder and a processor
 * prepared at 48 kHz, and targets that processor's first loop. After a successful import, each
 * test continues with the handle the import returns. Failing imports must return a fixed error
 * message and leave the loop's audio, number and settings as they were.
 */
#include "ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tolv::test
{
namespace
{

// The processor runs at this rate, so a file at any other rate needs a base playback rate other
// than 1.
constexpr double kEngineRate = 48000.0;
// Silence placed in the loop buffer before the imported audio, matching the window start the tests
// expect: 10 s at 48 kHz is frame 480000.
constexpr double kPaddingSeconds = 10.0;

enum class Codec
{
    Wav,
    Aiff,
    Flac,
    Ogg
};

struct FileCase
{
    Codec codec;
    int bits;
    int channels;
    // The file's own sample rate in Hz. The import keeps it rather than resampling.
    double rate;
    // Largest sample error the codec may make.
    double tolerance;
};

// Builds a label such as "flac 24-bit 1ch 96000 Hz" for failure messages. The name table follows
// the order of Codec's enumerators.
std::string describe(const FileCase& c)
{
    const char* names[] = {"wav", "aiff", "flac", "ogg"};
    return std::string(names[static_cast<int>(c.codec)]) + " " + std::to_string(c.bits) + "-bit " +
           std::to_string(c.channels) + "ch " + std::to_string(static_cast<int>(c.rate)) + " Hz";
}

// Channel 0 carries a 441 Hz sine and every other channel a 660 Hz sine, both at amplitude 0.5.
// The phase is computed at the file's own rate, so frame i of a decoded loop can be compared with
// testSample(ch, i, rate).
float testSample(int channel, int frame, double rate)
{
    const double frequency = channel == 0 ? 441.0 : 660.0;
    return static_cast<float>(0.5 * std::sin(6.283185307179586 * frequency * frame / rate));
}

// Writes a file of the given codec, width, channel count and rate under an unused name. The file
// is finished when the writer is destroyed at return, which happens before the caller reads it.
juce::File writeTestFile(const juce::File& folder, const FileCase& c, int frames)
{
    std::unique_ptr<juce::AudioFormat> format;
    const char* extension = ".wav";
    switch (c.codec)
    {
    case Codec::Wav: format = std::make_unique<juce::WavAudioFormat>(); break;
    case Codec::Aiff: format = std::make_unique<juce::AiffAudioFormat>(); extension = ".aiff"; break;
    case Codec::Flac: format = std::make_unique<juce::FlacAudioFormat>(); extension = ".flac"; break;
    case Codec::Ogg: format = std::make_unique<juce::OggVorbisAudioFormat>(); extension = ".ogg"; break;
    }
    const auto file = folder.getNonexistentChildFile("import", extension);
    // The raw stream is handed to createWriterFor, which takes ownership only when it returns a
    // writer. On failure the stream is deleted here instead.
    auto* stream = file.createOutputStream().release();
    std::unique_ptr<juce::AudioFormatWriter> writer(format->createWriterFor(
        stream, c.rate, static_cast<unsigned int>(c.channels), c.bits, {}, c.codec == Codec::Ogg ? 8 : 0));
    // A failed writer is reported as a test failure, but the path is still returned so the caller
    // can go on.
    EXPECT_NE(writer, nullptr) << describe(c);
    if (writer == nullptr)
    {
        delete stream;
        return file;
    }
    // A buffer of frames x channels, with each sample taken from testSample at the file's rate.
    juce::AudioBuffer<float> audio(c.channels, frames);
    for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < frames; ++i)
            audio.setSample(ch, i, testSample(ch, i, c.rate));
    writer->writeFromAudioSampleBuffer(audio, 0, frames);
    return file;
}

// Rewrites the file in place with only its first bytes, which yields a damaged copy for the
// truncation cases.
juce::File keepFirstBytes(const juce::File& file, juce::int64 bytes)
{
    juce::MemoryBlock data;
    file.loadFileAsData(data);
    // Only the first bytes of the loaded data are written back. The caller passes a count no
    // larger than the file.
    file.replaceWithData(data.getData(), static_cast<std::size_t>(bytes));
    return file;
}

juce::File cutHalfway(const juce::File& file)
{
    // With 48000 frames of audio, half the bytes stops mid-stream, far from the end.
    return keepFirstBytes(file, file.getSize() / 2);
}

// Only the last frame or page is incomplete.
juce::File dropLastBytes(const juce::File& file)
{
    return keepFirstBytes(file, file.getSize() - 10);
}

// Every test gets a fresh temporary folder, deleted with its contents afterwards, and a processor
// prepared at 48 kHz with 512-frame blocks. The target is the handle of that processor's first
// loop.
class AudioImport : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // createTempFile only yields an unused path. createDirectory then turns that path into the
        // folder.
        folder = juce::File::createTempFile("tolv-import");
        folder.createDirectory();
        processor = makePreparedProcessor(kEngineRate, 512);
        target = processor->getLoops().front().handle;
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder;
    std::unique_ptr<TOLVProcessor> processor;
    VoiceHandle target;
};

TEST_F(AudioImport, FilesOfEveryFormatRateAndWidthPlayAtTheirOwnPitchInAWindowOverTheAudio)
{
    // Tolerances follow each codec's precision. For 16-bit, 1/16384 is two steps of 1/32768. A
    // tolerance of 0 selects the energy check below, which Ogg's lossy decoding needs.
    const FileCase cases[] = {
        {Codec::Wav, 16, 1, 44100.0, 1.0 / 16384},  {Codec::Wav, 24, 2, 96000.0, 1e-6},
        {Codec::Wav, 32, 2, 44100.0, 1e-7},         {Codec::Aiff, 16, 2, 96000.0, 1.0 / 16384},
        {Codec::Aiff, 24, 1, 44100.0, 1e-6},        {Codec::Flac, 16, 2, 44100.0, 1.0 / 16384},
        {Codec::Flac, 24, 1, 96000.0, 1e-6},        {Codec::Ogg, 16, 2, 44100.0, 0.0},
        {Codec::Ogg, 16, 1, 96000.0, 0.0},
    };
    for (const auto& c : cases)
    {
        // Three quarters of a second at the file's rate, for example 33075 frames at 44100 Hz.
        const int frames = static_cast<int>(c.rate * 0.75);
        const auto file = writeTestFile(folder, c, frames);
        const auto numberBefore = processor->getLoopNumber(target);
        std::optional<VoiceHandle> imported;
        juce::String error;
        ASSERT_TRUE(processor->importAudioFileToLoop(file, target, &imported, nullptr, &error))
            << describe(c) << ": " << error;
        ASSERT_TRUE(imported.has_value());
        // The import may hand back a new handle, so the next case imports into whatever this one
        // produced.
        target = *imported;
        EXPECT_EQ(processor->getLoops().size(), 1u);
        // Replacing a loop keeps its loop number and the loop count of one.
        EXPECT_EQ(processor->getLoopNumber(target), numberBefore) << describe(c);

        // Window and snapshot queries reflect the import only after a block has been processed.
        renderProcessorBlock(*processor, 64);
        auto& engine = processor->getEngine();
        const auto window = engine.getLoopBoundaries(target);
        // The window opens where the padding ends.
        EXPECT_NEAR(window.startSeconds, kPaddingSeconds, 1e-9) << describe(c);
        // Ogg's decoder may report a few frames more or less than were written.
        EXPECT_NEAR(window.endSeconds - window.startSeconds, frames / kEngineRate, 0.01) << describe(c);
        const auto snapshot = engine.getLoopSnapshot(target);
        // The audio stays at the file's rate and playback compensates. A 44100 Hz file plays at
        // 44100/48000 = 0.91875.
        EXPECT_DOUBLE_EQ(snapshot.basePlaybackRate, c.rate / kEngineRate) << describe(c);

        const auto& slot = processor->getLoops().front();
        // Index of the first imported frame, 480000. The frame just before it must still be
        // silence.
        const auto padding = static_cast<std::size_t>(kPaddingSeconds * kEngineRate);
        EXPECT_EQ(slot.bufferLeft[padding - 1], 0.0);
        if (c.tolerance > 0.0)
        {
            double worst = 0.0;
            for (int i = 0; i < frames; ++i)
            {
                worst = std::max(worst, std::fabs(slot.bufferLeft[padding + i] - testSample(0, i, c.rate)));
                // A mono file is expected on both sides, so the right buffer is compared with
                // channel 0's tone.
                const int right = c.channels > 1 ? 1 : 0;
                worst = std::max(worst, std::fabs(slot.bufferRight[padding + i] - testSample(right, i, c.rate)));
            }
            EXPECT_LE(worst, c.tolerance) << describe(c);
        }
        else
        {
            double energy = 0.0;
            // Measures RMS over the second quarter of the clip, away from the decoder's start and
            // end. A sine of amplitude 0.5 has RMS 0.5/√2 ≈ 0.354, and the allowed error is 0.05.
            for (int i = frames / 4; i < frames / 2; ++i)
                energy += slot.bufferLeft[padding + i] * slot.bufferLeft[padding + i];
            EXPECT_NEAR(std::sqrt(energy / (frames / 4)), 0.5 / std::sqrt(2.0), 0.05) << describe(c);
        }
    }
}

// Counts upward zero crossings of the left output over one second of playback.
double playedFrequency(TOLVProcessor& processor, VoiceHandle loop)
{
    auto& engine = processor.getEngine();
    // Muting the dry path and passing the wet at unity leaves only the loop in the output.
    engine.setDryDb(-std::numeric_limits<double>::infinity());
    engine.setWetDb(0.0);
    engine.commandLoop(loop, Engine::LoopCommand::Play);
    // Ten blocks of 480 frames, 0.1 s, pass before counting starts.
    for (int i = 0; i < 10; ++i)
        renderProcessorBlock(processor, 480);
    int crossings = 0;
    float previous = 0.0f;
    for (int block = 0; block < 50; ++block)
    {
        const auto out = renderProcessorBlock(processor, 480);
        for (int i = 0; i < 480; ++i)
        {
            const float v = out.getSample(0, i);
            crossings += previous < 0.0f && v >= 0.0f;
            previous = v;
        }
    }
    // 50 blocks of 480 frames are 24000 frames, half a second at 48 kHz, so the count is divided
    // by 0.5. A 441 Hz tone gives about 220 crossings here.
    return crossings / 0.5;
}

TEST_F(AudioImport, AFileAtAnotherRateKeepsItsPitch)
{
    for (const double rate : {44100.0, 96000.0})
    {
        // Two seconds of a 441 Hz tone at each rate. The 0.0 tolerance is not used by this test.
        const auto file = writeTestFile(folder, {Codec::Wav, 32, 1, rate, 0.0}, static_cast<int>(rate * 2));
        std::optional<VoiceHandle> imported;
        juce::String error;
        ASSERT_TRUE(processor->importAudioFileToLoop(file, target, &imported, nullptr, &error)) << error;
        target = *imported;
        // The correct pitch shows up only if the base playback rate rescales the file's rate to
        // the engine's rate. Two percent is about 9 Hz.
        EXPECT_NEAR(playedFrequency(*processor, target), 441.0, 441.0 * 0.02) << rate;
        // The loop is stopped so that the next rate's import starts from a stopped target.
        processor->getEngine().commandLoop(target, Engine::LoopCommand::Stop);
    }
}

TEST_F(AudioImport, ParamsAreAppliedAndAPlayingTargetKeepsPlaying)
{
    auto& engine = processor->getEngine();
    // The target is already playing before the import, so the test can check that playback
    // survives replacement.
    engine.commandLoop(target, Engine::LoopCommand::Play);
    renderProcessorBlock(*processor, 64);
    // Only pan is changed here. The other parameters keep their defaults.
    ImportLoopParams params;
    params.pan = 0.5;
    const auto file = writeTestFile(folder, {Codec::Wav, 16, 2, 48000.0, 0.0}, 48000);
    std::optional<VoiceHandle> imported;
    juce::String error;
    ASSERT_TRUE(processor->importAudioFileToLoop(file, target, &imported, &params, &error)) << error;
    renderProcessorBlock(*processor, 64);
    const auto snapshot = engine.getLoopSnapshot(*imported);
    EXPECT_TRUE(snapshot.playbackEnabled);
    EXPECT_DOUBLE_EQ(snapshot.panTarget, 0.5);
    EXPECT_DOUBLE_EQ(processor->getLoopUiSnapshot(*imported)->pan, 0.5);
    // 48000 frames at 48 kHz make a one-second window.
    EXPECT_NEAR(processor->getLoopUiSnapshot(*imported)->loopLengthSeconds, 1.0, 1e-9);
    // A second file of the same length goes into the same loop number.
    std::optional<VoiceHandle> again;
    // With no params given, the loop is replaced again without growing the loop list.
    ASSERT_TRUE(processor->importAudioFileToLoop(file, *imported, &again, nullptr, &error)) << error;
    EXPECT_EQ(processor->getLoops().size(), 1u);
    EXPECT_EQ(processor->getLoopNumber(*again).value_or(0), 1);
}

// A WAV header whose data chunk declares `frames` 8-bit mono frames, with only a few bytes behind it.
void writeWavHeaderDeclaring(const juce::File& file, juce::uint32 frames)
{
    // JUCE's writeInt and writeShort write little-endian values, as the RIFF format needs. The
    // RIFF size is 36 header bytes plus the declared data size, computed in unsigned arithmetic.
    juce::MemoryOutputStream out;
    out.write("RIFF", 4);
    out.writeInt(static_cast<int>(36 + frames));
    out.write("WAVEfmt ", 8);
    // A 16-byte fmt chunk: PCM, one channel, 48000 Hz, 48000 bytes per second, one byte per frame
    // and 8 bits, so one byte holds one frame.
    out.writeInt(16);
    out.writeShort(1);
    out.writeShort(1);
    out.writeInt(48000);
    out.writeInt(48000);
    out.writeShort(1);
    out.writeShort(8);
    out.write("data", 4);
    // The data chunk claims `frames` bytes, but only the 64 bytes below follow it.
    out.writeInt(static_cast<int>(frames));
    for (int i = 0; i < 64; ++i)
        out.writeByte(static_cast<char>(128 + i));
    file.replaceWithData(out.getData(), out.getDataSize());
}

TEST_F(AudioImport, BadFilesGiveAClearErrorAndLeaveTheTargetUntouched)
{
    // The target carries audio, settings and a routing worth keeping.
    auto& slot = const_cast<LoopSlot&>(processor->getLoops().front());
    // Every 997th sample is set to 0.25, so a replaced or cleared buffer would differ from the
    // copy kept next.
    for (std::size_t i = 0; i < slot.bufferLeft.size(); i += 997)
        slot.bufferLeft[i] = 0.25;
    const auto bufferBefore = slot.bufferLeft;
    // The current settings are taken from the UI snapshot and then changed in two places. This
    // lets a failed import that reset them be detected.
    ImportLoopParams params = importLoopParamsFromSnapshot(*processor->getLoopUiSnapshot(target));
    params.pan = -0.3;
    params.inputLivePercent = 40.0;
    setLoopSettings(*processor, target, params);

    // A valid 16-bit stereo file, used as the source for the truncated WAV and the
    // unknown-extension cases.
    const auto valid = writeTestFile(folder, {Codec::Wav, 16, 2, 48000.0, 0.0}, 48000);
    struct Case
    {
        const char* name;
        std::function<juce::File()> make;
        juce::String error;
    };
    const Case cases[] = {
        {"empty", [&] {
             auto f = folder.getChildFile("empty.wav");
             f.create();
             return f;
         },
         "Unsupported or unreadable audio file"},
        {"truncated", [&] {
             auto f = folder.getChildFile("truncated.wav");
             juce::MemoryBlock data;
             valid.loadFileAsData(data);
             f.replaceWithData(data.getData(), data.getSize() / 2);
             return f;
         },
         "Audio file is truncated"},
        // Their decoders would pad the missing audio with silence.
        {"FLAC cut in half", [&] { return cutHalfway(writeTestFile(folder, {Codec::Flac, 16, 2, 48000.0, 0.0}, 48000)); },
         "Audio file is truncated"},
        {"FLAC missing its last bytes", [&] { return dropLastBytes(writeTestFile(folder, {Codec::Flac, 24, 1, 44100.0, 0.0}, 48000)); },
         "Audio file is truncated"},
        {"Ogg Vorbis cut in half", [&] { return cutHalfway(writeTestFile(folder, {Codec::Ogg, 16, 2, 48000.0, 0.0}, 48000)); },
         "Audio file is truncated"},
        {"Ogg Vorbis missing its last bytes", [&] { return dropLastBytes(writeTestFile(folder, {Codec::Ogg, 16, 1, 44100.0, 0.0}, 48000)); },
         "Audio file is truncated"},
        {"garbage with a .wav name", [&] {
             auto f = folder.getChildFile("garbage.wav");
             juce::MemoryOutputStream out;
             // Seed 5 makes the random bytes the same on every run.
             juce::Random random(5);
             for (int i = 0; i < 4096; ++i)
                 out.writeByte(static_cast<char>(random.nextInt(256)));
             f.replaceWithData(out.getData(), out.getDataSize());
             return f;
         },
         "Unsupported or unreadable audio file"},
        {"a header declaring 2^31 frames", [&] {
             auto f = folder.getChildFile("huge.wav");
             // A length of 2^31 frames must be turned down as out of range before any read is
             // attempted.
             writeWavHeaderDeclaring(f, 0x80000000u);
             return f;
         },
         "Audio file length is out of supported range"},
        {"a header declaring more frames than the file holds", [&] {
             auto f = folder.getChildFile("long.wav");
             // Just below that limit the length is accepted, but the file runs out after 64 bytes.
             writeWavHeaderDeclaring(f, 0x7fffffffu);
             return f;
         },
         "Audio file is truncated"},
        {"an unknown extension", [&] {
             auto f = folder.getChildFile("audio.xyz");
             valid.copyFileTo(f);
             return f;
         },
         "Unsupported or unreadable audio file"},
        {"a missing file", [&] { return folder.getChildFile("missing.wav"); },
         "Unsupported or unreadable audio file"},
    };
    for (const auto& c : cases)
    {
        std::optional<VoiceHandle> imported;
        juce::String error;
        // Each case's file is created at this point, and the call must fail with the case's
        // message.
        EXPECT_FALSE(processor->importAudioFileToLoop(c.make(), target, &imported, nullptr, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_FALSE(imported.has_value()) << c.name;
        ASSERT_EQ(processor->getLoops().size(), 1u) << c.name;
        const auto& after = processor->getLoops().front();
        EXPECT_EQ(after.handle, target) << c.name;
        EXPECT_EQ(after.loopNumber, 1) << c.name;
        // A frame-by-frame comparison against the copy taken before any import.
        EXPECT_TRUE(after.bufferLeft == bufferBefore) << c.name;
        renderProcessorBlock(*processor, 64);
        EXPECT_DOUBLE_EQ(processor->getLoopUiSnapshot(target)->pan, -0.3) << c.name;
        // The 40 percent input-live setting appears as a main input gain of 0.4 on the left
        // channel.
        EXPECT_DOUBLE_EQ(processor->getEngine().getMainInputGain(target).value.left, 0.4) << c.name;
    }

    juce::String error;
    // A handle that matches no loop gets its own error. The null out-pointer for the handle is
    // allowed here.
    EXPECT_FALSE(processor->importAudioFileToLoop(valid, VoiceHandle{7, 7}, nullptr, nullptr, &error));
    EXPECT_EQ(error, "Selected loop is no longer active");
}

TEST_F(AudioImport, WithEveryVoiceInUseTheTargetIsStillReplacedOnlyOnSuccess)
{
    // The fixture's loop plus 15 more makes 16. The test relies on that being every voice, so
    // replacing a loop cannot borrow a spare one.
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(processor->createLoopWithBufferFrames(48000, nullptr, 0.5).has_value());
    const auto last = processor->getLoops().back().handle;
    const auto file = writeTestFile(folder, {Codec::Flac, 16, 2, 44100.0, 0.0}, 44100);
    std::optional<VoiceHandle> imported;
    juce::String error;
    // A 44100 Hz FLAC file goes into the last loop while no voice is free.
    ASSERT_TRUE(processor->importAudioFileToLoop(file, last, &imported, nullptr, &error)) << error;
    EXPECT_EQ(processor->getLoops().size(), 16u);
    EXPECT_EQ(processor->getLoopNumber(*imported).value_or(0), 16);
    // The new handle takes the replaced loop's place at the end of the handle order.
    EXPECT_EQ(processor->getLoopHandles().back(), *imported);
}

} // namespace
} // namespace tolv::test
