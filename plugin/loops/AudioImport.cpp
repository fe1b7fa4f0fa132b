/*
 * Opens audio files for loop import and decodes them into per-channel sample buffers framed by
 * silence. AudioFileOpener picks a format by file extension, wraps the file stream in
 * ShortReadStream, and refuses files it can already tell are truncated. After the reader has been
 * used, lastReadWasTruncated reports what the stream saw during decoding. decodeReaderForLoop
 * reads any reader in fixed chunks into the left and right buffers, and oggStreamEndsCleanly
 * checks with libogg that an Ogg file ends on a closing page.
 */
#include "AudioImport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>

#include <ogg/ogg.h>

#include "../state/LargePages.h"


namespace tolv
{
namespace
{
// Frames per read. For example, 150000 frames decode in reads of 65536, 65536 and 18928.
constexpr int kDecodeChunkFrames = 1 << 16;
// The largest signed 32-bit value. Longer files are refused both here and in the PCM size check.
constexpr juce::int64 kMaxImportFrames = 2147483647;

// Empties both channels so a refused import leaves no partial audio behind, and returns false for
// the caller to pass on.
bool refusedForMemory(ImportedLoopAudio& decoded, juce::int64 totalFrames, juce::String& error)
{
    decoded.left = {};
    decoded.right = {};
    error = "Not enough memory to import audio file (" + juce::String(totalFrames) + " frames)";
    return false;
}

bool isPcmFormat(const juce::AudioFormat& format)
{
    return format.getFormatName() == "WAV file" || format.getFormatName() == "AIFF file";
}

bool isFlacFormat(const juce::AudioFormat& format)
{
    return format.getFormatName() == "FLAC file";
}

bool isOggFormat(const juce::AudioFormat& format)
{
    return format.getFormatName() == "Ogg-Vorbis file";
}
} // namespace

bool decodeReaderForLoop(juce::AudioFormatReader& reader, double engineSampleRate, ImportedLoopAudio& decoded,
                         juce::String& error)
{
    const juce::int64 frames = reader.lengthInSamples;
    if (frames < 1 || frames > kMaxImportFrames)
    {
        error = "Audio file length is out of supported range";
        return false;
    }
    // A non-positive engine rate falls back to 48 kHz. The rate only sizes the padding: the
    // samples stay at the file's own rate, which is recorded in sourceSampleRate.
    const double rate = engineSampleRate > 0.0 ? engineSampleRate : 48000.0;
    // Padding is at least one frame on each side, however small the padding time or the rate.
    const auto padding = static_cast<juce::int64>(std::max(1LL, std::llround(LoopCollection::kPaddingSeconds * rate)));
    const juce::int64 total = frames + 2 * padding;
    // The padded total must stay below 2^32, because the frame counts are stored as 32-bit
    // unsigned values.
    if (total >= (juce::int64{1} << 32))
    {
        error = "Imported audio is too long for padded allocation";
        return false;
    }

    const int channels = std::max(1, static_cast<int>(reader.numChannels));
    // A mono reader fills only channel 0, and both buffers then copy that same channel.
    const bool stereo = channels > 1;
    juce::AudioBuffer<float> chunk;
    try
    {
        // Each buffer is written once: leading silence, the audio converted
        // chunk by chunk, trailing silence.
        for (auto* buffer : {&decoded.left, &decoded.right})
        {
            buffer->clear();
            // Reserving the full total up front means the inserts below never reallocate, so the
            // large-page advice stays on the final block.
            buffer->reserve(static_cast<std::size_t>(total));
            // Loop buffers run to hundreds of megabytes; large pages make their first touch cheaper.
            state::adviseLargePages(buffer->data(), buffer->capacity() * sizeof(double));
            // Growing the buffer to padding frames value-initialises them to zero, which forms the
            // leading silence.
            buffer->resize(static_cast<std::size_t>(padding));
        }
        chunk.setSize(stereo ? 2 : 1, kDecodeChunkFrames);
        for (juce::int64 done = 0; done < frames; done += kDecodeChunkFrames)
        {
            const int count = static_cast<int>(std::min<juce::int64>(kDecodeChunkFrames, frames - done));
            // The reader is always asked for the left channel, and for the right channel only in
            // stereo.
            if (!reader.read(&chunk, 0, count, done, true, stereo))
            {
                error = "Failed to decode audio file";
                return false;
            }
            const float* left = chunk.getReadPointer(0);
            const float* right = chunk.getReadPointer(stereo ? 1 : 0);
            decoded.left.insert(decoded.left.end(), left, left + count);
            decoded.right.insert(decoded.right.end(), right, right + count);
        }
        // Growing to total appends the trailing padding, again as zeros.
        decoded.left.resize(static_cast<std::size_t>(total));
        decoded.right.resize(static_cast<std::size_t>(total));
    }
    // Memory refused, or a size past what a vector can hold.
    catch (const std::bad_alloc&)
    {
        return refusedForMemory(decoded, total, error);
    }
    catch (const std::length_error&)
    {
        return refusedForMemory(decoded, total, error);
    }
    decoded.audioFrames = static_cast<std::uint32_t>(frames);
    decoded.paddingFrames = static_cast<std::uint32_t>(padding);
    decoded.sourceSampleRate = reader.sampleRate;
    return true;
}

// Forwards a file stream and remembers whether a read came back short.
class AudioFileOpener::ShortReadStream : public juce::InputStream
{
public:
    explicit ShortReadStream(std::unique_ptr<juce::InputStream> source) : in(std::move(source)) {}

