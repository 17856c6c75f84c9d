// SPDX-License-Identifier: MIT
// semaphores_test.cpp - counting semaphores: initial counts, signals on both sides with their
// overflow in and out of a run, the overflow test, waits, and bad semaphore IDs.
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace
{

// These tests mostly call the semaphore functions directly on a freshly initialized kernel.
// Outside a run a raised exception returns to the caller, so the state it leaves can be checked
// right after the call.
class Semaphores : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Reset();
        OS_Init();
    }
};

TEST_F(Semaphores, InitStoresCountsUpTo254)
{
    // Each row is the count asked for and the count stored. 255 is cut to 254, which keeps it free
    // as the value that marks an overflow.
    const uint8_t rows[][2] = {{0, 0}, {253, 253}, {254, 254}, {255, 254}};
    for (const auto& row : rows) {
        OS_InitSem(0, row[0]);
        // The cast makes a failure print a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(OS_PeekSem(0), row[1]) << int(row[0]);
    }
    OS_ClearSem(0);
    EXPECT_EQ(OS_PeekSem(0), 0);
    // Setting or clearing a count is not an event, so the scheduler is not notified.
    EXPECT_EQ(OS.NotifyCount, 0);
}

// The result is 254 minus the count in eight bits: 1 gives 253 and 254 gives 0, no room left. For
// a count that has already overflowed, 254 - 255 wraps to 255.
TEST_F(Semaphores, OverflowTestCountsSignalsLeft)
{
    const uint8_t rows[][2] = {{0, 254}, {1, 253}, {254, 0}, {255, 255}};
    for (const auto& row : rows) {
        // Written directly, because OS_InitSem would turn the 255 of the last row into 254.
        OS.Semaphore[3] = row[0];
        EXPECT_EQ(OS_TestSemOvfl(3), row[1]) << int(row[0]);
    }
}

// The valid IDs are 0 to 4, so 5 is the first one outside. The ID is checked before anything else
// happens: no dump, no notification and no change to the caller's state or timer. The two
// functions that return a value give 0.
TEST_F(Semaphores, EveryOperationRejectsIdFiveAndChangesNothing)
{
    const struct {
        const char* name;
        void (*call)(void);
    } calls[] = {
        {"init", [] { OS_InitSem(5, 1); }},
        {"clear", [] { OS_ClearSem(5); }},
        {"signal", [] { OS_SignalSem(5); }},
        {"signal isr", [] { OS_SignalSem_ISR(5); }},
        {"wait", [] { OS_WaitSem(5, 3); }},
        {"peek", [] { EXPECT_EQ(OS_PeekSem(5), 0); }},
        {"test", [] { EXPECT_EQ(OS_TestSemOvfl(5), 0); }},
    };
    for (const auto& c : calls) {
        OS_Init();
        // A running state makes it visible if the rejected wait were to put the task into a
        // waiting state.
        Task[0].State = TS_RUN;
        std::string trace = Capture(c.call);
        // The error line has no name for ERR_BAD_ID and shows ERR_? instead, so the code itself is
        // checked separately.
        EXPECT_EQ(trace, "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_? ") << c.name;
        EXPECT_EQ(OS.ExceptionCode, ERR_BAD_ID) << c.name;
        EXPECT_EQ(OS.NotifyCount, 0) << c.name;
        EXPECT_EQ(Task[0].State, TS_RUN) << c.name;
        EXPECT_EQ(Task[0].Timer, 0u) << c.name;
    }
}

// The count goes up before the dump, which therefore already shows 1, and the signal's own line
// follows. Task 3's event is set only to appear in the dump. The interrupt-side call does the same
// under another line name, and each call adds one notification.
TEST_F(Semaphores, SignalDumpsWritesItsLineAndNotifies)
{
    OS.CurrentTask = 1;
    Task[3].Event = 2;
    std::string trace = Capture([] { OS_SignalSem(2); });
    EXPECT_EQ(trace, "\n{ CP_SEM: \n cur[1] SEMAPHORE STATUS: "
                     "\n T[0].Event= 0    T[1].Event= 0    T[2].Event= 0    T[3].Event= 2   "
                     "\n OS.Semaphore[0]= 0    OS.Semaphore[1]= 0    OS.Semaphore[2]= 1    "
                     "OS.Semaphore[3]= 0    OS.Semaphore[4]= 0   "
                     "\n} "
                     "\n #  -->  ON_OS_SIGNAL_SEM: OS.Semaphore[2]= 1 ");
    EXPECT_EQ(OS.Semaphore[2], 1);
    EXPECT_EQ(OS.NotifyCount, 1);

    trace = Capture([] { OS_SignalSem_ISR(2); });
    EXPECT_EQ(trace, "\n{ CP_SEM: \n cur[1] SEMAPHORE STATUS: "
                     "\n T[0].Event= 0    T[1].Event= 0    T[2].Event= 0    T[3].Event= 2   "
                     "\n OS.Semaphore[0]= 0    OS.Semaphore[1]= 0    OS.Semaphore[2]= 2    "
                     "OS.Semaphore[3]= 0    OS.Semaphore[4]= 0   "
                     "\n} "
                     "\n #  -->  ON_OS_SIGNAL_ISR_SEM: OS.Semaphore[2]= 2 ");
    EXPECT_EQ(OS.NotifyCount, 2);
}

