/*
 * Reads and writes the binary state chunk. A chunk holds an 8-byte magic, a version,
 * length-prefixed control and grid texts, a loop count, then one record per loop: int32 positions
 * and rates, a playing flag, and the loop's stereo samples as interleaved 32-bit floats. Integers
 * are little-endian, and samples are copied as raw bytes. encodeStateChunkV2 sizes the whole
 * buffer before filling it through writeStateChunkPrelude and writeLoopRecordHeader; those
 * writers, with writeInterleavedSamples, can also fill memory sized by stateChunkPreludeBytes and
 * loopRecordBytes piece by piece. decodeStateChunkV2 walks the bytes with the bounds-checked
 * ChunkReader and readLoopRecord, accepting older versions and filling in what their layouts lack.
 */
#include "StateChunk.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace tolv::state
{
namespace
{

// Samples go between float vectors and the chunk by memcpy with no byte swapping, so the host's
// float must be binary32 and its byte order little-endian, or chunks would differ between
// machines.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "samples are IEEE 754 binary32");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "samples are copied as little-endian bytes"
#endif

// Records before version 3 have no loop number, so their header is the current one minus those 4
// bytes.
std::size_t loopRecordHeaderBytes(std::int32_t version)
{
    return version >= 3 ? kLoopRecordHeaderBytes : kLoopRecordHeaderBytes - 4;
}

// Writes low byte first whatever the host order; -1 becomes FF FF FF FF. Returns the position just
// past the value so writes can be chained.
std::uint8_t* writeInt32(std::uint8_t* out, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    out[0] = static_cast<std::uint8_t>(bits);
    out[1] = static_cast<std::uint8_t>(bits >> 8);
    out[2] = static_cast<std::uint8_t>(bits >> 16);
    out[3] = static_cast<std::uint8_t>(bits >> 24);
    return out + 4;
}

// A 4-byte length and then the bytes, with no terminator. The caller must already have checked
// that the size fits in an int32 and that out has room.
std::uint8_t* writeText(std::uint8_t* out, const std::string& value)
{
    out = writeInt32(out, static_cast<std::int32_t>(value.size()));
    std::memcpy(out, value.data(), value.size());
    return out + value.size();
}

// Cursor over a byte range that never reads past its end. A failed read leaves the cursor where it
// was, except text, which has already consumed its length prefix when the length is refused.
class ChunkReader
{
public:
    ChunkReader(const std::uint8_t* data, std::size_t size) : at(data), left(size) {}

    std::size_t remaining() const { return left; }

    bool raw(void* destination, std::size_t size)
    {
        if (size > left)
            return false;
        std::memcpy(destination, at, size);
        at += size;
        left -= size;
        return true;
    }
    bool int32(std::int32_t& value)
    {
        std::uint8_t le[4];
        if (!raw(le, 4))
            return false;
        value = static_cast<std::int32_t>(static_cast<std::uint32_t>(le[0]) | (static_cast<std::uint32_t>(le[1]) << 8) |
                                          (static_cast<std::uint32_t>(le[2]) << 16) |
                                          (static_cast<std::uint32_t>(le[3]) << 24));
        return true;
    }
    bool text(std::string& value, const char* name, std::string& error)
    {
        std::int32_t length = 0;
        if (!int32(length))
        {
            error = std::string(name) + " length lies past the end";
            return false;
        }
        // A negative length, or one longer than the bytes that follow, is refused before any copy.
        // For example, a length of 50 with 20 bytes left fails with a message naming both numbers.
        if (length < 0 || static_cast<std::size_t>(length) > left)
        {
            error = std::string(name) + " length " + std::to_string(length) + " exceeds the " +
                    std::to_string(left) + " bytes left";
            return false;
        }
        value.assign(reinterpret_cast<const char*>(at), static_cast<std::size_t>(length));
        at += length;
        left -= static_cast<std::size_t>(length);
        return true;
    }

private:
    const std::uint8_t* at;
    std::size_t left;
};

// Field order must match writeLoopRecordHeader. Only the frame count and the playing flag are
// checked here.
bool readLoopRecord(ChunkReader& reader, std::int32_t version, StateChunkLoopV2& loop, std::string& error)
{
    std::int32_t* const fields[] = {&loop.frames,         &loop.sampleRate,         &loop.recordingRate,
                                    &loop.loopStartFrame, &loop.loopEndFrame,       &loop.referenceStartFrame,
                                    &loop.referenceEndFrame};
    for (std::int32_t* field : fields)
        if (!reader.int32(*field))
        {
            error = "loop record lies past the end";
            return false;
        }
    // Older records carry no loop number, so it reads as 0.
    loop.loopNumber = 0;
    if (version >= 3 && !reader.int32(loop.loopNumber))
    {
        error = "loop number lies past the end";
        return false;
    }
    std::uint8_t playing = 0;
    if (!reader.raw(&playing, 1))
    {
        error = "playing flag lies past the end";
        return false;
    }
    // Any byte other than 0 or 1 is refused, not taken as true, so a misaligned read is caught
    // early.
    if (playing > 1)
    {
        error = "playing flag " + std::to_string(playing) + " is not 0 or 1";
        return false;
    }
    loop.playing = playing == 1;
    if (loop.frames < 1)
    {
        error = "loop of " + std::to_string(loop.frames) + " frames";
        return false;
    }
    // Computed in 64 bits: at most 2^31-1 frames times 8 bytes cannot overflow. The byte check
    // comes before the resize, so a huge frame count cannot allocate before it is refused.
    const std::uint64_t sampleBytes = 2ULL * static_cast<std::uint64_t>(loop.frames) * sizeof(float);
    if (sampleBytes > reader.remaining())
    {
        error = "loop of " + std::to_string(loop.frames) + " frames needs " + std::to_string(sampleBytes) +
                " bytes, " + std::to_string(reader.remaining()) + " left";
        return false;
    }
    loop.samples.resize(2 * static_cast<std::size_t>(loop.frames));
    return reader.raw(loop.samples.data(), static_cast<std::size_t>(sampleBytes));
}

} // namespace

// Samples are compared bytewise, so +0 and -0 differ while two NaNs with the same bits match. The
// size test comes first so memcmp never runs past the shorter vector.
bool StateChunkLoopV2::operator==(const StateChunkLoopV2& other) const
{
    return frames == other.frames && sampleRate == other.sampleRate && recordingRate == other.recordingRate &&
           loopStartFrame == other.loopStartFrame && loopEndFrame == other.loopEndFrame &&
           referenceStartFrame == other.referenceStartFrame && referenceEndFrame == other.referenceEndFrame &&
           loopNumber == other.loopNumber && playing == other.playing &&
           samples.size() == other.samples.size() &&
           std::memcmp(samples.data(), other.samples.data(), samples.size() * sizeof(float)) == 0;
}

// Magic, version, three length prefixes, the three texts and the loop count. For example, three
// "{}" texts give 8+4+12+6+4 = 34 bytes. The assignments text is always counted because the writer
// always uses the newest layout.
std::size_t stateChunkPreludeBytes(const StateChunkV2& texts)
{
    return 8 + 4 + 3 * 4 + texts.controlJson.size() + texts.gridPatternsJson.size() +
           texts.gridAssignmentsJson.size() + 4;
}

// Uses the full current header, the one writeLoopRecordHeader writes. For example, 1000 frames
// take the header plus 8000 sample bytes.
std::size_t loopRecordBytes(std::int32_t frames)
{
    return kLoopRecordHeaderBytes + 2 * static_cast<std::size_t>(frames) * sizeof(float);
}

// out needs stateChunkPreludeBytes(texts) bytes. The version written is always
// kStateChunkWrittenVersion, not texts.version. Returns the position where the first loop record
// starts.
std::uint8_t* writeStateChunkPrelude(std::uint8_t* out, const StateChunkV2& texts, std::int32_t loopCount)
{
    std::memcpy(out, kStateChunkV2Magic, sizeof(kStateChunkV2Magic));
    out = writeInt32(out + sizeof(kStateChunkV2Magic), kStateChunkWrittenVersion);
    out = writeText(out, texts.controlJson);
    out = writeText(out, texts.gridPatternsJson);
    out = writeText(out, texts.gridAssignmentsJson);
    return writeInt32(out, loopCount);
}

// Always writes the loop number, which is the version 3 and later layout that readLoopRecord
// expects.
std::uint8_t* writeLoopRecordHeader(std::uint8_t* out, const StateChunkLoopV2& loop)
{
    for (const std::int32_t field : {loop.frames, loop.sampleRate, loop.recordingRate, loop.loopStartFrame,
                                     loop.loopEndFrame, loop.referenceStartFrame, loop.referenceEndFrame,
                                     loop.loopNumber})
        out = writeInt32(out, field);
    *out = loop.playing ? 1 : 0;
    return out + 1;
}

// count is in frames; out receives 2*count floats. For example, 1200 frames go as blocks of 512,
// 512 and 176.
void writeInterleavedSamples(std::uint8_t* out, const double* left, const double* right, std::size_t count)
{
    // Through a small aligned block, so the conversion vectorises whatever the
    // alignment of out (records follow texts of any length).
    constexpr std::size_t kBlockFrames = 512;
    alignas(64) float block[2 * kBlockFrames];
    for (std::size_t done = 0; done < count;)
    {
        const std::size_t frames = std::min(kBlockFrames, count - done);
        for (std::size_t i = 0; i < frames; ++i)
        {
            block[2 * i] = static_cast<float>(left[done + i]);
            block[2 * i + 1] = static_cast<float>(right[done + i]);
        }
        std::memcpy(out + 2 * sizeof(float) * done, block, 2 * sizeof(float) * frames);
        done += frames;
    }
}

// Every field, positions included, must be non-negative and there must be at least one frame. This
// is stricter than the decoder, which checks only the frame count.
bool loopRecordHeaderWritable(const StateChunkLoopV2& loop)
{
    for (const std::int32_t field : {loop.frames, loop.sampleRate, loop.recordingRate, loop.loopStartFrame,
                                     loop.loopEndFrame, loop.referenceStartFrame, loop.referenceEndFrame,
                                     loop.loopNumber})
        if (field < 0)
            return false;
    return loop.frames >= 1;
}

bool encodeStateChunkV2(const StateChunkV2& chunk, std::vector<std::uint8_t>& out, std::string& error)
{
    // Cleared first, so out is empty whenever the function returns false.
    out.clear();
    constexpr auto kMaxText = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (chunk.controlJson.size() > kMaxText || chunk.gridPatternsJson.size() > kMaxText ||
        chunk.gridAssignmentsJson.size() > kMaxText || chunk.loops.size() > kMaxText)
    {
        error = "a text or the loop count does not fit in 32 bits";
        return false;
    }
    // Every record is validated and sized before anything is written, so a bad record leaves no
    // half-written chunk.
    std::size_t total = stateChunkPreludeBytes(chunk);
    for (std::size_t i = 0; i < chunk.loops.size(); ++i)
    {
        const StateChunkLoopV2& loop = chunk.loops[i];
        if (!loopRecordHeaderWritable(loop) || loop.samples.size() != 2 * static_cast<std::size_t>(loop.frames))
        {
            error = "loop record " + std::to_string(i) + " holds a negative field or mismatched samples";
            return false;
        }
        total += loopRecordBytes(loop.frames);
    }

    out.resize(total);
    std::uint8_t* at = writeStateChunkPrelude(out.data(), chunk, static_cast<std::int32_t>(chunk.loops.size()));
    for (const StateChunkLoopV2& loop : chunk.loops)
    {
        at = writeLoopRecordHeader(at, loop);
        const std::size_t bytes = loop.samples.size() * sizeof(float);
        std::memcpy(at, loop.samples.data(), bytes);
        at += bytes;
    }
    return true;
}

bool decodeStateChunkV2(const void* data, std::size_t size, StateChunkV2& chunk, std::string& error)
{
    if (data == nullptr)
    {
        error = "no data";
        return false;
    }
    // The magic and the version take exactly 12 bytes, so the two unchecked reads below cannot run
    // short.
    if (size < 12)
    {
        error = "only " + std::to_string(size) + " bytes";
        return false;
    }
    ChunkReader reader(static_cast<const std::uint8_t*>(data), size);
    char magic[8];
    reader.raw(magic, sizeof(magic));
    if (std::memcmp(magic, kStateChunkV2Magic, sizeof(magic)) != 0)
    {
        error = "wrong magic";
        return false;
    }
    // Decoded into a local and moved into chunk only on success, so a failed decode leaves chunk
    // as it was.
    StateChunkV2 decoded;
    reader.int32(decoded.version);
    if (decoded.version < kStateChunkOldestVersion || decoded.version > kStateChunkWrittenVersion)
    {
        error = "version " + std::to_string(decoded.version) + " is not 2 to 4";
        return false;
    }
    if (!reader.text(decoded.controlJson, "control JSON", error) ||
        !reader.text(decoded.gridPatternsJson, "grid patterns JSON", error))
        return false;
    if (decoded.version >= 4 && !reader.text(decoded.gridAssignmentsJson, "grid assignments JSON", error))
        return false;

    std::int32_t loopCount = 0;
    if (!reader.int32(loopCount))
    {
        error = "loop count lies past the end";
        return false;
    }
    // Every record takes at least its header and one frame.
    const std::uint64_t smallestRecord = loopRecordHeaderBytes(decoded.version) + 2 * sizeof(float);
    // Refuses a count that the remaining bytes could not hold even at one frame per record, before
    // the resize allocates. For example, a count of a million against 100 bytes left fails here.
    if (loopCount < 0 || static_cast<std::uint64_t>(loopCount) * smallestRecord > reader.remaining())
    {
        error = "loop count " + std::to_string(loopCount) + " does not fit in the " +
                std::to_string(reader.remaining()) + " bytes left";
        return false;
    }
    decoded.loops.resize(static_cast<std::size_t>(loopCount));
    for (std::size_t i = 0; i < decoded.loops.size(); ++i)
        if (!readLoopRecord(reader, decoded.version, decoded.loops[i], error))
        {
            // The record's own message gets its index as a prefix, for example "loop 2: playing
            // flag 7 is not 0 or 1".
            error = "loop " + std::to_string(i) + ": " + error;
            return false;
        }
    chunk = std::move(decoded);
    return true;
}

} // namespace tolv::state
