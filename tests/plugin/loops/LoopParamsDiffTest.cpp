/*
 * Tests the word-level comparison of ImportLoopParams, which treats the struct as a sequence of
 * words with one mask bit each. differingParamWords and the portable version must agree on which
 * words differ in bytes. changedParamValues narrows that mask to words whose values differ as the
 * fields compare. copyParamWords copies the chosen words, and nanParamWords finds NaN doubles
 * among the words asked. Expected masks are built from offsetof, so they follow the struct's
 * layout.
 */
#include "plugin/loops/LoopParamsDiff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace tolv::test
{
namespace
{

// Gives the mask bit of the word holding the byte at offset.
std::uint64_t bitOf(std::size_t offset)
{
    return paramWordBit(offset);
}

// Settings whose padding bytes hold a pattern, as a copy made by any means may.
ImportLoopParams withPadding(const ImportLoopParams& params, unsigned char fill)
{
    ImportLoopParams copy;
    // Fills the whole object, padding included, before the fields are written over it.
    std::memset(static_cast<void*>(&copy), fill, sizeof(copy));
    auto* bytes = reinterpret_cast<unsigned char*>(&copy);
    auto field = [&](std::size_t offset, const void* value, std::size_t size) {
        std::memcpy(bytes + offset, value, size);
    };
    // Every field written by itself, so the padding between keeps the fill.
#define TOLV_COPY_FIELD(name) field(offsetof(ImportLoopParams, name), &params.name, sizeof(params.name))
    TOLV_COPY_FIELD(pan);
    TOLV_COPY_FIELD(volumeDb);
    TOLV_COPY_FIELD(inputWriteGain);
    TOLV_COPY_FIELD(bufferKeepGain);
    TOLV_COPY_FIELD(bufferKeepFilterCutoffHz);
    TOLV_COPY_FIELD(loopStartSeconds);
    TOLV_COPY_FIELD(loopLengthSeconds);
    TOLV_COPY_FIELD(playbackRate);
    TOLV_COPY_FIELD(fadeTimeSeconds);
    TOLV_COPY_FIELD(sendBus1);
    TOLV_COPY_FIELD(tapeBias);
    TOLV_COPY_FIELD(tapePregain);
    TOLV_COPY_FIELD(tapeBassFrequency);
    TOLV_COPY_FIELD(tapeBassBoost);
    TOLV_COPY_FIELD(tapeBassQ);
    TOLV_COPY_FIELD(tapeStopMode);
    TOLV_COPY_FIELD(postLowpassFrequencyHz);
    TOLV_COPY_FIELD(postLowpassQ);
    TOLV_COPY_FIELD(postHighpassFrequencyHz);
    TOLV_COPY_FIELD(postHighpassQ);
    TOLV_COPY_FIELD(noteAttackSeconds);
    TOLV_COPY_FIELD(noteDecaySeconds);
    TOLV_COPY_FIELD(noteSustainLevel);
    TOLV_COPY_FIELD(noteReleaseSeconds);
    TOLV_COPY_FIELD(noteStartPercent);
    TOLV_COPY_FIELD(resetEverySeconds);
    TOLV_COPY_FIELD(resetToPercent);
    TOLV_COPY_FIELD(midiChannelMode);
    TOLV_COPY_FIELD(noteMode);
    TOLV_COPY_FIELD(recordMode);
    TOLV_COPY_FIELD(inputLivePercent);
    TOLV_COPY_FIELD(dawSyncEnabled);
    // The routing array is copied in one piece; bytes between the listed fields keep the fill.
    TOLV_COPY_FIELD(loopInputPercentByLoopNumber);
#undef TOLV_COPY_FIELD
    return copy;
}

TEST(LoopParamsDiff, FindsEachMovedWordAndComparesValuesAsTheFieldsDo)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        std::string name;
        std::function<void(ImportLoopParams&)> change;
        std::uint64_t differing; // bytes
        std::uint64_t changed;   // values
    };
    const std::uint64_t pan = bitOf(offsetof(ImportLoopParams, pan));
    // 15 * 8 is the byte offset of element 15 when each element is 8 bytes, giving the last word
    // in the struct.
    const std::uint64_t lastRoute = bitOf(offsetof(ImportLoopParams, loopInputPercentByLoopNumber) + 15 * 8);
    // midiChannelMode and noteMode share one word, so the noteMode case expects this bit.
    const std::uint64_t modes = bitOf(offsetof(ImportLoopParams, midiChannelMode));
    const Case cases[] = {
        {"nothing", [](ImportLoopParams&) {}, 0, 0},
        {"the first word", [](ImportLoopParams& p) { p.pan = 0.25; }, pan, pan},
        {"the last word (past the pairs)", [](ImportLoopParams& p) { p.loopInputPercentByLoopNumber[15] = 5.0; },
         lastRoute, lastRoute},
        {"two words of one pair and a far one",
         [](ImportLoopParams& p) { p.pan = 0.1, p.volumeDb = -3.0, p.resetToPercent = 9.0; },
         pan | bitOf(offsetof(ImportLoopParams, volumeDb)) | bitOf(offsetof(ImportLoopParams, resetToPercent)),
         pan | bitOf(offsetof(ImportLoopParams, volumeDb)) | bitOf(offsetof(ImportLoopParams, resetToPercent))},
        {"the second integer of a word", [](ImportLoopParams& p) { p.noteMode = 1; }, modes, modes},
        {"the flag", [](ImportLoopParams& p) { p.dawSyncEnabled = true; },
         bitOf(offsetof(ImportLoopParams, dawSyncEnabled)), bitOf(offsetof(ImportLoopParams, dawSyncEnabled))},
        {"minus zero differs in bytes only", [](ImportLoopParams& p) { p.pan = -0.0; }, pan, 0},
        {"a NaN is a change", [&](ImportLoopParams& p) { p.pan = nan; }, pan, pan},
    };
    // A default-constructed value is the base every case changes.
    const ImportLoopParams before;
    for (const auto& c : cases)
    {
        ImportLoopParams now = before;
        c.change(now);
        const std::uint64_t differing = differingParamWords(now, before);
        EXPECT_EQ(differing, c.differing) << c.name;
        // The portable implementation must find the same words as the default one.
        EXPECT_EQ(paramwords::differingWordsPortable(now, before), c.differing) << c.name;
        // -0.0 and 0.0 compare equal as doubles, so that case differs in bytes but changes no
        // value; a NaN never compares equal, so it counts as a change.
        EXPECT_EQ(changedParamValues(now, before, differing), c.changed) << c.name;
        ImportLoopParams copy = before;
        // Copying only the differing words must make the copy identical to now in every word.
        copyParamWords(copy, now, differing);
        EXPECT_EQ(differingParamWords(copy, now), 0u) << c.name;
    }
}