// The signal that would pass 254 stores 255 and raises, without a dump or a notification. A
// further signal finds 255, leaves it there and raises again.
TEST_F(Semaphores, TaskSideSignalAtTheLimitRaisesAndNeverWraps)
{
    OS_InitSem(1, 254);
    for (int attempt = 0; attempt < 2; attempt++) { // the second finds 255 already
        // Clearing the code first makes sure that the second attempt raises by itself and does not
        // just show the first one's error.
        OS_ClearException();
        std::string trace = Capture([] { OS_SignalSem(1); });
        EXPECT_EQ(trace, "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_SEM_OVFL ");
        EXPECT_EQ(OS.ExceptionCode, ERR_SEM_OVFL);
        EXPECT_EQ(OS.Semaphore[1], 255);
        EXPECT_EQ(OS.NotifyCount, 0);
    }
}

// With the kernel off there is no run to end, so the overflow raises nothing. The first signal
// takes 254 to 255 and the next two leave it there, each still writing its line.
TEST_F(Semaphores, InterruptSideSignalSaturatesWhileTheKernelIsOff)
{
    OS.SysState = SYS_OFF;
    OS_InitSem(4, 254);
    for (int i = 0; i < 3; i++) {
        std::string trace = Capture([] { OS_SignalSem_ISR(4); });
        EXPECT_NE(trace.find("\n #  -->  ON_OS_SIGNAL_ISR_SEM: OS.Semaphore[4]= 255 "),
                  std::string::npos);
        EXPECT_EQ(OS.Semaphore[4], 255);
    }
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
}

// Task 3 is entered first and overflows during start-up: the kernel jumps out of its slice and
// simply starts task 2. Task 0 is entered last, when start-up counts as over, so the same overflow
// there ends the run with an exception.
TEST_F(Semaphores, InterruptSideOverflowIsDroppedDuringStartUpAndEndsTheRunAfterwards)
{
    SetBodies(
        [] {
            OS_SignalSem_ISR(0); // finds 255 left by task 3's slice
            OS_Terminate();      // not reached
        },
        StopForever, StopForever,
        [] {
            OS_InitSem(0, 254);
            OS_SignalSem_ISR(0); // reaches 255: the jump message is dropped
        });
    std::string trace = RunKernel();

    EXPECT_NE(trace.find("\n CP_OSJ: cur[3] OS.JumpMessage= OSJ_? "
                         "\n >> ON_EXECUTE_INITCALL_TASK_FN: > TaskFunction()  |  cur[2]"),
              std::string::npos);
    EXPECT_EQ(OS.ExceptionCode, ERR_ISR_SEM_OVFL);
    EXPECT_EQ(OS.Semaphore[0], 255);
    // The exception ended the run before task 0 could reach its OS_Terminate call.
    EXPECT_EQ(trace.find("ON_OS_TERMINATE"), std::string::npos);
}

// A wait only records what the task is waiting for, even if a signal is already there: the count
// of 1 stays. The signal is taken later, when the scheduler's dispatch looks at the task.
TEST_F(Semaphores, WaitRecordsTheWaitWithoutTakingAnything)
{
    OS.CurrentTask = 2;
    OS.Semaphore[3] = 1;
    Task[2].Timer = 9;
    std::string trace = Capture([] { OS_WaitSem(3, 0); });
    EXPECT_EQ(trace, "\n # ON_OS_WAIT_SEM: cur[2] OS_WaitSem() SemID= 3 "
                     "\n{ CP_SEM: \n cur[2] SEMAPHORE STATUS: "
                     "\n T[0].Event= 0    T[1].Event= 0    T[2].Event= 3    T[3].Event= 0   "
                     "\n OS.Semaphore[0]= 0    OS.Semaphore[1]= 0    OS.Semaphore[2]= 0    "
                     "OS.Semaphore[3]= 1    OS.Semaphore[4]= 0   "
                     "\n} ");
    EXPECT_EQ(Task[2].State, TS_WAIT_SEM);
    EXPECT_EQ(Task[2].Timer, 9u); // an untimed wait keeps the timer
    EXPECT_EQ(Task[2].Event, 3);
    EXPECT_EQ(OS.Semaphore[3], 1);

    // A time limit other than 0 selects the timed state and loads the timer, replacing the 9 and
    // the earlier wait on semaphore 3.
    OS_WaitSem(4, 5);
    EXPECT_EQ(Task[2].State, TS_DELY_SEM);
    EXPECT_EQ(Task[2].Timer, 5u);
    EXPECT_EQ(Task[2].Event, 4);
}

} // namespace
