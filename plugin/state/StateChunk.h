#pragma once

#include "LargePages.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tolv::state
{

// The eight ASCII bytes every chunk starts with.
inline constexpr char kStateChunkV2Magic[8] = {'T', 'O', 'L', 'V', 'S', 'T', 'V', '2'};
inline constexpr std::int32_t kStateChunkWrittenVersion = 4;
inline constexpr std::int32_t kStateChunkOldestVersion = 2;

// One loop as the host stores it: its whole buffer, window and recorded span.
struct StateChunkLoopV2
{
    std::int32_t frames = 0;
    std::int32_t sampleRate = 0;
    std::int32_t recordingRate = 0;
    std::int32_t loopStartFrame = 0;
    std::int32_t loopEndFrame = 0;
    std::int32_t referenceStartFrame = 0;
    std::int32_t referenceEndFrame = 0;
    // 0 when the chunk predates loop numbers.
    std::int32_t loopNumber = 0;
    bool playing = false;
    // Interleaved left, right: 2 * frames values.
    LargePageVector<float> samples;

    bool operator==(const StateChunkLoopV2& other) const;
};

struct StateChunkV2
{
    // The version the bytes were read as (encoding always writes the current one).
    std::int32_t version = kStateChunkWrittenVersion;
    std::string controlJson;
    std::string gridPatternsJson;
    std::string gridAssignmentsJson;
    std::vector<StateChunkLoopV2> loops;
};

// The byte layout, for writers that fill the chunk in place. A loop record
// is its fixed header followed by 2 * frames floats.
inline constexpr std::size_t kLoopRecordHeaderBytes = 8 * 4 + 1;
std::size_t stateChunkPreludeBytes(const StateChunkV2& texts);
std::size_t loopRecordBytes(std::int32_t frames);
// Magic, version, the three texts of 'texts' and the loop count; returns the byte after them.
std::uint8_t* writeStateChunkPrelude(std::uint8_t* out, const StateChunkV2& texts, std::int32_t loopCount);
// The header fields of 'loop' (its samples are not read); returns where its samples go.
std::uint8_t* writeLoopRecordHeader(std::uint8_t* out, const StateChunkLoopV2& loop);
// Frames [first, first + count) of two channels as interleaved little-endian floats at out.
void writeInterleavedSamples(std::uint8_t* out, const double* left, const double* right, std::size_t count);
// A header the encoder accepts: no negative field, at least one frame.
bool loopRecordHeaderWritable(const StateChunkLoopV2& loop);

// The chunk's bytes; false (out left empty, error set) when a field cannot be
// written: a negative integer, 0 frames or a sample count other than 2 * frames.
bool encodeStateChunkV2(const StateChunkV2& chunk, std::vector<std::uint8_t>& out, std::string& error);

// Every length and count is checked against the bytes that remain before
// anything is allocated; on failure chunk is left as it was and error says why.
bool decodeStateChunkV2(const void* data, std::size_t size, StateChunkV2& chunk, std::string& error);

} // namespace tolv::state
