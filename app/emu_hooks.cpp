// emu_hooks.cpp - the scheduler hooks of the hosted system: each delivers the emulated timer
// interrupt. Kept apart from the timer so that an application can bring its own hooks and still
// call EmuTimerISR from them.
#include "emu_timer.h"

#include "coopkernel.h"

void OnScheduleEntry(void)
{
    EmuTimerISR();
}

void OnScheduleIdle(void)
{
    EmuTimerISR();
}
