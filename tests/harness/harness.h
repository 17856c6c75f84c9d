// SPDX-License-Identifier: MIT
// harness.h - what kernel tests link instead of an application: task bodies chosen per test,
// scheduler hooks and a clock driven by a script instead of the wall clock, and the trace
// stream captured in memory.
#pragma once

#include "coopkernel.h"

#include <string>

namespace harness
{

// ---- Tasks: Task0..Task3 call body[0..3]. A body never returns unless the test wants
// ERR_TASK_RETURN; its frame (with the task function's) must fit FRAME_ROOM.
using Body = void (*)(void);
extern Body bodies[NUM_TASKS];
void SetBodies(Body task0, Body task1, Body task2, Body task3);
void YieldForever(void); // passes switch points for ever
void StopForever(void);  // stops itself at every slice

// The same two loops written in place, for bodies that go on with them after steps of their own
// and keep their locals in the stretch that a switch saves.
#define YIELD_FOREVER                                                                              \
    for (;;)                                                                                       \
    OS_TASK_SWITCH
#define STOP_FOREVER                                                                               \
    for (;;) {                                                                                     \
        OS_StopCurrentTask();                                                                      \
        OS_TASK_SWITCH;                                                                            \
    }

// ---- Scheduler hooks. OnScheduleEntry calls onEntry if set; OnScheduleIdle calls onIdle if
// set and otherwise delivers one tick per call. Either hook terminates the run once idleLimit
// idle calls have been made, so that a run that would go on for ever ends.
using Hook = void (*)(void);
extern Hook onEntry;
extern Hook onIdle;
extern unsigned entryCalls; // OnScheduleEntry calls since Reset
extern unsigned idleCalls;  // OnScheduleIdle calls since Reset
extern unsigned idleLimit;  // default 1000
extern bool idleLimitHit;   // set when the limit ended a run

// Delivers one tick: advances the clock by 20 ms, then calls OS_TimerTick.
void Tick(void);
// Hook for onEntry: ticks at the scheduler entries whose numbers (1-based) are listed.
void TickAtEntries(std::initializer_list<unsigned> entries);

// ---- Clock: PORT_ClockMs returns clockMs, then adds clockStepPerRead to it.
extern uint32_t clockMs;
extern uint32_t clockStepPerRead;

// ---- Resumption log: Mark() records who runs and with which jump message.
struct Mark {
    uint8_t task;
    uint8_t jumpMessage;
    bool operator==(const Mark&) const = default;
};
void Note(void);
std::string Marks(void); // "task/OSJ_NAME task/OSJ_NAME ..."

// Zeroes Task and OS as at program start and resets the hooks, clock, marks and bodies
// (every body terminates the kernel at once).
void Reset(void);

// Runs fn with fp on a memory stream and returns what it wrote; fp is null again afterwards.
std::string Capture(void (*fn)(void));
// Capture(OS_Execute).
std::string RunKernel(void);

// Number of non-overlapping occurrences of needle in text.
size_t Count(const std::string& text, const std::string& needle);

} // namespace harness
