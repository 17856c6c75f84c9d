// SPDX-License-Identifier: MIT
// perfetto_json_test.cpp - the Chrome trace event file, loaded with a JSON parser: thread names,
// the stretches of each task and of the scheduler on the honest time base (one task running at a
// time, the stretches covering the run's span), ticks on the interrupt side at their clock
// values, counters, flows from a post to its take, and the documented time base.
#include "demo_traces.h"
#include "trace_model.h"
#include "trace_views.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

using namespace ctrace;
using nlohmann::json;

namespace
{

std::vector<json> Events(const json& doc, const std::string& ph, int pid = 1)
{
    std::vector<json> out;
    for (const json& e : doc.at("traceEvents"))
        if (e.at("ph") == ph && e.at("pid") == pid)
            out.push_back(e);
    return out;
}

struct Stretch {
    double from, to;
    int tid;
};

std::vector<Stretch> Stretches(const json& doc, int pid, const std::string& cat)
{
    std::vector<Stretch> out;
    for (const json& e : Events(doc, "X", pid))
        if (e.at("cat") == cat)
            out.push_back({e.at("ts").get<double>(),
                           e.at("ts").get<double>() + e.at("dur").get<double>(),
                           e.at("tid").get<int>()});
    std::sort(out.begin(), out.end(),
              [](const Stretch& a, const Stretch& b) { return a.from < b.from; });
    return out;
}

double Total(const std::vector<Stretch>& stretches)
{
    double sum = 0;
    for (const Stretch& s : stretches)
        sum += s.to - s.from;
    return sum;
}

TEST(PerfettoJson, ReferenceRunOnTheTickClock)
{
    json doc = json::parse(PerfettoJson(ReadTrace(ctrace_test::DemoTrace("reference"))));
    ASSERT_TRUE(doc.at("traceEvents").is_array());
    EXPECT_NE(doc.at("otherData").at("time_base").get<std::string>().find("hook calls"),
              std::string::npos);

    std::map<int, std::string> threads;
    for (const json& e : Events(doc, "M"))
        if (e.at("name") == "thread_name")
            threads[e.at("tid").get<int>()] = e.at("args").at("name").get<std::string>();
    EXPECT_EQ(threads, (std::map<int, std::string>{{0, "task 0"},
                                                   {1, "task 1"},
                                                   {2, "task 2"},
                                                   {3, "task 3"},
                                                   {4, "scheduler"},
                                                   {5, "interrupt side"}}));

    // Ticks sit at the clock values of their dumps, 20 ms apart, on the interrupt side.
    std::vector<double> ticks;
    for (const json& e : Events(doc, "i"))
        if (e.at("cat") == "tick") {
            ticks.push_back(e.at("ts").get<double>());
            EXPECT_EQ(e.at("tid"), 5);
        }
    ASSERT_EQ(ticks.size(), 15u);
    for (std::size_t i = 0; i < ticks.size(); ++i)
        EXPECT_DOUBLE_EQ(ticks[i], 20000.0 * static_cast<double>(i + 1));

    // Each task runs three times: its start-up, its round-robin turn and one event resumption,
    // and none of them takes a tick period: the tasks' steps take microseconds, the idle loop
    // the rest.
    std::vector<Stretch> running = Stretches(doc, 1, "running");
    std::map<int, std::vector<Stretch>> byTask;
    for (const Stretch& s : running)
        byTask[s.tid].push_back(s);
    for (int task = 0; task < 4; ++task)
        EXPECT_EQ(byTask[task].size(), 3u) << "task " << task;
    EXPECT_LT(Total(running), 200.0); // us
    // The idle loop takes the rest; the scheduler's own steps take microseconds.
    double idleLoop = 0, scheduler = 0;
    for (const json& e : Events(doc, "X"))
        if (e.at("cat") == "idle")
            (e.at("name") == "idle loop" ? idleLoop : scheduler) += e.at("dur").get<double>();
    EXPECT_GE(idleLoop, 280000.0 - 200.0);
    EXPECT_LT(scheduler, 200.0);
    // The start-up (before tick 1) and the run after tick 15 last microseconds, not a period.
    EXPECT_GT(running.front().from, ticks.front() - 100.0);
    EXPECT_EQ(byTask[1].back().tid, 1);
    EXPECT_GT(byTask[1].back().from, ticks.back());
    EXPECT_LT(byTask[1].back().to, ticks.back() + 100.0);

    // Task 2 waits for its message between its round-robin turn and tick 1.
    std::vector<std::string> task2;
    for (const json& e : Events(doc, "X"))
        if (e.at("tid") == 2)
            task2.push_back(e.at("name").get<std::string>());
    EXPECT_EQ(task2, (std::vector<std::string>{"running", "ready", "running",
                                               "waiting on a message or semaphore", "ready",
                                               "running", "stopped"}));

    // Why each of task 2's turns began: the start-up, round robin, then its message.
    std::vector<std::string> why;
    for (const json& e : Events(doc, "X"))
        if (e.at("tid") == 2 && e.at("cat") == "running")
            why.push_back(e.at("args").value("resumed_by", "-"));
    EXPECT_EQ(why, (std::vector<std::string>{"-", "round robin", "event priority"}));

    std::vector<std::string> messages;
    for (const json& e : Events(doc, "i"))
        if (e.at("cat") == "message")
            messages.push_back(e.at("name").get<std::string>() + "@" +
                               std::to_string(e.at("tid").get<int>()));
    std::vector<std::string> expected;
    for (char c = 'E'; c <= 'M'; ++c)
        expected.push_back(std::string("post ") + c + "@3");
    expected.insert(expected.begin() + 3, "take G@2"); // the dispatch after the posts of E to G
    std::sort(expected.begin(), expected.end());
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, expected);
}

