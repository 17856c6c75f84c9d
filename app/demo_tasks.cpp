// SPDX-License-Identifier: MIT
// demo_tasks.cpp - the demonstration application: four tasks that wait on timers, wait for a
// message with a timeout, post messages, stop themselves and finally terminate the kernel.
//
// The task bodies carry their state in globals and the task records; they keep no automatic
// variable across a switch point, though the kernel would keep one for them.
#include "coopkernel.h"

// Waits one tick, then stops itself.
void Task0(void)
{
    CP_TASK_JOB();
    OS_TASK_SWITCH;
    for (;;) {
        CP_TASK_JOB();
        OS_WaitTimer(1);
        OS_TASK_SWITCH;
        CP_TASK_JOB();
        OS_StopTask(0);
        OS_TASK_SWITCH;
    }
}

// Waits 15 ticks, then terminates the kernel: this ends every run.
void Task1(void)
{
    CP_TASK_JOB();
    OS_TASK_SWITCH;
    for (;;) {
        CP_TASK_JOB();
        OS_WaitTimer(15);
        OS_TASK_SWITCH;
        OS_Trace("\n task1 Tick >= 15 ... OS_Terminate ...");
        OS_Terminate();
    }
}

// Waits up to 3 ticks for the letter G; after a timeout it yields once more. Then stops itself.
void Task2(void)
{
    CP_TASK_JOB();
    OS_TASK_SWITCH;
    for (;;) {
        CP_TASK_JOB();
        OS_WaitMessage('G', 3);
        OS_TASK_SWITCH;
        CP_TASK_JOB();
        if (OS.JumpMessage == OSJ_ON_TMR) {
            OS_TASK_SWITCH;
            CP_TASK_JOB();
        }
        CP_TASK_JOB();
        OS_StopTask(2);
        OS_TASK_SWITCH;
    }
}

// Waits one tick, posts the letters E to M and stops itself.
void Task3(void)
{
    CP_TASK_JOB();
    OS_TASK_SWITCH;
    for (;;) {
        CP_TASK_JOB();
        OS_WaitTimer(1);
        OS_TASK_SWITCH;
        CP_TASK_JOB();
        for (uint8_t msg = 'E'; msg <= 'M'; msg++) // no switch point inside
            OS_PostMessage(msg);
        OS_StopTask(3);
        OS_TASK_SWITCH;
        CP_TASK_JOB(); // reached only if another task started this one again
        OS_StopCurrentTask();
        OS_TASK_SWITCH;
    }
}
