// SPDX-License-Identifier: MIT
// perfetto_json.cpp - the Chrome trace event file that Perfetto and chrome://tracing open: a
// process per run, a thread per task with its running, ready, waiting and stopped stretches, a
// scheduler thread with the idle loop and the kernel's own steps, an interrupt-side thread with
// ticks and ISR events, counters for the messages held and each semaphore's count, flows from
// each post to its take, and the application's own lines as instant events with their text.
#include "timebase.h"
#include "trace_views.h"

#include <cmath>
#include <map>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace ctrace
{

namespace
{

using nlohmann::ordered_json;

constexpr int kSchedulerThread = kTasks;     // the idle loop and the kernel between tasks
constexpr int kInterruptThread = kTasks + 1; // ticks, timers run out, ISR signals and overflows

const char kTimeBase[] =
    "ts in microseconds of the kernel program's millisecond clock. A tick sits at the clock "
    "value of its timer dump. Between two ticks the idle loop's hook calls take the time; every "
    "other kernel step takes 1 us (with no hook call between two ticks, the steps share the time "
    "evenly). Before a run's first tick and after its last every step takes 1 us. Runs lie end "
    "to end.";

double Us(double us)
{
    return static_cast<double>(std::llround(us * 1000.0)) / 1000.0; // to the nanosecond
}

ordered_json Meta(const char* name, int pid, int tid, ordered_json args)
{
    ordered_json e = {{"name", name}, {"ph", "M"}, {"pid", pid}};
    if (tid >= 0)
        e["tid"] = tid;
    e["args"] = std::move(args);
    return e;
}

ordered_json Instant(const std::string& name, const char* cat, int pid, int tid, double us,
                     ordered_json args)
{
    return {{"name", name}, {"cat", cat}, {"ph", "i"},    {"s", "t"},
            {"pid", pid},   {"tid", tid}, {"ts", Us(us)}, {"args", std::move(args)}};
}

ordered_json Complete(const std::string& name, const char* cat, int pid, int tid, double from,
                      double to, ordered_json args)
{
    return {{"name", name},
            {"cat", cat},
            {"ph", "X"},
            {"pid", pid},
            {"tid", tid},
            {"ts", Us(from)},
            {"dur", Us(to - from)},
            {"args", std::move(args)}};
}

// Calls emit(first, end) for each maximal stretch of steps with the same key, key(i) != skip.
template <typename Key, typename Emit>
void Stretches(std::size_t n, Key key, decltype(key(0)) skip, Emit emit)
{
    for (std::size_t i = 0; i < n;) {
        auto k = key(i);
        std::size_t end = i + 1;
        while (end < n && key(end) == k)
            ++end;
        if (k != skip)
            emit(i, end, k);
        i = end;
    }
}

void RunEvents(ordered_json& events, const Run& run, const RunTime& time)
{
    int pid = run.number;
    const std::vector<double>& at = time.at;
    std::vector<StepView> view = ViewOf(run);
    std::size_t n = run.steps.size();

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
    events.push_back(Meta("thread_name", pid, kSchedulerThread, {{"name", "scheduler"}}));
    events.push_back(
        Meta("thread_sort_index", pid, kSchedulerThread, {{"sort_index", kSchedulerThread}}));
    events.push_back(Meta("thread_name", pid, kInterruptThread, {{"name", "interrupt side"}}));
    events.push_back(
        Meta("thread_sort_index", pid, kInterruptThread, {{"sort_index", kInterruptThread}}));

    std::map<std::size_t, const Resumption*> resumedAt; // step -> the resumption there
    for (const Resumption& r : run.resumptions)
        resumedAt[r.step] = &r;
    // Each task's stretches by state class; running comes from the one running task.
    for (int task = 0; task < kTasks; ++task) {
        auto cls = [&](std::size_t i) { return ClassIn(view[i], task); };
        Stretches(
            n, cls, StateClass::NotStarted, [&](std::size_t i, std::size_t end, StateClass c) {
                ordered_json args = {{"first_line", run.steps[i].line},
                                     {"last_line", run.steps[end - 1].line},
                                     {"state", StateName(view[i].states[task])},
                                     {"ticks", run.steps[i].ticks}};
                auto r = resumedAt.find(i);
                if (r != resumedAt.end() && r->second->task == task && c == StateClass::Running) {
                    args["resumed_by"] = r->second->kind == ResumeKind::RoundRobin
                                             ? "round robin"
                                             : "event priority";
                    args["jump_message"] = JumpMessageName(r->second->jumpMessage);
                }
                events.push_back(Complete(std::string(ClassTitle(c)),
                                          c == StateClass::Running ? "running" : "state", pid, task,
                                          at[i], at[end], args));
            });
    }
    // While no task runs the processor is idle for the tasks (category "idle"): in the idle
    // loop, or in the scheduler's own steps between two tasks. With the running stretches these
    // cover the run's span.
    std::vector<bool> idle(n, false);
    for (const IdleSpan& span : IdleSpans(run))
        for (std::size_t i = span.first; i < span.end; ++i)
            idle[i] = true;
    auto sched = [&](std::size_t i) { return view[i].running >= 0 ? 0 : idle[i] ? 1 : 2; };
    Stretches(n, sched, 0, [&](std::size_t i, std::size_t end, int k) {
        int lines = 0;
        for (std::size_t s = i; s < end; ++s)
            lines += run.steps[s].kind == StepKind::IdleLines ? run.steps[s].lines : 0;
        ordered_json args = {{"first_line", run.steps[i].line},
                             {"last_line", run.steps[end - 1].line}};
        if (k == 1)
            args["idle_lines"] = lines;
        events.push_back(Complete(k == 1 ? "idle loop" : "scheduler", "idle", pid, kSchedulerThread,
                                  at[i], at[end], args));
    });

    // Counters: on every change, and once at the start.
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 || run.steps[i].messages != run.steps[i - 1].messages)
            events.push_back({{"name", "messages held"},
                              {"ph", "C"},
                              {"pid", pid},
                              {"ts", Us(at[i])},
                              {"args", {{"held", run.steps[i].messages}}}});
        for (int s = 0; s < kSemaphores; ++s)
            if (i == 0 || run.steps[i].semaphores[s] != run.steps[i - 1].semaphores[s])
                events.push_back({{"name", "semaphore " + std::to_string(s)},
                                  {"ph", "C"},
                                  {"pid", pid},
                                  {"ts", Us(at[i])},
                                  {"args", {{"count", run.steps[i].semaphores[s]}}}});
    }

    for (const Tick& t : run.ticks)
        events.push_back(Instant(
            "tick " + std::to_string(t.count), "tick", pid, kInterruptThread, at[t.step],
            {{"clock_ms", t.clockMs}, {"line", t.line}, {"timers_before", t.timersBefore}}));
    for (std::size_t i = 0; i < n; ++i)
        if (run.steps[i].kind == StepKind::TimerExpiry)
            events.push_back(Instant(run.steps[i].what, "timer", pid, kInterruptThread, at[i],
                                     {{"task", run.steps[i].task}, {"line", run.steps[i].line}}));
    auto thread = [&](std::size_t step, int task) {
        if (view[step].interruptSide)
            return kInterruptThread;
        return task >= 0 ? task : kSchedulerThread;
    };
    // Posts and takes, with a flow from each post to the take that removed its message.
    int flow = run.number * 100000;
    for (std::size_t p = 0; p < run.posts.size(); ++p) {
        const Message& m = run.posts[p];
        int tid = thread(m.step, m.task);
        events.push_back(Instant("post " + MessageText(m.value), "message", pid, tid, at[m.step],
                                 {{"message", m.value}, {"line", m.line}}));
        events.push_back({{"name", "message " + MessageText(m.value)},
                          {"cat", "message"},
                          {"ph", "s"},
                          {"id", flow + static_cast<int>(p)},
                          {"pid", pid},
                          {"tid", tid},
                          {"ts", Us(at[m.step])}});
    }
    for (const Message& m : run.takes) {
        std::string what = m.value >= 0 ? MessageText(m.value) : "?";
        int tid = thread(m.step, m.task);
        events.push_back(Instant("take " + what, "message", pid, tid, at[m.step],
                                 {{"message", m.value}, {"line", m.line}}));
        if (m.post >= 0)
            events.push_back({{"name", "message " + what},
                              {"cat", "message"},
                              {"ph", "f"},
                              {"bp", "e"},
                              {"id", flow + m.post},
                              {"pid", pid},
                              {"tid", tid},
                              {"ts", Us(at[m.step])}});
    }
    for (const Annotation& a : run.annotations)
        events.push_back(Instant(a.text, "application", pid, thread(a.step, a.task), at[a.step],
                                 {{"text", a.text}, {"line", a.line}, {"ticks", a.ticks}}));
    for (const Signal& s : run.signals)
        events.push_back(Instant("signal semaphore " + std::to_string(s.semaphore), "semaphore",
                                 pid, thread(s.step, run.steps[s.step].task), at[s.step],
                                 {{"count", s.count}, {"isr", s.fromIsr}, {"line", s.line}}));
    for (const Exception& e : run.exceptions)
        events.push_back(Instant("exception " + e.name, "exception", pid, thread(e.step, e.task),
                                 at[e.step], {{"task", e.task}, {"line", e.line}}));
    for (const FrameOverflow& o : run.frameOverflows)
        events.push_back(Instant("frame overflow", "exception", pid, o.task, at[o.step],
                                 {{"frame", o.frame}, {"room", o.room}, {"line", o.line}}));
    for (std::size_t i = 0; i < n; ++i)
        if (run.steps[i].kind == StepKind::HostStop)
            events.push_back(Instant(
                "host stop: signal " + std::to_string(run.hostSignal.value_or(0)), "termination",
                pid, kSchedulerThread, at[i], {{"line", run.steps[i].line}}));
    for (const Termination& t : run.terminations)
        events.push_back(Instant("OS_Terminate", "termination", pid, thread(t.step, t.task),
                                 at[t.step], {{"line", t.line}}));
}

} // namespace

