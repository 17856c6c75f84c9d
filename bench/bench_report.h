// SPDX-License-Identifier: MIT
// bench_report.h - what the benchmark programs share: the reporter that keeps every result, the
// summary table with each row's ratio to its bases, the targets, and the JSON file with both.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench
{

// A row of the summary: a benchmark and what one of its operations is.
struct Row {
    const char* name;  // the benchmark's name
    const char* label; // what one operation is
};

// A base that every row is divided by: the floor, the limit, a memcpy.
struct Base {
    const char* name;   // the benchmark that measures it
    const char* column; // the summary's column header, e.g. "x floor"
    const char* key;    // the field of the JSON file, e.g. "ratio_to_floor"
};

// A target: the ratio of one benchmark to another is at most bound.
struct Target {
    const char* what; // the target in words
    const char* name; // the benchmark measured
    const char* base; // the benchmark it is divided by
    double bound;     // the largest ratio that meets it
};

// Shows every run as the console reporter does and keeps each benchmark's time per operation:
// the median when repetitions are aggregated, the run itself otherwise.
class Collector : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override;
    // Nanoseconds per operation of a benchmark, or a negative value if it has no result.
    double Ns(const std::string& name) const;
    bool Failed() const;

  private:
    std::map<std::string, double> ns_;
    bool failed_ = false;
};

// Runs the benchmarks registered so far with the house defaults (interleaved repetitions),
// prints the summary of rows against every base, checks the targets and, when the command line
// asked for a JSON file (--benchmark_out=PATH), adds the summary and the targets to it under
// "coopkernel". Returns the exit status: 0 when every benchmark ran and every target was met.
int RunAndReport(int argc, char** argv, const char* title, const std::vector<Row>& rows,
                 const std::vector<Base>& bases, const std::vector<Target>& targets);

} // namespace bench
