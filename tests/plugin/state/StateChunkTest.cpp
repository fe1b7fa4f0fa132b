/*
 * Tests the binary state chunk format on its own: encoding, decoding, older versions and refusal
 * of damaged input. A version 4 chunk is an 8-byte magic, a little-endian 32-bit version, three
 * length-prefixed texts, a loop count, and per loop eight 32-bit fields, a playing byte and
 * interleaved float samples, two per frame. Helpers build chunks field by field so tests can write
 * older layouts and poke single fields. A refused decode must report an error and leave its target
 * exactly as it was, which untouchedTarget and expectRefusedUnchanged check.
 */
#include "plugin/state/StateChunk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace tolv::state
{
namespace
{

// The reference span is frames 1 to frames and the window 2 to frames - 1, so every position field
// differs from the others.
StateChunkLoopV2 makeLoop(std::int32_t frames, std::int32_t number, bool playing)
{
    StateChunkLoopV2 loop;
    loop.frames = frames;
    loop.sampleRate = 48000;
    loop.recordingRate = 44100;
    loop.referenceStartFrame = 1;
    loop.referenceEndFrame = frames;
    loop.loopStartFrame = 2;
    loop.loopEndFrame = frames - 1;
    loop.loopNumber = number;
    loop.playing = playing;
    loop.samples.resize(2 * static_cast<std::size_t>(frames));
    // Even slots grow by 0.001 per index and odd slots hold -0.5 / (1 + i), so each sample has its
    // own value and a shifted or swapped sample changes the result.
    for (std::size_t i = 0; i < loop.samples.size(); ++i)
        loop.samples[i] = static_cast<float>(i % 2 == 0 ? 0.001 * static_cast<double>(i) : -0.5 / (1.0 + i));
    return loop;
}

// Two loops of 16 and 9 frames numbered 1 and 3, the first playing.
StateChunkV2 sampleChunk()
{
    StateChunkV2 chunk;
    chunk.controlJson = "{\n  \"schemaVersion\": 5\n}";
    chunk.gridPatternsJson = "{}";
    chunk.gridAssignmentsJson = "{}";
    chunk.loops = {makeLoop(16, 1, true), makeLoop(9, 3, false)};
    return chunk;
}

std::vector<std::uint8_t> encoded(const StateChunkV2& chunk)
{
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(encodeStateChunkV2(chunk, bytes, error)) << error;
    return bytes;
}

// Writes the low 32 bits little-endian. Taking int64 lets a test write both -1 and 0xffffffff,
// which give the same four bytes ff ff ff ff.
void putInt32(std::vector<std::uint8_t>& bytes, std::int64_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// A 32-bit length followed by the raw bytes, with no terminator.
void putText(std::vector<std::uint8_t>& bytes, const std::string& text)
{
    putInt32(bytes, static_cast<std::int64_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// Magic plus version only; the caller appends the rest in the layout of that version.
std::vector<std::uint8_t> header(std::int32_t version)
{
    std::vector<std::uint8_t> bytes(kStateChunkV2Magic, kStateChunkV2Magic + 8);
    putInt32(bytes, version);
    return bytes;
}

// A chunk that decodes to a known state, to tell an untouched target from a changed one.
StateChunkV2 untouchedTarget()
{
    StateChunkV2 target;
    target.controlJson = "untouched";
    target.loops = {makeLoop(4, 7, true)};
    return target;
}

// The target starts as untouchedTarget, so any partial write by a failing decode shows as a
// changed text or loop.
void expectRefusedUnchanged(const std::vector<std::uint8_t>& bytes, const std::string& why)
{
    StateChunkV2 target = untouchedTarget();
    std::string error;
    EXPECT_FALSE(decodeStateChunkV2(bytes.data(), bytes.size(), target, error)) << why;
    EXPECT_FALSE(error.empty()) << why;
    EXPECT_EQ(target.controlJson, "untouched") << why;
    ASSERT_EQ(target.loops.size(), 1u) << why;
    EXPECT_TRUE(target.loops[0] == untouchedTarget().loops[0]) << why;
}

TEST(StateChunk, EncodeDecodeEncodeGivesTheSameBytes)
{
    const StateChunkV2 chunk = sampleChunk();
    const std::vector<std::uint8_t> bytes = encoded(chunk);
    // The magic occupies the first 8 bytes.
    ASSERT_EQ(std::memcmp(bytes.data(), "TOLVSTV2", 8), 0);
    // The version is little-endian, so its low byte sits at offset 8: the encoder always writes
    // version 4.
    EXPECT_EQ(bytes[8], 4);

    StateChunkV2 decoded;
    std::string error;
    ASSERT_TRUE(decodeStateChunkV2(bytes.data(), bytes.size(), decoded, error)) << error;
    EXPECT_EQ(decoded.version, 4);
    EXPECT_EQ(decoded.controlJson, chunk.controlJson);
    EXPECT_EQ(decoded.gridPatternsJson, "{}");
    EXPECT_EQ(decoded.gridAssignmentsJson, "{}");
    ASSERT_EQ(decoded.loops.size(), 2u);
    EXPECT_TRUE(decoded.loops[0] == chunk.loops[0]);
    EXPECT_TRUE(decoded.loops[1] == chunk.loops[1]);
    // Decoding and re-encoding must give the same bytes.
    EXPECT_EQ(encoded(decoded), bytes);
}

TEST(StateChunk, NoLoopsAndEmptyTextsRoundTrip)
{
    const StateChunkV2 empty;
    const std::vector<std::uint8_t> bytes = encoded(empty);
    // 28 bytes: 8 magic, 4 version, three empty texts of 4 length bytes each, and 4 for a loop
    // count of zero.
    EXPECT_EQ(bytes.size(), 8u + 4u + 3u * 4u + 4u);
    // A target that already holds data, so the test proves a decode replaces it rather than adding
    // to it.
    StateChunkV2 decoded = untouchedTarget();
    std::string error;
    ASSERT_TRUE(decodeStateChunkV2(bytes.data(), bytes.size(), decoded, error)) << error;
    EXPECT_TRUE(decoded.controlJson.empty());
    EXPECT_TRUE(decoded.loops.empty());
}

TEST(StateChunk, OlderVersionsHaveNoAssignmentsAndVersionTwoNoLoopNumbers)
{
    for (const std::int32_t version : {2, 3})
    {
        // Versions 2 and 3 carry only two texts, control then patterns, with no assignments text.
        std::vector<std::uint8_t> bytes = header(version);
        putText(bytes, "{\"schemaVersion\":2}");
        putText(bytes, "");
        putInt32(bytes, 1);
        // Seven fields in order: frames 2, sample rate 44100, recording rate 22050, window start
        // 0, window end 2, reference start 0, reference end 2.
        for (const std::int64_t field : {2, 44100, 22050, 0, 2, 0, 2})
            putInt32(bytes, field);
        // Only version 3 has the loop number field; version 2 records decode with loop number 0.
        if (version == 3)
            putInt32(bytes, 5);
        // The playing byte, then 2 frames × 2 channels of floats copied in native byte order.
        bytes.push_back(1);
        for (const float sample : {0.25f, -0.25f, 0.5f, -0.5f})
        {
            std::uint8_t raw[4];
            std::memcpy(raw, &sample, 4);
            bytes.insert(bytes.end(), raw, raw + 4);
        }
        bytes.push_back(0xEE); // trailing bytes are ignored

        StateChunkV2 decoded;
        std::string error;
        ASSERT_TRUE(decodeStateChunkV2(bytes.data(), bytes.size(), decoded, error)) << version << ": " << error;
        EXPECT_EQ(decoded.version, version);
        EXPECT_EQ(decoded.controlJson, "{\"schemaVersion\":2}");
        EXPECT_TRUE(decoded.gridPatternsJson.empty());
        // Absent in these versions, so it decodes empty.
        EXPECT_TRUE(decoded.gridAssignmentsJson.empty());
        ASSERT_EQ(decoded.loops.size(), 1u);
        const StateChunkLoopV2& loop = decoded.loops[0];
        EXPECT_EQ(loop.frames, 2);
        EXPECT_EQ(loop.sampleRate, 44100);
        EXPECT_EQ(loop.recordingRate, 22050);
        EXPECT_EQ(loop.loopEndFrame, 2);
        EXPECT_EQ(loop.loopNumber, version == 3 ? 5 : 0);
        EXPECT_TRUE(loop.playing);
        EXPECT_EQ(std::vector<float>(loop.samples.begin(), loop.samples.end()),
                  (std::vector<float>{0.25f, -0.25f, 0.5f, -0.5f}));
    }
}

TEST(StateChunk, EveryPrefixOfAValidChunkIsRefused)
{
    const std::vector<std::uint8_t> bytes = encoded(sampleChunk());
    // Each length from 0 up to one short of the whole chunk is tried, cutting through every field.
    for (std::size_t length = 0; length < bytes.size(); ++length)
        expectRefusedUnchanged(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(length)),
                               "prefix of " + std::to_string(length) + " bytes");
    StateChunkV2 target;
    std::string error;
    // A null buffer with a nonzero size is refused too.
    EXPECT_FALSE(decodeStateChunkV2(nullptr, 100, target, error));
}

TEST(StateChunk, BadHeadersCountsAndLengthsAreRefused)
{
    const std::vector<std::uint8_t> valid = encoded(sampleChunk());
    const std::size_t controlLength = 12;
    // Offset of the loop count: 12 header bytes, then control length and text, patterns length and
    // "{}", assignments length and "{}".
    const std::size_t loopCountAt = 12 + 4 + sampleChunk().controlJson.size() + 4 + 2 + 4 + 2;
    const std::size_t firstFramesAt = loopCountAt + 4;
    // Past the eight 32-bit fields of the first record: frames, two rates, window start and end,
    // reference start and end, loop number.
    const std::size_t firstPlayingAt = firstFramesAt + 8 * 4;
    struct Case
    {
        const char* why;
        std::size_t offset;
        std::int64_t value;
        bool singleByte;
    };
    // Each case overwrites one field of a valid chunk, as one byte or as a little-endian 32-bit
    // value, and must be refused with the target unchanged.
    const Case cases[] = {
        {"wrong magic", 0, 'X', true},
        {"version 1", 8, 1, false},
        {"version 5", 8, 5, false},
        {"negative text length", controlLength, -1, false},
        {"text length past the end", controlLength, 0x7fffffff, false},
        {"loop count 2^32-1", loopCountAt, 0xffffffffLL, false},
        {"loop count 2^31-1", loopCountAt, 0x7fffffff, false},
        {"one loop more than stored", loopCountAt, 3, false},
        {"frames past the end", firstFramesAt, 0x7fffffff, false},
        {"frames 2^32-1", firstFramesAt, 0xffffffffLL, false},
        {"zero frames", firstFramesAt, 0, false},
        {"playing byte 2", firstPlayingAt, 2, true},
    };
    for (const Case& c : cases)
    {
        std::vector<std::uint8_t> bytes = valid;
        // Single-byte cases overwrite just that byte; the others write four bytes at the offset.
        if (c.singleByte)
            bytes[c.offset] = static_cast<std::uint8_t>(c.value);
        else
        {
            std::vector<std::uint8_t> field;
            putInt32(field, c.value);
            std::copy(field.begin(), field.end(), bytes.begin() + static_cast<long>(c.offset));
        }
        expectRefusedUnchanged(bytes, c.why);
    }
    // 11 bytes is one short of magic plus version.
    expectRefusedUnchanged(std::vector<std::uint8_t>(valid.begin(), valid.begin() + 11), "11 bytes");
}

TEST(StateChunk, RandomByteFlipsNeverBreakTheDecoder)
{
    const std::vector<std::uint8_t> valid = encoded(sampleChunk());
    // A fixed seed, so a failing trial can be reproduced.
    std::mt19937 random(20261213);
    std::uniform_int_distribution<std::size_t> position(0, valid.size() - 1);
    std::uniform_int_distribution<int> flips(1, 4);
    std::uniform_int_distribution<int> bit(0, 7);
    for (int trial = 0; trial < 4000; ++trial)
    {
        std::vector<std::uint8_t> bytes = valid;
        for (int n = flips(random); n > 0; --n)
            bytes[position(random)] ^= static_cast<std::uint8_t>(1u << bit(random));
        StateChunkV2 target = untouchedTarget();
        std::string error;
        // Flips may leave a chunk that still decodes. Then the only rule checked is that each
        // record holds 2 * frames samples; otherwise the target must keep its old control text.
        if (decodeStateChunkV2(bytes.data(), bytes.size(), target, error))
        {
            // Whatever decodes holds exactly the samples its records announce.
            for (const StateChunkLoopV2& loop : target.loops)
                EXPECT_EQ(loop.samples.size(), 2 * static_cast<std::size_t>(loop.frames));
        }
        else
            EXPECT_EQ(target.controlJson, "untouched") << "trial " << trial << ": " << error;
    }
}

TEST(StateChunk, EncodingRefusesNegativeFieldsAndMismatchedSamples)
{
    StateChunkV2 negative = sampleChunk();
    negative.loops[1].loopStartFrame = -1;
    StateChunkV2 mismatched = sampleChunk();
    mismatched.loops[0].samples.pop_back();
    StateChunkV2 noFrames = sampleChunk();
    noFrames.loops[0].frames = 0;
    noFrames.loops[0].samples.clear();
    for (const StateChunkV2* chunk : {&negative, &mismatched, &noFrames})
    {
        // Starts non-empty so the test proves a refused encode clears the output.
        std::vector<std::uint8_t> bytes{1, 2, 3};
        std::string error;
        EXPECT_FALSE(encodeStateChunkV2(*chunk, bytes, error));
        // A refused encode leaves no partial bytes behind.
        EXPECT_TRUE(bytes.empty());
        EXPECT_FALSE(error.empty());
    }
}

} // namespace
} // namespace tolv::state
