#pragma once

// Runs the registered benchmarks, then prints each one's cost per unit as a
// ratio to a baseline benchmark measured in the same run, so figures compare
// across machines and noisy runs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tolv::bench
{

// Seconds per unit; Google Benchmark prints it with an SI prefix (e.g. "3.1n").
inline benchmark::Counter secondsPerUnit(double unitsPerIteration)
{
    return benchmark::Counter(unitsPerIteration,
                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

class RatioReporter : public benchmark::ConsoleReporter
{
public:
    explicit RatioReporter(std::string counter) : counterName(std::move(counter)) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
        {
            if (run.aggregate_name == "stddev" || run.aggregate_name == "cv")
                continue;
            const auto found = run.counters.find(counterName);
            if (found == run.counters.end())
                continue;
            const std::string key = run.run_name.str() + keySeparator + run.aggregate_name;
            if (values.count(key) == 0)
                order.push_back(key);
            values[key] = found->second.value;
        }
    }

    // Only the cases whose names start with 'casePrefix' (all by default), so
    // that one run can print a table per baseline.
    void printRatios(const std::string& baselineRunName, const std::string& casePrefix = "") const
    {
        std::printf("\n%-60s %14s %10s\n", ("case (" + counterName + ")").c_str(), "ns per unit", "ratio");
        for (const std::string& key : order)
        {
            if (key.compare(0, casePrefix.size(), casePrefix) != 0)
                continue;
            const auto separator = key.find(keySeparator);
            const std::string aggregate = key.substr(separator + 1);
            const auto baseline = values.find(baselineRunName + keySeparator + aggregate);
            const double value = values.at(key);
            const std::string label = aggregate.empty() ? key.substr(0, separator)
                                                        : key.substr(0, separator) + " (" + aggregate + ")";
            if (baseline == values.end() || baseline->second <= 0.0)
                std::printf("%-60s %14.3f %10s\n", label.c_str(), value * 1e9, "-");
            else
                std::printf("%-60s %14.3f %10.3f\n", label.c_str(), value * 1e9, value / baseline->second);
        }
    }

private:
    static constexpr char keySeparator = '|';
    std::string counterName;
    std::map<std::string, double> values;
    std::vector<std::string> order;
};

inline int runWithRatios(int argc, char** argv, const std::string& baselineRunName,
                         const std::string& counter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(counter);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios(baselineRunName);
    benchmark::Shutdown();
    return 0;
}

} // namespace tolv::bench
