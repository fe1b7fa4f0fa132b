/*
 * Runs MIDI messages through MidiInputMapper into real loops and checks what the engine then plays
 * and holds. MidiRig creates one loop per channel mode, routes the loop hook to the mapper's note
 * release, and applies edits through the runtime's intents. block runs a control step, lets the
 * mapper release notes on loops whose modes changed, then renders, which is the order the tests
 * rely on. noteState renders a block and then reads the note's head, so each check also advances
 * time. The tests cover channel matching, sustain pedal and all notes off, controllers, edits
 * after controllers, mode changes, malformed bytes and reset.
 */
#include "plugin/midi/MidiInputMapper.h"
#include "tests/plugin/LoopSessionRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tolv::test
{
namespace
{

constexpr double kRate = LoopSessionRig::kRigRate;
constexpr int kNote = 60;

// Loops on a real engine with the MIDI input in front of them; the test
// thread plays the audio thread.
struct MidiRig : LoopSessionRig
{
    // Built from the rig's engine, loops, runtime and snapshots, which already exist when this
    // member is made.
    MidiInputMapper midi{engine, loops, runtime, snapshots};
    std::vector<VoiceHandle> handles;

    explicit MidiRig(const std::vector<std::int32_t>& channelModes)
    {
        // The second hook takes a loop handle and releases that loop's MIDI notes; the other hooks
        // are left empty.
        loops.setHooks({{}, [this](VoiceHandle loop) { midi.releaseNotesForLoop(loop); }, {}, {}});
        for (std::size_t i = 0; i < channelModes.size(); ++i)
        {
            // Each loop gets a one-second buffer.
            const auto created =
                loops.createLoopWithBufferFrames(static_cast<std::uint32_t>(kRate), 0.5, 0.25);
            EXPECT_TRUE(created.handle.has_value()) << created.error;
            handles.push_back(created.handle.value_or(kInvalidVoiceHandle));
        }
        // Drains the creation commands so each loop has runtime state before edit reads it.
        runtime.drainControlCommands(false);
        for (std::size_t i = 0; i < channelModes.size(); ++i)
            edit(handles[i], [&](ImportLoopParams& p) { p.midiChannelMode = channelModes[i]; });
    }

    // Changes a loop's settings as the editor does, and lets a block apply them.
    template <typename Edit> void edit(VoiceHandle loop, Edit change)
    {
        // Changes a copy of the current state and writes it back through the intents, as the
        // editor does; the block then applies it.
        RuntimeLoopControlState state = *runtime.runtimeLoopControlState(loop);
        change(state.params());
        runtime.intents().setRuntimeLoopControlState(loop, state);
        block();
    }

    void block()
    {
        controlStep();
        // Runs between the control step that applies an edit and the render, so notes on a loop
        // whose mode just changed are released before audio is made.
        midi.releaseNotesOnRetunedLoops();
        renderBlock();
    }

    bool send(std::vector<std::uint8_t> bytes)
    {
        return midi.handleMidiMessage(bytes.data(), static_cast<int>(bytes.size()));
    }

    // The note's head as a block later shows it; Stopped when it does not sound.
    HeadState noteState(VoiceHandle loop, int note = kNote)
    {
        // The block makes messages sent just before visible; calling this once per loop renders
        // one block per call.
        block();
        for (const auto& head : engine.getLoopPlayheads(loop).heads)
            if (head.kind == PlayheadKind::Note && head.note == note)
                return head.state;
        return HeadState::Stopped;
    }
};

// Channels 1..16 go into the low nibble: noteOn(1) is 0x90 and noteOn(16) is 0x9F.
std::uint8_t noteOn(int channel)
{
    return static_cast<std::uint8_t>(0x90 + channel - 1);
}
std::uint8_t noteOff(int channel)
{
    return static_cast<std::uint8_t>(0x80 + channel - 1);
}
std::uint8_t controller(int channel)
{
    return static_cast<std::uint8_t>(0xB0 + channel - 1);
}

TEST(MidiInputMapper, NotesPlayTheLoopsListeningToTheirChannel)
{
    // NONE, ANY, channel 2 only, channel 16 only.
    MidiRig rig({0, 1, 3, 17});
    struct Case
    {
        int channel;
        std::vector<bool> sounds;
    };
    // Only the ANY loop hears channel 1 or 5; channels 2 and 16 also reach the loop listening to
    // that channel alone.
    const Case cases[] = {{1, {false, true, false, false}},
                          {2, {false, true, true, false}},
                          {16, {false, true, false, true}},
                          {5, {false, true, false, false}}};
    for (const auto& c : cases)
    {
        rig.send({noteOn(c.channel), kNote, 100});
        for (std::size_t i = 0; i < rig.handles.size(); ++i)
            EXPECT_EQ(rig.noteState(rig.handles[i]) == HeadState::FadeIn, c.sounds[i])
                << "channel " << c.channel << " loop " << i;
        // Note off and all notes off leave every loop silent before the next case.
        rig.send({noteOff(c.channel), kNote, 0});
        rig.send({controller(c.channel), 123, 0});
        for (const auto loop : rig.handles)
            EXPECT_NE(rig.noteState(loop), HeadState::FadeIn) << "channel " << c.channel;
    }
}

TEST(MidiInputMapper, SustainPedalAndAllNotesOffSequences)
{
    struct Step
    {
        std::vector<std::uint8_t> message;
        HeadState note;
    };
    struct Sequence
    {
        std::string name;
        std::vector<Step> steps;
    };
    const auto on = HeadState::FadeIn;
    const auto released = HeadState::FadeOut;
    // In these sequences pedal values from 64 up hold notes and 63 lifts the pedal; a note on with
    // velocity 0 releases like a note off, while velocity 1 still plays.
    const std::vector<Sequence> sequences{
        {"the pedal holds a released key until it goes up",
         {{{noteOn(1), kNote, 100}, on},
          {{controller(1), 64, 127}, on},
          {{noteOff(1), kNote, 0}, on},
          {{controller(1), 64, 0}, released}}},
        {"all notes off releases sustained notes and lifts the pedal",
         {{{controller(1), 64, 64}, HeadState::Stopped},
          {{noteOn(1), kNote, 1}, on},
          {{noteOff(1), kNote, 64}, on},
          {{controller(1), 123, 0}, released},
          {{noteOn(1), kNote, 90}, on},
          {{noteOn(1), kNote, 0}, released}}},
        {"63 is pedal up",
         {{{controller(1), 64, 63}, HeadState::Stopped},
          {{noteOn(1), kNote, 100}, on},
          {{noteOff(1), kNote, 0}, released}}},
        {"a key pressed again under the pedal is held, not sustained",
         {{{controller(1), 64, 127}, HeadState::Stopped},
          {{noteOn(1), kNote, 100}, on},
          {{noteOff(1), kNote, 0}, on},
          {{noteOn(1), kNote, 100}, on},
          {{controller(1), 64, 0}, on},
          {{noteOff(1), kNote, 0}, released}}},
        {"another channel's pedal and all notes off leave the note alone",
         {{{controller(2), 64, 127}, HeadState::Stopped},
          {{noteOn(1), kNote, 100}, on},
          {{controller(2), 123, 0}, on},
          {{noteOff(1), kNote, 0}, released}}},
    };
    for (const auto& sequence : sequences)
    {
        MidiRig rig({1});
        for (std::size_t i = 0; i < sequence.steps.size(); ++i)
        {
            rig.send(sequence.steps[i].message);
            EXPECT_EQ(rig.noteState(rig.handles[0]), sequence.steps[i].note)
                << sequence.name << ", step " << i;
        }
    }
}

TEST(MidiInputMapper, ControllersSetTheLoopsOnTheirChannel)
{
    // Mode 3 hears channel 2 only; mode 0 hears nothing.
    MidiRig rig({3, 0});
    const VoiceHandle listening = rig.handles[0];
    const VoiceHandle deaf = rig.handles[1];

    EXPECT_TRUE(rig.send({controller(2), 7, 50}));
    EXPECT_TRUE(rig.send({controller(2), 10, 127}));
    const double halfVolumeDb = 20.0 * std::log10(0.5);
    // One block carries the controllers into the snapshot and the engine targets.
    rig.block();
    EXPECT_NEAR(rig.runtime.runtimeLoopControlState(listening)->volumeDb, halfVolumeDb, 1e-9);
    EXPECT_NEAR(rig.snapshots.loopSnapshot(listening)->volumeDb, halfVolumeDb, 1e-9);
    EXPECT_NEAR(rig.engine.getLoopSnapshot(listening).volumeDbTarget, halfVolumeDb, 1e-6);
    EXPECT_DOUBLE_EQ(rig.runtime.runtimeLoopControlState(listening)->pan, 1.0);
    EXPECT_DOUBLE_EQ(rig.engine.getLoopSnapshot(listening).panTarget, 1.0);
    EXPECT_DOUBLE_EQ(rig.runtime.runtimeLoopControlState(deaf)->volumeDb, 0.0);

    // Nobody listens to channel 5: nothing changes.
    EXPECT_FALSE(rig.send({controller(5), 7, 0}));
    // Controller 1 has no mapping, so nothing changes.
    EXPECT_FALSE(rig.send({controller(2), 1, 0}));
    EXPECT_NEAR(rig.runtime.runtimeLoopControlState(listening)->volumeDb, halfVolumeDb, 1e-9);

    // Volume 0 is silence.
    EXPECT_TRUE(rig.send({controller(2), 7, 0}));
    // The runtime state already holds -160 dB before any block; the engine target follows after
    // the next one.
    EXPECT_DOUBLE_EQ(rig.runtime.runtimeLoopControlState(listening)->volumeDb, -160.0);
    rig.block();
    EXPECT_LE(rig.engine.getLoopSnapshot(listening).volumeDbTarget, -160.0);

    // Filter and send.
    EXPECT_TRUE(rig.send({controller(2), 74, 0}));
    EXPECT_TRUE(rig.send({controller(2), 71, 127}));
    EXPECT_TRUE(rig.send({controller(2), 91, 127}));
    const auto settings = rig.engine.getLoopSettings(listening).value;
    // Controller 74 at 0 gives the lowest cutoff, 20 Hz.
    EXPECT_DOUBLE_EQ(settings.lowpassCutoffHz, 20.0);
    EXPECT_DOUBLE_EQ(settings.lowpassQ, 1.0);
    EXPECT_DOUBLE_EQ(rig.runtime.runtimeLoopControlState(listening)->sendBus1, 1.0);
}

TEST(MidiInputMapper, NoteControllersKeepTheLoopsOtherNoteSettings)
{
    MidiRig rig({1});
    const VoiceHandle loop = rig.handles[0];
    // Note mode 1 maps to the LoopStart start mode.
    rig.edit(loop,
             [](ImportLoopParams& p)
             {
                 p.resetEverySeconds = 4.0;
                 p.resetToPercent = 25.0;
                 p.noteMode = 1;
             });
    // Only attack and sustain are set; release, reset timing and start mode must keep what the
    // loop had.
    EXPECT_TRUE(rig.send({controller(1), 73, 0}));
    EXPECT_TRUE(rig.send({controller(1), 70, 0}));
    const auto note = rig.engine.getLoopSettings(loop).value.notePlayback;
    EXPECT_DOUBLE_EQ(note.attackSeconds, 0.0);
    EXPECT_DOUBLE_EQ(note.sustainLevel, 0.0);
    // 2.0 is the release the loop already had, since no controller set it.
    EXPECT_DOUBLE_EQ(note.releaseSeconds, 2.0);
    EXPECT_DOUBLE_EQ(note.resetEverySeconds, 4.0);
    EXPECT_DOUBLE_EQ(note.resetToPercent, 25.0);
    EXPECT_EQ(note.startMode, Voice::NoteStartMode::LoopStart);
}

// A value MIDI set, then set back by the editor to what it was before MIDI, reaches the engine.
TEST(MidiInputMapper, AnEditAfterAControllerStillReachesTheEngine)
{
    MidiRig rig({1});
    const VoiceHandle loop = rig.handles[0];
    rig.send({controller(1), 7, 50});
    // Pan controller 0 gives -1; at controller value 50 volume is about -6.02 dB, below the -6 dB
    // bound asserted next.
    rig.send({controller(1), 10, 0});
    rig.block();
    ASSERT_LT(rig.engine.getLoopSnapshot(loop).volumeDbTarget, -6.0);
    rig.edit(loop,
             [](ImportLoopParams& p)
             {
                 p.volumeDb = 0.0;
                 p.pan = 0.0;
             });
    EXPECT_NEAR(rig.engine.getLoopSnapshot(loop).volumeDbTarget, 0.0, 1e-9);
    EXPECT_DOUBLE_EQ(rig.engine.getLoopSnapshot(loop).panTarget, 0.0);
}

TEST(MidiInputMapper, ChangingALoopsModesReleasesItsNotes)
{
    struct Case
    {
        const char* name;
        void (*change)(ImportLoopParams&);
    };
    // Going from ANY to channel 1 alone still counts as a change, even though the loop keeps
    // hearing channel 1.
    const Case cases[] = {
        {"channel mode to NONE", [](ImportLoopParams& p) { p.midiChannelMode = 0; }},
        {"channel mode to another channel", [](ImportLoopParams& p) { p.midiChannelMode = 5; }},
        {"channel mode to channel 1 alone", [](ImportLoopParams& p) { p.midiChannelMode = 2; }},
        {"note mode", [](ImportLoopParams& p) { p.noteMode = 1; }},
    };
    for (const auto& c : cases)
    {
        // Both loops hear every channel, so both play the note; only the first one's modes are
        // changed.
        MidiRig rig({1, 1});
        // Held by the pedal: without the release it would sound for ever.
        rig.send({noteOn(1), kNote, 100});
        rig.send({controller(1), 64, 127});
        rig.send({noteOff(1), kNote, 0});
        rig.edit(rig.handles[0], c.change);
        EXPECT_EQ(rig.noteState(rig.handles[0]), HeadState::FadeOut) << c.name;
        EXPECT_EQ(rig.noteState(rig.handles[1]), HeadState::FadeIn) << c.name << ": the other loop keeps it";
        rig.send({controller(1), 64, 0});
        // Lifting the pedal releases the note on the loop that kept it.
        EXPECT_EQ(rig.noteState(rig.handles[1]), HeadState::FadeOut) << c.name;
    }
}

TEST(MidiInputMapper, MalformedMessagesChangeNothing)
{
    MidiRig rig({1});
    // Empty and short messages, a data byte in place of the status, system messages, data bytes
    // above 127, and the aftertouch and pitch bend statuses all return false.
    const std::vector<std::vector<std::uint8_t>> bad{
        {},
        {0x90},
        {0x90, 60},
        {0x3C, 60, 100},
        {0xF0, 60, 100},
        {0xFE, 60, 100},
        {0x90, 200, 100},
        {0x80, 200, 0},
        {0xB0, 200, 255},
        {0xA0, 60, 100},
        {0xE0, 0, 64},
    };
    for (const auto& message : bad)
        EXPECT_FALSE(rig.send(message));
    // Each note check renders a block, so this scan renders 128 blocks.
    for (int note = 0; note < 128; ++note)
        EXPECT_EQ(rig.noteState(rig.handles[0], note), HeadState::Stopped) << note;
    // The malformed pedal message with controller byte 200 must not have pressed the pedal.
    EXPECT_FALSE(rig.midi.isSustainPedalDown(1));
    // Velocity above the range plays at full velocity.
    rig.send({0x90, kNote, 255});
    EXPECT_EQ(rig.noteState(rig.handles[0]), HeadState::FadeIn);
}

TEST(MidiInputMapper, ResetReleasesWhatThePedalHeld)
{
    MidiRig rig({1});
    rig.send({controller(1), 64, 127});
    rig.send({noteOn(1), kNote, 100});
    rig.send({noteOff(1), kNote, 0});
    // Reset releases the note the pedal held and lifts the pedal.
    rig.midi.resetNoteState();
    EXPECT_FALSE(rig.midi.isSustainPedalDown(1));
    EXPECT_EQ(rig.noteState(rig.handles[0]), HeadState::FadeOut);
}

} // namespace
} // namespace tolv::test
