/*
 * Adapts the processor to the loop field's model interface. Reads pass through to the processor's
 * published loop list and active loop, or query the engine and copy a loop snapshot and its
 * playheads into a LoopVisualSnapshot. Writes become processor control intents or, for a jump, an
 * engine command scheduled for the next block. A failed engine query returns false rather than
 * partial data. The exception is a failed playhead query, which still returns the base snapshot
 * with no heads.
 */
#include "ProcessorLoopFieldModel.h"

#include "plugin/PluginProcessor.h"

namespace
{
// A jump acts at the start of the next block: commands stamped in the past
// run at offset 0.
constexpr std::uint64_t kNextBlock = 0;
} // namespace

ProcessorLoopFieldModel::ProcessorLoopFieldModel(TOLVProcessor& processorToUse) : processor(processorToUse) {}

bool ProcessorLoopFieldModel::isReady() const
{
    // The engine counts as ready once it reports a positive sample rate.
    return processor.getEngineSampleRate() > 0.0;
}

std::vector<tolv::VoiceHandle> ProcessorLoopFieldModel::getLoopHandles() const
{
    return processor.getLoopHandles();
}

bool ProcessorLoopFieldModel::readLoopSnapshot(tolv::VoiceHandle handle, LoopVisualSnapshot& out) const
{
    auto& engine = processor.getEngine();
    const auto snapshot = engine.getLoopSnapshot(handle);
    if (snapshot.status != tolv::StatusCode::Ok)
        return false;
    out.playing = snapshot.playbackEnabled;
    out.recording = snapshot.recordEnabled;
    out.recordPrimed = processor.isLoopRecordPrimed(handle);
    out.positionSeconds = snapshot.positionSeconds;
    out.lengthSeconds = snapshot.loopLengthSeconds;
    out.phase = snapshot.normalizedPosition;
    out.rate = snapshot.activePlaybackRate;

    // headCount is reset first, so a failed playhead query leaves a valid snapshot with zero heads
    // and still returns true.
    out.headCount = 0;
    const auto playheads = engine.getLoopPlayheads(handle);
    if (!playheads.status.ok())
        return true;
    std::uint8_t noteTrail = 0;
    for (const auto& head : playheads.heads)
    {
        // Heads beyond kMaxHeads are dropped.
        if (out.headCount >= LoopVisualSnapshot::kMaxHeads)
            break;
        auto& visual = out.heads[static_cast<std::size_t>(out.headCount++)];
        visual.kind = static_cast<std::uint8_t>(head.kind);
        visual.state = static_cast<std::uint8_t>(head.state);
        visual.phase = head.normalizedPosition;
        visual.rate = head.rate;
        visual.level = head.level;
        visual.dimmed = head.fadingOut;
        // Note heads are numbered in order for their trails and all other kinds get 0. For
        // example, kinds Note, other, Note give 0, 0, 1.
        visual.trailIndex = head.kind == tolv::PlayheadKind::Note ? noteTrail++ : 0;
    }
    return true;
}

std::optional<tolv::VoiceHandle> ProcessorLoopFieldModel::getActiveControlLoop() const
{
    return processor.getActiveControlLoop();
}

bool ProcessorLoopFieldModel::requestCutToNormalizedPosition(tolv::VoiceHandle handle, double fraction)
{
    auto& engine = processor.getEngine();
    const auto boundaries = engine.getLoopBoundaries(handle);
    const auto snapshot = engine.getLoopSnapshot(handle);
    if (!boundaries.status.ok() || snapshot.status != tolv::StatusCode::Ok)
        return false;
    // The fraction is clamped and then mapped onto the loop's boundaries. Start 2 s, end 6 s and
    // 0.25 give 3 s; 1.5 clamps to 1 and gives 6 s. The current playback rate is kept.
    const double clamped = juce::jlimit(0.0, 1.0, fraction);
    const double seconds = boundaries.startSeconds + (boundaries.endSeconds - boundaries.startSeconds) * clamped;
    return engine.scheduleCutToPositionAndRate(handle, kNextBlock, seconds, snapshot.activePlaybackRate).ok();
}

void ProcessorLoopFieldModel::requestPanVolume(tolv::VoiceHandle handle, double pan, double volumeDb)
{
    // The loop's whole control state travels as one intent: the published
    // state with the new pan and volume.
    auto state = processor.getRuntimeLoopControlState(handle);
    // Loops without published control state are ignored.
    if (!state.has_value())
        return;
    state->pan = pan;
    state->volumeDb = volumeDb;
    processor.setRuntimeLoopControlState(handle, *state);
}

void ProcessorLoopFieldModel::requestActiveControlLoop(tolv::VoiceHandle handle)
{
    processor.setActiveControlLoop(handle);
}
