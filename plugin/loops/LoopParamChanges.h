#pragma once

#include "plugin/control/ControlState.h"

#include <cstdint>

namespace tolv
{

// One bit per field of ImportLoopParams, in declaration order; the routing
// percentages take the last sixteen bits, loop number n at bit
// LoopInputPercent + n - 1.
enum class LoopParamBit : int
{
    Pan,
    VolumeDb,
    InputWriteGain,
    BufferKeepGain,
    BufferKeepFilterCutoffHz,
    LoopStartSeconds,
    LoopLengthSeconds,
    PlaybackRate,
    FadeTimeSeconds,
    SendBus1,
    TapeBias,
    TapePregain,
    TapeBassFrequency,
    TapeBassBoost,
    TapeBassQ,
    TapeStopMode,
    PostLowpassFrequencyHz,
    PostLowpassQ,
    PostHighpassFrequencyHz,
    PostHighpassQ,
    NoteAttackSeconds,
    NoteDecaySeconds,
    NoteSustainLevel,
    NoteReleaseSeconds,
    NoteStartPercent,
    ResetEverySeconds,
    ResetToPercent,
    MidiChannelMode,
    NoteMode,
    RecordMode,
    InputLivePercent,
    DawSyncEnabled,
    LoopInputPercent,
};

using LoopParamMask = std::uint64_t;

constexpr LoopParamMask loopParamBit(LoopParamBit bit)
{
    return LoopParamMask{1} << static_cast<int>(bit);
}

inline constexpr LoopParamMask kLoopInputPercentBits = LoopParamMask{0xffff}
                                                       << static_cast<int>(LoopParamBit::LoopInputPercent);

struct LoopParamChanges
{
    // Fields whose values differ: !(now == before), so a NaN always differs.
    LoopParamMask values = 0;
    // Fields whose stored bits differ (0 and -0 differ, one NaN equals itself).
    LoopParamMask bits = 0;
};

LoopParamChanges compareLoopParams(const ImportLoopParams& now, const ImportLoopParams& before);
// Copies the fields named in mask.
void copyLoopParams(ImportLoopParams& to, const ImportLoopParams& from, LoopParamMask mask);

} // namespace tolv
