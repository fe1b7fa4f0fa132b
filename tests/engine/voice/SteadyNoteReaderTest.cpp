/*
 * Checks SteadyNoteReader and NoteHeadBank at every lane width against slower paths, bit for bit.
 * The parameterised fixture skips widths the CPU cannot run and sets the reader's width otherwise.
 * The first test builds its expectation with one SubHead::readHermiteStereoAt call per frame and
 * compares addGroups' output and returned phase with it. The second renders the same bank session
 * at two lanes and at the fixture's width, then compares samples and final head phases.
 */
#include "engine/voice/SteadyNoteReader.h"
#include "engine/voice/NoteHeadBank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{

using namespace tolv;

// Buffer length; one case's region ends exactly here so that taps reach past the end.
constexpr std::uint32_t kFrames = 4096;

// Stereo content mixing sines of unrelated frequencies, so a tap read from the wrong frame changes
// the result bits.
struct Material
{
    Material() : left(kFrames), right(kFrames)
    {
        for (std::uint32_t i = 0; i < kFrames; ++i)
        {
            left[i] = std::sin(0.031 * i) + 0.25 * std::sin(0.37 * i);
            right[i] = std::cos(0.043 * i) - 0.25 * std::sin(0.29 * i);
        }
    }
    // The returned state points into this Material's vectors and is only usable while the Material
    // lives.
    LoopBufferState region(std::uint32_t loopStart, std::uint32_t loopEnd)
    {
        LoopBufferState buffer;
        buffer.left = left.data();
        buffer.right = right.data();
        buffer.bufferFrames = kFrames;
        buffer.loopStartFrame = loopStart;
        buffer.loopEndFrame = loopEnd;
        return buffer;
    }
    std::vector<double> left, right;
};

// Compares representations, so -0.0 and 0.0 differ and identical NaNs match, unlike ==.
bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

const char* widthName(LaneWidth width)
{
    return width == LaneWidth::Four ? "four lanes"
                                    : (width == LaneWidth::Eight ? "eight lanes" : "two lanes");
}

class SteadyNoteReaderWidth : public ::testing::TestWithParam<LaneWidth>
{
protected:
    void SetUp() override
    {
        // Skipping before setLaneWidth keeps an unsupported width from ever being set on the
        // reader.
        if (!canRunLaneWidth(GetParam()))
            GTEST_SKIP() << widthName(GetParam()) << ": not available on this CPU";
        reader.setLaneWidth(GetParam());
    }
    SteadyNoteReader reader;
};

// Groups are read while every frame of the group reads inside the buffer
// without wrapping and no step reaches the seam; what they add and where
// they leave the phase is what the one-frame read gives, bit for bit.
TEST_P(SteadyNoteReaderWidth, GroupsGiveTheBitsOfFrameByFrameAndStopBeforeTheSeam)
{
    struct Case
    {
        const char* name;
        std::uint32_t loopStart, loopEnd;
        double phase, rate;
        std::uint32_t count;
        // Frames a wide reader does: whole groups before the first frame
        // that would wrap its taps or step across the seam.
        std::uint32_t expectedFrames;
    } cases[] = {
        {"a fifth up mid buffer", 100, 3000, 1000.37, std::exp2(7.0 / 12.0), 256, 256},
        {"backwards", 100, 3000, 2000.81, -1.3, 256, 256},
        {"standing still", 100, 3000, 1500.5, 0.0, 64, 64},
        {"at the fastest rate", 100, 3000, 1000.25, 4.0, 256, 256},
        {"a group short of the loop end", 100, 3000, 2990.5, 1.0, 64, 8},
        {"a group short of the loop start", 100, 3000, 109.5, -1.0, 64, 8},
        {"taps wrapping below the buffer start", 0, 3000, 0.5, 1.0, 64, 0},
        {"taps wrapping past the buffer end", 100, kFrames, 4080.0, 1.0, 64, 12},
        {"fewer frames than a group", 100, 3000, 1000.0, 1.0, 3, 0},
        {"a rate that is not a number", 100, 3000, 1000.0, std::nan(""), 64, 0},
    };
    Material material;
    for (const Case& c : cases)
    {
        const LoopBufferState buffer = material.region(c.loopStart, c.loopEnd);
        // Output starts as a nonzero ramp, so the test can tell that addGroups adds into it and
        // leaves untouched frames as they were.
        std::vector<double> left(c.count), right(c.count);
        for (std::uint32_t k = 0; k < c.count; ++k)
        {
            left[k] = 0.1 * k;
            right[k] = -0.2 * k;
        }
        std::vector<double> expectedLeft = left, expectedRight = right;
        const double level = 0.7;
        double expectedPhase = c.phase;
        // Reads, scales and advances the phase by repeated addition in the same order the reader
        // must use, so the bits can match exactly.
        for (std::uint32_t k = 0; k < c.expectedFrames; ++k)
        {
            const StereoPair read =
                SubHead::readHermiteStereoAt(expectedPhase, buffer.left, buffer.right, kFrames) * level;
            expectedLeft[k] += read[0];
            expectedRight[k] += read[1];
            expectedPhase += c.rate;
        }

        const SteadyNoteReader::Progress progress =
            reader.addGroups(buffer, c.phase, c.rate, level, left.data(), right.data(), c.count);
        const std::uint32_t done = progress.frames;
        const double phase = progress.phase;
        // At two lanes addGroups is expected to do nothing and leave every frame to the one-frame
        // path.
        const std::uint32_t expectedDone = GetParam() == LaneWidth::Two ? 0 : c.expectedFrames;
        ASSERT_EQ(done, expectedDone) << c.name;
        // With no frames done, the returned phase must be the starting phase unchanged.
        if (done == 0)
            expectedPhase = c.phase;
        EXPECT_TRUE(sameBits(phase, expectedPhase))
            << c.name << ": " << phase << " instead of " << expectedPhase;
        for (std::uint32_t k = 0; k < c.count; ++k)
        {
            // Frames past done must keep their starting ramp values.
            ASSERT_TRUE(sameBits(left[k], done == 0 ? 0.1 * k : expectedLeft[k]))
                << c.name << ", frame " << k;
            ASSERT_TRUE(sameBits(right[k], done == 0 ? -0.2 * k : expectedRight[k]))
                << c.name << ", frame " << k;
        }
    }
}

