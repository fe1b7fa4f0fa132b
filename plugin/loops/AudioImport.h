#pragma once

#include "LoopCollection.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace tolv
{

// Decodes a whole reader into the padded buffers a loop plays: kPaddingSeconds
// of silence before and after the audio, at the file's own sample rate (no
// conversion: the loop plays it at its own pitch). Every failure, allocation
// included, comes back as false with a reason; nothing throws.
bool decodeReaderForLoop(juce::AudioFormatReader& reader, double engineSampleRate, ImportedLoopAudio& decoded,
                         juce::String& error);

// Opens an audio file by its extension with the basic formats. A stream that
// ends before the audio its header declares is reported as truncated.
class AudioFileOpener
{
public:
    AudioFileOpener();

    // Null with a reason when the file cannot be read.
    std::unique_ptr<juce::AudioFormatReader> open(const juce::File& file, juce::String& error);
    // After decoding: whether the file ended before the audio its header declares.
    bool lastReadWasTruncated() const;

private:
    class ShortReadStream;
    enum class Kind
    {
        Pcm,
        Flac,
        Other
    };

    juce::AudioFormatManager formats;
    ShortReadStream* lastStream = nullptr;
    Kind lastKind = Kind::Other;
};

// Whether the Ogg file's last complete page closes its stream: a file cut
// short loses that page, and the decoder would pad the missing audio with silence.
bool oggStreamEndsCleanly(const juce::File& file);

} // namespace tolv
