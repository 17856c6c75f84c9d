// SPDX-License-Identifier: MIT
// main.cpp - a task set of one's own: a blinker that ends the run, and a counter it wakes.
#include <coopkernel.h>
#include <host.h>

HOST_PROGRAM("blinker", "1.0"); // its name, version and build date, for --version and the trace

constexpr uint8_t WAKE = 'w'; // the message the blinker sends the counter

static int blinks, wakes; // set at the top of their task functions: each run counts afresh

static void StopForGood(void) // a switch point may lie in a function the task calls
{
    for (;;) {
        OS_StopCurrentTask();
        OS_TASK_SWITCH;
    }
}

void Task0(void) // the blinker: toggles a lamp every 2 ticks, ends the run at the 4th toggle
{
    blinks = 0;
    for (;;) {
        OS_WaitTimer(2);
        OS_TASK_SWITCH;
        blinks++;
        OS_Trace("\n blinker: lamp %s ", blinks % 2 == 1 ? "on" : "off");
        OS_PostMessage(WAKE);
        if (blinks == 4)
            OS_Terminate();
    }
}

void Task1(void) // the counter: counts the blinker's messages
{
    wakes = 0;
    for (;;) {
        OS_WaitMessage(WAKE, 0);
        OS_TASK_SWITCH;
        wakes++;
        OS_Trace("\n counter: wake-up %d ", wakes);
    }
}

void Task2(void) // not needed
{
    StopForGood();
}

void Task3(void) // started first in each run: the place to set up semaphores (OS_InitSem)
{
    StopForGood();
}
