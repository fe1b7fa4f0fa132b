#pragma once

#include "plugin/control/ControlState.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tolv
{

// Loop settings compared as 8-byte words: bit i of a mask stands for the word
// at byte 8 * i, which holds one double or the integer fields of that word.
static_assert(std::is_trivially_copyable_v<ImportLoopParams> && std::is_standard_layout_v<ImportLoopParams>);
static_assert(sizeof(ImportLoopParams) % 8 == 0 && sizeof(ImportLoopParams) <= 64 * 8);

inline constexpr int kLoopParamWords = static_cast<int>(sizeof(ImportLoopParams) / 8);

constexpr std::uint64_t paramWordBit(std::size_t offset)
{
    return std::uint64_t{1} << (offset / 8);
}

#define TOLV_PARAM_BIT(field) paramWordBit(offsetof(ImportLoopParams, field))

// The words holding integers (and their padding) rather than one double.
inline constexpr std::uint64_t kIntegerParamWords =
    TOLV_PARAM_BIT(tapeStopMode) | TOLV_PARAM_BIT(midiChannelMode) | TOLV_PARAM_BIT(noteMode) |
    TOLV_PARAM_BIT(recordMode) | TOLV_PARAM_BIT(dawSyncEnabled);
inline constexpr std::uint64_t kWindowParamWords = TOLV_PARAM_BIT(loopStartSeconds) | TOLV_PARAM_BIT(loopLengthSeconds);
inline constexpr std::uint64_t kRoutingParamWords =
    TOLV_PARAM_BIT(inputLivePercent) |
    (((std::uint64_t{1} << control::kMaxLoops) - 1) << (offsetof(ImportLoopParams, loopInputPercentByLoopNumber) / 8));
// The words clampForLoopSnapshot changes.
inline constexpr std::uint64_t kSnapshotClampedParamWords =
    TOLV_PARAM_BIT(volumeDb) | TOLV_PARAM_BIT(tapeStopMode) | TOLV_PARAM_BIT(midiChannelMode) |
    TOLV_PARAM_BIT(noteMode) | TOLV_PARAM_BIT(recordMode) | TOLV_PARAM_BIT(inputLivePercent);
inline constexpr std::uint64_t kNoteParamWords =
    TOLV_PARAM_BIT(noteAttackSeconds) | TOLV_PARAM_BIT(noteDecaySeconds) | TOLV_PARAM_BIT(noteSustainLevel) |
    TOLV_PARAM_BIT(noteReleaseSeconds) | TOLV_PARAM_BIT(noteStartPercent) | TOLV_PARAM_BIT(resetEverySeconds) |
    TOLV_PARAM_BIT(resetToPercent);

#undef TOLV_PARAM_BIT

static_assert(offsetof(ImportLoopParams, pan) % 8 == 0 && offsetof(ImportLoopParams, tapeStopMode) % 8 == 0 &&
              offsetof(ImportLoopParams, postLowpassFrequencyHz) % 8 == 0 &&
              offsetof(ImportLoopParams, midiChannelMode) % 8 == 0 &&
              offsetof(ImportLoopParams, noteMode) / 8 == offsetof(ImportLoopParams, midiChannelMode) / 8 &&
              offsetof(ImportLoopParams, inputLivePercent) % 8 == 0 &&
              offsetof(ImportLoopParams, dawSyncEnabled) % 8 == 0 &&
              offsetof(ImportLoopParams, loopInputPercentByLoopNumber) % 8 == 0,
              "every double must fill a word of its own");
// A field added or moved must be placed in the word masks above.
static_assert(sizeof(ImportLoopParams) == 47 * 8, "the loop settings changed: check the word masks");

inline constexpr std::uint64_t kAllParamWords =
    kLoopParamWords == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << kLoopParamWords) - 1;
inline constexpr std::uint64_t kDoubleParamWords = kAllParamWords & ~kIntegerParamWords;

// The words whose bytes differ, padding included.
std::uint64_t differingParamWords(const ImportLoopParams& now, const ImportLoopParams& before);

// The rest is inline: callers pass the few words a block moved.
namespace paramwords
{
// differingParamWords without the vector path the processor may pick at start-up.
std::uint64_t differingWordsPortable(const ImportLoopParams& now, const ImportLoopParams& before);

inline double asDouble(const ImportLoopParams& params, int word)
{
    double value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&params) + 8 * word, sizeof(value));
    return value;
}

constexpr int wordOf(std::size_t offset)
{
    return static_cast<int>(offset / 8);
}

// Integer words compare field by field: padding never counts.
inline bool integerWordChanged(const ImportLoopParams& a, const ImportLoopParams& b, int word)
{
    switch (word)
    {
    case wordOf(offsetof(ImportLoopParams, tapeStopMode)):
        return a.tapeStopMode != b.tapeStopMode;
    case wordOf(offsetof(ImportLoopParams, midiChannelMode)):
        return a.midiChannelMode != b.midiChannelMode || a.noteMode != b.noteMode;
    case wordOf(offsetof(ImportLoopParams, recordMode)):
        return a.recordMode != b.recordMode;
    case wordOf(offsetof(ImportLoopParams, dawSyncEnabled)):
        return a.dawSyncEnabled != b.dawSyncEnabled;
    default:
        return true;
    }
}
} // namespace paramwords

// Of the given words, those whose values differ as the loop's fields compare
// (!(a == b) for doubles, so 0.0 and -0.0 agree). Bitwise-equal NaNs are
// not found here: see nanParamWords.
inline std::uint64_t changedParamValues(const ImportLoopParams& now, const ImportLoopParams& before,
                                        std::uint64_t words)
{
    std::uint64_t changed = 0;
    for (std::uint64_t rest = words & kAllParamWords; rest != 0; rest &= rest - 1)
    {
        const int word = __builtin_ctzll(rest);
        const std::uint64_t bit = std::uint64_t{1} << word;
        const bool moved = (bit & kIntegerParamWords) != 0
                               ? paramwords::integerWordChanged(now, before, word)
                               : !(paramwords::asDouble(now, word) == paramwords::asDouble(before, word));
        if (moved)
            changed |= bit;
    }
    return changed;
}

// Of the given words, the doubles holding NaN.
inline std::uint64_t nanParamWords(const ImportLoopParams& params, std::uint64_t words)
{
    std::uint64_t nans = 0;
    for (std::uint64_t rest = words & kDoubleParamWords; rest != 0; rest &= rest - 1)
    {
        const int word = __builtin_ctzll(rest);
        if (std::isnan(paramwords::asDouble(params, word)))
            nans |= std::uint64_t{1} << word;
    }
    return nans;
}

// Copies the given words.
inline void copyParamWords(ImportLoopParams& to, const ImportLoopParams& from, std::uint64_t words)
{
    auto* target = reinterpret_cast<unsigned char*>(&to);
    const auto* source = reinterpret_cast<const unsigned char*>(&from);
    for (std::uint64_t rest = words & kAllParamWords; rest != 0; rest &= rest - 1)
    {
        const int word = __builtin_ctzll(rest);
        std::memcpy(target + 8 * word, source + 8 * word, 8);
    }
}

} // namespace tolv
