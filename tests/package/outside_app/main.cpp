// main.cpp - an application outside the kernel's tree: three round-robin slices, then the end.
#include <coopkernel.h>

static int slices;

static void Yield(void)
{
    for (;;) {
        OS_TASK_SWITCH;
        if (++slices == 3)
            OS_Terminate();
    }
}

void Task0(void)
{
    Yield();
}
void Task1(void)
{
    Yield();
}
void Task2(void)
{
    Yield();
}
void Task3(void)
{
    Yield();
}

void OnScheduleEntry(void) {}
void OnScheduleIdle(void) {}
uint32_t PORT_ClockMs(void)
{
    return 0;
}

int main(void)
{
    OS_Execute();
    std::printf("run ended with code %d after %d round-robin slices\n", OS.ExceptionCode, slices);
    return OS.ExceptionCode;
}
