// perfetto_json.cpp - the Chrome trace event file that Perfetto and chrome://tracing open: a
// process per run, a thread per task plus one for the scheduler's idle loop, complete events for
// running stretches and idle loops, instant events for ticks, posts, takes, exceptions and
// termination.
#include "trace_views.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace ctrace
{

namespace
{

using nlohmann::ordered_json;

constexpr int kIdleThread = kTasks; // thread ID of the scheduler's idle loop

const char kTimeBase[] =
    "ts in microseconds of the kernel program's millisecond clock: each tick at the clock value "
    "of its timer dump; the kernel steps between two ticks spread evenly over the time between "
    "them in trace order; steps before the first tick over the 20 ms before it, steps after the "
    "last over the 20 ms after it; a run without ticks takes 0.1 ms per step";

// Time of each step boundary (steps.size() + 1 of them) in ms, from the tick clock.
std::vector<double> StepTimes(const Run& run)
{
    std::size_t n = run.steps.size();
    std::vector<double> at(n + 1, 0);
    if (run.ticks.empty()) {
        for (std::size_t i = 0; i <= n; ++i)
            at[i] = 0.1 * static_cast<double>(i);
        return at;
    }
    auto spread = [&at](std::size_t from, std::size_t to, double t0, double t1) {
        for (std::size_t i = from; i <= to; ++i)
            at[i] = to == from ? t0
                               : t0 + (t1 - t0) * static_cast<double>(i - from) /
                                          static_cast<double>(to - from);
    };
    const Tick& first = run.ticks.front();
    double t0 = static_cast<double>(first.clockMs);
    spread(0, first.step, t0 - kTickPeriodMs, t0);
    for (std::size_t k = 1; k < run.ticks.size(); ++k) {
        const Tick& a = run.ticks[k - 1];
        const Tick& b = run.ticks[k];
        // A clock that went backwards (it wraps after 49 days) would make time run back.
        double tb = std::max(static_cast<double>(b.clockMs), at[a.step]);
        spread(a.step, b.step, at[a.step], tb);
    }
    const Tick& last = run.ticks.back();
    spread(last.step, n, at[last.step], at[last.step] + kTickPeriodMs);
    return at;
}

double Us(double ms)
{
    return static_cast<double>(static_cast<int64_t>(std::floor(ms * 1000.0 * 1000.0 + 0.5))) /
           1000.0;
}

std::string Letter(int value)
{
    if (value > 32 && value < 127)
        return std::string(1, static_cast<char>(value));
    return "#" + std::to_string(value);
}

ordered_json Meta(const char* name, int pid, int tid, ordered_json args)
{
    ordered_json e = {{"name", name}, {"ph", "M"}, {"pid", pid}};
    if (tid >= 0)
        e["tid"] = tid;
    e["args"] = std::move(args);
    return e;
}

ordered_json Instant(const std::string& name, const char* cat, int pid, int tid, double ms,
                     const char* scope, ordered_json args)
{
    return {{"name", name}, {"cat", cat}, {"ph", "i"},    {"s", scope},
            {"pid", pid},   {"tid", tid}, {"ts", Us(ms)}, {"args", std::move(args)}};
}

void RunEvents(ordered_json& events, const Run& run, double offset)
{
    int pid = run.number;
    std::vector<double> at = StepTimes(run);
    for (double& t : at)
        t += offset;

    std::string name = "run " + std::to_string(run.number);
    if (run.errorCode)
        name += ": " + std::string(ExceptionName(*run.errorCode));
    if (!run.complete)
        name += " (incomplete)";
    events.push_back(Meta("process_name", pid, -1, {{"name", name}}));
    events.push_back(Meta("process_sort_index", pid, -1, {{"sort_index", run.number}}));
    for (int task = 0; task < kTasks; ++task) {
        events.push_back(
            Meta("thread_name", pid, task, {{"name", "task " + std::to_string(task)}}));
        events.push_back(Meta("thread_sort_index", pid, task, {{"sort_index", task}}));
    }
    events.push_back(Meta("thread_name", pid, kIdleThread, {{"name", "scheduler idle loop"}}));
    events.push_back(Meta("thread_sort_index", pid, kIdleThread, {{"sort_index", kTasks}}));

    // Running stretches: from a step where the task is running to the first where it is not.
    for (int task = 0; task < kTasks; ++task) {
        std::size_t i = 0;
        while (i < run.steps.size()) {
            if (run.steps[i].states[task] != kRun) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < run.steps.size() && run.steps[end].states[task] == kRun)
                ++end;
            ordered_json args = {{"first_line", run.steps[i].line},
                                 {"last_line", run.steps[end - 1].line},
                                 {"ticks", run.steps[i].ticks}};
            std::string label = "task " + std::to_string(task) + " running";
            for (const Resumption& r : run.resumptions) {
                if (r.step != i || r.task != task)
                    continue;
                args["resumed_by"] =
                    r.kind == ResumeKind::RoundRobin ? "round robin" : "event priority";
                args["jump_message"] = JumpMessageName(r.jumpMessage);
            }
            if (run.steps[i].kind == StepKind::TaskStart)
                args["resumed_by"] = "start-up";
            events.push_back({{"name", label},
                              {"cat", "task"},
                              {"ph", "X"},
                              {"pid", pid},
                              {"tid", task},
                              {"ts", Us(at[i])},
                              {"dur", Us(at[end] - at[i])},
                              {"args", args}});
            i = end;
        }
    }
    // Idle loops.
    for (const IdleSpan& idle : IdleSpans(run))
        events.push_back(
            {{"name", "idle"},
             {"cat", "scheduler"},
             {"ph", "X"},
             {"pid", pid},
             {"tid", kIdleThread},
             {"ts", Us(at[idle.first])},
             {"dur", Us(at[idle.end] - at[idle.first])},
             {"args", {{"idle_lines", idle.lines}, {"first_line", run.steps[idle.first].line}}}});
    for (const Tick& t : run.ticks)
        events.push_back(Instant(
            "tick " + std::to_string(t.count), "tick", pid, kIdleThread, at[t.step], "p",
            {{"clock_ms", t.clockMs}, {"line", t.line}, {"timers_before", t.timersBefore}}));
    for (const Message& m : run.posts)
        events.push_back(Instant("post " + Letter(m.value), "message", pid, std::max(m.task, 0),
                                 at[m.step], "t", {{"message", m.value}, {"line", m.line}}));
    for (const Message& m : run.takes)
        events.push_back(Instant("take " + (m.value >= 0 ? Letter(m.value) : std::string("?")),
                                 "message", pid, std::max(m.task, 0), at[m.step], "t",
                                 {{"message", m.value}, {"line", m.line}}));
    for (const Signal& s : run.signals)
        events.push_back(Instant("signal semaphore " + std::to_string(s.semaphore), "semaphore",
                                 pid, std::max(run.steps[s.step].task, 0), at[s.step], "t",
                                 {{"count", s.count}, {"isr", s.fromIsr}, {"line", s.line}}));
    for (const Exception& e : run.exceptions)
        events.push_back(Instant("exception " + e.name, "exception", pid, std::max(e.task, 0),
                                 at[e.step], "p", {{"task", e.task}, {"line", e.line}}));
    for (const Termination& t : run.terminations)
        events.push_back(Instant("OS_Terminate", "termination", pid, std::max(t.task, 0),
                                 at[t.step], "p", {{"line", t.line}}));
}

} // namespace

std::string PerfettoJson(const Trace& trace)
{
    ordered_json events = ordered_json::array();
    // Each run keeps its own clock; a run whose times would fall before 0 is moved forward.
    for (const Run& run : trace.runs) {
        std::vector<double> at = StepTimes(run);
        double offset = at.empty() || at.front() >= 0 ? 0 : -at.front();
        RunEvents(events, run, offset);
    }
    ordered_json doc = {{"displayTimeUnit", "ms"},
                        {"otherData",
                         {{"generator", "coopkernel-trace"},
                          {"program_built", trace.built},
                          {"time_base", kTimeBase}}},
                        {"traceEvents", std::move(events)}};
    // Texts from a damaged trace may not be UTF-8: replace such bytes rather than fail.
    return doc.dump(1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

} // namespace ctrace
