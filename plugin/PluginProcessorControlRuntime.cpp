// The control runtime and the UI snapshots: intents in, snapshots out.

#include "PluginProcessor.h"

#include <cstdlib>

using tolv::VoiceHandle;

// The stages run in a fixed order: queued intents, host automation, grid LFO commands, then the
// tick, and only after the draining flag drops do the recording follow-up and the publication
// check run.
void TOLVProcessor::runControlStep(double sampleRate)
{
    // The clock is read once per step, so the LFO commands, the tick and the publication throttle
    // all judge the same instant.
    const double now = controlClock();
    controlRuntime.setDrainingOnAudioThread(true);
    bool changed = controlRuntime.drainControlCommands(true);
    // Each stage is called on the left of ||, so it always runs; a change reported by an earlier
    // stage never short-circuits a later one.
    changed = hostParameters.applyHostAutomationControl(controlRuntime, loopCollection) || changed;
    // The grid's loop LFO commands: none are queued yet.
    changed = controlRuntime.applyMonomeLfoCommandsToControlState(now, nullptr, 0) || changed;
    changed = controlRuntime.applyControlStateTick(now, sampleRate) || changed;
    // The draining flag covers only the control-state stages; it is cleared before the recording
    // commands run.
    controlRuntime.setDrainingOnAudioThread(false);
    // Recording commands run with every setting of this block in place.
    recordingControl.followGlobalSettings();
    recordingControl.runPostedCommands(true);
    // A block that changed only UI snapshots still marks the control state dirty, because in this
    // step the UI snapshots reach readers only through the publication below.
    if (changed || uiSnapshots.hasUnpublishedChanges())
        controlRuntime.markControlStateSnapshotDirty();
    // The UI snapshots are published together with the control state.
    if (controlRuntime.publishControlStateSnapshotIfDue(now))
        uiSnapshots.publishSnapshots();
}

// Like the four setters after it, this goes through the runtime's intents instead of changing the
// control state directly; the two methods after those call the runtime itself.
void TOLVProcessor::setActiveControlLoop(std::optional<VoiceHandle> loop)
{
    controlRuntime.intents().setActiveControlLoop(loop);
}

void TOLVProcessor::setRuntimeLoopControlState(VoiceHandle loop, const tolv::RuntimeLoopControlState& state)
{
    controlRuntime.intents().setRuntimeLoopControlState(loop, state);
}

void TOLVProcessor::setRuntimeGlobalControlState(const tolv::RuntimeGlobalControlState& state)
{
    controlRuntime.intents().setRuntimeGlobalControlState(state);
}

void TOLVProcessor::enqueueClearRuntimeLoopControlState(VoiceHandle loop)
{
    controlRuntime.intents().enqueueClearRuntimeLoopControlState(loop);
}

void TOLVProcessor::enqueueReplaceAllControlState(std::optional<VoiceHandle> active,
                                                  const tolv::RuntimeGlobalControlState& global,
                                                  const std::vector<tolv::control::LoopControlStateEntry>& loops)
{
    controlRuntime.intents().enqueueReplaceAllControlState(active, global, loops);
}

void TOLVProcessor::initializeRuntimeLoopControlState(VoiceHandle loop, const tolv::ImportLoopParams& params)
{
    controlRuntime.initializeRuntimeLoopControlState(loop, params);
}

void TOLVProcessor::clearRuntimeLoopControlState(VoiceHandle loop)
{
    controlRuntime.clearRuntimeLoopControlState(loop);
}

tolv::control::ControlSnapshotLease TOLVProcessor::loadControlStateSnapshot() const
{
    return controlRuntime.loadControlStateSnapshot();
}

std::optional<VoiceHandle> TOLVProcessor::getActiveControlLoop() const
{
    return controlRuntime.getActiveControlLoop();
}

std::optional<tolv::RuntimeLoopControlState> TOLVProcessor::getRuntimeLoopControlState(VoiceHandle loop) const
{
    return controlRuntime.getRuntimeLoopControlState(loop);
}

