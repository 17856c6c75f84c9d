// SPDX-License-Identifier: MIT
// timebase.h - the one time model of the views: when each kernel step of a trace happened, which
// task ran then, what the semaphores and the message buffer held, and which steps came from the
// interrupt side.
#pragma once

#include "trace_model.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ctrace
{

// The least time a kernel step takes in the model, in microseconds: the trace shows the clock
// only at ticks, and a step that is not a hook call takes almost none.
constexpr double kStepUs = 1.0;

// The time model of one run. Times are microseconds of the program's millisecond clock on one
// axis for the whole trace; runs lie end to end on it and never overlap.
//  - A tick sits at the clock value its timer dump shows.
//  - Between two ticks the hook calls of the idle loop take the time (each idle-loop line follows
//    one hook call, and a tick arrives inside one); every other step takes kStepUs. Where no hook
//    call lies between two ticks, the steps between them share that time evenly.
//  - Before a run's first tick and after its last, every step takes kStepUs: the trace does not
//    tell when the run began or ended, so the run begins just before its first tick and ends just
//    after its last. A run without ticks takes kStepUs per step.
struct RunTime {
    std::vector<double> at; // steps.size() + 1 boundaries: step i lasts from at[i] to at[i + 1]
    double Start() const
    {
        return at.front();
    }
    double End() const
    {
        return at.back();
    }
};

// The time of every run of the trace, in trace order.
std::vector<RunTime> TimeOf(const Trace& trace);

// The same run by run: where the runs before ended.
struct RunClock {
    double end = 0;
    bool first = true;
};
// The time of the next run, which comes after those clock has seen; clock then has it too.
RunTime TimeAfter(const Run& run, RunClock& clock);

// What a view shows of one step besides its time.
struct StepView {
    std::array<uint8_t, kTasks> states{}; // task states after the step; a second task still
                                          // marked running has passed its switch point: ready
    int running = -1;                     // the one task running in the step, -1 for none
    bool interruptSide = false; // an interrupt-side event: a tick, a timer run out, an ISR
                                // signal or overflow, an application line from a hook
};

// One StepView per step of the run.
std::vector<StepView> ViewOf(const Run& run);

// The class a task's state is shown in at a step: running only for the one running task.
StateClass ClassIn(const StepView& view, int task);

// A message as the views show it: the character, or #N for one that does not print.
std::string MessageText(int value);

} // namespace ctrace
