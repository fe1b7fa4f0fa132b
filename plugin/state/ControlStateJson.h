#pragma once

#include "plugin/control/ControlState.h"
#include "plugin/snapshots/GlobalUiSnapshot.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolv::state
{

inline constexpr int kControlStateSchemaVersion = 5;

// One loop of the control JSON, in loop-list order; state null writes null.
struct ControlJsonLoop
{
    int loopNumber = 0;
    const RuntimeLoopControlState* state = nullptr;
};

// The control state as a multi-line JSON object.
std::string buildControlStateJson(int activeLoopIndex, int activeLoopNumber, const RuntimeGlobalControlState& global,
                                  const std::vector<ControlJsonLoop>& loops);

// What a control JSON asks for; the caller resolves the active loop.
struct ControlStateFromJson
{
    int activeLoopNumber = -1;
    long long activeLoopIndex = -1;
    RuntimeGlobalControlState global;
    // By loop number, each with applyPending set.
    std::vector<std::pair<int, RuntimeLoopControlState>> loops;
};

// The settings of the loop with that number, or nothing when no such loop exists.
using LoopParamsByNumber = std::function<std::optional<ImportLoopParams>(int loopNumber)>;

// Nothing when the text is not a JSON object. Missing or wrong-typed values
// take the current ones: the published global state and global snapshot, and
// each loop's own settings.
std::optional<ControlStateFromJson> readControlStateJson(const std::string& text,
                                                         const RuntimeGlobalControlState& publishedGlobal,
                                                         const GlobalUiSnapshot& currentGlobal,
                                                         const LoopParamsByNumber& loopParams);

// Global LFO slots were renumbered as parameters were added; -1 stays out of range.
int migrateGlobalLfoIndex(int schemaVersion, int index);

} // namespace tolv::state
