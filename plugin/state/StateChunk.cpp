#include "StateChunk.h"

#include <cstring>
#include <limits>

namespace tolv::state
{
namespace
{

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "samples are IEEE 754 binary32");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "samples are copied as little-endian bytes"
#endif

// Eight int32 fields (seven before loop numbers) and the playing byte.
constexpr std::size_t kLoopRecordHeaderBytes = 8 * 4 + 1;

std::size_t loopRecordHeaderBytes(std::int32_t version)
{
    return version >= 3 ? kLoopRecordHeaderBytes : kLoopRecordHeaderBytes - 4;
}

class ChunkWriter
{
public:
    explicit ChunkWriter(std::vector<std::uint8_t>& bytes) : out(bytes) {}

    void raw(const void* data, std::size_t size)
    {
        const auto* first = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), first, first + size);
    }
    void int32(std::int32_t value)
    {
        const auto bits = static_cast<std::uint32_t>(value);
        const std::uint8_t le[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                    static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
        raw(le, 4);
    }
    void text(const std::string& value)
    {
        int32(static_cast<std::int32_t>(value.size()));
        raw(value.data(), value.size());
    }

private:
    std::vector<std::uint8_t>& out;
};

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

bool loopRecordWritable(const StateChunkLoopV2& loop)
{
    const std::int32_t fields[] = {loop.frames,           loop.sampleRate,          loop.recordingRate,
                                   loop.loopStartFrame,   loop.loopEndFrame,        loop.referenceStartFrame,
                                   loop.referenceEndFrame, loop.loopNumber};
    for (const std::int32_t field : fields)
        if (field < 0)
            return false;
    return loop.frames >= 1 && loop.samples.size() == 2 * static_cast<std::size_t>(loop.frames);
}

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

bool StateChunkLoopV2::operator==(const StateChunkLoopV2& other) const
{
    return frames == other.frames && sampleRate == other.sampleRate && recordingRate == other.recordingRate &&
           loopStartFrame == other.loopStartFrame && loopEndFrame == other.loopEndFrame &&
           referenceStartFrame == other.referenceStartFrame && referenceEndFrame == other.referenceEndFrame &&
           loopNumber == other.loopNumber && playing == other.playing &&
           samples.size() == other.samples.size() &&
           std::memcmp(samples.data(), other.samples.data(), samples.size() * sizeof(float)) == 0;
}

bool encodeStateChunkV2(const StateChunkV2& chunk, std::vector<std::uint8_t>& out, std::string& error)
{
    out.clear();
    constexpr auto kMaxText = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (chunk.controlJson.size() > kMaxText || chunk.gridPatternsJson.size() > kMaxText ||
        chunk.gridAssignmentsJson.size() > kMaxText || chunk.loops.size() > kMaxText)
    {
        error = "a text or the loop count does not fit in 32 bits";
        return false;
    }
    std::size_t total = 8 + 4 + 3 * 4 + chunk.controlJson.size() + chunk.gridPatternsJson.size() +
                        chunk.gridAssignmentsJson.size() + 4;
    for (std::size_t i = 0; i < chunk.loops.size(); ++i)
    {
        if (!loopRecordWritable(chunk.loops[i]))
        {
            error = "loop record " + std::to_string(i) + " holds a negative field or mismatched samples";
            return false;
        }
        total += kLoopRecordHeaderBytes + chunk.loops[i].samples.size() * sizeof(float);
    }

    out.reserve(total);
    ChunkWriter writer(out);
    writer.raw(kStateChunkV2Magic, sizeof(kStateChunkV2Magic));
    writer.int32(kStateChunkWrittenVersion);
    writer.text(chunk.controlJson);
    writer.text(chunk.gridPatternsJson);
    writer.text(chunk.gridAssignmentsJson);
    writer.int32(static_cast<std::int32_t>(chunk.loops.size()));
    for (const StateChunkLoopV2& loop : chunk.loops)
    {
        for (const std::int32_t field : {loop.frames, loop.sampleRate, loop.recordingRate, loop.loopStartFrame,
                                         loop.loopEndFrame, loop.referenceStartFrame, loop.referenceEndFrame,
                                         loop.loopNumber})
            writer.int32(field);
        const std::uint8_t playing = loop.playing ? 1 : 0;
        writer.raw(&playing, 1);
        writer.raw(loop.samples.data(), loop.samples.size() * sizeof(float));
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
            error = "loop " + std::to_string(i) + ": " + error;
            return false;
        }
    chunk = std::move(decoded);
    return true;
}

} // namespace tolv::state
