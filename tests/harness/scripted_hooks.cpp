// SPDX-License-Identifier: MIT
// scripted_hooks.cpp - scheduler hooks for kernel tests: scripted ticks instead of the clock.
#include "harness.h"

using namespace harness;

static void EndRunAtIdleLimit(void)
{
    if (idleCalls >= idleLimit) {
        idleLimitHit = true;
        OS_Terminate();
    }
}

void OnScheduleEntry(void)
{
    entryCalls++;
    if (onEntry != nullptr)
        onEntry();
}

void OnScheduleIdle(void)
{
    idleCalls++;
    EndRunAtIdleLimit();
    if (onIdle != nullptr)
        onIdle();
    else
        Tick();
}
