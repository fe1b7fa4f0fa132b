/*
 * Writes a loop's export: a 44-byte stereo IEEE-float WAV header followed by interleaved samples
 * converted in fixed-size chunks, and a JSON object of frame positions and rounded rates. Each
 * public writer checks its arguments first, then opens a WholeFileWriter, writes through it, and
 * commits only when every step succeeded. The two-file export commits both writers in one call.
 */
#include "engine/files/LoopExport.h"

#include "engine/files/WholeFileWriter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tolv
{

namespace
{

// 12 bytes of RIFF header, 24 of fmt chunk and 8 of data chunk header.
constexpr std::size_t kWavHeaderBytes = 44;
// Bytes of sample data a RIFF size field can still describe.
constexpr std::uint64_t kMaxStereoFloatWavDataBytes = 0xFFFFFFDBull;
constexpr std::uint32_t kBytesPerFrame = 8; // two 32-bit floats
// One chunk is 4096 frames of 2 floats, 32 KiB on the stack in writeWavTo.
constexpr std::uint32_t kChunkFrames = 4096;
// The byte rate field holds rate * 8.
constexpr double kMaxRoundedRateHz = 0xFFFFFFFFu / kBytesPerFrame;

// 0 when the rate cannot be written.
std::uint32_t roundedSampleRateHz(double hz)
{
    // Written as a negation so NaN, whose comparisons are all false, is refused too. 48000.4
    // rounds to 48000 and 0.4 is refused. The bound is the integer 0xFFFFFFFF / 8 = 536870911, so
    // the largest accepted rate times 8 is 4294967288, which still fits the byte rate field.
    if (!(hz >= 0.5 && hz < kMaxRoundedRateHz + 0.5))
        return 0;
    return static_cast<std::uint32_t>(std::llround(hz));
}

void putLe16(std::uint8_t* out, std::uint16_t value)
{
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

void putLe32(std::uint8_t* out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Samples go out as the host's floats when it is little-endian, as WAV is.
constexpr bool kHostIsLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

void toLittleEndian(float* samples, std::size_t count)
{
    // On a little-endian host the floats are already in file order and the loop is compiled out;
    // otherwise each float's bit pattern is rewritten low byte first.
    if constexpr (!kHostIsLittleEndian)
        for (std::size_t i = 0; i < count; ++i)
        {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &samples[i], sizeof bits);
            std::uint8_t bytes[4];
            putLe32(bytes, bits);
            std::memcpy(&samples[i], bytes, sizeof bytes);
        }
}

std::array<std::uint8_t, kWavHeaderBytes> wavHeader(std::uint32_t frames, std::uint32_t rateHz)
{
    std::array<std::uint8_t, kWavHeaderBytes> h{};
    // Cannot wrap: checkWavArguments keeps frames times 8 at or below 0xFFFFFFDB, and 0xFFFFFFDB +
    // 36 = 0xFFFFFFFF. So the RIFF size below, which counts the 36 header bytes after it plus the
    // data, fits too.
    const std::uint32_t dataBytes = frames * kBytesPerFrame;
    std::memcpy(&h[0], "RIFF", 4);
    putLe32(&h[4], dataBytes + 36);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    // fmt chunk: 16 bytes, format 3, 2 channels, a block align of 8 bytes per frame and 32 bits
    // per sample.
    putLe32(&h[16], 16);
    putLe16(&h[20], 3); // IEEE float
    putLe16(&h[22], 2);
    putLe32(&h[24], rateHz);
    putLe32(&h[28], rateHz * kBytesPerFrame);
    putLe16(&h[32], kBytesPerFrame);
    putLe16(&h[34], 32);
    std::memcpy(&h[36], "data", 4);
    putLe32(&h[40], dataBytes);
    return h;
}

Status checkWavArguments(const std::string& path, const std::vector<double>& left,
                         const std::vector<double>& right, double sampleRateHz)
{
    // A rate that rounds to 0 covers zero, negative, NaN and too-high rates alike.
    if (path.empty() || roundedSampleRateHz(sampleRateHz) == 0 || left.size() != right.size())
        return makeStatus(StatusCode::InvalidArgument);
    // Multiplied in 64 bits so a huge frame count cannot wrap before the comparison.
    if (static_cast<std::uint64_t>(left.size()) * kBytesPerFrame > kMaxStereoFloatWavDataBytes)
        return makeStatus(StatusCode::CapacityExceeded);
    return {};
}

Status checkMetadataArguments(const std::string& path, double sampleRateHz, double sourceSampleRateHz)
{
    if (path.empty() || roundedSampleRateHz(sampleRateHz) == 0 ||
        roundedSampleRateHz(sourceSampleRateHz) == 0)
        return makeStatus(StatusCode::InvalidArgument);
    return {};
}

// Arguments already checked.
Status writeWavTo(WholeFileWriter& file, const std::vector<double>& left, const std::vector<double>& right,
                  double sampleRateHz)
{
    const auto frames = static_cast<std::uint32_t>(left.size());
    const auto header = wavHeader(frames, roundedSampleRateHz(sampleRateHz));
    Status status = file.write(header.data(), header.size());
    float chunk[kChunkFrames * 2];
    // Stops at the first failed write. 10000 frames go out as chunks of 4096, 4096 and 1808
    // frames.
    for (std::uint32_t first = 0; status.ok() && first < frames; first += kChunkFrames)
    {
        const std::uint32_t count = std::min(kChunkFrames, frames - first);
        for (std::uint32_t i = 0; i < count; ++i)
        {
            // Samples are narrowed to float and interleaved left, right.
            chunk[2 * i] = static_cast<float>(left[first + i]);
            chunk[2 * i + 1] = static_cast<float>(right[first + i]);
        }
        toLittleEndian(chunk, 2 * count);
        status = file.write(chunk, count * kBytesPerFrame);
    }
    return status;
}

// Arguments already checked.
Status writeMetadataTo(WholeFileWriter& file, const LoopEditing::ExportSnapshot& snapshot,
                       double sampleRateHz, double sourceSampleRateHz)
{
    std::string text;
    try
    {
        nlohmann::json metadata;
        metadata["loopEndFrame"] = snapshot.loopEndFrame;
        // Seconds divide by the unrounded engine rate, while the sampleRateHz field holds the
        // rounded one.
        metadata["loopEndSeconds"] = snapshot.loopEndFrame / sampleRateHz;
        metadata["loopStartFrame"] = snapshot.loopStartFrame;
        metadata["loopStartSeconds"] = snapshot.loopStartFrame / sampleRateHz;
        metadata["postRollFrames"] = loopExportPostRollFrames(snapshot);
        metadata["preRollFrames"] = loopExportPreRollFrames(snapshot);
        metadata["recordedEndFrame"] = snapshot.recordedEndFrame;
        metadata["recordedStartFrame"] = snapshot.recordedStartFrame;
        metadata["sampleRateHz"] = roundedSampleRateHz(sampleRateHz);
        metadata["sourceSampleRateHz"] = roundedSampleRateHz(sourceSampleRateHz);
        text = metadata.dump(2) + "\n";
    }
    catch (const std::exception&)
    {
        // Any exception while building or dumping the JSON becomes InvalidState before anything is
        // written to the file.
        return makeStatus(StatusCode::InvalidState);
    }
    return file.write(text.data(), text.size());
}

// One file, once its arguments passed their check.
template <typename Body> Status writeWhole(Status checked, const std::string& path, Body&& body)
{
    WholeFileWriter file;
    Status status = checked;
    // A failed check skips the open, so no file is created.
    if (status.ok())
        status = file.open(path);
    if (status.ok())
        status = body(file);
    return status.ok() ? file.commit() : status;
}

} // namespace

Status writeStereoPcmWav(const std::string& path, const std::vector<double>& left,
                         const std::vector<double>& right, double sampleRateHz)
{
    return writeWhole(checkWavArguments(path, left, right, sampleRateHz), path,
                      [&](WholeFileWriter& file) { return writeWavTo(file, left, right, sampleRateHz); });
}

Status writeLoopExportMetadataJson(const std::string& path, const LoopEditing::ExportSnapshot& snapshot,
                                   double sampleRateHz, double sourceSampleRateHz)
{
    return writeWhole(checkMetadataArguments(path, sampleRateHz, sourceSampleRateHz), path,
                      [&](WholeFileWriter& file)
                      { return writeMetadataTo(file, snapshot, sampleRateHz, sourceSampleRateHz); });
}

Status writeLoopExportFiles(const std::string& wavPath, const std::string& jsonPath,
                            const LoopEditing::ExportSnapshot& snapshot, double sampleRateHz,
                            double sourceSampleRateHz)
{
    Status status = checkWavArguments(wavPath, snapshot.left, snapshot.right, sampleRateHz);
    if (status.ok())
        status = checkMetadataArguments(jsonPath, sampleRateHz, sourceSampleRateHz);
    WholeFileWriter wav;
    WholeFileWriter json;
    if (status.ok())
        status = wav.open(wavPath);
    if (status.ok())
        status = writeWavTo(wav, snapshot.left, snapshot.right, sampleRateHz);
    if (status.ok())
        status = json.open(jsonPath);
    if (status.ok())
        status = writeMetadataTo(json, snapshot, sampleRateHz, sourceSampleRateHz);
    return status.ok() ? WholeFileWriter::commitTogether(wav, json) : status;
}

std::uint32_t loopExportPreRollFrames(const LoopEditing::ExportSnapshot& snapshot)
{
    // Frame values are unsigned, so the test comes before the subtraction: recorded start 100 and
    // loop start 400 give 300, and recorded start 500 gives 0.
    return snapshot.recordedStartFrame < snapshot.loopStartFrame
               ? snapshot.loopStartFrame - snapshot.recordedStartFrame
               : 0u;
}

std::uint32_t loopExportPostRollFrames(const LoopEditing::ExportSnapshot& snapshot)
{
    return snapshot.recordedEndFrame > snapshot.loopEndFrame
               ? snapshot.recordedEndFrame - snapshot.loopEndFrame
               : 0u;
}

double loopExportSourceSampleRate(double engineSampleRateHz, double basePlaybackRate)
{
    // An engine at 48000 Hz with base rate 0.91875 gives 44100 Hz, the inverse of
    // basePlaybackRateForSource.
    return engineSampleRateHz * basePlaybackRate;
}

} // namespace tolv
