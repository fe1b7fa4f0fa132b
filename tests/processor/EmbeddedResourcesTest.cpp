/*
 * Checks that the embedded assets can be looked up by bare file name and return the same bytes as
 * the files in the assets folder. Names that do not match exactly must yield a null pointer and a
 * size of zero. The flute WAV must also decode as non-silent stereo 16-bit audio at 48 kHz of a
 * fixed length.
 */
#include "plugin/EmbeddedResources.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{
// Reads a file relative to the TOLV_ASSETS_DIR build definition. A missing file yields an empty
// block, which the caller's size check catches.
juce::MemoryBlock committedFile(const juce::String& relativePath)
{
    juce::MemoryBlock block;
    juce::File(TOLV_ASSETS_DIR).getChildFile(relativePath).loadFileAsData(block);
    return block;
}
} // namespace

TEST(EmbeddedResources, EveryAssetIsFoundByItsFileNameWithItsCommittedBytes)
{
    const char* files[] = {"fonts/Poppins-Regular.ttf", "icons/play.svg",  "icons/square.svg",
                           "icons/fast-forward.svg",     "icons/rewind.svg", "icons/circle.svg",
                           "icons/smile.svg",            "icons/download.svg", "icons/x.svg",
                           "audio/flute.wav"};
    for (const char* path : files)
    {
        const auto expected = committedFile(path);
        ASSERT_GT(expected.getSize(), 0u) << path;
        int size = -1;
        // Only the last path component is passed, since lookup goes by file name alone.
        const char* data = tolv::loadBinaryResourceByOriginalFilename(juce::File(path).getFileName(), size);
        ASSERT_NE(data, nullptr) << path;
        ASSERT_EQ(static_cast<size_t>(size), expected.getSize()) << path;
        EXPECT_EQ(std::memcmp(data, expected.getData(), expected.getSize()), 0) << path;
    }
}

TEST(EmbeddedResources, UnknownNamesGiveNothing)
{
    // The lookup matches case, takes no folder part and needs the extension. The empty name is
    // tried too.
    for (const char* name : {"", "nope.svg", "PLAY.SVG", "play", "icons/play.svg", "play_svg"})
    {
        // The size starts at a nonzero value, so the check shows that a failed lookup writes 0.
        int size = 123;
        EXPECT_EQ(tolv::loadBinaryResourceByOriginalFilename(name, size), nullptr) << name;
        EXPECT_EQ(size, 0) << name;
    }
}

TEST(EmbeddedResources, TheFluteIsStereoSixteenBitAt48kHzOfTheExpectedLength)
{
    int size = 0;
    const char* data = tolv::loadBinaryResourceByOriginalFilename("flute.wav", size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 5695064);
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(
        wav.createReaderFor(new juce::MemoryInputStream(data, static_cast<size_t>(size), false), true));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->numChannels, 2u);
    EXPECT_EQ(reader->bitsPerSample, 16u);
    EXPECT_EQ(reader->sampleRate, 48000.0);
    EXPECT_EQ(reader->lengthInSamples, 1423755);
    // Not silence: the recording peaks near -3 dBFS.
    juce::Range<float> levels[2];
    reader->readMaxLevels(0, reader->lengthInSamples, levels, 2);
    // The peak is the largest magnitude from the minimum and maximum of both channels. The range
    // 0.5 to 0.75 is about −6 to −2.5 dBFS.
    const float peak = std::max({levels[0].getEnd(), -levels[0].getStart(), levels[1].getEnd(), -levels[1].getStart()});
    EXPECT_GT(peak, 0.5f);
    EXPECT_LT(peak, 0.75f);
}
