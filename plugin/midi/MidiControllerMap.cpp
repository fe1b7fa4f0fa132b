/*
 * Maps MIDI onto loop settings without keeping any state. It clamps a loop's channel and note
 * modes and tests whether a message's channel reaches a loop. It picks the note start position for
 * a note mode. A fixed controller table turns a 7-bit controller value into a loop parameter and
 * the value to set.
 */
#include "MidiControllerMap.h"

#include <algorithm>
#include <cmath>

namespace tolv
{

std::int32_t clampMidiChannelMode(std::int32_t mode)
{
    return std::clamp(mode, kMidiChannelModeNone, kMidiChannelModeMax);
}

std::int32_t clampNoteMode(std::int32_t mode)
{
    return std::clamp(mode, 0, 1);
}

bool midiMessageMatchesChannelMode(std::int32_t mode, int channel)
{
    // Mode 0 matches nothing and mode 1 matches every channel. Otherwise mode 5 matches channel 4,
    // and a mode above 17 clamps to 17 and so matches channel 16.
    return mode > kMidiChannelModeNone &&
           (mode == kMidiChannelModeAny || clampMidiChannelMode(mode) == channel + 1);
}

Voice::NoteStartMode noteHeadStartModeForNoteMode(std::int32_t noteMode)
{
    return noteMode <= 0 ? Voice::NoteStartMode::Playhead : Voice::NoteStartMode::LoopStart;
}

namespace
{
// Unity at 100, so that the top of the travel boosts by up to 12 dB.
double volumeDbForControllerValue(int v)
{
    // For example, 50 gives 20·log10(0.5) ≈ -6.0 dB, 100 gives 0 dB and 127 gives +12 dB. 0 takes
    // the floor because log10(0) has no finite value.
    if (v == 0)
        return -160.0;
    if (v <= 100)
        return 20.0 * std::log10(v / 100.0);
    return (v - 100) / 27.0 * 12.0;
}

// Centre at 64, with the shorter upper half stretched to reach +1 at 127.
double panForControllerValue(int v)
{
    return v > 64 ? (v - 64) / 63.0 : (v - 64) / 64.0;
}
} // namespace

std::optional<MidiLoopControlChange> midiLoopControlChangeForController(int controller, int value)
{
    using control::ParameterId;
    // Out-of-range data is clamped first, so p stays within 0 to 1.
    const int v = std::clamp(value, 0, 127);
    const double p = v / 127.0;
    switch (controller)
    {
    case 7:
        return MidiLoopControlChange{ParameterId::Volume, volumeDbForControllerValue(v)};
    case 10:
        return MidiLoopControlChange{ParameterId::Pan, panForControllerValue(v)};
    case 16:
        return MidiLoopControlChange{ParameterId::NoteStart, p * 100.0};
    case 70:
        return MidiLoopControlChange{ParameterId::NoteSustain, p};
    case 71:
        return MidiLoopControlChange{ParameterId::PostLpfQ, p};
    case 72:
        return MidiLoopControlChange{ParameterId::NoteRelease, p * 20.0};
    case 73:
        return MidiLoopControlChange{ParameterId::NoteAttack, p * 20.0};
    case 74:
        // An exponential sweep: p = 0 gives 20 Hz, p = 0.5 gives 600 Hz and p = 1 gives 18000 Hz.
        return MidiLoopControlChange{ParameterId::PostLpf, 20.0 * std::pow(900.0, p)};
    case 75:
        return MidiLoopControlChange{ParameterId::NoteDecay, p * 20.0};
    case 91:
        return MidiLoopControlChange{ParameterId::ReverbSend, p};
    default:
        return std::nullopt;
    }
}

} // namespace tolv