// Held notes through whole blocks: seams crossed both ways, a region at the
// buffer's start where the taps wrap, a rate change between blocks. Every
// width renders what two lanes render, bit for bit, and leaves the heads
// in the same places.
TEST_P(SteadyNoteReaderWidth, ABankRendersTheBitsOfTwoLanes)
{
    Material material;
    // Renders eight held notes through six 256-frame blocks with fixed timing, envelope and random
    // seed. It then appends each sounding head's phase and the anchor phase, so a position drift
    // fails even when samples agree.
    auto session = [&material](LaneWidth width, std::uint32_t loopStart, std::uint32_t loopEnd)
    {
        const LoopBufferState buffer = material.region(loopStart, loopEnd);
        NoteHeadBank bank;
        bank.setLaneWidth(width);
        bank.setTiming(48000.0, 0.002);
        bank.setEnvelope({0.0, 0.0, 0.8, 0.01});
        // The same seed in every session gives both widths the same note start positions.
        std::uint32_t randomState = 7;
        NoteHeadBank::StartSource source;
        source.startPercent = 60.0;
        source.loopStart = loopStart;
        source.loopEnd = loopEnd;
        for (const std::uint8_t note : {36, 48, 55, 60, 67, 72, 79, 96})
            bank.noteOn(note, source, randomState);
        std::vector<double> out;
        // Rates change between blocks: forward, backward, faster than the note rates, and standing
        // still.
        for (const double rate : {1.0, 1.0, -0.75, -0.75, 2.5, 0.0})
        {
            std::vector<double> left(256, 0.0), right(256, 0.0);
            const std::vector<double> rates(256, rate);
            bank.render(buffer, rates.data(), left.data(), right.data(), 256);
            out.insert(out.end(), left.begin(), left.end());
            out.insert(out.end(), right.begin(), right.end());
        }
        for (std::uint32_t slot = 0; slot < bank.soundingCount(); ++slot)
            out.push_back(bank.soundingHead(slot).phase);
        out.push_back(bank.anchorPhase());
        return out;
    };
    // Three regions: mid buffer, starting at frame 0 where taps wrap below the start, and ending
    // at the buffer's last frame.
    for (const auto& [loopStart, loopEnd] :
         {std::pair<std::uint32_t, std::uint32_t>{200, 1400}, {0, 700}, {3500, kFrames}})
    {
        // Two lanes is the reference every other width must reproduce.
        const std::vector<double> expected = session(LaneWidth::Two, loopStart, loopEnd);
        const std::vector<double> actual = session(GetParam(), loopStart, loopEnd);
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i)
            ASSERT_TRUE(sameBits(actual[i], expected[i]))
                << "region from " << loopStart << ", value " << i << ": " << actual[i] << " instead of "
                << expected[i];
    }
}

INSTANTIATE_TEST_SUITE_P(SteadyNoteReader, SteadyNoteReaderWidth,
                         ::testing::Values(LaneWidth::Two, LaneWidth::Four, LaneWidth::Eight),
                         [](const ::testing::TestParamInfo<LaneWidth>& info)
                         {
                             // Gives each instantiation a readable name instead of an index.
                             return info.param == LaneWidth::Four
                                        ? "FourLanes"
                                        : (info.param == LaneWidth::Eight ? "EightLanes" : "TwoLanes");
                         });

} // namespace
