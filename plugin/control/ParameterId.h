#pragma once

#include <cstdint>

namespace tolv::control
{

// Every controllable parameter: 0 to 46 act on one loop, 47 to 65 are global.
enum class ParameterId : int
{
    Pan = 0,
    Volume = 1,
    RecordKeep = 2,
    RecordNew = 3,
    LoopLength = 4,
    LoopStart = 5,
    Rate = 6,
    FadeTime = 7,
    ReverbSend = 8,
    TapeStop = 9,
    TapeBias = 10,
    TapeGain = 11,
    BassFreq = 12,
    BassBoost = 13,
    BassQ = 14,
    PostLpf = 15,
    PostLpfQ = 16,
    PostHpf = 17,
    PostHpfQ = 18,
    NoteAttack = 19,
    NoteDecay = 20,
    NoteSustain = 21,
    NoteRelease = 22,
    NoteStart = 23,
    DawSync = 24,
    MidiChannel = 25,
    NoteMode = 26,
    RecordMode = 27,
    InputLoop1 = 28,
    InputLoop15 = 42,
    ResetEvery = 43,
    ResetTo = 44,
    RecordKeepFreq = 45,
    InputLive = 46,
    Preset = 47,
    QuantizeResolution = 48,
    RecordChain = 49,
    RecordThreshold = 50,
    QuantizeBpm = 51,
    Input = 52,
    Dry = 53,
    Wet = 54,
    ReverbPredelay = 55,
    ReverbInput = 56,
    ReverbInLpf = 57,
    ReverbInHpf = 58,
    ReverbDamping = 59,
    ReverbModFreq = 60,
    ReverbModDepth = 61,
    GlobalLfo = 62,
    RateScale = 63,
    RecordTruncation = 64,
    ReverbShimmer = 65,
};

inline constexpr int kParameterCount = 66;
inline constexpr int kLoopParameterCount = 47;
inline constexpr int kRoutingSlotCount = 15;
inline constexpr int kMaxLoops = 16;

constexpr int parameterIndex(ParameterId id)
{
    return static_cast<int>(id);
}

constexpr bool controlParameterIsLoop(int id)
{
    return id >= 0 && id < kLoopParameterCount;
}

// Only continuous parameters can carry an LFO. Ids outside the table count as continuous.
bool controlParameterIsContinuous(int id);

// The editor's name of the parameter, "PARAM" outside the table.
const char* controlParameterDisplayName(int id);

// Routing slot 0 to 14 for InputLoop1 to InputLoop15, -1 for any other id.
constexpr int routingSlotForParameter(int id)
{
    return id >= parameterIndex(ParameterId::InputLoop1) && id <= parameterIndex(ParameterId::InputLoop15)
               ? id - parameterIndex(ParameterId::InputLoop1)
               : -1;
}

inline constexpr std::uint8_t kLengthQuantizeModeCount = 7;
inline constexpr std::uint8_t kRateScaleModeCount = 4;

const char* lengthQuantizeModeDisplayText(std::uint8_t mode);
std::uint8_t lengthQuantizeModeFromIndex(int index);
// The note length as a fraction of a whole note, 0 for unquantised.
double lengthQuantizeFractionWholeNote(std::uint8_t mode);
const char* rateScaleModeDisplayText(std::uint8_t mode);
std::uint8_t rateScaleModeFromIndex(int index);

} // namespace tolv::control
