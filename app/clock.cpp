// SPDX-License-Identifier: MIT
// clock.cpp - the host library's millisecond clock: the desktop's elapsed time, or the scripted
// clock once it is switched on. A member of its own, so that an application's PORT_ClockMs
// replaces it alone.
#include "coopkernel.h"
#include "desktop_clock.h"
#include "host.h"
#include "scripted_clock.h"

uint32_t PORT_ClockMs(void)
{
    return HOST_ClockIsScripted() ? HOST_ScriptedClockMs() : DESKTOP_ClockMs();
}