TEST(LoopParamsDiff, PaddingDiffersInBytesButNeverInValue)
{
    ImportLoopParams params;
    params.tapeStopMode = 2;
    params.recordMode = 1;
    params.dawSyncEnabled = true;
    const ImportLoopParams zeros = withPadding(params, 0x00);
    const ImportLoopParams ones = withPadding(params, 0xFF);
    // Fields are equal and only the padding fill differs, so any differing word must hold padding.
    const std::uint64_t differing = differingParamWords(ones, zeros);
    EXPECT_EQ(paramwords::differingWordsPortable(ones, zeros), differing);
    EXPECT_NE(differing, 0u);
    // Padding only appears in words of kIntegerParamWords.
    EXPECT_EQ(differing & ~kIntegerParamWords, 0u);
    // No value changed, even though bytes did.
    EXPECT_EQ(changedParamValues(ones, zeros, differing), 0u);
}

TEST(LoopParamsDiff, NanWordsAreFoundOnlyAmongTheDoublesAsked)
{
    ImportLoopParams params;
    params.sendBus1 = std::numeric_limits<double>::quiet_NaN();
    params.loopInputPercentByLoopNumber[3] = std::numeric_limits<double>::quiet_NaN();
    const std::uint64_t send = bitOf(offsetof(ImportLoopParams, sendBus1));
    const std::uint64_t route = bitOf(offsetof(ImportLoopParams, loopInputPercentByLoopNumber) + 3 * 8);
    // Both NaNs are found when every word is asked; only the asked words count in the calls below.
    EXPECT_EQ(nanParamWords(params, kAllParamWords), send | route);
    EXPECT_EQ(nanParamWords(params, send), send);
    EXPECT_EQ(nanParamWords(params, kAllParamWords & ~send & ~route), 0u);
}

} // namespace
} // namespace tolv::test
