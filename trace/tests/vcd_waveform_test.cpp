// SPDX-License-Identifier: MIT
// vcd_waveform_test.cpp - the VCD waveform: its header, the value changes of each signal over a
// run of the demonstration, time that only moves forward, and the conversion with gtkwave's
// vcd2fst where that is installed.
#include "demo_traces.h"
#include "trace_model.h"
#include "trace_views.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

using namespace ctrace;

namespace
{

// A VCD file read back: the declared signals by name, and each one's changes in order.
struct Wave {
    std::string timescale;
    std::map<std::string, int> bits;                                   // name -> width
    std::map<std::string, std::vector<std::pair<long, long>>> changes; // name -> (time, value)
    bool timeMovesForward = true;
};

Wave Parse(const std::string& text)
{
    Wave w;
    std::map<std::string, std::string> names; // id code -> name
    std::istringstream in(text);
    std::string line;
    long now = -1;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first == "$timescale") {
            words >> w.timescale;
        } else if (first == "$var") {
            std::string type, id, name;
            int bits = 0;
            words >> type >> bits >> id >> name;
            names[id] = name;
            w.bits[name] = bits;
        } else if (!first.empty() && first[0] == '#') {
            long t = std::stol(first.substr(1));
            w.timeMovesForward = w.timeMovesForward && t > now;
            now = t;
        } else if (!first.empty() && first[0] == 'b') {
            std::string id;
            words >> id;
            w.changes[names.at(id)].emplace_back(now, std::stol(first.substr(1), nullptr, 2));
        } else if (first.size() == 2 && (first[0] == '0' || first[0] == '1')) {
            w.changes[names.at(first.substr(1))].emplace_back(now, first[0] - '0');
        }
    }
    return w;
}

std::vector<long> Values(const Wave& w, const std::string& name, long before = 1L << 40)
{
    std::vector<long> values;
    if (w.changes.count(name) == 0)
        return values;
    for (const auto& [t, v] : w.changes.at(name))
        if (t < before)
            values.push_back(v);
    return values;
}

TEST(VcdWaveform, HeaderDeclaresEverySignalAtOneMicrosecond)
{
    Wave w = Parse(ValueChangeDump(ReadTrace(ctrace_test::DemoTrace("reference"))));
    EXPECT_EQ(w.timescale, "1us");
    EXPECT_EQ(w.bits, (std::map<std::string, int>{{"task0_state", 4},
                                                  {"task1_state", 4},
                                                  {"task2_state", 4},
                                                  {"task3_state", 4},
                                                  {"running", 3},
                                                  {"tick", 1},
                                                  {"tick_count", 32},
                                                  {"sem0", 8},
                                                  {"sem1", 8},
                                                  {"sem2", 8},
                                                  {"sem3", 8},
                                                  {"sem4", 8},
                                                  {"buffer_fill", 5},
                                                  {"run", 16}}));
    EXPECT_TRUE(w.timeMovesForward);
}

TEST(VcdWaveform, ReferenceRunSignals)
{
    Wave w = Parse(ValueChangeDump(ReadTrace(ctrace_test::DemoTrace("reference", "a"))));
    const long run2 = 310000; // run 1 ends just after its tick 15 at 300 ms
    // Task 1: not started, started, ready after its switch point, round robin, 15 ticks on its
    // timer, readied by it, and running to the end, where it terminates the kernel.
    EXPECT_EQ(Values(w, "task1_state", run2), (std::vector<long>{0, 1, 4, 1, 13, 6, 1}));
    // Task 0 also stops itself at tick 1.
    EXPECT_EQ(Values(w, "task0_state", run2), (std::vector<long>{0, 1, 4, 1, 13, 6, 1, 2}));
    // Task 3 posts E to M; task 2 takes G.
    EXPECT_EQ(Values(w, "buffer_fill", run2), (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8}));
    // Fifteen tick pulses of 1 us each, and the count up to 15.
    std::vector<std::pair<long, long>> tick;
    for (const auto& c : w.changes.at("tick"))
        if (c.first < run2)
            tick.push_back(c);
    ASSERT_EQ(tick.size(), 31u); // the initial 0, then 1 and 0 for each tick
    for (std::size_t k = 1; k < tick.size(); k += 2) {
        EXPECT_EQ(tick[k].second, 1);
        EXPECT_EQ(tick[k].first, 20000 * static_cast<long>(k / 2 + 1)) << "tick " << k / 2 + 1;
        EXPECT_EQ(tick[k + 1].second, 0);
    }
    EXPECT_EQ(Values(w, "tick_count", run2).back(), 15);
    // The second run starts from 0 ticks again; no semaphore changes in the demonstration.
    EXPECT_EQ(Values(w, "run"), (std::vector<long>{1, 2}));
    EXPECT_EQ(Values(w, "tick_count").back(), 15);
    for (int s = 0; s < 5; ++s)
        EXPECT_EQ(Values(w, "sem" + std::to_string(s)), (std::vector<long>{0}));
    // At most one task runs: the running signal names it, 4 for none.
    std::vector<long> running = Values(w, "running", run2);
    EXPECT_EQ(running.front(), 4);
    EXPECT_EQ(running.back(), 1);
}

TEST(VcdWaveform, CommandWritesAFileThatVcd2fstConverts)
{
    std::string dir = ctrace_test::FreshDir();
    std::string trace =
        ctrace_test::WriteFile(dir, "debug_result.c", ctrace_test::DemoTrace("timeout", "a"));
    std::string vcd = dir + "/run.vcd";
    auto r = ctrace_test::RunTool("vcd '" + trace + "' -o '" + vcd + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ctrace_test::ReadFile(vcd).rfind("$comment coopkernel-trace: 2 runs", 0), 0u);
    if (std::system("command -v vcd2fst > /dev/null 2>&1") != 0) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "vcd2fst (gtkwave) is not installed";
    }
    std::string fst = dir + "/run.fst";
    int status = std::system(("vcd2fst '" + vcd + "' '" + fst + "' > /dev/null 2>&1").c_str());
    EXPECT_EQ(status, 0);
    EXPECT_GT(std::filesystem::file_size(fst), 100u);
    std::filesystem::remove_all(dir);
}

} // namespace
