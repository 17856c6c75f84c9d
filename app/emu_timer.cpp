// SPDX-License-Identifier: MIT
// emu_timer.cpp - the emulated timer interrupt: a tick every 20 ms of elapsed time, looked for at
// each call after a fixed busy wait, and the tick hook after each tick.
#include "emu_timer.h"

#include "coopkernel.h"
#include "host.h"
#include "scripted_clock.h"

constexpr int32_t TICK_PERIOD = 20;         // milliseconds from one tick's handling to the next
constexpr int32_t ISR_DELAY_COUNT = 800000; // start value of the busy-wait counter

// True once the clock has reached the value due: the difference is taken modulo 2^32 and read
// as signed, so the comparison stays right when the millisecond counter wraps.
static bool ClockReached(int32_t due)
{
    return static_cast<int32_t>(PORT_ClockMs() - static_cast<uint32_t>(due)) >= 0;
}

static int32_t ClockIn(int32_t ms)
{
    return static_cast<int32_t>(PORT_ClockMs() + static_cast<uint32_t>(ms));
}

// Spends a fixed stretch of time, then delivers at most one tick if it is due. The first call of
// the program only starts the clock; t_os is kept across kernel runs. On the scripted clock a
// call from the idle loop or a halt (not from the scheduler's entry) moves the clock one period
// on instead of waiting.
void EmuTimerISR(void)
{
    static bool started;
    static int32_t t_os; // clock value at which the next tick is due
    if (!started) {
        t_os = ClockIn(TICK_PERIOD);
        started = true;
    }

    if (HOST_ClockIsScripted()) {
        if (OS.SysState != SYS_SCHEDULE)
            HOST_AdvanceScriptedClock(TICK_PERIOD);
    } else {
        // A volatile counter: the compiler must perform every one of the 800001 decrements.
        volatile int32_t count = ISR_DELAY_COUNT;
        while (count != -1)
            count = count - 1;
    }

    if (ClockReached(t_os)) {
        OS_TimerTick();
        t_os = ClockIn(TICK_PERIOD); // the next period counts from the end of this tick
        OnTimerTick();
    }
}
