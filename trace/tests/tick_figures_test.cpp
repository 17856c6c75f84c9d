// SPDX-License-Identifier: MIT
// tick_figures_test.cpp - the tick figures: periods and lateness from the clock values of the
// timer dumps, in the model and in the summary, on an uneven scripted clock.
#include "demo_traces.h"
#include "trace_model.h"
#include "trace_views.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace ctrace;

namespace
{

// Checks the figures that the summary derives from a parsed trace. Most cases build a
// demonstration trace as text, read it into the model with ReadTrace and search the output of
// SummaryText for exact fragments, so column spacing is part of what is tested. The median case
// fills a run by hand instead, and the last case also parses the JSON summary.
TEST(TickFigures, PeriodsAndLatenessFromTheClockValues)
{
    // Tick 3 comes 5 ms late and tick 4 1 ms late; the others after exactly 20 ms.
    Trace trace = ReadTrace(ctrace_test::DemoTrace("reference", "", "0 0 5 1"));
    ASSERT_EQ(trace.runs.size(), 1u);
    const ctrace::Run& run = trace.runs[0];
    ASSERT_EQ(run.ticks.size(), 15u);
    // Three periods of 20 ms plus the 5 ms delay give 65; later ticks keep this shift.
    EXPECT_EQ(run.ticks[2].clockMs, 65);
    TickStats stats = TickPeriods(run);
    std::vector<int64_t> expected(14, 20);
    // Entry k is the period from tick k+1 to tick k+2, so 15 ticks give 14 entries.
    expected[1] = 25; // tick 2 to tick 3
    expected[2] = 21;
    EXPECT_EQ(stats.periods, expected);
    EXPECT_EQ(stats.min, 20);
    EXPECT_EQ(stats.median, 20);
    EXPECT_EQ(stats.max, 25);

    std::string summary = SummaryText(trace, "debug_result.c");
    EXPECT_NE(summary.find("tick period    min 20 ms, median 20 ms, max 25 ms (14 periods)"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("late           min 0 ms, median 0 ms, max 5 ms"), std::string::npos);
    // Lateness is counted from the previous tick, not from a fixed 20 ms grid: tick 4 at 86 ms is
    // +1 after tick 3 at 65 ms, although it is 6 ms past 80.
    EXPECT_NE(summary.find("2:+0, 3:+5, 4:+1, 5:+0"), std::string::npos);
    // 14 periods of 20 ms plus the delays of 5 and 1 ms make 286.
    EXPECT_NE(summary.find("run length     286 ms from tick 1 to tick 15"), std::string::npos);
}

TEST(TickFigures, MedianOfAnEvenCountIsTheMeanOfTheMiddleTwo)
{
    ctrace::Run run;
    // The periods are deliberately unsorted: sorted, the middle two are 20 and 21, mean 20.5,
    // while the middle two in tick order would give 23.
    for (int64_t clock : {0, 20, 45, 66, 86}) // periods 20, 25, 21, 20
        run.ticks.push_back(Tick{0, 0, 0, clock, 0, TickSource::IdleLoop, {}});
    TickStats stats = TickPeriods(run);
    EXPECT_EQ(stats.median, 20.5);
    run.ticks.resize(1);
    EXPECT_TRUE(TickPeriods(run).periods.empty()); // one tick has no period
}

TEST(SummaryReport, ReferenceRunTable)
{
    Trace trace = ReadTrace(ctrace_test::DemoTrace("reference"));
    std::string summary = SummaryText(trace, "debug_result.c");
    // Each fragment is searched for on its own, so their order is not checked. The buffer reads
    // EFMHIJKL because the last message, M, moved into the slot that G left.
    for (const char* part : {
             "1 run",
             "result         0 ERR_VOID",
             "ticks          15 (TickCount 1 to 15): 15 in the idle loop, 0 at scheduler entry",
             "idle loop      15 loops, 15 idle-loop lines",
             "9 posted by task 3: E, F, G, H, I, J, K, L, M",
             "1 taken: G by task 2 at tick 1",
             "8 left in the buffer: EFMHIJKL",
             "exceptions     none",
             "termination    OS_Terminate by task 1 at tick 15",
             // round robin, timer, message, semaphore, started, final state
             "task 0                  1       1        0          0        0   STOP",
             "task 1                  1       1        0          0        0   RUN",
             "task 2                  1       0        1          0        0   STOP",
             "task 3                  1       1        0          0        0   STOP",
         })
        EXPECT_NE(summary.find(part), std::string::npos) << part << "\n" << summary;
}

TEST(SummaryReport, ApplicationLinesAreCountedPerTask)
{
    // The demonstration's task 1 writes one line of its own before it terminates the kernel.
    std::string plain = SummaryText(ReadTrace(ctrace_test::DemoTrace("reference")), "x");
    // The closing newline makes the match fail if a further task were listed.
    EXPECT_NE(plain.find("app lines      1: task 1 1\n"), std::string::npos) << plain;
    Trace trace = ReadTrace(ctrace_test::WithApplicationLines(ctrace_test::DemoTrace("reference")));
    ASSERT_FALSE(trace.error) << trace.error->message;
    std::string summary = SummaryText(trace, "debug_result.c");
    EXPECT_NE(summary.find("app lines      3: interrupt side 1, task 1 1, task 3 1\n"),
              std::string::npos)
        << summary;
}

TEST(SummaryReport, HostStopAndFrameOverflow)
{
    std::string text = SummaryText(ctrace_test::StoppedRun(), "x");
    EXPECT_NE(text.find("  stopped        by the host on signal 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  frame overflow task 1 needs 700 bytes, has 512 (line 11)\n"),
              std::string::npos)
        << text;
    nlohmann::json run =
        nlohmann::json::parse(SummaryJson(ctrace_test::StoppedRun(), "x")).at("runs").at(0);
    EXPECT_EQ(run.at("host_signal"), 2);
    // Comparing parsed values keeps key order and spacing out of the test.
    EXPECT_EQ(run.at("frame_overflows"),
              nlohmann::json::parse(R"([{"task":1,"frame":700,"room":512,"line":11}])"));
    // at() throws on a missing key, so a run without a host signal must still write host_signal,
    // as null.
    EXPECT_EQ(
        nlohmann::json::parse(SummaryJson(ReadTrace(ctrace_test::DemoTrace("reference")), "x"))
            .at("runs")
            .at(0)
            .at("host_signal"),
        nullptr);
}

} // namespace
