// SPDX-License-Identifier: MIT
// emu_timer.h - the emulated timer interrupt of the hosted system.
#pragma once

// Busy-waits a fixed stretch, then calls OS_TimerTick if 20 ms of elapsed time have passed
// since the last tick was handled (or since the first call). At most one tick per call.
void EmuTimerISR(void);
