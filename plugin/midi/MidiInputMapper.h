#pragma once

#include "plugin/control/ControlRuntime.h"
#include "plugin/loops/LoopCollection.h"
#include "plugin/snapshots/UiSnapshotStore.h"

#include "engine/facade/Engine.h"

#include <bitset>
#include <cstdint>

namespace tolv
{

// Plays the loops from MIDI input: notes on every loop listening to their
// channel, the sustain pedal, all-notes-off and the fixed controller map.
// Audio thread only (or while processing is suspended); allocates nothing.
class MidiInputMapper
{
public:
    static constexpr int kChannels = 16;
    static constexpr int kNotes = 128;

    MidiInputMapper(Engine& engine, LoopCollection& loops, control::ControlRuntime& control,
                    UiSnapshotStore& snapshots);

    // One raw MIDI message at the current sample. Returns true when a
    // controller changed a loop's control state.
    bool handleMidiMessage(const std::uint8_t* data, int size);

    // Keys and pedals are forgotten; the notes they left sounding are released
    // first, so that none is left without its note-off.
    void resetNoteState();
    // A loop whose channel mode or note mode changed since it was played
    // releases its notes: the note-offs meant for them may never reach it.
    void releaseNotesOnRetunedLoops();
    // The loop is about to be deleted or replaced.
    void releaseNotesForLoop(VoiceHandle loop);

    bool isSustainPedalDown(int channel) const { return sustainPedalDown[channel - 1]; }

private:
    // What MIDI left sounding on one loop, and the modes it was played under.
    struct LoopNotes
    {
        bool tracked = false;
        VoiceHandle handle;
        std::int32_t channelMode = 0;
        std::int32_t noteMode = 0;
        std::bitset<kNotes> sounding;
    };

    // channelIndex is 0 to 15 throughout.
    void handleNoteOn(int channelIndex, int note, int velocity);
    void handleNoteOff(int channelIndex, int note);
    void handleAllNotesOff(int channelIndex);
    void handleSustain(int channelIndex, int value);
    bool handleMappedController(int channelIndex, int controller, int value);
    bool applyControlChange(const LoopSlot& slot, control::ParameterId parameter, double value);

    void sendNoteOffToMatchingLoops(int channelIndex, int note);
    // The loop's record, released first when its modes changed.
    LoopNotes* trackLoop(const LoopSlot& slot);
    void releaseSounding(LoopNotes& notes);

    Engine& engine;
    LoopCollection& loops;
    control::ControlRuntime& control;
    UiSnapshotStore& snapshots;

    bool sustainPedalDown[kChannels] = {};
    bool noteHeld[kChannels][kNotes] = {};
    bool noteSustained[kChannels][kNotes] = {};
    LoopNotes loopNotes[control::kMaxLoops];
};

} // namespace tolv
