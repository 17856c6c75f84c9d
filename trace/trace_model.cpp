// SPDX-License-Identifier: MIT
// trace_model.cpp - the names of the kernel's codes as the model and the views show them, and
// the figures computed from a run: its final task states and its tick periods.
#include "trace_model.h"

#include <algorithm>
#include <iterator>

namespace ctrace
{

// Turns kernel codes into the classes and names that are shown, and computes figures from a
// finished run without changing it. ClassOf folds a state code into a StateClass, whose value then
// indexes one word table for both ClassName and ClassTitle. The code names come from switches
// expanded out of the kernel's own tables, with a fallback text for unlisted codes. The run
// figures are single passes over steps or ticks in trace order.
StateClass ClassOf(uint8_t state)
{
    switch (state) {
    case kRun:
        return StateClass::Running;
    case kStop:
        return StateClass::Stopped;
    case kDelay:
        return StateClass::TimerWait;
    default:
        // Relies on the ready codes being one unbroken range; kDelay has its own case above, so
        // the kWait test below cannot claim it.
        if (state >= kRdy && state <= kRdyOnMsg)
            return StateClass::Ready;
        if (state >= kWait)
            return StateClass::EventWait;
        return StateClass::NotStarted;
    }
}

namespace
{

// Each state class's name in the pictures' styles and its words in tooltips and event names, in
// the order of StateClass.
struct ClassWords {
    std::string_view name;
    std::string_view title;
};
constexpr ClassWords kClassWords[] = {
    {"not-started", "not started"},
    {"running", "running"},
    {"ready", "ready"},
    {"timer-wait", "waiting on its timer"},
    {"event-wait", "waiting on a message or semaphore"},
    {"stopped", "stopped"},
};
// Checks the number of entries only; their order must be kept in step with the enum by hand, since
// the value is used as the index.
static_assert(std::size(kClassWords) == static_cast<std::size_t>(StateClass::Stopped) + 1);

} // namespace

std::string_view ClassName(StateClass c)
{
    return kClassWords[static_cast<std::size_t>(c)].name;
}

std::string_view ClassTitle(StateClass c)
{
    return kClassWords[static_cast<std::size_t>(c)].title;
}

// The names of the kernel's tables (os_lines.h).
#define CTRACE_CASE_(code, constant, printed, meaning)                                             \
    case code:                                                                                     \
        return printed;
#define CTRACE_CONSTANT_CASE_(code, constant, printed, meaning)                                    \
    case code:                                                                                     \
        return #constant;

std::string_view StateName(uint8_t state)
{
    switch (state) {
        OS_TS_NAMES(CTRACE_CASE_)
    default:
        return OS_TS_UNKNOWN;
    }
}

// Gives the constant's own spelling, where StateName and JumpMessageName give the table's printed
// text.
std::string_view ExceptionName(int code)
{
    switch (code) {
        OS_ERR_NAMES(CTRACE_CONSTANT_CASE_)
    default:
        return OS_ERR_UNKNOWN;
    }
}

std::string_view JumpMessageName(int jm)
{
    switch (jm) {
        OS_OSJ_NAMES(CTRACE_CASE_)
    default:
        return OS_OSJ_UNKNOWN;
    }
}
#undef CTRACE_CASE_
#undef CTRACE_CONSTANT_CASE_

std::array<uint8_t, kTasks> Run::FinalStates() const
{
    // Without steps every task comes out as 0, which is kNotStarted.
    if (steps.empty())
        return {};
    return steps.back().states;
}

std::vector<IdleSpan> IdleSpans(const Run& run)
{
    std::vector<IdleSpan> spans;
    for (std::size_t i = 0; i < run.steps.size();) {
        if (!run.steps[i].idle) {
            ++i;
            continue;
        }
        IdleSpan span{i, i, 0};
        for (; span.end < run.steps.size() && run.steps[span.end].idle; ++span.end)
            if (run.steps[span.end].kind == StepKind::IdleLines)
                span.lines += run.steps[span.end].lines;
        spans.push_back(span);
        i = span.end;
    }
    return spans;
}

TickStats TickPeriods(const Run& run)
{
    TickStats stats;
    for (std::size_t i = 1; i < run.ticks.size(); ++i)
        stats.periods.push_back(run.ticks[i].clockMs - run.ticks[i - 1].clockMs);
    // Fewer than two ticks leave no period: the figures stay 0, and front and back are not called
    // on an empty vector.
    if (stats.periods.empty())
        return stats;
    // Sorts a copy, because periods must stay in tick order.
    std::vector<int64_t> sorted = stats.periods;
    std::sort(sorted.begin(), sorted.end());
    stats.min = sorted.front();
    stats.max = sorted.back();
    std::size_t mid = sorted.size() / 2;
    // Periods 15, 20, 21, 25 give mid 2 and a median of (20 + 21) / 2.0 = 20.5; an odd count takes
    // the middle one.
    stats.median = sorted.size() % 2 == 1
                       ? static_cast<double>(sorted[mid])
                       : static_cast<double>(sorted[mid - 1] + sorted[mid]) / 2.0;
    return stats;
}

} // namespace ctrace
