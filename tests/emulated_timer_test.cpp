// SPDX-License-Identifier: MIT
// emulated_timer_test.cpp - the emulated timer interrupt on a scripted clock: the first call
// only starts it, at most one tick per call, the next period counts from the end of a tick's
// handling, a wrapping clock, and a due time kept from one kernel run to the next.
#include "emu_timer.h"
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace
{

void WaitOneTickThenTerminate(void)
{
    OS_TASK_SWITCH;
    OS_WaitTimer(1);
    OS_TASK_SWITCH;
    OS_Terminate();
}

// The timer's due time lives for the whole program, so this test follows one timeline.
TEST(EmulatedTimer, DeliversAtMostOneTickPerCallTwentyMillisecondsApart)
{
    Reset(); // kernel off: a tick's notification saturates instead of jumping
    const uint32_t start = 0xFFFFFFF0u; // the clock wraps before the first tick is due

    clockMs = start;
    EmuTimerISR();
    EXPECT_EQ(OS.TickCount, 0u) << "the first call only starts the timer";

    const struct {
        uint32_t clock;
        uint32_t ticks; // TickCount after the call
    } timeline[] = {
        {start + 19, 0},  // 3 after the wrap: not yet
        {start + 20, 1},  // due
        {start + 100, 2}, // late: one tick, missed periods are not made up
        {start + 100, 2}, // the next is due 20 ms after that tick
        {start + 119, 2}, {start + 120, 3},
    };
    for (const auto& step : timeline) {
        clockMs = step.clock;
        EmuTimerISR();
        EXPECT_EQ(OS.TickCount, step.ticks) << "clock " << step.clock - start;
    }

    // The clock moves on while a tick is handled; the next period counts from the end.
    clockMs = start + 140;
    clockStepPerRead = 5; // read at the check (140), by the timer dump (145), afterwards (150)
    EmuTimerISR();
    clockStepPerRead = 0;
    EXPECT_EQ(OS.TickCount, 4u);
    clockMs = start + 165;
    EmuTimerISR();
    EXPECT_EQ(OS.TickCount, 4u) << "due at 170, not 160";
    clockMs = start + 170;
    EmuTimerISR();
    EXPECT_EQ(OS.TickCount, 5u);

    // A run ends; after a pause the next run's very first hook call delivers a tick.
    SetBodies(WaitOneTickThenTerminate, StopForever, StopForever, StopForever);
    clockStepPerRead = 1; // the clock advances as the idle loop looks at it
    RunKernel();
    ASSERT_EQ(OS.ExceptionCode, ERR_VOID);
    ASSERT_EQ(OS.TickCount, 1u);
    clockMs += 100;
    std::string trace = RunKernel();
    const std::string firstEntry = "\n\n == ON_SCHEDULE_ENTRY: cur[3]  |  OS.NotifyCount= 0 "
                                   "\n{ CP_TIMER: OS.TickCount= 1 ";
    size_t entry = trace.find("\n\n == ON_SCHEDULE_ENTRY");
    ASSERT_NE(entry, std::string::npos);
    EXPECT_EQ(trace.substr(entry, firstEntry.size()), firstEntry);
}

} // namespace
