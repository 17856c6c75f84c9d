// SPDX-License-Identifier: MIT
// emu_timer.h - the emulated timer interrupt of the hosted system, and its tick hook.
#pragma once

// Busy-waits a fixed stretch, then calls OS_TimerTick if 20 ms of elapsed time have passed
// since the last tick was handled (or since the first call), and then OnTimerTick. At most one
// tick per call. On the scripted clock (host.h) there is no busy wait, and a call from the idle
// side moves the clock on 20 ms first.
void EmuTimerISR(void);

// The tick hook: called by EmuTimerISR right after each tick it delivers, on the interrupt side,
// so it may use what an interrupt handler may (OS_SignalSem_ISR, OS_Notify_ISR, the Peek
// queries) and OS_Trace, but no task-side service and no switch point. The library's own does
// nothing; an application that defines OnTimerTick replaces it and keeps the library's
// scheduler hooks.
void OnTimerTick(void);
