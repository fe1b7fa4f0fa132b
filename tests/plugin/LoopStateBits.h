/*
 * Turns a loop's state into exact bit patterns, so that two runs can be compared without any
 * floating-point tolerance. loopEngineStateBits reads an engine's loop settings, window start and
 * pan and volume ramps into a named list of 64-bit words. differingSnapshotWords reduces two UI
 * snapshots to a mask of the settings words in which they differ.
 */
#pragma once

#include "plugin/loops/LoopParamsDiff.h"
#include "plugin/snapshots/LoopUiSnapshot.h"

#include "engine/facade/Engine.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tolv::test
{

inline std::uint64_t doubleBits(double value)
{
    std::uint64_t word;
    // memcpy reads the representation without aliasing trouble. Comparing bits tells -0.0 from 0.0
    // and treats identical NaN patterns as equal, which == does not.
    std::memcpy(&word, &value, sizeof(word));
    return word;
}

// A loop's engine settings, its window start, and pan and volume as they
// ramp, as bits: two engines that got the same calls show the same list.
inline std::vector<std::pair<std::string, std::uint64_t>> loopEngineStateBits(const Engine& engine,
                                                                              VoiceHandle loop)
{
    const auto v = engine.getLoopSettings(loop).value;
    const auto ramps = engine.getLoopSnapshot(loop);
    const auto& n = v.notePlayback;
    // The names make a mismatch readable in test output; the two enum fields are widened as
    // integers rather than reinterpreted.
    return {{"pan", doubleBits(v.pan)},
            {"postGain", doubleBits(v.postGain)},
            {"playbackRate", doubleBits(v.playbackRate)},
            {"crossfade", doubleBits(v.crossfadeTimeSeconds)},
            {"postRoll", doubleBits(v.postRollDurationSeconds)},
            {"inputWriteGain", doubleBits(v.inputWriteGain)},
            {"bufferKeepGain", doubleBits(v.bufferKeepGain)},
            {"bufferKeepFilterCutoff", doubleBits(v.bufferKeepFilterCutoffHz)},
            {"tapeStopMode", static_cast<std::uint64_t>(v.tapeStopMode)},
            {"noteAttack", doubleBits(n.attackSeconds)},
            {"noteDecay", doubleBits(n.decaySeconds)},
            {"noteSustain", doubleBits(n.sustainLevel)},
            {"noteRelease", doubleBits(n.releaseSeconds)},
            {"noteStartMode", static_cast<std::uint64_t>(n.startMode)},
            {"noteStart", doubleBits(n.startPercent)},
            {"resetEvery", doubleBits(n.resetEverySeconds)},
            {"resetTo", doubleBits(n.resetToPercent)},
            {"lowpass", doubleBits(v.lowpassCutoffHz)},
            {"lowpassQ", doubleBits(v.lowpassQ)},
            {"highpass", doubleBits(v.highpassCutoffHz)},
            {"highpassQ", doubleBits(v.highpassQ)},
            {"send1", doubleBits(v.sends.bus1)},
            {"tapeBias", doubleBits(v.tapeBias)},
            {"tapePregain", doubleBits(v.tapePregain)},
            {"tapeBassFrequency", doubleBits(v.tapeBassFrequency)},
            {"tapeBassBoost", doubleBits(v.tapeBassBoost)},
            {"tapeBassQ", doubleBits(v.tapeBassQ)},
            {"mainInputLeft", doubleBits(v.mainInput.left)},
            {"mainInputRight", doubleBits(v.mainInput.right)},
            {"windowStart", doubleBits(engine.getLoopBoundaries(loop).startSeconds)},
            {"panCurrent", doubleBits(ramps.panCurrent)},
            {"panTarget", doubleBits(ramps.panTarget)},
            {"volumeCurrent", doubleBits(ramps.volumeDbCurrent)},
            {"volumeTarget", doubleBits(ramps.volumeDbTarget)}};
}

// The settings words in which two loop snapshots differ: doubles bit for bit,
// integers field by field (padding never counts); bit 63 for the ramps.
inline std::uint64_t differingSnapshotWords(const LoopUiSnapshot& a, const LoopUiSnapshot& b)
{
    const bool rampsDiffer = doubleBits(a.panRampSeconds) != doubleBits(b.panRampSeconds) ||
                             doubleBits(a.volumeRampSeconds) != doubleBits(b.volumeRampSeconds);
    // Doubles are compared through differingParamWords masked to kDoubleParamWords, integers
    // through changedParamValues over kIntegerParamWords. The two ramp durations, compared
    // bitwise, set the top bit. A result of zero means the snapshots match.
    return (differingParamWords(a, b) & kDoubleParamWords) | changedParamValues(a, b, kIntegerParamWords) |
           (rampsDiffer ? std::uint64_t{1} << 63 : 0);
}

} // namespace tolv::test
