// SPDX-License-Identifier: MIT
// bench_report.cpp - the summary, targets and JSON file that the benchmark programs share.
#include "bench_report.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

namespace bench
{

// The library calls this with batches of results while the benchmarks run. Results are keyed by
// the function name alone, without suffixes such as the repetition count or manual_time, so the
// names in rows, bases and targets match as registered. A later result under the same name
// replaces the earlier one.
void Collector::ReportRuns(const std::vector<Run>& runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        // Sticky: one failed run passed in here makes RunAndReport return 1, whatever the other
        // runs did. A failed run also leaves no time behind.
        if (run.error_occurred)
            failed_ = true;
        bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        // The adjusted time is in the run's own unit; dividing by the unit's multiplier gives
        // seconds. A time of 2.5 us becomes 2.5 * 1e9 / 1e6 = 2500 ns.
        if (!run.error_occurred && (median || run.run_type == Run::RT_Iteration))
            ns_[run.run_name.function_name] =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
}

double Collector::Ns(const std::string& name) const
{
    // Looked up with find, since operator[] would insert a 0 for an unmeasured name and is not
    // allowed in a const method.
    auto found = ns_.find(name);
    return found == ns_.end() ? -1.0 : found->second;
}

bool Collector::Failed() const
{
    return failed_;
}

// The path given with --benchmark_out=, or an empty string.
static std::string OutPath(int argc, char** argv)
{
    const std::string flag = "--benchmark_out=";
    std::string path;
    // The '=' in the flag keeps --benchmark_out_format=json from matching. If the flag is
    // repeated, the last path wins.
    for (int i = 1; i < argc; i++)
        if (std::string(argv[i]).rfind(flag, 0) == 0)
            path = argv[i] + flag.size();
    return path;
}

int RunAndReport(int argc, char** argv, const char* title, const std::vector<Row>& rows,
                 const std::vector<Base>& bases, const std::vector<Target>& targets)
{
    // Defaults that keep the figures steady and the run short; later flags override them. The
    // repetitions of all benchmarks run interleaved in random order, so that a slow spell of the
    // machine spreads over every benchmark instead of falling on one and skewing a comparison.
    std::string defaults[] = {"--benchmark_repetitions=10", "--benchmark_min_time=0.1",
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true"};
    // The vector holds pointers into defaults and argv, so defaults must outlive the parsing
    // below.
    std::vector<char*> args{argv[0]};
    for (std::string& flag : defaults)
        args.push_back(flag.data());
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    const std::string outPath = OutPath(argc, argv);

    // Initialize removes the flags it knows from args and lowers count; whatever is left is
    // unknown and ends the program before anything runs.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    Collector results;
    // The collector takes the place of the console reporter only. The library writes the
    // --benchmark_out file itself and has finished it when this call returns, so it can be read
    // back below.
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();

    nlohmann::json summary = nlohmann::json::array();
    std::printf("\n%s: ns per operation (median of the repetitions) and the ratio to each base\n",
                title);
    std::printf("  %-48s %10s", "operation", "ns");
    for (const Base& base : bases)
        std::printf(" %9s", base.column);
    std::printf("\n");
    for (const Row& row : rows) {
        double ns = results.Ns(row.name);
        // A benchmark left out, for example by --benchmark_filter, gets no row.
        if (ns < 0)
            continue;
        nlohmann::json entry = {{"name", row.name}, {"label", row.label}, {"ns", ns}};
        std::printf("  %-48s %10.1f", row.label, ns);
        for (const Base& base : bases) {
            double baseNs = results.Ns(base.name);
            // Rules out both the -1 of an unmeasured base and a division by zero; the JSON entry
            // then lacks this base's key.
            if (baseNs > 0) {
                std::printf(" %9.2f", ns / baseNs);
                entry[base.key] = ns / baseNs;
            } else {
                std::printf(" %9s", "-");
            }
        }
        std::printf("\n");
        summary.push_back(entry);
    }

    bool missed = false;
    nlohmann::json checked = nlohmann::json::array();
    if (!targets.empty())
        std::printf("\nTargets, each a ratio of two rows of this run:\n");
    for (const Target& target : targets) {
        double ns = results.Ns(target.name);
        double baseNs = results.Ns(target.base);
        // An unmeasured target is neither met nor missed: it stays out of the JSON and does not
        // change the exit status.
        if (ns < 0 || baseNs <= 0) {
            std::printf("  %s: not measured in this run\n", target.what);
            continue;
        }
        double ratio = ns / baseNs;
        // The unrounded ratio is compared, so 3.004 against a bound of 3.0 prints as 3.00 and is
        // still MISSED.
        bool met = ratio <= target.bound;
        missed = missed || !met;
        std::printf("  %s: %.1f / %.1f ns = %.2f <= %.1f: %s\n", target.what, ns, baseNs, ratio,
                    target.bound, met ? "met" : "MISSED");
        checked.push_back({{"target", target.what},
                           {"name", target.name},
                           {"base", target.base},
                           {"ratio", ratio},
                           {"bound", target.bound},
                           {"met", met}});
    }

    if (!outPath.empty()) {
        nlohmann::json file;
        // With exceptions off, bad JSON gives a discarded value, and a file that does not open
        // leaves null; the check below turns both into an error.
        if (std::ifstream in(outPath); in)
            file = nlohmann::json::parse(in, nullptr, false);
        if (file.is_discarded() || !file.is_object()) {
            std::fprintf(stderr, "%s: cannot read the JSON results in %s\n", argv[0],
                         outPath.c_str());
            return 1;
        }
#if defined(__clang__)
        const std::string compiler = std::string("Clang ") + __clang_version__;
#elif defined(__GNUC__)
        const std::string compiler = std::string("GCC ") + __VERSION__;
#else
        const std::string compiler = "an unknown compiler";
#endif
        // Sets just this key, so the library's own results in the file are kept.
        file["coopkernel"] = {
            {"title", title}, {"compiler", compiler}, {"summary", summary}, {"targets", checked}};
        std::ofstream out(outPath);
        out << file.dump(2) << '\n';
        if (!out) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], outPath.c_str());
            return 1;
        }
        std::printf("\nResults with the ratios: %s\n", outPath.c_str());
    }
    return results.Failed() || missed ? 1 : 0;
}

} // namespace bench
