// tasks.cpp - four tasks on the installed host library: task 0 counts three ticks, writing a line
// of its own at each, and then ends the run; the others wait for ever.
#include <coopkernel.h>

static int ticks; // ticks task 0 has seen in this run

void Task0(void)
{
    ticks = 0;
    OS_TASK_SWITCH;
    for (;;) {
        OS_WaitTimer(1);
        OS_TASK_SWITCH;
        OS_Trace("\n task0: tick %d ", ++ticks);
        if (ticks == 3)
            OS_Terminate();
    }
}

// Tasks 1 to 3 wait on semaphore 0, which nothing signals.
void Task1(void)
{
    OS_TASK_SWITCH;
    for (;;) {
        OS_WaitSem(0, 0);
        OS_TASK_SWITCH;
    }
}

void Task2(void)
{
    OS_TASK_SWITCH;
    for (;;) {
        OS_WaitSem(0, 0);
        OS_TASK_SWITCH;
    }
}

void Task3(void)
{
    OS_TASK_SWITCH;
    for (;;) {
        OS_WaitSem(0, 0);
        OS_TASK_SWITCH;
    }
}