namespace
{

// The document without its events: what comes before the first event and after the last, as
// the one dump of the whole document writes them.
ordered_json Frame(std::string_view built)
{
    return {{"displayTimeUnit", "ms"},
            {"otherData",
             {{"generator", "coopkernel-trace"},
              {"program_built", std::string(built)},
              {"time_base", kTimeBase}}},
            {"traceEvents", ordered_json::array()}};
}

// Texts from a damaged trace may not be UTF-8: replace such bytes rather than fail.
std::string Dump(const ordered_json& j)
{
    return j.dump(1, ' ', false, ordered_json::error_handler_t::replace);
}

} // namespace

PerfettoWriter::PerfettoWriter(std::ostream& out, std::string_view programBuilt) : out_(out)
{
    // The frame ends in the empty array, "[]", then the closing lines: the events go between.
    std::string frame = Dump(Frame(programBuilt));
    const std::size_t open = frame.rfind("[]");
    head_ = frame.substr(0, open + 1);
    tail_ = frame.substr(open + 1);
}

void PerfettoWriter::Add(const Run& run)
{
    ordered_json events = ordered_json::array();
    RunEvents(events, run, TimeAfter(run, clock_));
    for (const ordered_json& e : events) {
        // An element of the array stands on a line of its own, two levels in.
        std::string text = Dump(e);
        out_ << (any_ ? ",\n  " : head_ + "\n  ");
        for (std::size_t from = 0;;) {
            std::size_t nl = text.find('\n', from);
            if (nl == std::string::npos) {
                out_.write(text.data() + from, static_cast<std::streamsize>(text.size() - from));
                break;
            }
            out_.write(text.data() + from, static_cast<std::streamsize>(nl + 1 - from));
            out_ << "  ";
            from = nl + 1;
        }
        any_ = true;
    }
}

void PerfettoWriter::Finish()
{
    out_ << (any_ ? "\n " + tail_ : head_ + tail_) << "\n";
}

std::string PerfettoJson(const Trace& trace)
{
    std::ostringstream out;
    PerfettoWriter writer(out, trace.built);
    for (const Run& run : trace.runs)
        writer.Add(run);
    writer.Finish();
    return out.str();
}

} // namespace ctrace
