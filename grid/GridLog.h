#pragma once

#include <string>

namespace tolv::monome
{

// The grid code is framework-free; the plug-in points this at its logger.
// The sink may be called from any grid thread and must be thread-safe.
using GridLogSink = void (*)(const std::string& line);

void setGridLogSink(GridLogSink sink);
void writeGridLog(const std::string& line);

// Lines of one connection attempt, written only when they differ from the
// previous attempt's, so that retrying while nothing changes stays quiet.
class AttemptLog
{
public:
    void add(std::string line);
    void finish();
    // The next attempt logs whatever it says (a connection ended).
    void forget();

private:
    std::string current;
    std::string previous;
    bool havePrevious = false;
};

} // namespace tolv::monome
