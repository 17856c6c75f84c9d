// SPDX-License-Identifier: MIT
// hook_entry.cpp - the library's scheduler entry hook: a safe point for a stop signal, then the
// emulated timer interrupt. A member of its own, so that an application's OnScheduleEntry
// replaces it alone and the library's OnScheduleIdle stays.
#include "coopkernel.h"
#include "emu_timer.h"
#include "host.h"

void OnScheduleEntry(void)
{
    HOST_SafePoint();
    EmuTimerISR();
}
