// SPDX-License-Identifier: MIT
// hook_idle.cpp - the library's idle hook: a safe point for a stop signal, then the emulated
// timer interrupt. A member of its own, so that an application's OnScheduleIdle replaces it
// alone and the library's OnScheduleEntry stays.
#include "coopkernel.h"
#include "emu_timer.h"
#include "host.h"

void OnScheduleIdle(void)
{
    HOST_SafePoint();
    EmuTimerISR();
}
