// SPDX-License-Identifier: MIT
// timers_test.cpp - the tick and the task timers: count-down with expiry lines, the timer
// operations, timers that outlive a run, and a halting task that receives its ticks.
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace
{

class Timers : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Reset();
        OS_Init();
    }
};

TEST_F(Timers, ATickCountsEveryNonZeroTimerDownAndReportsExpiries)
{
    const uint32_t before[] = {1, 15, 3, 0};
    for (int i = 0; i < 4; i++)
        Task[i].Timer = before[i];
    Task[1].State = TS_STOP; // the state plays no part
    OS.CurrentTask = 2;
    clockMs = 40;
    std::string trace = Capture(OS_TimerTick);

    EXPECT_EQ(trace, "\n{ CP_TIMER: OS.TickCount= 1 \n cur[2] OS_TimerTick(): clk()= 40 "
                     "\n T[0].Timer= 1    T[1].Timer= 15    T[2].Timer= 3    T[3].Timer= 0   "
                     "\n} "
                     "\n #  -->  ON_OS_TIMERTICK_TIMER_EXP: T[0] ");
    const uint32_t after[] = {0, 14, 2, 0};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(Task[i].Timer, after[i]) << i;
    EXPECT_EQ(OS.NotifyCount, 1);
}

TEST_F(Timers, TimerOperationsActOnTheCallingTask)
{
    OS.CurrentTask = 3;
    EXPECT_EQ(Capture([] { OS_SetTimer(7); }), "\n # ON_OS_SET_TIMER: cur[3]  |  Ticks= 7 ");
    EXPECT_EQ(OS_PeekTimer(), 7u);
    EXPECT_EQ(Task[3].Timer, 7u);
    OS_ClearTimer();
    EXPECT_EQ(Task[3].Timer, 0u);

    Task[3].State = TS_RUN;
    EXPECT_EQ(Capture([] { OS_WaitTimer(4000000000u); }),
              "\n # ON_OS_WAIT_TIMER: cur[3]  |  Ticks= -294967296 ");
    EXPECT_EQ(Task[3].State, TS_DELAY);
    EXPECT_EQ(Task[3].Timer, 4000000000u);

    OS_SetTick(41);
    EXPECT_EQ(OS_PeekTick(), 41u);
    OS_ClearTick();
    EXPECT_EQ(OS_PeekTick(), 0u);
    EXPECT_EQ(OS.NotifyCount, 0); // none of these notifies
}

TEST_F(Timers, HaltOfZeroTicksReturnsAtOnce)
{
    OS.CurrentTask = 1;
    EXPECT_EQ(Capture([] { OS_Halt(0); }), "\n # ON_OS_SET_TIMER: cur[1]  |  Ticks= 0 ");
    EXPECT_EQ(idleCalls, 0u);
}

TEST_F(Timers, AHaltingTaskReturnsOnceItsTicksHaveArrived)
{
    SetBodies(
        [] {
            OS_Halt(3);
            OS_Terminate();
        },
        StopForever, StopForever, StopForever);
    std::string trace = RunKernel();

    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
    EXPECT_EQ(idleCalls, 3u);
    EXPECT_EQ(OS.TickCount, 3u);
    EXPECT_EQ(Count(trace, "\n #  -->  ON_OS_TIMERTICK_TIMER_EXP: T[0] "), 1u);
    EXPECT_NE(trace.find("\n # ON_OS_TERMINATE: "), std::string::npos);
}

TEST_F(Timers, ATimerLeftByOneRunCountsDownInTheNext)
{
    SetBodies(
        [] {
            OS_TASK_SWITCH; // resumed by round robin after the start-up
            OS_SetTimer(5);
            OS_Terminate();
        },
        StopForever, StopForever, StopForever);
    RunKernel();
    ASSERT_EQ(Task[0].Timer, 5u);

    // Next run: task 0 waits for a message nobody posts; the ticks still run its timer down.
    SetBodies(
        [] {
            OS_WaitMessage('Z', 0);
            OS_TASK_SWITCH;
        },
        StopForever, StopForever, StopForever);
    onIdle = [] {
        Tick();
        if (Task[0].Timer == 0)
            OS_Terminate();
    };
    std::string trace = RunKernel();
    EXPECT_EQ(OS.TickCount, 5u);
    EXPECT_NE(trace.find("\n #  -->  ON_OS_TIMERTICK_TIMER_EXP: T[0] "), std::string::npos);
}

} // namespace
