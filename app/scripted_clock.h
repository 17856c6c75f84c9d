// SPDX-License-Identifier: MIT
// scripted_clock.h - inside the host library: the scripted clock's time, which the library's
// PORT_ClockMs returns while the clock is scripted, and the emulated timer moves on.
#pragma once

#include <cstdint>

// Milliseconds on the scripted clock: 0 at program start, then what has been added.
uint32_t HOST_ScriptedClockMs(void);

// Moves the scripted clock ms milliseconds on.
void HOST_AdvanceScriptedClock(uint32_t ms);
