/*
 * Tests for checking a loop dump and loop audio before loading. validateLoopDump must refuse the
 * rows marked refused. For accepted rows it must return the expected region and span, shifted down
 * when the audio length equals the span's length, along with the audio pointer, frame count and
 * source rate. validateLoopAudio is checked for null channels, zero length, a length above the
 * buffer capacity and a NaN source rate. basePlaybackRateForSource is checked for the rate that
 * keeps a source's pitch.
 */
#include "engine/files/LoopLoad.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace
{

using namespace tolv;

struct DumpCase
{
    const char* name;
    std::uint32_t n, s, e, rs, re, rate, sourceRate;
    StatusCode expected;
    FrameSpan loop, recorded; // after rebasing
};

TEST(LoopDump, IsValidatedAndRebasedOntoItsAudio)
{
    const StatusCode ok = StatusCode::Ok;
    const StatusCode refused = StatusCode::InvalidArgument;
    // clang-format off
    const DumpCase cases[] = {
        // name                n       s      e       rs     re      rate   source status, rebased region, span
        {"audio is the span",  96000,  20000, 80000,  10000, 106000, 48000, 0,     ok, {10000, 70000}, {0, 96000}},
        {"audio reaches ends", 192000, 48000, 96000,  24000, 120000, 48000, 44100, ok,
         {48000, 96000}, {24000, 120000}},
        {"region is span",     1000,   0,     1000,   0,     1000,   48000, 0,     ok, {0, 1000}, {0, 1000}},
        {"s < rs",             192000, 5000,  80000,  10000, 106000, 48000, 0,     refused, {}, {}},
        {"e > re",             192000, 20000, 110000, 10000, 106000, 48000, 0,     refused, {}, {}},
        {"s == e",             192000, 20000, 20000,  10000, 106000, 48000, 0,     refused, {}, {}},
        {"rs == re",           192000, 20000, 20000,  20000, 20000,  48000, 0,     refused, {}, {}},
        {"short, not span",    50000,  20000, 80000,  10000, 106000, 48000, 0,     refused, {}, {}},
        {"no frames",          0,      0,     1,      0,     1,      48000, 0,     refused, {}, {}},
        {"no rate",            1000,   0,     1000,   0,     1000,   0,     44100, refused, {}, {}},
    };
    // clang-format on
    const double frame = 0.0;
    // In the first row the audio length of 96000 equals 106000 − 10000, so every frame moves down
    // by 10000: 20000 becomes 10000, 80000 becomes 70000, and the span becomes 0–96000. In the
    // second row the 192000 frames already reach past 120000, so nothing moves. The "short, not
    // span" row has 50000 frames, neither 96000 nor at least 106000, and is refused.
    for (const DumpCase& c : cases)
    {
        // Built from the row in field order. The same single sample pointer is given for both
        // channels and must come back unchanged in the plan.
        const LoopDumpData dump{&frame, &frame, c.n, c.s, c.e, c.rs, c.re, c.rate, c.sourceRate};
        const auto plan = validateLoopDump(dump);
        ASSERT_EQ(plan.status.code, c.expected) << c.name;
        if (c.expected != StatusCode::Ok)
            continue;
        EXPECT_EQ(plan.value.loop.start, c.loop.start) << c.name;
        EXPECT_EQ(plan.value.loop.end, c.loop.end) << c.name;
        EXPECT_EQ(plan.value.recorded.start, c.recorded.start) << c.name;
        EXPECT_EQ(plan.value.recorded.end, c.recorded.end) << c.name;
        EXPECT_EQ(plan.value.audio.left, &frame) << c.name;
        EXPECT_EQ(plan.value.audio.frames, c.n) << c.name;
        // A source rate of 0 in the dump makes the plan use the dump's own rate as the source
        // rate.
        EXPECT_EQ(plan.value.audio.sourceSampleRateHz, c.sourceRate != 0 ? c.sourceRate : c.rate) << c.name;
    }

    // Every table row gives both channels, so a missing right channel is checked on its own; it
    // reports NullPointer rather than InvalidArgument.
    const LoopDumpData noRight{&frame, nullptr, 1000, 0, 1000, 0, 1000, 48000, 0};
    EXPECT_EQ(validateLoopDump(noRight).status.code, StatusCode::NullPointer);
}

TEST(LoopAudio, IsCheckedAgainstTheLoopBuffer)
{
    const double frame = 0.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The second argument is the buffer capacity in frames: 1000 frames fit, 1001 do not, and 0
    // frames are refused. A source rate of 0 is accepted, a NaN one is not.
    EXPECT_TRUE(validateLoopAudio({&frame, &frame, 1000, 44100.0}, 1000).ok());
    EXPECT_TRUE(validateLoopAudio({&frame, &frame, 1000, 0.0}, 1000).ok());
    EXPECT_EQ(validateLoopAudio({nullptr, &frame, 1000, 0.0}, 1000).code, StatusCode::NullPointer);
    EXPECT_EQ(validateLoopAudio({&frame, &frame, 0, 0.0}, 1000).code, StatusCode::InvalidArgument);
    EXPECT_EQ(validateLoopAudio({&frame, &frame, 1001, 0.0}, 1000).code, StatusCode::InvalidArgument);
    EXPECT_EQ(validateLoopAudio({&frame, &frame, 1000, nan}, 1000).code, StatusCode::InvalidArgument);
}

TEST(LoopAudio, BaseRateKeepsThePitchOfTheSource)
{
    // The base rate is the source rate over the engine rate, 44100 / 48000 = 0.91875 and 96000 /
    // 48000 = 2.0. A source rate of zero or below gives exactly 1.0.
    EXPECT_DOUBLE_EQ(basePlaybackRateForSource(44100.0, 48000.0), 0.91875);
    EXPECT_DOUBLE_EQ(basePlaybackRateForSource(96000.0, 48000.0), 2.0);
    EXPECT_EQ(basePlaybackRateForSource(0.0, 48000.0), 1.0);
    EXPECT_EQ(basePlaybackRateForSource(-1.0, 48000.0), 1.0);
}

} // namespace