TEST(PerfettoJson, CountersAndTheFlowFromPostToTake)
{
    json doc = json::parse(PerfettoJson(ReadTrace(ctrace_test::DemoTrace("reference"))));
    std::vector<int> held;
    std::map<std::string, int> semaphoreEvents;
    for (const json& e : Events(doc, "C")) {
        if (e.at("name") == "messages held")
            held.push_back(e.at("args").at("held").get<int>());
        else
            ++semaphoreEvents[e.at("name").get<std::string>()];
    }
    EXPECT_EQ(held, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8}));
    // The demonstration signals no semaphore: one event each, the count at the start.
    EXPECT_EQ(semaphoreEvents, (std::map<std::string, int>{{"semaphore 0", 1},
                                                           {"semaphore 1", 1},
                                                           {"semaphore 2", 1},
                                                           {"semaphore 3", 1},
                                                           {"semaphore 4", 1}}));

    // Nine flows start at the posts on task 3; one ends at task 2's take of G, the third post.
    std::vector<json> starts = Events(doc, "s"), ends = Events(doc, "f");
    ASSERT_EQ(starts.size(), 9u);
    ASSERT_EQ(ends.size(), 1u);
    for (const json& s : starts)
        EXPECT_EQ(s.at("tid"), 3);
    EXPECT_EQ(ends[0].at("tid"), 2);
    EXPECT_EQ(ends[0].at("name"), "message G");
    EXPECT_EQ(ends[0].at("id"), starts[2].at("id"));
    EXPECT_GT(ends[0].at("ts").get<double>(), starts[2].at("ts").get<double>());
}

// In every run of these traces one task at most runs at any moment, and the running and idle
// stretches (the idle loop's and the scheduler's) together cover the run's span exactly.
TEST(PerfettoJson, OneTaskRunsAtATimeAndTheStretchesCoverEachRun)
{
    struct Case {
        const char* branch;
        const char* input;
        int runs;
    };
    for (const Case& c :
         {Case{"reference", "a\nq", 3}, Case{"timeout", "ab", 3}, Case{"reference", "", 1}}) {
        SCOPED_TRACE(std::string(c.branch) + " '" + c.input + "'");
        json doc = json::parse(PerfettoJson(ReadTrace(ctrace_test::DemoTrace(c.branch, c.input))));
        double previousEnd = -1;
        for (int pid = 1; pid <= c.runs; ++pid) {
            std::vector<Stretch> running = Stretches(doc, pid, "running");
            ASSERT_FALSE(running.empty()) << "run " << pid;
            for (std::size_t i = 1; i < running.size(); ++i)
                EXPECT_LE(running[i - 1].to, running[i].from + 1e-6)
                    << "run " << pid << ": tasks " << running[i - 1].tid << " and "
                    << running[i].tid << " at once";
            std::vector<Stretch> all = running;
            for (const Stretch& s : Stretches(doc, pid, "idle"))
                all.push_back(s);
            std::sort(all.begin(), all.end(),
                      [](const Stretch& a, const Stretch& b) { return a.from < b.from; });
            for (std::size_t i = 1; i < all.size(); ++i)
                EXPECT_NEAR(all[i - 1].to, all[i].from, 0.002) << "run " << pid;
            double span = all.back().to - all.front().from;
            EXPECT_NEAR(Total(all), span, 0.01) << "run " << pid;
            EXPECT_GT(span, 280000.0) << "run " << pid; // 14 periods of 20 ms
            // Runs lie end to end.
            EXPECT_GE(all.front().from, previousEnd) << "run " << pid;
            previousEnd = all.back().to;
        }
    }
}

