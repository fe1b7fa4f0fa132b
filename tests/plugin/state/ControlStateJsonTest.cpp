/*
 * Checks the JSON form of control state: written state must read back field for field and rewrite
 * to the same text. Old schemas, wrong types, out-of-range values and unknown loops must fall back
 * rather than fail. Global LFO indices must shift by schema version. Reading goes through read(),
 * which passes a default global state, kGlobalDefaults and a loop lookup in which only loops 1 and
 * 3 exist.
 */
#include "plugin/state/ControlStateJson.h"

#include "engine/core/ParameterRanges.h"

#include <gtest/gtest.h>

namespace tolv::state
{
namespace
{

// Loops 1 and 3 exist, with their default settings.
std::optional<ImportLoopParams> loopsOneAndThree(int number)
{
    // Loop lookup for the reader: loops missing here are dropped from the result.
    if (number == 1 || number == 3)
        return ImportLoopParams{};
    return std::nullopt;
}

std::optional<ControlStateFromJson> read(const std::string& text)
{
    return readControlStateJson(text, RuntimeGlobalControlState{}, kGlobalDefaults, loopsOneAndThree);
}

// Every value differs from its default, and 1/3 has no exact binary form, so the EXPECT_EQ checks
// below prove full double precision survives the round trip.
RuntimeLoopControlState editedLoop()
{
    RuntimeLoopControlState state;
    state.pan = -0.25;
    state.volumeDb = -160.0;
    state.loopStartSeconds = 1.0 / 3.0;
    state.loopLengthSeconds = 2.125;
    state.recordMode = 2;
    state.dawSyncEnabled = true;
    state.loopInputPercentByLoopNumber[2] = 37.5;
    state.lfos[5] = ControlLfoSlot{true, true, -0.5, 0.75, 3.25, 0.1};
    state.lfos[46] = ControlLfoSlot{false, true, 0.0, 1.0, 2.0, 0.0};
    return state;
}

TEST(ControlStateJson, WrittenStateReadsBackAndWritesTheSameText)
{
    RuntimeGlobalControlState global;
    global.inputDb = -3.5;
    global.lengthQuantizeMode = 4;
    global.rateScaleMode = 2;
    global.recordChainEnabled = true;
    global.lfos[65] = ControlLfoSlot{true, true, 10.0, 20.0, 8.0, 0.5};
    const RuntimeLoopControlState loop = editedLoop();
    // Loop 1 is passed without state and loop 3 with the edited state; only loop 3 comes back in
    // the parsed loops.
    const std::string text = buildControlStateJson(1, 3, global, {{1, nullptr}, {3, &loop}});
    EXPECT_NE(text.find('\n'), std::string::npos);
    EXPECT_NE(text.find("\"volumeDb\": -160.0"), std::string::npos);
    EXPECT_LT(text.find("\"pan\""), text.find("\"volumeDb\"")); // keys in their order

    const auto parsed = read(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->activeLoopIndex, 1);
    EXPECT_EQ(parsed->activeLoopNumber, 3);
    ASSERT_EQ(parsed->loops.size(), 1u);
    EXPECT_EQ(parsed->loops[0].first, 3);
    const RuntimeLoopControlState& back = parsed->loops[0].second;
    EXPECT_TRUE(back.applyPending);
    EXPECT_EQ(back.volumeDb, -160.0);
    EXPECT_EQ(back.loopStartSeconds, 1.0 / 3.0);
    EXPECT_EQ(back.recordMode, 2);
    EXPECT_TRUE(back.dawSyncEnabled);
    EXPECT_EQ(back.lfos[5].period, 3.25);
    EXPECT_TRUE(back.lfos[46].initialized);
    EXPECT_EQ(parsed->global.lengthQuantizeMode, 4);
    EXPECT_EQ(parsed->global.dryDb, kGlobalDefaults.dryDb); // missing: the current value
    EXPECT_TRUE(parsed->global.lfos[65].enabled);

    // Writing the parsed state gives the same text as writing the original, so a read–write cycle
    // is stable.
    EXPECT_EQ(buildControlStateJson(1, 3, parsed->global, {{1, nullptr}, {3, &back}}),
              buildControlStateJson(1, 3, parsed->global, {{1, nullptr}, {3, &loop}}));
}

TEST(ControlStateJson, OldAndWrongTypedValuesFallBackSafely)
{
    // Every field here is of the wrong type, out of range or from schema 1; the expectations show
    // what each falls back to, e.g. 2.9 for tapeStopMode becomes 2 and 250 % becomes 100 %.
    const auto parsed = read(R"({
        "schemaVersion": 1,
        "global": {"rateScaleMode": 9.7, "recordChainEnabled": 1,
                   "lfos": [{"index": 28, "enabled": true}, {"index": 3, "initialized": true}, {"index": 99}]},
        "loops": [{"loopNumber": 1, "volumeDb": null, "recordMode": true, "tapeStopMode": 2.9,
                   "inputLivePercent": 250, "dawSyncEnabled": 1, "bufferKeepFilterCutoffHz": 5,
                   "loopInputPercentByLoopNumber": ["x", -5, 150, 20]},
                  {"loopNumber": 2, "pan": 1}, "not an object"]
    })");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->global.lfos[47].enabled); // schema 1: index 28 moved up by 19
    EXPECT_TRUE(parsed->global.lfos[3].initialized);
    EXPECT_EQ(parsed->global.rateScaleMode, 3);
    EXPECT_FALSE(parsed->global.lengthQuantizeMode.has_value());
    EXPECT_EQ(parsed->global.recordChainEnabled, false);
    ASSERT_EQ(parsed->loops.size(), 1u); // loop 2 does not exist
    const RuntimeLoopControlState& loop = parsed->loops[0].second;
    EXPECT_EQ(loop.volumeDb, kLoopVolumeSilentFloorDb); // silence stays silence
    EXPECT_EQ(loop.recordMode, 0);
    EXPECT_EQ(loop.tapeStopMode, 2);
    EXPECT_EQ(loop.inputLivePercent, 100.0);
    EXPECT_FALSE(loop.dawSyncEnabled);
    EXPECT_EQ(loop.bufferKeepFilterCutoffHz, clampRecordKeepFilterCutoffHz(5.0));
    EXPECT_EQ(loop.loopInputPercentByLoopNumber[0], 0.0);
    EXPECT_EQ(loop.loopInputPercentByLoopNumber[1], 100.0);
    EXPECT_EQ(loop.loopInputPercentByLoopNumber[2], 20.0);
    EXPECT_EQ(loop.pan, 0.0);

    // Empty, non-object and malformed text all return no state rather than partial data.
    for (const char* notAnObject : {"", "[]", "42", "{broken", "null"})
        EXPECT_FALSE(read(notAnObject).has_value()) << notAnObject;
}

TEST(ControlStateJson, GlobalLfoIndicesMoveWithTheirSchema)
{
    struct Case
    {
        int schema, index, expected;
    };
    // Each schema pairs the last index that stays put with the first that moves to 47: schema 1
    // shifts from 28 (+19), 2 from 43, 3 from 45 and 4 from 46; schema 5 and negative indices stay
    // unchanged.
    for (const Case c : {Case{1, 27, 27}, {1, 28, 47}, {2, 42, 42}, {2, 43, 47}, {3, 44, 44}, {3, 45, 47},
                         {4, 45, 45}, {4, 46, 47}, {5, 46, 46}, {1, -1, -1}})
        EXPECT_EQ(migrateGlobalLfoIndex(c.schema, c.index), c.expected) << c.schema << "/" << c.index;
}

} // namespace
} // namespace tolv::state
