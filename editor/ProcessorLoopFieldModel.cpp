#include "ProcessorLoopFieldModel.h"

#include "plugin/PluginProcessor.h"

#include <algorithm>

namespace
{
// A jump acts at the start of the next block: commands stamped in the past
// run at offset 0.
constexpr std::uint64_t kNextBlock = 0;
constexpr double kPanVolumeSlewSeconds = 0.02;

bool isLoopListed(const TOLVProcessor& processor, tolv::VoiceHandle handle)
{
    const auto& loops = processor.getLoops();
    return std::any_of(loops.begin(), loops.end(), [handle](const tolv::LoopSlot& slot) { return slot.handle == handle; });
}
} // namespace

ProcessorLoopFieldModel::ProcessorLoopFieldModel(TOLVProcessor& processorToUse) : processor(processorToUse) {}

bool ProcessorLoopFieldModel::isReady() const
{
    return processor.getEngineSampleRate() > 0.0;
}

std::vector<tolv::VoiceHandle> ProcessorLoopFieldModel::getLoopHandles() const
{
    // The loop list changes only on the message thread, between suspended blocks.
    std::vector<tolv::VoiceHandle> handles;
    handles.reserve(processor.getLoops().size());
    for (const auto& slot : processor.getLoops())
        handles.push_back(slot.handle);
    return handles;
}

bool ProcessorLoopFieldModel::readLoopSnapshot(tolv::VoiceHandle handle, LoopVisualSnapshot& out) const
{
    auto& engine = processor.getEngine();
    const auto snapshot = engine.getLoopSnapshot(handle);
    if (snapshot.status != tolv::StatusCode::Ok)
        return false;
    out.playing = snapshot.playbackEnabled;
    out.recording = snapshot.recordEnabled;
    // Record priming is the record control's, which is not wired to the editor yet.
    out.recordPrimed = false;
    out.positionSeconds = snapshot.positionSeconds;
    out.lengthSeconds = snapshot.loopLengthSeconds;
    out.phase = snapshot.normalizedPosition;
    out.rate = snapshot.activePlaybackRate;

    out.headCount = 0;
    const auto playheads = engine.getLoopPlayheads(handle);
    if (!playheads.status.ok())
        return true;
    std::uint8_t noteTrail = 0;
    for (const auto& head : playheads.heads)
    {
        if (out.headCount >= LoopVisualSnapshot::kMaxHeads)
            break;
        auto& visual = out.heads[static_cast<std::size_t>(out.headCount++)];
        visual.kind = static_cast<std::uint8_t>(head.kind);
        visual.state = static_cast<std::uint8_t>(head.state);
        visual.phase = head.normalizedPosition;
        visual.rate = head.rate;
        visual.level = head.level;
        visual.dimmed = head.fadingOut;
        visual.trailIndex = head.kind == tolv::PlayheadKind::Note ? noteTrail++ : 0;
    }
    return true;
}

std::optional<tolv::VoiceHandle> ProcessorLoopFieldModel::getActiveControlLoop() const
{
    if (activeControlLoop.has_value() && isLoopListed(processor, *activeControlLoop))
        return activeControlLoop;
    return std::nullopt;
}

bool ProcessorLoopFieldModel::requestCutToNormalizedPosition(tolv::VoiceHandle handle, double fraction)
{
    auto& engine = processor.getEngine();
    const auto boundaries = engine.getLoopBoundaries(handle);
    const auto snapshot = engine.getLoopSnapshot(handle);
    if (!boundaries.status.ok() || snapshot.status != tolv::StatusCode::Ok)
        return false;
    const double clamped = juce::jlimit(0.0, 1.0, fraction);
    const double seconds = boundaries.startSeconds + (boundaries.endSeconds - boundaries.startSeconds) * clamped;
    return engine.scheduleCutToPositionAndRate(handle, kNextBlock, seconds, snapshot.activePlaybackRate).ok();
}

void ProcessorLoopFieldModel::requestPanVolume(tolv::VoiceHandle handle, double pan, double volumeDb)
{
    // Until edits travel as queued intents, they are applied between blocks:
    // the audio thread waits at most for these two setters.
    processor.suspendProcessing(true);
    auto& engine = processor.getEngine();
    engine.setPan(handle, pan, kPanVolumeSlewSeconds);
    engine.setVolume(handle, volumeDb, kPanVolumeSlewSeconds);
    processor.suspendProcessing(false);
}

void ProcessorLoopFieldModel::requestActiveControlLoop(tolv::VoiceHandle handle)
{
    activeControlLoop = handle;
}
