#pragma once

#include "plugin/control/ParameterId.h"

#include "engine/voice/Voice.h"

#include <cstdint>
#include <optional>

namespace tolv
{

// A loop's MIDI channel mode: 0 ignores MIDI, 1 takes every channel, m from 2
// to 17 takes channel m - 1 only.
inline constexpr std::int32_t kMidiChannelModeNone = 0;
inline constexpr std::int32_t kMidiChannelModeAny = 1;
inline constexpr std::int32_t kMidiChannelModeMax = 17;

std::int32_t clampMidiChannelMode(std::int32_t mode);
// 0 "Mellotron", 1 "One-shot".
std::int32_t clampNoteMode(std::int32_t mode);
// channel is 1 to 16.
bool midiMessageMatchesChannelMode(std::int32_t mode, int channel);
// "Mellotron" notes pick up the running position; "One-shot" notes start at the loop start.
Voice::NoteStartMode noteHeadStartModeForNoteMode(std::int32_t noteMode);

struct MidiLoopControlChange
{
    control::ParameterId parameter;
    double value;
};

// The loop parameter a controller sets and its value; none for controllers
// outside the fixed map (sustain and all-notes-off among them).
std::optional<MidiLoopControlChange> midiLoopControlChangeForController(int controller, int value);

} // namespace tolv
