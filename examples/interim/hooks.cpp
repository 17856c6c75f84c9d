/*
 * Drives the emulated timer by calling its ISR from both scheduler hooks.
 */
#include "coopkernel.h"
#include "emu_timer.h"
void OnScheduleEntry(void)
{
    EmuTimerISR();
}
void OnScheduleIdle(void)
{
    EmuTimerISR();
}
