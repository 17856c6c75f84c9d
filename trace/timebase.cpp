// SPDX-License-Identifier: MIT
// timebase.cpp - the time model of the views: step times from the tick clock and the idle loop's
// hook calls, the one running task of each step, and which steps are interrupt-side events.
#include "timebase.h"

#include <algorithm>

namespace ctrace
{

namespace
{

// The hook calls whose time each step holds: the call before an idle-loop line belongs to the
// step before that line, or, when a tick arrived inside the call, to the step before the tick's
// lines; the further lines of a merged run of idle-loop lines each hold one call of their own.
std::vector<double> HookCalls(const Run& run)
{
    std::size_t n = run.steps.size();
    std::vector<double> calls(n, 0);
    for (std::size_t s = 0; s < n; ++s) {
        const Step& step = run.steps[s];
        if (step.kind != StepKind::IdleLines)
            continue;
        calls[s] += step.lines - 1;
        std::size_t k = s; // the first step written inside the hook call before this line
        while (k > 0 && run.steps[k - 1].idle && run.steps[k - 1].kind != StepKind::IdleEntry &&
               run.steps[k - 1].kind != StepKind::IdleLines)
            --k;
        if (k > 0)
            calls[k - 1] += 1;
    }
    return calls;
}

// Spreads the time from t0 to t1 over steps [from, to): each takes kStepUs and the hook calls
// share the rest; with no hook call, or too little time for kStepUs each, all share it evenly.
void Spread(std::vector<double>& at, const std::vector<double>& calls, std::size_t from,
            std::size_t to, double t0, double t1)
{
    at[from] = t0;
    if (to == from)
        return;
    double steps = static_cast<double>(to - from);
    double hooks = 0;
    for (std::size_t i = from; i < to; ++i)
        hooks += calls[i];
    double rest = t1 - t0 - kStepUs * steps;
    for (std::size_t i = from; i < to; ++i) {
        double width =
            hooks > 0 && rest >= 0 ? kStepUs + rest * calls[i] / hooks : (t1 - t0) / steps;
        at[i + 1] = at[i] + width;
    }
    at[to] = t1; // no rounding drift at the anchor
}

// The run's times with its first tick at its clock value (or 0 for a run without ticks).
std::vector<double> RunTimes(const Run& run)
{
    std::size_t n = run.steps.size();
    std::vector<double> at(n + 1, 0);
    if (run.ticks.empty()) {
        for (std::size_t i = 0; i <= n; ++i)
            at[i] = kStepUs * static_cast<double>(i);
        return at;
    }
    std::vector<double> calls = HookCalls(run);
    const Tick& first = run.ticks.front();
    double t0 = static_cast<double>(first.clockMs) * 1000.0;
    for (std::size_t i = 0; i <= first.step; ++i)
        at[i] = t0 - kStepUs * static_cast<double>(first.step - i);
    for (std::size_t k = 1; k < run.ticks.size(); ++k) {
        const Tick& a = run.ticks[k - 1];
        const Tick& b = run.ticks[k];
        // A clock that went backwards (it wraps after 49 days) must not make time run back.
        double least = at[a.step] + kStepUs * static_cast<double>(b.step - a.step);
        double tb = std::max(static_cast<double>(b.clockMs) * 1000.0, least);
        Spread(at, calls, a.step, b.step, at[a.step], tb);
    }
    const Tick& last = run.ticks.back();
    for (std::size_t i = last.step + 1; i <= n; ++i)
        at[i] = at[i - 1] + kStepUs;
    return at;
}

// Marks the steps that are interrupt-side events: ticks, timers run out, ISR signals and ISR
// overflows, and application lines the reader placed on the interrupt side.
void MarkInterruptSide(const Run& run, std::vector<StepView>& views)
{
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
        const Step& step = run.steps[i];
        views[i].interruptSide = step.kind == StepKind::Tick ||
                                 step.kind == StepKind::TimerExpiry ||
                                 (step.kind == StepKind::Annotation && step.interruptSide);
    }
    for (const Signal& s : run.signals)
        if (s.fromIsr && s.step < views.size())
            views[s.step].interruptSide = true;
    for (const Exception& e : run.exceptions)
        if (e.name.find("ISR") != std::string::npos && e.step < views.size())
            views[e.step].interruptSide = true;
}

} // namespace

RunTime TimeAfter(const Run& run, RunClock& clock)
{
    RunTime t{RunTimes(run)};
    // Runs lie end to end: one that would begin before the last ended is moved after it.
    double shift = clock.first ? std::max(0.0, -t.Start()) : std::max(0.0, clock.end - t.Start());
    for (double& x : t.at)
        x += shift;
    clock.end = t.End();
    clock.first = false;
    return t;
}

std::vector<RunTime> TimeOf(const Trace& trace)
{
    std::vector<RunTime> times;
    RunClock clock;
    for (const Run& run : trace.runs)
        times.push_back(TimeAfter(run, clock));
    return times;
}

std::vector<StepView> ViewOf(const Run& run)
{
    std::size_t n = run.steps.size();
    std::vector<StepView> views(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Step& step = run.steps[i];
        StepView& v = views[i];
        v.states = step.states;
        for (int t = 0; t < kTasks; ++t)
            if (v.states[t] == kRun && (v.running < 0 || t == step.current))
                v.running = t;
        for (int t = 0; t < kTasks; ++t)
            if (v.states[t] == kRun && t != v.running)
                v.states[t] = kRdy;
    }
    MarkInterruptSide(run, views);
    return views;
}

StateClass ClassIn(const StepView& view, int task)
{
    if (view.running == task)
        return StateClass::Running;
    StateClass c = ClassOf(view.states[task]);
    return c == StateClass::Running ? StateClass::Ready : c;
}

std::string MessageText(int value)
{
    if (value > 32 && value < 127)
        return std::string(1, static_cast<char>(value));
    return "#" + std::to_string(value);
}

} // namespace ctrace
