/*
 * Checks the MIDI mapping functions against tables: whether a channel mode hears a channel, how
 * channel and note modes are clamped, which head start mode a note mode gives, and which parameter
 * and value a controller number and value produce. Numbers without a mapping must return nothing.
 */
#include "plugin/midi/MidiControllerMap.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolv::test
{
namespace
{

using control::ParameterId;

TEST(MidiChannelMode, MatchesTheChannelsItListensTo)
{
    struct Case
    {
        std::int32_t mode;
        int channel;
        bool matches;
    };
    // From the table: mode 0 hears no channel, mode 1 any channel, mode n from 2 hears channel n -
    // 1 alone (3 hears 2, 17 hears 16), 40 behaves like 17 and negative modes hear nothing.
    const Case cases[] = {
        {0, 1, false}, {0, 16, false}, {1, 1, true},   {1, 16, true},   {2, 1, true},   {2, 2, false},
        {3, 2, true},  {3, 1, false},  {17, 16, true}, {17, 15, false}, {40, 16, true}, {-3, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(midiMessageMatchesChannelMode(c.mode, c.channel), c.matches)
            << "mode " << c.mode << " channel " << c.channel;
    // Channel modes clamp to 0..17 and note mode 5 clamps to 1.
    EXPECT_EQ(clampMidiChannelMode(-1), 0);
    EXPECT_EQ(clampMidiChannelMode(18), 17);
    EXPECT_EQ(clampNoteMode(5), 1);
    EXPECT_EQ(noteHeadStartModeForNoteMode(0), Voice::NoteStartMode::Playhead);
    // A negative note mode gives the same start mode as 0.
    EXPECT_EQ(noteHeadStartModeForNoteMode(-1), Voice::NoteStartMode::Playhead);
    EXPECT_EQ(noteHeadStartModeForNoteMode(1), Voice::NoteStartMode::LoopStart);
}

TEST(MidiControllerMap, GivesEachMappedControllerItsParameterAndValue)
{
    struct Case
    {
        int controller;
        int value;
        ParameterId parameter;
        double expected;
    };
    // Volume: 100 gives 0 dB and 50 gives 20 * log10(0.5), about -6.02 dB; 127 and above give +12
    // dB, and 0 or less gives -160 dB, silence. Pan: 0, 32, 64 and 127 give -1, -0.5, 0 and +1.
    const Case cases[] = {
        {7, 100, ParameterId::Volume, 0.0},        {7, 0, ParameterId::Volume, -160.0},
        {7, 1, ParameterId::Volume, -40.0},        {7, 50, ParameterId::Volume, 20.0 * std::log10(0.5)},
        {7, 127, ParameterId::Volume, 12.0},       {7, 300, ParameterId::Volume, 12.0},
        {7, -4, ParameterId::Volume, -160.0},      {10, 0, ParameterId::Pan, -1.0},
        {10, 64, ParameterId::Pan, 0.0},           {10, 127, ParameterId::Pan, 1.0},
        {10, 32, ParameterId::Pan, -0.5},          {16, 127, ParameterId::NoteStart, 100.0},
        {70, 127, ParameterId::NoteSustain, 1.0},  {71, 0, ParameterId::PostLpfQ, 0.0},
        {72, 127, ParameterId::NoteRelease, 20.0}, {73, 0, ParameterId::NoteAttack, 0.0},
        {74, 127, ParameterId::PostLpf, 18000.0},  {74, 0, ParameterId::PostLpf, 20.0},
        {75, 127, ParameterId::NoteDecay, 20.0},   {91, 127, ParameterId::ReverbSend, 1.0},
    };
    for (const auto& c : cases)
    {
        const auto change = midiLoopControlChangeForController(c.controller, c.value);
        ASSERT_TRUE(change.has_value()) << "controller " << c.controller;
        EXPECT_EQ(change->parameter, c.parameter) << "controller " << c.controller;
        EXPECT_NEAR(change->value, c.expected, 1e-9) << "controller " << c.controller << " value " << c.value;
    }
    // 64 and 123 return nothing here; the input mapper tests handle them as sustain pedal and all
    // notes off.
    for (int unmapped : {0, 1, 11, 64, 69, 76, 90, 92, 123, 127, 128, 255, -1})
        EXPECT_FALSE(midiLoopControlChangeForController(unmapped, 64).has_value()) << unmapped;
}

} // namespace
} // namespace tolv::test
