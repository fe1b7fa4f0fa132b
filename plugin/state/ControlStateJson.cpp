/*
 * Writes the control state as indented JSON and reads it back. The state covers the global
 * settings, each loop's settings and routing, and the LFO slots. ordered_json keeps keys in
 * insertion order, so the output follows the field tables and the order of the write calls. On
 * reading, the global state starts from the published one, and each loop starts from the current
 * params of the loop with that number. Only keys of the expected JSON type override those starting
 * values. Global LFO indexes written under older schema versions are moved to their present slots
 * by migrateGlobalLfoIndex.
 */
#include "ControlStateJson.h"

#include "engine/core/ParameterRanges.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tolv::state
{
namespace
{

using Json = nlohmann::ordered_json;

// A loop key and the member it names: a number, an integer or a flag.
struct LoopField
{
    const char* key;
    // The helpers below set exactly one of these pointers. loopObject and readLoop test number,
    // then integer, and take flag otherwise.
    double ImportLoopParams::*number = nullptr;
    std::int32_t ImportLoopParams::*integer = nullptr;
    bool ImportLoopParams::*flag = nullptr;
};

LoopField number(const char* key, double ImportLoopParams::*member) { return {key, member, nullptr, nullptr}; }
LoopField integer(const char* key, std::int32_t ImportLoopParams::*member) { return {key, nullptr, member, nullptr}; }
LoopField flag(const char* key, bool ImportLoopParams::*member) { return {key, nullptr, nullptr, member}; }

// In the order they are written.
const LoopField kLoopFields[] = {
    number("pan", &ImportLoopParams::pan),
    number("volumeDb", &ImportLoopParams::volumeDb),
    number("inputWriteGain", &ImportLoopParams::inputWriteGain),
    number("bufferKeepGain", &ImportLoopParams::bufferKeepGain),
    number("bufferKeepFilterCutoffHz", &ImportLoopParams::bufferKeepFilterCutoffHz),
    number("loopStartSeconds", &ImportLoopParams::loopStartSeconds),
    number("loopLengthSeconds", &ImportLoopParams::loopLengthSeconds),
    number("playbackRate", &ImportLoopParams::playbackRate),
    number("fadeTimeSeconds", &ImportLoopParams::fadeTimeSeconds),
    number("sendBus1", &ImportLoopParams::sendBus1),
    number("tapeBias", &ImportLoopParams::tapeBias),
    number("tapePregain", &ImportLoopParams::tapePregain),
    number("tapeBassFrequency", &ImportLoopParams::tapeBassFrequency),
    number("tapeBassBoost", &ImportLoopParams::tapeBassBoost),
    number("tapeBassQ", &ImportLoopParams::tapeBassQ),
    integer("tapeStopMode", &ImportLoopParams::tapeStopMode),
    number("postLowpassFrequencyHz", &ImportLoopParams::postLowpassFrequencyHz),
    number("postLowpassQ", &ImportLoopParams::postLowpassQ),
    number("postHighpassFrequencyHz", &ImportLoopParams::postHighpassFrequencyHz),
    number("postHighpassQ", &ImportLoopParams::postHighpassQ),
    number("noteAttackSeconds", &ImportLoopParams::noteAttackSeconds),
    number("noteDecaySeconds", &ImportLoopParams::noteDecaySeconds),
    number("noteSustainLevel", &ImportLoopParams::noteSustainLevel),
    number("noteReleaseSeconds", &ImportLoopParams::noteReleaseSeconds),
    number("noteStartPercent", &ImportLoopParams::noteStartPercent),
    number("resetEverySeconds", &ImportLoopParams::resetEverySeconds),
    number("resetToPercent", &ImportLoopParams::resetToPercent),
    integer("midiChannelMode", &ImportLoopParams::midiChannelMode),
    integer("noteMode", &ImportLoopParams::noteMode),
    integer("recordMode", &ImportLoopParams::recordMode),
    number("inputLivePercent", &ImportLoopParams::inputLivePercent),
    flag("dawSyncEnabled", &ImportLoopParams::dawSyncEnabled),
};

// A global key, the state field it sets and the snapshot value it falls back to.
struct GlobalNumberField
{
    const char* key;
    std::optional<double> RuntimeGlobalControlState::*state;
    double GlobalUiSnapshot::*current;
};

// The global numbers are split in two so that, on writing, the two mode keys fall between
// input/dry/wet and the rest.
const GlobalNumberField kGlobalNumbersBeforeModes[] = {
    {"inputDb", &RuntimeGlobalControlState::inputDb, &GlobalUiSnapshot::inputDb},
    {"dryDb", &RuntimeGlobalControlState::dryDb, &GlobalUiSnapshot::dryDb},
    {"wetDb", &RuntimeGlobalControlState::wetDb, &GlobalUiSnapshot::wetDb},
};

// The JSON key "lengthQuantizeBpm" maps to the state's lengthQuantizeBpm but falls back to the
// snapshot's quantizeBpm.
const GlobalNumberField kGlobalNumbersAfterModes[] = {
    {"lengthQuantizeBpm", &RuntimeGlobalControlState::lengthQuantizeBpm, &GlobalUiSnapshot::quantizeBpm},
    {"reverbPredelayMs", &RuntimeGlobalControlState::reverbPredelayMs, &GlobalUiSnapshot::reverbPredelayMs},
    {"reverbInputAmountPercent", &RuntimeGlobalControlState::reverbInputAmountPercent,
     &GlobalUiSnapshot::reverbInputAmountPercent},
    {"reverbInputLowpassHz", &RuntimeGlobalControlState::reverbInputLowpassHz, &GlobalUiSnapshot::reverbInputLowpassHz},
    {"reverbInputHighpassHz", &RuntimeGlobalControlState::reverbInputHighpassHz,
     &GlobalUiSnapshot::reverbInputHighpassHz},
    {"reverbDampingHz", &RuntimeGlobalControlState::reverbDampingHz, &GlobalUiSnapshot::reverbDampingHz},
    {"reverbModFrequencyHz", &RuntimeGlobalControlState::reverbModFrequencyHz, &GlobalUiSnapshot::reverbModFrequencyHz},
    {"reverbModDepthMs", &RuntimeGlobalControlState::reverbModDepthMs, &GlobalUiSnapshot::reverbModDepthMs},
    {"reverbShimmerPercent", &RuntimeGlobalControlState::reverbShimmerPercent, &GlobalUiSnapshot::reverbShimmerPercent},
};

struct GlobalFlagField
{
    const char* key;
    std::optional<bool> RuntimeGlobalControlState::*state;
    bool GlobalUiSnapshot::*current;
};

const GlobalFlagField kGlobalFlags[] = {
    {"recordChainEnabled", &RuntimeGlobalControlState::recordChainEnabled, &GlobalUiSnapshot::recordChainEnabled},
    {"autoTruncationEnabled", &RuntimeGlobalControlState::autoTruncationEnabled,
     &GlobalUiSnapshot::autoTruncationEnabled},
};

// Slots that are neither enabled nor initialized are left out. Each written entry therefore
// carries its own index, and readLfos places it by that index. With only slots 0 and 5 in use, the
// array has two objects, with index 0 and index 5.
Json lfoArray(const ControlLfoSlot* slots, int count)
{
    Json array = Json::array();
    for (int index = 0; index < count; ++index)
    {
        const ControlLfoSlot& slot = slots[index];
        if (!slot.enabled && !slot.initialized)
            continue;
        array.push_back(Json{{"index", index},   {"enabled", slot.enabled}, {"initialized", slot.initialized},
                             {"min", slot.min},   {"max", slot.max},         {"period", slot.period},
                             {"phase", slot.phase}});
    }
    return array;
}

// Writes every table field in table order, then the full routing array, then the loop's LFOs.
Json loopObject(int loopNumber, const RuntimeLoopControlState& state)
{
    Json object = Json::object();
    object["loopNumber"] = loopNumber;
    for (const LoopField& field : kLoopFields)
    {
        // On writing, volumeDb alone passes through storableLoopVolumeDb; every other number is
        // written as held.
        if (field.number != nullptr)
            object[field.key] = field.number == &ImportLoopParams::volumeDb ? storableLoopVolumeDb(state.volumeDb)
                                                                             : state.*field.number;
        else if (field.integer != nullptr)
            object[field.key] = state.*field.integer;
        else
            object[field.key] = state.*field.flag;
    }
    Json routing = Json::array();
    for (const double percent : state.loopInputPercentByLoopNumber)
        routing.push_back(percent);
    object["loopInputPercentByLoopNumber"] = std::move(routing);
    object["lfos"] = lfoArray(state.lfos, control::kLoopParameterCount);
    return object;
}

// Only fields that hold a value are written, so a missing key means the field was unset in this
// state.
Json globalObject(const RuntimeGlobalControlState& global)
{
    Json object = Json::object();
    for (const GlobalNumberField& field : kGlobalNumbersBeforeModes)
        if (const auto& value = global.*field.state)
            object[field.key] = *value;
    if (global.lengthQuantizeMode)
        object["lengthQuantizeMode"] = static_cast<int>(*global.lengthQuantizeMode);
    if (global.rateScaleMode)
        object["rateScaleMode"] = static_cast<int>(*global.rateScaleMode);
    for (const GlobalNumberField& field : kGlobalNumbersAfterModes)
        if (const auto& value = global.*field.state)
            object[field.key] = *value;
    for (const GlobalFlagField& field : kGlobalFlags)
        if (const auto& value = global.*field.state)
            object[field.key] = *value;
    if (global.recordThresholdDb)
        object["recordThresholdDb"] = *global.recordThresholdDb;
    // Global LFOs span kParameterCount slots, while loop LFOs span kLoopParameterCount.
    object["lfos"] = lfoArray(global.lfos, control::kParameterCount);
    return object;
}

double numberOr(const Json& object, const char* key, double fallback)
{
    const auto found = object.find(key);
    // Only JSON numbers count: a string "0.5", a null or a boolean falls back.
    return found != object.end() && found->is_number() ? found->get<double>() : fallback;
}

bool flagOr(const Json& object, const char* key, bool fallback)
{
    const auto found = object.find(key);
    // Only JSON booleans count: 1 or "true" falls back.
    return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// Truncated towards zero and held inside [low, high].
long long truncatedInRange(double value, long long low, long long high)
{
    // NaN maps to the low bound, because the clamp below can't order it.
    if (std::isnan(value))
        return low;
    // Truncating before the clamp gives 3.9 → 3 and -3.9 → -3. With int32 bounds, 1e12 becomes
    // 2147483647.
    return static_cast<long long>(std::clamp(std::trunc(value), static_cast<double>(low), static_cast<double>(high)));
}

// Holding the value inside the int32 range first means the final cast can't overflow. For example,
// 2.7 reads as 2.
std::int32_t integerOr(const Json& object, const char* key, std::int32_t fallback)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number())
        return fallback;
    return static_cast<std::int32_t>(truncatedInRange(found->get<double>(), std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
}

// Fills slots[index] for every LFO object whose (migrated) index is below count.
template <typename Migrate>
void readLfos(const Json& owner, ControlLfoSlot* slots, int count, Migrate migrate)
{
    const auto found = owner.find("lfos");
    if (found == owner.end() || !found->is_array())
        return;
    for (const Json& entry : *found)
    {
        if (!entry.is_object())
            continue;
        // A missing or non-numeric index reads as -1, and no migration case changes a negative
        // index, so the entry is skipped. The same happens to any index that lands at or past
        // count after migration.
        const int index = migrate(integerOr(entry, "index", -1));
        if (index < 0 || index >= count)
            continue;
        // Every entry builds a fresh slot, and keys it lacks take 0, 1, 2 and 0 for min, max,
        // period and phase. A later entry with the same index replaces an earlier one.
        ControlLfoSlot slot;
        slot.enabled = flagOr(entry, "enabled", false);
        slot.initialized = flagOr(entry, "initialized", false);
        slot.min = numberOr(entry, "min", 0.0);
        slot.max = numberOr(entry, "max", 1.0);
        slot.period = numberOr(entry, "period", 2.0);
        slot.phase = numberOr(entry, "phase", 0.0);
        slots[index] = slot;
    }
}

// Every number and flag in the tables ends up set: to the JSON value, or else to the current
// snapshot value. lengthQuantizeMode is written only when present and otherwise keeps the
// published value. rateScaleMode falls back to the snapshot and is then held to 0..3, so 9.5 would
// read as 3.
void readGlobal(const Json& object, int schema, const GlobalUiSnapshot& current, RuntimeGlobalControlState& global)
{
    for (const GlobalNumberField& field : kGlobalNumbersBeforeModes)
        global.*field.state = numberOr(object, field.key, current.*field.current);
    for (const GlobalNumberField& field : kGlobalNumbersAfterModes)
        global.*field.state = numberOr(object, field.key, current.*field.current);
    if (const auto mode = object.find("lengthQuantizeMode"); mode != object.end() && mode->is_number())
        global.lengthQuantizeMode = static_cast<std::uint8_t>(truncatedInRange(mode->get<double>(), 0, 6));
    global.rateScaleMode = static_cast<std::uint8_t>(
        truncatedInRange(numberOr(object, "rateScaleMode", current.rateScaleMode), 0, 3));
    for (const GlobalFlagField& field : kGlobalFlags)
        global.*field.state = flagOr(object, field.key, current.*field.current);
    // The threshold isn't clamped here; applyRuntimeGlobalUiState holds it to -120..0 dB when the
    // state is applied.
    global.recordThresholdDb = numberOr(object, "recordThresholdDb", current.recordThresholdDb);

    // All global LFOs are reset first, so a slot missing from the JSON ends up default instead of
    // keeping its published value.
    for (ControlLfoSlot& slot : global.lfos)
        slot = ControlLfoSlot{};
    readLfos(object, global.lfos, control::kParameterCount,
             [schema](int index) { return migrateGlobalLfoIndex(schema, index); });
}

// Starts from the loop's current params, turned into control state, so any key that is missing or
// of the wrong type keeps the current value.
RuntimeLoopControlState readLoop(const Json& object, const ImportLoopParams& current)
{
    RuntimeLoopControlState state = runtimeControlStateFromParams(current);
    for (const LoopField& field : kLoopFields)
    {
        if (field.number != nullptr)
            state.*field.number = numberOr(object, field.key, state.*field.number);
        else if (field.integer != nullptr)
            state.*field.integer = integerOr(object, field.key, state.*field.integer);
        else
            state.*field.flag = flagOr(object, field.key, state.*field.flag);
    }
    // Older chunks wrote silence as null: it stays silent.
    if (const auto volume = object.find("volumeDb"); volume != object.end() && volume->is_null())
        state.volumeDb = kLoopVolumeSilentFloorDb;
    // These clamps run after every field is read, so they cover both JSON values and fallbacks.
    state.volumeDb = storableLoopVolumeDb(state.volumeDb);
    state.bufferKeepFilterCutoffHz = clampRecordKeepFilterCutoffHz(state.bufferKeepFilterCutoffHz);
    state.inputLivePercent = std::clamp(state.inputLivePercent, 0.0, 100.0);
    if (const auto routing = object.find("loopInputPercentByLoopNumber");
        routing != object.end() && routing->is_array())
    {
        // Only numeric entries fill slots, packed in order: [10, "x", 30] fills slots 0 and 1 with
        // 10 and 30. Slots past the last number keep their current values, and entries past
        // kMaxLoops are ignored.
        std::size_t filled = 0;
        for (const Json& percent : *routing)
        {
            if (filled == control::kMaxLoops)
                break;
            if (percent.is_number())
                state.loopInputPercentByLoopNumber[filled++] = std::clamp(percent.get<double>(), 0.0, 100.0);
        }
    }
    // Loop LFO indexes are used as written, without schema migration. Loop slots aren't reset
    // first, so any slot not listed keeps what runtimeControlStateFromParams gave it.
    readLfos(object, state.lfos, control::kLoopParameterCount, [](int index) { return index; });
    state.applyPending = true;
    return state;
}

} // namespace

// A loop with no state is written as JSON null, so every other loop keeps its place in the array.
// dump(2) indents by two spaces.
std::string buildControlStateJson(int activeLoopIndex, int activeLoopNumber, const RuntimeGlobalControlState& global,
                                  const std::vector<ControlJsonLoop>& loops)
{
    Json root = Json::object();
    root["schemaVersion"] = kControlStateSchemaVersion;
    root["activeLoopIndex"] = activeLoopIndex;
    root["activeLoopNumber"] = activeLoopNumber;
    root["global"] = globalObject(global);
    Json array = Json::array();
    for (const ControlJsonLoop& loop : loops)
        array.push_back(loop.state != nullptr ? loopObject(loop.loopNumber, *loop.state) : Json());
    root["loops"] = std::move(array);
    return root.dump(2);
}

std::optional<ControlStateFromJson> readControlStateJson(const std::string& text,
                                                         const RuntimeGlobalControlState& publishedGlobal,
                                                         const GlobalUiSnapshot& currentGlobal,
                                                         const LoopParamsByNumber& loopParams)
{
    // Parsing with exceptions off turns malformed text into a discarded value. That value, or a
    // root that isn't an object, gives nullopt.
    const Json root = Json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        return std::nullopt;

    ControlStateFromJson result;
    // A missing or non-numeric version reads as 1. The value is truncated and held to 1..5, so 7
    // reads as 5 and 0.5 as 1.
    const int schema = static_cast<int>(truncatedInRange(numberOr(root, "schemaVersion", 1.0), 1, 5));
    // When "global" is absent or not an object, the published global state is returned unchanged.
    result.global = publishedGlobal;
    if (const auto global = root.find("global"); global != root.end() && global->is_object())
        readGlobal(*global, schema, currentGlobal, result.global);

    if (const auto loops = root.find("loops"); loops != root.end() && loops->is_array())
        for (const Json& object : *loops)
        {
            if (!object.is_object())
                continue;
            // A missing loopNumber reads as 0. Loops that loopParams has no params for are
            // dropped, and two entries with the same number are both appended.
            const int number = integerOr(object, "loopNumber", 0);
            if (const std::optional<ImportLoopParams> current = loopParams(number))
                result.loops.emplace_back(number, readLoop(object, *current));
        }

    // A missing active loop number or index reads as -1.
    result.activeLoopNumber = integerOr(root, "activeLoopNumber", -1);
    result.activeLoopIndex = integerOr(root, "activeLoopIndex", -1);
    return result;
}

// Applies one shift for the given schema. Indexes at or below each threshold stay put. Under
// schema 1, index 30 becomes 49 and 27 stays 27. Under schema 3, index 45 becomes 47, while under
// schema 4 only indexes from 46 up move, by one. Schema 5, or any other value, leaves the index
// unchanged.
int migrateGlobalLfoIndex(int schemaVersion, int index)
{
    switch (schemaVersion)
    {
    case 1: return index > 27 ? index + 19 : index;
    case 2: return index > 42 ? index + 4 : index;
    case 3: return index >= 45 ? index + 2 : index;
    case 4: return index > 45 ? index + 1 : index;
    default: return index;
    }
}

} // namespace tolv::state
