// SPDX-License-Identifier: MIT
// tick_hook.cpp - the library's tick hook, which does nothing; a member of its own, so that an
// application's OnTimerTick replaces it alone.
#include "emu_timer.h"

void OnTimerTick(void) {}