tolv::RuntimeGlobalControlState TOLVProcessor::getRuntimeGlobalControlState() const
{
    return controlRuntime.getRuntimeGlobalControlState();
}

void TOLVProcessor::flushControlStateForSerializationOrSuspendedMutation()
{
    // Unlike the audio-thread step, this drains with false and marks dirty only on a change, yet
    // publishes both the control snapshot and the UI snapshots without the due-time check, so a
    // save or a structural change sees the current state.
    if (controlRuntime.drainControlCommands(false))
        controlRuntime.markControlStateSnapshotDirty();
    controlRuntime.publishControlStateSnapshotFromRt();
    uiSnapshots.publishSnapshots();
}

void TOLVProcessor::refreshControlPolicyProfileFromEnv()
{
    // The variable is read on every call, so a changed environment takes effect at the next
    // refresh.
    controlRuntime.setPolicyProfile(tolv::control::controlPolicyProfileFromText(std::getenv("TOLV_CONTROL_PROFILE")));
}

std::optional<tolv::LoopUiSnapshot> TOLVProcessor::getLoopUiSnapshot(VoiceHandle loop) const
{
    auto snapshot = uiSnapshots.readLoopSnapshot(loop);
    // Without a stored snapshot this returns empty; the stored window is kept when the engine is
    // not initialised or the boundary query fails.
    if (snapshot.has_value() && engineInitialised)
    {
        // The live window, when the engine can tell it.
        const auto window = engine.getLoopBoundaries(loop);
        if (window.status.ok())
        {
            snapshot->loopStartSeconds = window.startSeconds;
            // A reversed window clamps to zero: start 10.0 s and end 8.0 s give a length of 0.0.
            snapshot->loopLengthSeconds = std::max(0.0, window.endSeconds - window.startSeconds);
        }
    }
    return snapshot;
}

void TOLVProcessor::setRuntimeLoopUiState(VoiceHandle loop, const tolv::RuntimeLoopUiState& state)
{
    const tolv::LoopUiSnapshot* existing = uiSnapshots.loopSnapshot(loop);
    // The new state is merged onto the stored snapshot, or onto a default one for a loop that has
    // none, and published at once instead of at the next control step.
    tolv::LoopUiSnapshot snapshot = existing != nullptr ? *existing : tolv::LoopUiSnapshot{};
    tolv::applyRuntimeLoopUiState(snapshot, state);
    uiSnapshots.storeLoopSnapshot(loop, snapshot);
    uiSnapshots.publishSnapshots();
    if (auto* slot = loopCollection.findLoopSlot(loop))
    {
        // Only the fields the state carries are copied to the slot, and the slot takes the merged
        // snapshot's value.
        if (state.midiChannelMode)
            slot->midiChannelMode = snapshot.midiChannelMode;
        if (state.noteMode)
            slot->noteMode = snapshot.noteMode;
    }
}

void TOLVProcessor::clearRuntimeLoopUiState(VoiceHandle loop)
{
    uiSnapshots.clearLoopSnapshot(loop);
    // The loop's recording-control records are removed here.
}

tolv::GlobalUiSnapshot TOLVProcessor::getGlobalUiSnapshot() const
{
    return uiSnapshots.readGlobalSnapshot();
}

void TOLVProcessor::setRuntimeGlobalUiState(const tolv::RuntimeGlobalUiState& state)
{
    // The same merge and immediate publication as the loop version, on the single global snapshot.
    tolv::GlobalUiSnapshot snapshot = uiSnapshots.globalSnapshot();
    tolv::applyRuntimeGlobalUiState(snapshot, state);
    uiSnapshots.storeGlobalSnapshot(snapshot);
    uiSnapshots.publishSnapshots();
    // The record chain follows the stored flag in the next control step.
    if (state.recordChainEnabled && engineInitialised)
        engine.setRecordChainEnabled(snapshot.recordChainEnabled);
}
