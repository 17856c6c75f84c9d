// SPDX-License-Identifier: MIT
// idle_clock.cpp - a scripted millisecond clock for the examples' tests, in place of the desktop
// clock: time passes only while the scheduler idles, 20 ms at each call of the idle hook, so the
// emulated timer delivers exactly one tick at every idle-hook call, at 20, 40, 60 ... ms, and none
// elsewhere. (A task in OS_Halt therefore waits for ever on this clock.)
#include <coopkernel.h>

static uint32_t now;               // the clock's value; it starts at 0 with the program
static uint32_t tickAtLastReading; // OS.TickCount when the clock was last read

// The first reading in an idle-hook call is told from the readings of the tick it delivers: the
// idle loop turns only while nothing is notified, the tick's own readings come after TickCount
// has counted up (its timer dump) or after it has notified (the timer's next due time).
uint32_t PORT_ClockMs(void)
{
    if (OS.SysState == SYS_IDLE && OS.NotifyCount == 0 && OS.TickCount == tickAtLastReading)
        now += 20;
    tickAtLastReading = OS.TickCount;
    return now;
}
