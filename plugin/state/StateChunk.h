#pragma once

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
    std::vector<float> samples;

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

// The chunk's bytes; false (out left empty, error set) when a field cannot be
// written: a negative integer, 0 frames or a sample count other than 2 * frames.
bool encodeStateChunkV2(const StateChunkV2& chunk, std::vector<std::uint8_t>& out, std::string& error);

// Every length and count is checked against the bytes that remain before
// anything is allocated; on failure chunk is left as it was and error says why.
bool decodeStateChunkV2(const void* data, std::size_t size, StateChunkV2& chunk, std::string& error);

} // namespace tolv::state
