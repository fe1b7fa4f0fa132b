/*
 * Backs the parameter-id header with its lookup tables: a display name for each parameter id, the
 * texts of the length-quantize and rate-scale modes, and which ids are stepped rather than
 * continuous. Every mode lookup first clamps its input through the matching FromIndex function, so
 * an out-of-range mode reads the nearest end of its table rather than past it.
 */
#include "ParameterId.h"

#include <algorithm>

namespace tolv::control
{
namespace
{
// Must stay in ParameterId order, since entry n names id n: index 28 is Input Loop 1 and index 42
// is Input Loop 15.
constexpr const char* kDisplayNames[kParameterCount] = {
    "Pan", "Volume", "Record Keep", "Record New", "Loop Length", "Loop Start", "Rate", "Fade Time", "Reverb",
    "Tape Stop", "Tape Bias", "Tape Gain", "Bass Freq", "Bass Boost", "Bass Q", "Post LPF", "Post LPF Q",
    "Post HPF", "Post HPF Q", "Note Attack", "Note Decay", "Note Sustain", "Note Release", "Note Start %",
    "DAW Sync", "MIDI CH", "Note Mode", "Record Mode", "Input Loop 1", "Input Loop 2", "Input Loop 3",
    "Input Loop 4", "Input Loop 5", "Input Loop 6", "Input Loop 7", "Input Loop 8", "Input Loop 9",
    "Input Loop 10", "Input Loop 11", "Input Loop 12", "Input Loop 13", "Input Loop 14", "Input Loop 15",
    "Reset Every", "Reset To", "Record Keep Freq", "Input Live", "Preset (hold z to save)",
    "Quantize Resolution", "Record Chain", "Record Threshold", "Quantize BPM", "Input", "Dry", "Wet",
    "Reverb Predelay", "Reverb Input", "Reverb In LPF", "Reverb In HPF", "Reverb Damping", "Reverb Mod Freq",
    "Reverb Mod Depth", "Global LFO", "Rate Scale", "Record Truncation", "Reverb Shimmer"};

// Indexed by length-quantize mode: mode 0 is unquantised and modes 1 to 6 run from 1/32 up to a
// whole note.
constexpr const char* kLengthQuantizeTexts[kLengthQuantizeModeCount] = {"UNQUANTIZED", "1/32", "1/16", "1/8",
                                                                        "1/4",         "1/2",  "1"};
constexpr const char* kRateScaleTexts[kRateScaleModeCount] = {"0.1 semitone", "Major scale", "Minor scale",
                                                              "Music Interval"};
} // namespace

bool controlParameterIsContinuous(int id)
{
    switch (id)
    {
    // The stepped ids are TapeStop, DawSync, MidiChannel, NoteMode, RecordMode, Preset,
    // QuantizeResolution, RecordChain, GlobalLfo, RateScale and RecordTruncation.
    case 9:
    case 24:
    case 25:
    case 26:
    case 27:
    case 47:
    case 48:
    case 49:
    case 62:
    case 63:
    case 64:
        return false;
    default:
        return true;
    }
}

const char* controlParameterDisplayName(int id)
{
    return id >= 0 && id < kParameterCount ? kDisplayNames[id] : "PARAM";
}

std::uint8_t lengthQuantizeModeFromIndex(int index)
{
    // Clamps into 0 to 6, so -3 gives 0 and 99 gives 6.
    return static_cast<std::uint8_t>(std::clamp(index, 0, kLengthQuantizeModeCount - 1));
}

const char* lengthQuantizeModeDisplayText(std::uint8_t mode)
{
    return kLengthQuantizeTexts[lengthQuantizeModeFromIndex(mode)];
}

double lengthQuantizeFractionWholeNote(std::uint8_t mode)
{
    // Mode 3 gives 1 << 2 = 4 and 4 / 32 = 0.125, the 1/8 of its text. Mode 6 gives 32 / 32 = 1.
    // Any mode above 6 clamps to 6.
    const std::uint8_t clamped = lengthQuantizeModeFromIndex(mode);
    // Mode 1 is 1/32, each further mode doubles the note.
    return clamped == 0 ? 0.0 : static_cast<double>(1u << (clamped - 1)) / 32.0;
}

std::uint8_t rateScaleModeFromIndex(int index)
{
    return static_cast<std::uint8_t>(std::clamp(index, 0, kRateScaleModeCount - 1));
}

const char* rateScaleModeDisplayText(std::uint8_t mode)
{
    return kRateScaleTexts[rateScaleModeFromIndex(mode)];
}

} // namespace tolv::control
