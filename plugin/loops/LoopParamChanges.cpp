/*
 * Compares and copies loop settings field by field through one visitor that pairs each field of
 * ImportLoopParams with its LoopParamBit, so comparing and copying share the same field-to-bit
 * mapping. The comparison fills two masks, one by value and one by stored bytes; the copy takes
 * only the fields whose bits are set in the mask.
 */
#include "LoopParamChanges.h"

#include <cstring>

namespace tolv
{
namespace
{
// Calls visit(bit, field of a, field of b) for every field, in bit order.
template <typename A, typename B, typename Visit> void forEachLoopParam(A& a, B& b, Visit&& visit)
{
    using Bit = LoopParamBit;
    // Each call names its bit explicitly, so pairing a field with the wrong bit would report its
    // changes under another field.
    visit(Bit::Pan, a.pan, b.pan);
    visit(Bit::VolumeDb, a.volumeDb, b.volumeDb);
    visit(Bit::InputWriteGain, a.inputWriteGain, b.inputWriteGain);
    visit(Bit::BufferKeepGain, a.bufferKeepGain, b.bufferKeepGain);
    visit(Bit::BufferKeepFilterCutoffHz, a.bufferKeepFilterCutoffHz, b.bufferKeepFilterCutoffHz);
    visit(Bit::LoopStartSeconds, a.loopStartSeconds, b.loopStartSeconds);
    visit(Bit::LoopLengthSeconds, a.loopLengthSeconds, b.loopLengthSeconds);
    visit(Bit::PlaybackRate, a.playbackRate, b.playbackRate);
    visit(Bit::FadeTimeSeconds, a.fadeTimeSeconds, b.fadeTimeSeconds);
    visit(Bit::SendBus1, a.sendBus1, b.sendBus1);
    visit(Bit::TapeBias, a.tapeBias, b.tapeBias);
    visit(Bit::TapePregain, a.tapePregain, b.tapePregain);
    visit(Bit::TapeBassFrequency, a.tapeBassFrequency, b.tapeBassFrequency);
    visit(Bit::TapeBassBoost, a.tapeBassBoost, b.tapeBassBoost);
    visit(Bit::TapeBassQ, a.tapeBassQ, b.tapeBassQ);
    visit(Bit::TapeStopMode, a.tapeStopMode, b.tapeStopMode);
    visit(Bit::PostLowpassFrequencyHz, a.postLowpassFrequencyHz, b.postLowpassFrequencyHz);
    visit(Bit::PostLowpassQ, a.postLowpassQ, b.postLowpassQ);
    visit(Bit::PostHighpassFrequencyHz, a.postHighpassFrequencyHz, b.postHighpassFrequencyHz);
    visit(Bit::PostHighpassQ, a.postHighpassQ, b.postHighpassQ);
    visit(Bit::NoteAttackSeconds, a.noteAttackSeconds, b.noteAttackSeconds);
    visit(Bit::NoteDecaySeconds, a.noteDecaySeconds, b.noteDecaySeconds);
    visit(Bit::NoteSustainLevel, a.noteSustainLevel, b.noteSustainLevel);
    visit(Bit::NoteReleaseSeconds, a.noteReleaseSeconds, b.noteReleaseSeconds);
    visit(Bit::NoteStartPercent, a.noteStartPercent, b.noteStartPercent);
    visit(Bit::ResetEverySeconds, a.resetEverySeconds, b.resetEverySeconds);
    visit(Bit::ResetToPercent, a.resetToPercent, b.resetToPercent);
    visit(Bit::MidiChannelMode, a.midiChannelMode, b.midiChannelMode);
    visit(Bit::NoteMode, a.noteMode, b.noteMode);
    visit(Bit::RecordMode, a.recordMode, b.recordMode);
    visit(Bit::InputLivePercent, a.inputLivePercent, b.inputLivePercent);
    visit(Bit::DawSyncEnabled, a.dawSyncEnabled, b.dawSyncEnabled);
    // Routing entry n (loop number n + 1) takes bit LoopInputPercent + n, e.g. loop number 3 at
    // bit 32 + 2 = 34.
    for (int n = 0; n < control::kMaxLoops; ++n)
        visit(static_cast<Bit>(static_cast<int>(Bit::LoopInputPercent) + n), a.loopInputPercentByLoopNumber[n],
              b.loopInputPercentByLoopNumber[n]);
}
} // namespace

LoopParamChanges compareLoopParams(const ImportLoopParams& now, const ImportLoopParams& before)
{
    LoopParamChanges changes;
    // The lambda is generic, so each field is compared with its own type's operator==, whether it
    // is a double, an enum or a bool.
    forEachLoopParam(now, before, [&changes](LoopParamBit bit, const auto& a, const auto& b) {
        const int shift = static_cast<int>(bit);
        // The bool becomes 0 or 1 before the shift; a NaN is never equal to itself, so it always
        // sets its bit here.
        changes.values |= LoopParamMask{!(a == b)} << shift;
        // This is a byte comparison: pan going from 0.0 to -0.0 sets bit 0 here but not in values,
        // while a NaN left unchanged sets it only in values.
        changes.bits |= LoopParamMask{std::memcmp(&a, &b, sizeof a) != 0} << shift;
    });
    return changes;
}

void copyLoopParams(ImportLoopParams& to, const ImportLoopParams& from, LoopParamMask mask)
{
    // Fields outside the mask keep their old values; e.g. a mask of kLoopInputPercentBits copies
    // only the routing percentages.
    forEachLoopParam(to, from, [mask](LoopParamBit bit, auto& a, const auto& b) {
        if ((mask & loopParamBit(bit)) != 0)
            a = b;
    });
}

} // namespace tolv
