/*
 * Routes the grid log into one store that every instance shares, so tests can count lines. The
 * constructor installs the sink and then empties the store. The destructor removes the sink.
 */
#pragma once

#include "grid/GridLog.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace tolv::monome::test
{

// Collects the grid log while alive.
class LogCapture
{
public:
    LogCapture() { setGridLogSink(&LogCapture::record); clear(); }
    ~LogCapture() { setGridLogSink(nullptr); }

    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().clear();
    }
    int count(const std::string& line) const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return static_cast<int>(std::count(lines().begin(), lines().end(), line));
    }
    int countStartingWith(const std::string& prefix) const
    {
        std::lock_guard<std::mutex> lock(mutex());
        // rfind from position 0 can only match at the start, so this counts lines that begin with
        // the prefix.
        return static_cast<int>(std::count_if(lines().begin(), lines().end(),
                                              [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    }

private:
    static void record(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(line);
    }
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> instance;
        return instance;
    }
};

} // namespace tolv::monome::test