    juce::int64 getTotalLength() override { return in->getTotalLength(); }
    bool isExhausted() override
    {
        // The FLAC decoder asks this before each read it wants to make.
        const bool exhausted = in->isExhausted();
        ranDry = ranDry || exhausted;
        return exhausted;
    }
    juce::int64 getPosition() override { return in->getPosition(); }
    bool setPosition(juce::int64 position) override { return in->setPosition(position); }
    int read(void* destination, int bytes) override
    {
        const int got = in->read(destination, bytes);
        // Any read that returns fewer bytes than asked for marks shortRead, including a read that
        // stops at the end of the file.
        if (got < bytes)
            shortRead = true;
        if (bytes > 0 && got <= 0)
            ranDry = true;
        return got;
    }

    bool shortRead = false;
    // The reader wanted bytes after the last one.
    bool ranDry = false;

private:
    std::unique_ptr<juce::InputStream> in;
};

AudioFileOpener::AudioFileOpener()
{
    formats.registerBasicFormats();
}

std::unique_ptr<juce::AudioFormatReader> AudioFileOpener::open(const juce::File& file, juce::String& error)
{
    // Cleared first, so a failed open leaves lastReadWasTruncated returning false.
    lastStream = nullptr;
    // Set in advance so every early null return carries a message; it is cleared only on success.
    error = "Unsupported or unreadable audio file";
    auto* format = formats.findFormatForFileExtension(file.getFileExtension());
    if (format == nullptr || !file.existsAsFile())
        return nullptr;
    auto fileStream = file.createInputStream();
    if (fileStream == nullptr)
        return nullptr;
    auto stream = std::make_unique<ShortReadStream>(std::move(fileStream));
    auto* watched = stream.get();
    // From here the reader owns the stream. watched stays valid only while that reader lives, so
    // lastReadWasTruncated must be asked before the reader is destroyed.
    std::unique_ptr<juce::AudioFormatReader> reader(format->createReaderFor(stream.release(), true));
    if (reader == nullptr)
        return nullptr;
    lastKind = isPcmFormat(*format) ? Kind::Pcm : isFlacFormat(*format) ? Kind::Flac : Kind::Other;
    // Only reads of sample data count from here on.
    watched->shortRead = false;
    watched->ranDry = false;
    lastStream = watched;
    if (isOggFormat(*format) && !oggStreamEndsCleanly(file))
    {
        error = "Audio file is truncated";
        return nullptr;
    }
    if (lastKind == Kind::Pcm)
    {
        // Stereo 24-bit audio gives 2 * 3 = 6 bytes per frame, so 1,000,000 frames need 6,000,000
        // bytes. The comparison uses the whole file length, header included, so this refuses only
        // files that fall short even of their sample data.
        const juce::int64 bytesPerFrame =
            static_cast<juce::int64>(reader->numChannels) * std::max(1, static_cast<int>(reader->bitsPerSample) / 8);
        if (reader->lengthInSamples > 0 && reader->lengthInSamples <= kMaxImportFrames &&
            reader->lengthInSamples * bytesPerFrame > watched->getTotalLength())
        {
            error = "Audio file is truncated";
            return nullptr;
        }
    }
    error.clear();
    return reader;
}

bool AudioFileOpener::lastReadWasTruncated() const
{
    if (lastStream == nullptr)
        return false;
    // The FLAC decoder reads ahead, so a short read is normal; wanting bytes
    // after the last one means frames were missing, which it pads with silence.
    switch (lastKind)
    {
    case Kind::Pcm: return lastStream->shortRead;
    case Kind::Flac: return lastStream->ranDry;
    // Ogg truncation is checked when the file is opened, not here.
    case Kind::Other: return false;
    }
    return false;
}

bool oggStreamEndsCleanly(const juce::File& file)
{
    // The largest Ogg page is 65307 bytes: two of them hold the last complete page.
    constexpr juce::int64 kTailBytes = 2 * 65536;
    juce::FileInputStream in(file);
    if (!in.openedOk())
        return false;
    const juce::int64 size = in.getTotalLength();
    // A file shorter than the tail is read whole, and an empty file returns false.
    const juce::int64 tail = std::min(size, kTailBytes);
    if (tail <= 0 || !in.setPosition(size - tail))
        return false;

    ogg_sync_state sync;
    ogg_sync_init(&sync);
    bool lastPageClosesStream = false;
    bool sawPage = false;
    char* space = ogg_sync_buffer(&sync, static_cast<long>(tail));
    const int got = space != nullptr ? in.read(space, static_cast<int>(tail)) : 0;
    // The tail must be read in full and accepted by libogg, which signals acceptance with 0;
    // otherwise no page is examined.
    if (got == tail && ogg_sync_wrote(&sync, static_cast<long>(tail)) == 0)
    {
        ogg_page page;
        // Negative: bytes skipped to the next checked page; zero: no complete page left.
        for (long step = ogg_sync_pageseek(&sync, &page); step != 0; step = ogg_sync_pageseek(&sync, &page))
            if (step > 0)
            {
                sawPage = true;
                // Each complete page overwrites the flag, so only the last page found decides the
                // result.
                lastPageClosesStream = ogg_page_eos(&page) != 0;
            }
    }
    // Runs on every path after init, releasing libogg's buffer.
    ogg_sync_clear(&sync);
    return sawPage && lastPageClosesStream;
}

} // namespace tolv
