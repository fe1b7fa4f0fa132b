/*
 * Renders a loop list as text so a test can compare it before and after an operation. For each
 * slot in list order it writes one line: number, handle id and generation, buffer sizes, a hash of
 * each channel's raw bytes, the settings the callback supplies or "no settings", the engine's
 * window status and bounds, the playback flag, the left main input gain, and the left gain routed
 * in from every other slot. Equal strings mean these items are equal and nothing more.
 */
#pragma once

#include "plugin/PluginProcessorShared.h"
#include "plugin/snapshots/LoopUiSnapshot.h"

#include "engine/facade/Engine.h"

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::test
{

// Everything of a loop list that a failed operation must leave as it was:
// handles, numbers, audio, settings, window, transport and routing, one
// line per loop, so that a mismatch shows what changed.
inline std::string loopListFingerprint(const std::vector<LoopSlot>& loops, const Engine& engine,
                                       const std::function<std::optional<LoopUiSnapshot>(VoiceHandle)>& settingsOf)
{
    // Hashes the raw bytes, so -0.0 against 0.0 counts as a change; equal hashes do not prove
    // equal audio, since std::hash can collide.
    auto bytesHash = [](const std::vector<double>& buffer) {
        return std::hash<std::string_view>{}(
            {reinterpret_cast<const char*>(buffer.data()), buffer.size() * sizeof(double)});
    };
    std::ostringstream out;
    // 17 significant digits are enough to round-trip a double, so any change in a printed value
    // shows in the string.
    out.precision(17);
    for (const auto& slot : loops)
    {
        out << "loop " << int(slot.loopNumber) << " handle " << slot.handle.id << "/" << slot.handle.generation
            << " frames " << slot.bufferLeft.size() << "/" << slot.bufferRight.size() << " audio "
            << bytesHash(slot.bufferLeft) << "/" << bytesHash(slot.bufferRight);
        if (const auto settings = settingsOf(slot.handle))
            out << " pan " << settings->pan << " volume " << settings->volumeDb << " live "
                << settings->inputLivePercent << " rate " << settings->playbackRate;
        else
            out << " no settings";
        const auto window = engine.getLoopBoundaries(slot.handle);
        out << " window " << int(window.status.code) << " " << window.startSeconds << "-" << window.endSeconds
            << " playing " << engine.getPlaybackEnabled(slot.handle).value << " in "
            << engine.getMainInputGain(slot.handle).value.left;
        // Pairs the slot with every other slot as a source, so a change to any route between two
        // loops alters the string.
        for (const auto& source : loops)
            if (source.handle != slot.handle)
                out << " " << int(source.loopNumber) << ">"
                    << engine.getLoopInputGain(source.handle, slot.handle).value.left;
        out << "\n";
    }
    return out.str();
}

} // namespace tolv::test
