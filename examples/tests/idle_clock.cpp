// idle_clock.cpp - a scripted millisecond clock for the examples' tests, in place of the desktop
// clock: time passes only while the scheduler idles, 20 ms at each reading, so the emulated timer
// delivers exactly one tick at every call of the idle hook and none elsewhere.
#include <coopkernel.h>

static uint32_t now; // the clock's value; it starts at 0 with the program

uint32_t PORT_ClockMs(void)
{
    if (OS.SysState == SYS_IDLE)
        now += 20;
    return now;
}
