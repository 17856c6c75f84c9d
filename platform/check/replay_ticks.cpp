// SPDX-License-Identifier: MIT
// replay_ticks.cpp - the desktop program with a scripted tick in place of the emulated timer:
// ticks fall at the scheduler entries that a script names and at the first turn of every idle
// loop. Given where a run on the board had its ticks, it writes the desktop trace of the same
// kind of run.
#include "coopkernel.h"
#include "host.h"

#include <cstdio>
#include <cstring>

static const char* entry_ticks = ""; // one letter per scheduler entry: 'T' a tick, '-' none
static size_t entries;               // scheduler entries so far
static uint32_t ticks;               // ticks delivered so far

static void Tick(void)
{
    ticks++;
    OS_TimerTick();
}

void OnScheduleEntry(void)
{
    bool tick = entries < std::strlen(entry_ticks) && entry_ticks[entries] == 'T';
    entries++;
    if (tick)
        Tick();
}

void OnScheduleIdle(void)
{
    Tick();
}

// Time as the ticks tell it: 20 ms each.
uint32_t PORT_ClockMs(void)
{
    return 20 * ticks;
}

// Usage: replay_ticks ENTRY_TICKS, with the console input on standard input as for the program.
int main(int argc, char** argv)
{
    if (argc != 2 || std::strspn(argv[1], "T-") != std::strlen(argv[1])) {
        std::fputs("usage: replay_ticks ENTRY_TICKS (a letter per scheduler entry: T or -)\n",
                   stderr);
        return 2;
    }
    entry_ticks = argv[1];
    return HOST_Main();
}
