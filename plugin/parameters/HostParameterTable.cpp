/*
 * Builds the fixed table of 47 host-visible loop parameters once and answers lookups by index. It
 * also provides two conversions host values need: the high-pass off test and note number to Hz.
 * Ranges come from the engine's range constants where they exist. The 28 entries in the
 * initialiser fill indices 0 to 27 in the enum's order, the loop fills the 15 input-slot entries
 * at 28 to 42, and indices 43 to 46 are set one by one.
 */
#include "HostParameterTable.h"

#include "engine/core/ParameterRanges.h"

#include <array>
#include <cmath>

namespace tolv
{
namespace
{
// √½, the Q default for the bass filter and both post filters.
constexpr float kSqrtHalf = 0.70710677f;

float lo(ParameterRange range)
{
    return static_cast<float>(range.min);
}

float hi(ParameterRange range)
{
    return static_cast<float>(range.max);
}

std::array<HostParameterSpec, kHostLoopAutomationParamCount> makeTable()
{
    // Each entry is id, name, minimum, maximum, step, default and unit; entries not listed start
    // empty and are filled below.
    std::array<HostParameterSpec, kHostLoopAutomationParamCount> table{{
        {"loop_pan", "Pan", -1.0f, 1.0f, 0.001f, 0.0f, ""},
        {"loop_volume_db", "Volume", -160.0f, 12.0f, 0.01f, 0.0f, "dB"},
        {"loop_start_seconds", "Start", 0.0f, 60.0f, 0.0001f, 0.0f, "s"},
        {"loop_length_seconds", "Length", 0.005f, 60.0f, 0.0001f, 60.0f, "s"},
        {"loop_record_new", "Record New", lo(kGainControlRange), hi(kGainControlRange), 0.001f, 1.0f, ""},
        {"loop_record_keep", "Record Keep", lo(kGainControlRange), hi(kGainControlRange), 0.001f, 1.0f, ""},
        {"loop_reverb_send", "Reverb", lo(kSendBus1Range), hi(kSendBus1Range), 0.001f, 0.0f, ""},
        {"loop_rate", "Rate", lo(kPlaybackRateRange), hi(kPlaybackRateRange), 0.0001f, 1.0f, "x"},
        {"loop_tape_bias", "Tape Bias", lo(kTapeBiasRange), hi(kTapeBiasRange), 0.001f, 0.0f, ""},
        {"loop_tape_gain", "Tape Gain", lo(kTapePregainRange), hi(kTapePregainRange), 0.001f, 0.0f, ""},
        {"loop_bass_freq", "Bass Freq", 24.0f, 60.0f, 1.0f, 36.0f, ""},
        {"loop_bass_boost", "Bass Boost", lo(kTapeBassBoostDbRange), hi(kTapeBassBoostDbRange), 0.01f, 0.0f, "dB"},
        {"loop_bass_q", "Bass Q", lo(kTapeBassQRange), hi(kTapeBassQRange), 0.001f, kSqrtHalf, ""},
        {"loop_post_lpf_hz", "Post LPF", lo(kFilterCutoffHzRange), hi(kFilterCutoffHzRange), 0.1f, 18000.0f, "Hz"},
        {"loop_post_lpf_q", "Post LPF Q", lo(kFilterResonanceRange), hi(kFilterResonanceRange), 0.001f, kSqrtHalf, ""},
        // Defaults to its minimum, which means off (see hostPostHighpassMeansOff).
        {"loop_post_hpf_hz", "Post HPF", lo(kFilterCutoffHzRange), hi(kFilterCutoffHzRange), 0.1f,
         lo(kFilterCutoffHzRange), "Hz"},
        {"loop_post_hpf_q", "Post HPF Q", lo(kFilterResonanceRange), hi(kFilterResonanceRange), 0.001f, kSqrtHalf, ""},
        {"loop_note_attack", "Note Attack", lo(kNoteAdsrSecondsRange), hi(kNoteAdsrSecondsRange), 0.001f, 2.0f, "s"},
        {"loop_note_decay", "Note Decay", lo(kNoteAdsrSecondsRange), hi(kNoteAdsrSecondsRange), 0.001f, 0.05f, "s"},
        {"loop_note_sustain", "Note Sustain", lo(kNoteAdsrSustainRange), hi(kNoteAdsrSustainRange), 0.001f, 1.0f, ""},
        {"loop_note_release", "Note Release", lo(kNoteAdsrSecondsRange), hi(kNoteAdsrSecondsRange), 0.001f, 2.0f, "s"},
        {"loop_note_start_percent", "Note Start %", lo(kNoteStartPercentRange), hi(kNoteStartPercentRange), 0.01f,
         0.0f, "%"},
        {"loop_fade_time_seconds", "Fade Time", lo(kCrossfadeTimeSecondsRange), hi(kCrossfadeTimeSecondsRange),
         0.001f, 0.1f, "s"},
        {"loop_tape_stop_mode", "Tape Stop", 0.0f, 3.0f, 1.0f, 0.0f, ""},
        {"loop_daw_sync_enabled", "DAW Sync", 0.0f, 1.0f, 1.0f, 0.0f, ""},
        {"loop_midi_channel_mode", "MIDI CH", 0.0f, 17.0f, 1.0f, 0.0f, ""},
        {"loop_note_mode", "Note Mode", 0.0f, 1.0f, 1.0f, 0.0f, ""},
        {"loop_record_mode", "Record Mode", 0.0f, 1.0f, 1.0f, 0.0f, ""},
    }};
    // Slot 1 lands at index 28 and slot 15 at index 42, just before the entries set by hand.
    for (int slot = 1; slot <= 15; ++slot)
        table[static_cast<std::size_t>(kHostInputSlotFirstParam + slot - 1)] = {
            "loop_input_slot_" + std::to_string(slot), "Input Loop " + std::to_string(slot), 0.0f, 100.0f, 0.01f,
            0.0f, "%"};
    table[43] = {"loop_reset_every_seconds", "Reset Every", lo(kNoteResetEverySecondsRange),
                 hi(kNoteResetEverySecondsRange), 0.0001f, 0.0f, "s"};
    table[44] = {"loop_reset_to_percent", "Reset To", lo(kNoteResetToPercentRange), hi(kNoteResetToPercentRange),
                 0.01f, 0.0f, "%"};
    // Both the minimum and the default sit at the bypass sentinel, so this range starts there
    // rather than at the cutoff range's minimum.
    table[45] = {"loop_record_keep_freq", "Record Keep Freq", static_cast<float>(kRecordKeepFilterBypassSentinelHz),
                 hi(kRecordKeepFilterCutoffHzRange), 0.1f, static_cast<float>(kRecordKeepFilterBypassSentinelHz), "Hz"};
    table[46] = {"loop_input_live", "Input Live", 0.0f, 100.0f, 0.01f, 100.0f, "%"};
    return table;
}
} // namespace

const HostParameterSpec& hostParameterSpec(int index)
{
    // Built on the first call, and C++ makes that first initialisation thread-safe. index must be
    // 0 to 46, since nothing checks it.
    static const auto table = makeTable();
    return table[static_cast<std::size_t>(index)];
}

bool hostPostHighpassMeansOff(float hz)
{
    // Written as a negated greater-than so that NaN also counts as off, along with anything at or
    // below the minimum.
    return !(hz > static_cast<float>(kFilterCutoffHzRange.min));
}

double bassFrequencyHzForNote(float note)
{
    // Rounded to a whole note, then equal temperament with note 69 at 440 Hz. So 36 gives about
    // 65.4 Hz, 24 gives about 32.7 Hz, and 36.4 gives the same as 36.
    const double n = std::round(static_cast<double>(note));
    return 440.0 * std::pow(2.0, (n - 69.0) / 12.0);
}

} // namespace tolv
