// SPDX-License-Identifier: MIT
// scripted_clock.cpp - the scripted clock's switch and time: on by one call or by the
// environment, moved on only by the emulated timer.
#include "scripted_clock.h"
#include "host.h"

#include <cstdlib>
#include <cstring>

namespace
{
int scripted = -1;   // 1 on, 0 off, -1 not yet looked up in the environment
uint32_t scriptedMs; // the scripted clock's time
} // namespace

void HOST_UseScriptedClock(void)
{
    scripted = 1;
}

bool HOST_ClockIsScripted(void)
{
    if (scripted < 0) {
        const char* clock = std::getenv("COOPKERNEL_CLOCK");
        scripted = clock != nullptr && std::strcmp(clock, "scripted") == 0 ? 1 : 0;
    }
    return scripted == 1;
}

uint32_t HOST_ScriptedClockMs(void)
{
    return scriptedMs;
}

void HOST_AdvanceScriptedClock(uint32_t ms)
{
    scriptedMs += ms; // wraps modulo 2^32, as the clock may
}