TEST(PerfettoJson, StateCarriedOverFromTheRunBeforeIsNotRunning)
{
    // Run 1 ends with task 1 running; run 2 starts task 3 first, and task 1 shows nothing until
    // the start-up reaches it.
    json doc = json::parse(PerfettoJson(ReadTrace(ctrace_test::DemoTrace("reference", "a"))));
    std::vector<Stretch> running = Stretches(doc, 2, "running");
    ASSERT_FALSE(running.empty());
    EXPECT_EQ(running.front().tid, 3);
    double firstOfTask1 = 1e18;
    for (const json& e : Events(doc, "X", 2))
        if (e.at("tid") == 1)
            firstOfTask1 = std::min(firstOfTask1, e.at("ts").get<double>());
    EXPECT_GT(firstOfTask1, running.front().to);
}

TEST(PerfettoJson, DamagedTextsStillGiveValidJson)
{
    // A build date line with bytes that are not UTF-8.
    std::string text = ctrace_test::DemoTrace("reference");
    std::size_t date = text.find('\n', text.find("START OF FILE")) + 1;
    text.replace(date, 2, " \xff\xc3");
    Trace trace = ReadTrace(text);
    ASSERT_FALSE(trace.error) << trace.error->message;
    json doc = json::parse(PerfettoJson(trace));
    EXPECT_EQ(doc.at("otherData").at("program_built").get<std::string>().substr(0, 2), "??");
}

TEST(PerfettoJson, EachRunIsAProcessOfItsOwn)
{
    json doc = json::parse(PerfettoJson(ReadTrace(ctrace_test::DemoTrace("reference", "a\nq"))));
    for (int pid = 1; pid <= 3; ++pid) {
        int names = 0, ticks = 0;
        for (const json& e : Events(doc, "M", pid))
            names += e.at("name") == "thread_name";
        for (const json& e : Events(doc, "i", pid))
            ticks += e.at("cat") == "tick";
        EXPECT_EQ(names, 6) << "run " << pid;
        EXPECT_EQ(ticks, 15) << "run " << pid;
    }
}

} // namespace

namespace
{

TEST(PerfettoJson, InterruptSideEventsAndSemaphoreCounts)
{
    // Task 0 runs; the interrupt side signals semaphore 2 twice, then overflows it.
    Trace trace;
    ctrace::Run& run = trace.runs.emplace_back();
    run.number = 1;
    run.complete = true;
    auto step = [&run](StepKind kind, int task, uint8_t sem2) {
        Step s;
        s.line = static_cast<int>(run.steps.size()) + 1;
        s.kind = kind;
        s.task = task;
        s.states = {kRun, kWaitSem, kStop, kStop};
        s.current = 0;
        s.semaphores[2] = sem2;
        run.steps.push_back(s);
        return run.steps.size() - 1;
    };
    step(StepKind::TaskStart, 0, 0);
    for (uint8_t count : {1, 2})
        run.signals.push_back({step(StepKind::Signal, -1, count), 0, 2, count, true});
    run.exceptions.push_back(
        {step(StepKind::Exception, -1, 2), 0, 0, "ERR_ISR_SEM_OVFL", 9, "OS_Execute"});
    json doc = json::parse(PerfettoJson(trace));

    std::vector<std::string> onIsr;
    for (const json& e : Events(doc, "i"))
        if (e.at("tid") == 5)
            onIsr.push_back(e.at("name").get<std::string>());
    EXPECT_EQ(onIsr, (std::vector<std::string>{"signal semaphore 2", "signal semaphore 2",
                                               "exception ERR_ISR_SEM_OVFL"}));
    std::vector<int> counts;
    for (const json& e : Events(doc, "C"))
        if (e.at("name") == "semaphore 2")
            counts.push_back(e.at("args").at("count").get<int>());
    EXPECT_EQ(counts, (std::vector<int>{0, 1, 2}));
}

} // namespace

namespace
{

TEST(PerfettoJson, ApplicationLinesAreInstantEventsWithTheirText)
{
    Trace trace = ReadTrace(ctrace_test::WithApplicationLines(ctrace_test::DemoTrace("reference")));
    ASSERT_FALSE(trace.error) << trace.error->message;
    json doc = json::parse(PerfettoJson(trace));
    std::vector<std::string> lines;
    for (const json& e : Events(doc, "i"))
        if (e.at("cat") == "application")
            lines.push_back(e.at("args").at("text").get<std::string>() + "@" +
                            std::to_string(e.at("tid").get<int>()));
    EXPECT_EQ(lines, (std::vector<std::string>{"hook: idle@5", "producer: posted E@3",
                                               "task1 Tick >= 15 ... OS_Terminate ...@1"}));
}

} // namespace

namespace
{

TEST(PerfettoJson, HostStopOnTheSchedulerAndFrameOverflowOnTheTask)
{
    json doc = json::parse(PerfettoJson(ctrace_test::StoppedRun()));
    std::vector<std::string> instants;
    for (const json& e : Events(doc, "i"))
        instants.push_back(e.at("name").get<std::string>() + "@" +
                           std::to_string(e.at("tid").get<int>()));
    EXPECT_EQ(instants, (std::vector<std::string>{"frame overflow@1", "host stop: signal 2@4"}));
}

} // namespace
