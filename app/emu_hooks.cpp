// SPDX-License-Identifier: MIT
// emu_hooks.cpp - the scheduler hooks of the hosted system: each is a safe point for a stop
// signal and delivers the emulated timer interrupt. Kept apart from the timer so that an
// application can bring its own hooks and still call EmuTimerISR from them.
#include "emu_timer.h"
#include "host.h"

#include "coopkernel.h"

void OnScheduleEntry(void)
{
    HOST_SafePoint();
    EmuTimerISR();
}

void OnScheduleIdle(void)
{
    HOST_SafePoint();
    EmuTimerISR();
}
