// SPDX-License-Identifier: MIT
// faulty_tasks.cpp - a task set on the host library that misbehaves as COOPKERNEL_FAULT says:
// task 0 writes an application line straight to fp after each of its first four ticks
// ("app: t0 0" to "app: t0 3"), then commits the fault. Without the variable it ends the run
// there. Its clock is scripted, 7 ms a call, so that every run writes the same trace.
#include <coopkernel.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

const char* fault;      // COOPKERNEL_FAULT, "" when unset
uint32_t clock_ms;      // the scripted clock
bool clock_stopped;     // the runaway: no tick comes again
bool clock_faults;      // the next clock reading faults, inside the scheduler's hook
volatile int* no_place; // a null pointer the compiler cannot see through

bool Is(const char* name)
{
    return std::strcmp(fault, name) == 0;
}

// What task 0 does after its fourth application line.
void CommitFault(void)
{
    if (Is("spin")) {
        // A volatile counter: a loop without side effects may be assumed to end.
        volatile unsigned spins = 0;
        for (;;)
            spins = spins + 1u;
    }
    if (Is("segv"))
        *no_place = 1;
    if (Is("abort"))
        std::abort();
    if (Is("fpe"))
        std::raise(SIGFPE);
    if (Is("bus"))
        std::raise(SIGBUS);
    if (Is("ill"))
        __builtin_trap();
    if (Is("exit"))
        std::exit(3);
    if (Is("execute"))
        OS_Execute();
    if (Is("runaway"))
        clock_stopped = true;
    if (Is("hook-segv"))
        clock_faults = true;
    if (*fault == '\0')
        OS_Terminate();
}

} // namespace

uint32_t PORT_ClockMs(void)
{
    if (clock_faults)
        *no_place = 2;
    if (!clock_stopped)
        clock_ms += 7;
    return clock_ms;
}

void Task0(void)
{
    static int line; // kept in a static: the count outlives every switch
    if (fault == nullptr) {
        const char* text = std::getenv("COOPKERNEL_FAULT");
        fault = text != nullptr ? text : "";
    }
    line = 0;
    OS_TASK_SWITCH;
    for (;;) {
        OS_WaitTimer(1);
        OS_TASK_SWITCH;
        if (line < 4)
            std::fprintf(fp, "\napp: t0 %d", line++);
        if (line == 4)
            CommitFault();
    }
}

// Tasks 1 to 3 wait for a message that never comes.
#define WAITING_TASK                                                                               \
    OS_TASK_SWITCH;                                                                                \
    for (;;) {                                                                                     \
        OS_WaitMessage('z', 0);                                                                    \
        OS_TASK_SWITCH;                                                                            \
    }

void Task1(void)
{
    WAITING_TASK
}

void Task2(void)
{
    WAITING_TASK
}

void Task3(void)
{
    WAITING_TASK
}
