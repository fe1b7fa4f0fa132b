/*
 * Sends grid log lines to one process-wide function pointer, held atomically so any grid thread
 * can swap or call it, with stderr as the default. AttemptLog collects the lines of one connection
 * attempt and, at finish, writes them only when their text differs from the previous attempt's.
 */
#include "GridLog.h"

#include <atomic>
#include <cstdio>

namespace tolv::monome
{
namespace
{
void writeToStandardError(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::atomic<GridLogSink> gSink{&writeToStandardError};
} // namespace

void setGridLogSink(GridLogSink sink)
{
    // Passing null restores the stderr writer, so the sink is never null when writeGridLog loads
    // it.
    gSink.store(sink != nullptr ? sink : &writeToStandardError);
}

void writeGridLog(const std::string& line)
{
    gSink.load()(line);
}

void AttemptLog::add(std::string line)
{
    current += line;
    current += '\n';
}

void AttemptLog::finish()
{
    // Every line in current came through add and ends in a newline, so the split below finds a
    // newline for each line and never reaches an unterminated tail.
    if (!havePrevious || current != previous)
    {
        std::size_t start = 0;
        while (start < current.size())
        {
            const auto end = current.find('\n', start);
            writeGridLog(current.substr(start, end - start));
            start = end + 1;
        }
    }
    previous = std::move(current);
    havePrevious = true;
    current.clear();
}

void AttemptLog::forget()
{
    havePrevious = false;
    previous.clear();
}

} // namespace tolv::monome
