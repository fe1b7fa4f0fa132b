/*
 * Turns raw MIDI bytes into engine note and control calls for every loop whose channel mode
 * matches the message's channel. Per-channel arrays record which keys are held, which are kept by
 * the sustain pedal and whether the pedal is down, so note-offs can be deferred and sent later. A
 * per-loop record, reached through trackLoop, keeps the notes MIDI left sounding and the modes
 * they were played under. When those modes change or the loop goes, the record releases its own
 * notes. Controller changes go through applyControlChange, which pushes to the engine and only on
 * success to the control state and UI snapshot.
 */
#include "MidiInputMapper.h"

#include "MidiControllerMap.h"

#include "plugin/control/LoopKey.h"
#include "plugin/loops/LoopCommandBatch.h"

#include <algorithm>
#include <cmath>

namespace tolv
{
namespace
{
constexpr std::uint8_t kNoteOffStatus = 0x80;
constexpr std::uint8_t kNoteOnStatus = 0x90;
constexpr std::uint8_t kControllerStatus = 0xB0;
constexpr int kSustainController = 64;
constexpr int kAllNotesOffController = 123;
// Pedal values 64 to 127 count as down, and 0 to 63 as up.
constexpr int kPedalDownAbove = 63;

// The loop setting a mapped controller writes.
double ImportLoopParams::*fieldForParameter(control::ParameterId parameter)
{
    using control::ParameterId;
    switch (parameter)
    {
    case ParameterId::Pan:
        return &ImportLoopParams::pan;
    case ParameterId::Volume:
        return &ImportLoopParams::volumeDb;
    case ParameterId::ReverbSend:
        return &ImportLoopParams::sendBus1;
    case ParameterId::PostLpf:
        return &ImportLoopParams::postLowpassFrequencyHz;
    case ParameterId::PostLpfQ:
        return &ImportLoopParams::postLowpassQ;
    case ParameterId::NoteAttack:
        return &ImportLoopParams::noteAttackSeconds;
    case ParameterId::NoteDecay:
        return &ImportLoopParams::noteDecaySeconds;
    case ParameterId::NoteSustain:
        return &ImportLoopParams::noteSustainLevel;
    case ParameterId::NoteRelease:
        return &ImportLoopParams::noteReleaseSeconds;
    case ParameterId::NoteStart:
        return &ImportLoopParams::noteStartPercent;
    // Parameters with no loop setting here give null, and applyControlChange then reports no
    // change.
    default:
        return nullptr;
    }
}

double rampOrDefault(double seconds)
{
    // A NaN, infinite or negative ramp time falls back to the default.
    return std::isfinite(seconds) && seconds >= 0.0 ? seconds : kDefaultRampSeconds;
}
} // namespace

MidiInputMapper::MidiInputMapper(Engine& engine, LoopCollection& loops, control::ControlRuntime& control,
                                 UiSnapshotStore& snapshots)
    : engine(engine), loops(loops), control(control), snapshots(snapshots)
{
}

bool MidiInputMapper::handleMidiMessage(const std::uint8_t* data, int size)
{
    // Only channel voice messages with both data bytes; system messages have no channel.
    if (data == nullptr || size < 3 || data[0] < 0x80 || data[0] >= 0xF0)
        return false;
    // For status 0x93 the type is 0x90 (note-on) and the channel index is 3, which is MIDI channel
    // 4.
    const int type = data[0] & 0xF0;
    const int channelIndex = data[0] & 0x0F;
    const int first = data[1];
    const int second = data[2];

    switch (type)
    {
    case kControllerStatus:
        if (first == kAllNotesOffController)
            handleAllNotesOff(channelIndex);
        else if (first == kSustainController)
            handleSustain(channelIndex, second);
        else
            return handleMappedController(channelIndex, first, second);
        // All-notes-off and sustain change only note state, never control state, so they report
        // false.
        return false;
    case kNoteOnStatus:
        // A note-on with velocity 0 counts as a note-off, as the MIDI standard allows.
        if (second > 0)
            handleNoteOn(channelIndex, first, second);
        else
            handleNoteOff(channelIndex, first);
        return false;
    case kNoteOffStatus:
        handleNoteOff(channelIndex, first);
        return false;
    default:
        return false;
    }
}

void MidiInputMapper::handleNoteOn(int channelIndex, int note, int velocity)
{
    // Data bytes are not masked, so a note byte of 128 or more is dropped here and in
    // handleNoteOff.
    if (note >= kNotes)
        return;
    noteHeld[channelIndex][note] = true;
    // Pressing again a key the pedal was holding makes it held, so releasing the pedal no longer
    // ends it.
    noteSustained[channelIndex][note] = false;
    const auto velocityByte = static_cast<std::uint8_t>(std::min(velocity, 127));
    for (const LoopSlot& slot : loops.slots())
    {
        if (!midiMessageMatchesChannelMode(slot.midiChannelMode, channelIndex + 1))
            continue;
        // Called before noteOn, so a loop whose modes changed releases its older notes before this
        // one starts.
        LoopNotes* notes = trackLoop(slot);
        // The note is marked sounding only when the engine accepted it and the loop has a record.
        if (engine.noteOn(slot.handle, static_cast<std::uint8_t>(note), velocityByte).ok() &&
            notes != nullptr)
            notes->sounding.set(static_cast<std::size_t>(note));
    }
}

void MidiInputMapper::handleNoteOff(int channelIndex, int note)
{
    if (note >= kNotes)
        return;
    noteHeld[channelIndex][note] = false;
    // With the pedal down the note-off is deferred; handleSustain or handleAllNotesOff sends it
    // later.
    if (sustainPedalDown[channelIndex])
    {
        noteSustained[channelIndex][note] = true;
        return;
    }
    noteSustained[channelIndex][note] = false;
    sendNoteOffToMatchingLoops(channelIndex, note);
}

void MidiInputMapper::handleAllNotesOff(int channelIndex)
{
    // All-notes-off also lifts the pedal, so later note-offs on this channel go out at once.
    sustainPedalDown[channelIndex] = false;
    for (int note = 0; note < kNotes; ++note)
    {
        // Only keys this mapper saw held or sustained get a note-off; nothing is sent for the
        // rest.
        if (!noteHeld[channelIndex][note] && !noteSustained[channelIndex][note])
            continue;
        noteHeld[channelIndex][note] = false;
        noteSustained[channelIndex][note] = false;
        sendNoteOffToMatchingLoops(channelIndex, note);
    }
}

void MidiInputMapper::handleSustain(int channelIndex, int value)
{
    const bool down = value > kPedalDownAbove;
    // Only a change from down to up releases notes; repeated up or repeated down values just store
    // the state.
    const bool released = sustainPedalDown[channelIndex] && !down;
    sustainPedalDown[channelIndex] = down;
    if (!released)
        return;
    for (int note = 0; note < kNotes; ++note)
    {
        if (!noteSustained[channelIndex][note])
            continue;
        noteSustained[channelIndex][note] = false;
        sendNoteOffToMatchingLoops(channelIndex, note);
    }
}

bool MidiInputMapper::handleMappedController(int channelIndex, int controller, int value)
{
    const auto change = midiLoopControlChangeForController(controller, value);
    if (!change)
        return false;
    bool changed = false;
    // applyControlChange is on the left of the || so it runs for every matching loop, rather than
    // stopping after the first success.
    for (const LoopSlot& slot : loops.slots())
        if (midiMessageMatchesChannelMode(slot.midiChannelMode, channelIndex + 1))
            changed = applyControlChange(slot, change->parameter, change->value) || changed;
    return changed;
}

bool MidiInputMapper::applyControlChange(const LoopSlot& slot, control::ParameterId parameter, double value)
{
    using control::ParameterId;
    RuntimeLoopControlState* state = control.runtimeLoopControlState(slot.handle);
    double ImportLoopParams::*field = fieldForParameter(parameter);
    if (state == nullptr || field == nullptr)
        return false;
    // A copy: the control state is written only after the engine has taken the value.
    ImportLoopParams params = state->params();
    params.*field = value;

    const LoopUiSnapshot* snapshot = snapshots.loopSnapshot(slot.handle);
    Status pushed;
    switch (parameter)
    {
    case ParameterId::Pan:
    {
        Engine::LoopParamsDelta delta;
        delta.hasPan = true;
        delta.pan = value;
        delta.panSlewSeconds =
            snapshot != nullptr ? rampOrDefault(snapshot->panRampSeconds) : kDefaultRampSeconds;
        pushed = engine.updateLoop(slot.handle, delta);
        break;
    }
    case ParameterId::Volume:
    {
        Engine::LoopParamsDelta delta;
        delta.hasVolume = true;
        delta.volumeDb = engineVolumeDb(value);
        delta.volumeSlewSeconds =
            snapshot != nullptr ? rampOrDefault(snapshot->volumeRampSeconds) : kDefaultRampSeconds;
        pushed = engine.updateLoop(slot.handle, delta);
        break;
    }
    case ParameterId::ReverbSend:
        pushed = engine.setSendBus1(slot.handle, value);
        break;
    case ParameterId::PostLpf:
        pushed = engine.setPostLowpassCutoffHz(slot.handle, value);
        break;
    case ParameterId::PostLpfQ:
        pushed = engine.setPostLowpassQ(slot.handle, value);
        break;
    // The remaining mapped parameters are the note envelope and note start, which reach the engine
    // only as a whole note playback block.
    default:
    {
        // Every note setting travels together, so the resets and start mode stay as they are.
        Engine::LoopParamsDelta delta;
        delta.hasNotePlayback = true;
        delta.notePlayback = notePlaybackParamsOf(params);
        pushed = engine.updateLoop(slot.handle, delta);
        break;
    }
    }
    // On failure nothing is stored, so the control state and snapshot keep their old value.
    if (!pushed.ok())
        return false;

    // The pending flags and LFOs stay: only the value moved.
    state->params() = params;
    if (snapshot != nullptr)
    {
        LoopUiSnapshot updated = *snapshot;
        updated.*field = value;
        snapshots.storeLoopSnapshot(slot.handle, updated);
    }
    // The engine moved outside the settings funnel, which must push in full next time.
    loops.invalidateAppliedSettings(slot.handle);
    return true;
}

void MidiInputMapper::sendNoteOffToMatchingLoops(int channelIndex, int note)
{
    for (const LoopSlot& slot : loops.slots())
    {
        if (!midiMessageMatchesChannelMode(slot.midiChannelMode, channelIndex + 1))
            continue;
        // The note-off goes out whether or not the record marks the note as sounding.
        engine.noteOff(slot.handle, static_cast<std::uint8_t>(note));
        if (LoopNotes* notes = trackLoop(slot))
            notes->sounding.reset(static_cast<std::size_t>(note));
    }
}

MidiInputMapper::LoopNotes* MidiInputMapper::trackLoop(const LoopSlot& slot)
{
    const int index = control::loopEntryIndex(slot.handle);
    // A handle without an entry index has no record, so its notes go untracked.
    if (index < 0)
        return nullptr;
    LoopNotes& notes = loopNotes[index];
    if (!notes.tracked || notes.handle != slot.handle)
    {
        // Another loop in this place: the old one's notes went with it.
        notes = LoopNotes{true, slot.handle, slot.midiChannelMode, slot.noteMode, {}};
        return &notes;
    }
    // Same loop with new modes: its notes are released under the old modes before the modes are
    // updated.
    if (notes.channelMode != slot.midiChannelMode || notes.noteMode != slot.noteMode)
    {
        releaseSounding(notes);
        notes.channelMode = slot.midiChannelMode;
        notes.noteMode = slot.noteMode;
    }
    return &notes;
}

void MidiInputMapper::releaseSounding(LoopNotes& notes)
{
    if (notes.sounding.none())
        return;
    // Each note still marked sounding gets its note-off on the handle the record holds.
    for (int note = 0; note < kNotes; ++note)
        if (notes.sounding.test(static_cast<std::size_t>(note)))
            engine.noteOff(notes.handle, static_cast<std::uint8_t>(note));
    notes.sounding.reset();
}

void MidiInputMapper::releaseNotesOnRetunedLoops()
{
    // trackLoop does the work here: it releases any loop whose modes differ from its record and
    // starts records for loops not yet tracked.
    for (const LoopSlot& slot : loops.slots())
        trackLoop(slot);
}

void MidiInputMapper::releaseNotesForLoop(VoiceHandle loop)
{
    const int index = control::loopEntryIndex(loop);
    // A record that belongs to another handle in the same entry is left alone.
    if (index < 0 || !loopNotes[index].tracked || loopNotes[index].handle != loop)
        return;
    releaseSounding(loopNotes[index]);
    // Once untracked, the entry gets a fresh record on the next trackLoop.
    loopNotes[index].tracked = false;
}

void MidiInputMapper::resetNoteState()
{
    // Records stay tracked with nothing sounding; only the per-channel key and pedal state is
    // cleared.
    for (LoopNotes& notes : loopNotes)
        if (notes.tracked)
            releaseSounding(notes);
    std::fill(std::begin(sustainPedalDown), std::end(sustainPedalDown), false);
    // Each 2-D array is contiguous, so one fill over 16 × 128 elements clears it.
    std::fill(&noteHeld[0][0], &noteHeld[0][0] + kChannels * kNotes, false);
    std::fill(&noteSustained[0][0], &noteSustained[0][0] + kChannels * kNotes, false);
}

} // namespace tolv
