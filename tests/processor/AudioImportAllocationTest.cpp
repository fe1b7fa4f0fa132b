/*
 * Tests that importing an audio file into a loop fails cleanly when memory allocation is refused.
 * ImportTarget builds a prepared processor with a set number of small loops, the last of which is
 * the import target with edited settings and playing, and fingerprint summarises every loop's
 * state. One test refuses each allocation of the import in turn until one run meets no refusal.
 * Each failed run must report an error and leave the fingerprint as it was. The other refuses
 * large allocations and checks the reported padded size.
 */
#include "ProcessorTestSupport.h"
#include "tests/plugin/AllocationCounter.h"
#include "tests/plugin/loops/LoopListFingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tolv::test
{
namespace
{

// 11025 frames at 44100 Hz is a quarter of a second.
constexpr double kFileRate = 44100.0;
constexpr int kFileFrames = 11025;

juce::File writeSineFile(const juce::File& folder, juce::AudioFormat& format, const char* extension)
{
    // A fresh name in the temp folder each call, so the WAV and FLAC files do not overwrite each
    // other.
    const auto file = folder.getNonexistentChildFile("import", extension);
    // Released to a raw pointer because the writer takes the stream; when no writer is made, the
    // stream is deleted here instead.
    auto* stream = file.createOutputStream().release();
    std::unique_ptr<juce::AudioFormatWriter> writer(format.createWriterFor(stream, kFileRate, 2, 16, {}, 0));
    if (writer == nullptr)
    {
        delete stream;
        ADD_FAILURE() << "no writer for " << extension;
        return file;
    }
    juce::AudioBuffer<float> audio(2, kFileFrames);
    // 16-bit stereo sine at amplitude 0.5, with the right channel at twice the frequency of the
    // left, so the channels differ.
    for (int i = 0; i < kFileFrames; ++i)
        for (int ch = 0; ch < 2; ++ch)
            audio.setSample(ch, i, static_cast<float>(0.5 * std::sin(0.0628 * (ch + 1) * i)));
    writer->writeFromAudioSampleBuffer(audio, 0, kFileFrames);
    return file;
}

// A processor whose `loops` loops have small buffers; the last one, the
// import's target, plays, listens to the first and has settings of its own.
struct ImportTarget
{
    std::unique_ptr<TOLVProcessor> processor = makePreparedProcessor();
    VoiceHandle target;

    explicit ImportTarget(std::size_t loops)
    {
        // The processor starts with one loop, deleted below so that exactly `loops` loops remain.
        const VoiceHandle initial = processor->getLoops().front().handle;
        for (std::size_t i = 0; i < loops; ++i)
        {
            // Each loop gets a 24000-frame buffer.
            const auto made = processor->createLoopWithBufferFrames(24000, nullptr, 0.25);
            EXPECT_TRUE(made.has_value());
            // A value every 101st frame, so the buffers are not silent and a change to them alters
            // the fingerprint.
            for (std::size_t f = 0; made.has_value() && f < 24000; f += 101)
                const_cast<LoopSlot*>(&processor->getLoops().back())->bufferLeft[f] = 0.25;
            // Deleted only after a new loop exists, so the processor is never left with no loop.
            if (i == 0)
                processor->deleteLoop(initial);
        }
        // The last loop created is the import target.
        target = processor->getLoops().back().handle;
        // Readers see the new loops once they are published.
        processor->flushControlStateForSerializationOrSuspendedMutation();
        // Starts from the target's current snapshot so only the edited fields differ from its
        // defaults.
        const auto settings = processor->getLoopUiSnapshot(target);
        EXPECT_TRUE(settings.has_value());
        ImportLoopParams params = importLoopParamsFromSnapshot(settings.value_or(LoopUiSnapshot{}));
        params.pan = -0.3;
        params.inputLivePercent = 40.0;
        // The target listens to the loop numbered 0 at 25 percent.
        params.loopInputPercentByLoopNumber[0] = 25.0;
        setLoopSettings(*processor, target, params);
        // The target is set playing and one block rendered, so the import has to replace a running
        // loop.
        processor->getEngine().commandLoop(target, Engine::LoopCommand::Play);
        renderProcessorBlock(*processor, 64);
    }

    std::string fingerprint() const
    {
        // Summarises loops, engine state and UI snapshots, so any change by a failed import shows
        // as a different string.
        return loopListFingerprint(processor->getLoops(), processor->getEngine(),
                                   [this](VoiceHandle loop) { return processor->getLoopUiSnapshot(loop); });
    }
};

class AudioImportAllocation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A unique temp name made into a folder; TearDown removes it with its contents.
        folder = juce::File::createTempFile("tolv-import-memory");
        folder.createDirectory();
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder;
};

// Every allocation of the import on the calling thread (opening, decoding,
// the padded buffers, the replacement loop) is refused in turn, until the
// import meets none. An import that fails says why and leaves every loop as
// it was; none throws.
TEST_F(AudioImportAllocation, AnyAllocationRefusedLeavesTheLoopsAsTheyWere)
{
    juce::WavAudioFormat wav;
    juce::FlacAudioFormat flac;
    struct Case
    {
        const char* name;
        juce::File file;
        std::size_t loops;
    };
    const Case cases[] = {
        {"WAV, a voice free", writeSineFile(folder, wav, ".wav"), 2},
        {"FLAC, every voice in use", writeSineFile(folder, flac, ".flac"), 16},
    };
    // Each case gets its own rig, rebuilt after every import that succeeds.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto rig = std::make_unique<ImportTarget>(c.loops);
        int failures = 0;
        bool fired = true;
        // Runs until an import passes with no refusal fired, which means every allocation on the
        // calling thread has been refused once.
        for (int skip = 0; fired; ++skip)
        {
            SCOPED_TRACE("refused allocation " + std::to_string(skip));
            const std::string before = rig->fingerprint();
            const auto number = rig->processor->getLoopNumber(rig->target);
            std::optional<VoiceHandle> imported;
            juce::String error;
            bool done = false;
            // Lets `skip` allocations through, then refuses the next one.
            AllocationCounter::refuseOnceAbove(0, skip);
            EXPECT_NO_THROW(done = rig->processor->importAudioFileToLoop(c.file, rig->target, &imported, nullptr,
                                                                         &error));
            // Reports whether the refusal was hit; false ends the loop after this run.
            fired = AllocationCounter::disarmRefusal();
            if (done)
            {
                // Whatever the refusal hit had a way round it; the import is whole.
                EXPECT_EQ(rig->processor->getLoops().size(), c.loops);
                // The import keeps the target's loop number and the loop count stays the same.
                EXPECT_EQ(rig->processor->getLoopNumber(imported.value_or(kInvalidVoiceHandle)), number);
                renderProcessorBlock(*rig->processor, 64);
                const auto window = rig->processor->getEngine().getLoopBoundaries(*imported);
                // The window spans 11025 frames at 48 kHz, about 0.2297 s.
                EXPECT_NEAR(window.endSeconds - window.startSeconds, kFileFrames / 48000.0, 1e-9);
                // A new rig, because a finished import has changed the loops the next run compares
                // against.
                rig = std::make_unique<ImportTarget>(c.loops);
                continue;
            }
            ++failures;
            // A failure with no refusal fired would be a failure of its own, not a memory one.
            EXPECT_TRUE(fired) << error;
            EXPECT_FALSE(error.isEmpty());
            // The fingerprint taken before the import must match, so a failed import changed
            // nothing.
            ASSERT_EQ(rig->fingerprint(), before) << error;
        }
        // At least one refusal must have made the import fail, otherwise every allocation had a
        // way round it.
        EXPECT_GT(failures, 0);
    }
}

TEST_F(AudioImportAllocation, PaddedBuffersRefusedSayHowLargeTheyWere)
{
    juce::WavAudioFormat wav;
    const auto file = writeSineFile(folder, wav, ".wav");
    for (const std::size_t loops : {std::size_t{2}, std::size_t{16}})
    {
        ImportTarget rig(loops);
        const std::string before = rig.fingerprint();
        juce::String error;
        // Allocations over 1 MiB are refused, smaller ones pass, so the failure comes from a large
        // allocation such as the padded buffers.
        AllocationCounter::refuseAbove(1 << 20);
        const bool done = rig.processor->importAudioFileToLoop(file, rig.target, nullptr, nullptr, &error);
        AllocationCounter::refuseNone();
        EXPECT_FALSE(done);
        // The reported size is the file frames plus 480000 on each side: 11025 + 960000 = 971025
        // frames.
        EXPECT_EQ(error, "Not enough memory to import audio file (" + juce::String(kFileFrames + 2 * 480000) +
                             " frames)");
        EXPECT_EQ(rig.fingerprint(), before);
    }
}

} // namespace
} // namespace tolv::test
