// SPDX-License-Identifier: MIT
// own_program.cpp - a program of one's own on the host library: its own name and version, its
// own idle hook beside the library's entry hook, a tick hook that signals a task, and the
// scripted clock switched on by one call.
#include <coopkernel.h>
#include <emu_timer.h>
#include <host.h>

HOST_PROGRAM("traffic", "1.2");

[[maybe_unused]] static const bool scripted = (HOST_UseScriptedClock(), true);

constexpr uint8_t SEM_TICK = 0; // signalled by the tick hook at every second tick

static unsigned idleCalls; // calls of the idle hook in this run
static int changes;        // the lamp's changes in this run

// The application's own idle hook; the library's OnScheduleEntry stays.
void OnScheduleIdle(void)
{
    idleCalls++;
    HOST_SafePoint();
    EmuTimerISR();
}

// The tick hook: signals the lamp at every second tick.
void OnTimerTick(void)
{
    if (OS_PeekTick() % 2 == 0) {
        OS_Trace("\n traffic: tick %d signals ", static_cast<int>(OS_PeekTick()));
        OS_SignalSem_ISR(SEM_TICK);
    }
}

// The lamp: changes colour at each signal and ends the run at the third.
void Task0(void)
{
    changes = 0; // a task function is entered afresh at every run
    for (;;) {
        OS_WaitSem(SEM_TICK, 0);
        OS_TASK_SWITCH;
        changes++;
        OS_Trace("\n traffic: lamp %s after %d idle calls ", changes % 2 == 1 ? "green" : "red",
                 static_cast<int>(idleCalls));
        if (changes == 3)
            OS_Terminate();
    }
}

static void StopForGood(void)
{
    for (;;) {
        OS_StopCurrentTask();
        OS_TASK_SWITCH;
    }
}

void Task1(void)
{
    StopForGood();
}

void Task2(void)
{
    StopForGood();
}

// Started first: sets up the run and writes this file's build date and time, which the trace
// header must show too.
void Task3(void)
{
    idleCalls = 0;
    OS_Trace("\n traffic: built %s    %s ", __DATE__, __TIME__);
    StopForGood();
}
