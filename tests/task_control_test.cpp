// SPDX-License-Identifier: MIT
// task_control_test.cpp - stopping and starting tasks, bad task IDs, and the notify limit on the
// task side and the interrupt side, in a run and outside one.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace harness;

namespace
{

class TaskControl : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Reset();
        OS_Init();
    }
};

struct ControlCase {
    const char* name;
    void (*call)(uint8_t);
    uint8_t state;    // state the call gives task 3
    const char* line; // trace line of the call on task 3
    uint8_t notifies; // events it counts
};

TEST_F(TaskControl, StopAndStartSetTheStateWriteTheirLineAndCheckTheId)
{
    const ControlCase cases[] = {
        {"stop", OS_StopTask, TS_STOP, "\n # ON_OS_STOP_TASK: tid= 3 ", 0},
        {"start", OS_StartTask, TS_RDY_HI, "\n # ON_OS_START_TASK: tid= 3 ", 1},
        {"start background", OS_StartBackgroundTask, TS_RDY,
         "\n # ON_OS_START_BACKGROUND_TASK: tid= 3 ", 1},
    };
    for (const ControlCase& c : cases) {
        static const ControlCase* current;
        current = &c;
        OS_Init();
        Task[3].State = TS_DELY_MSG;
        Task[3].Timer = 2;
        EXPECT_EQ(Capture([] { current->call(3); }), c.line) << c.name;
        EXPECT_EQ(Task[3].State, c.state) << c.name;
        EXPECT_EQ(Task[3].Timer, 2u) << c.name; // an abandoned wait keeps its timer
        EXPECT_EQ(OS.NotifyCount, c.notifies) << c.name;
        EXPECT_EQ(OS.ExceptionCode, ERR_VOID) << c.name;

        std::string bad = Capture([] { current->call(4); });
        EXPECT_EQ(bad, "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_? ") << c.name;
        EXPECT_EQ(OS.ExceptionCode, ERR_BAD_ID) << c.name;
        EXPECT_EQ(OS.NotifyCount, c.notifies) << c.name;
    }
}

TEST_F(TaskControl, StopCurrentTaskStopsTheCaller)
{
    OS.CurrentTask = 2;
    Task[2].State = TS_RUN;
    EXPECT_EQ(Capture(OS_StopCurrentTask), "\n # ON_OS_STOP_CURRENT_TASK: cur[2] ");
    EXPECT_EQ(Task[2].State, TS_STOP);
}

TEST_F(TaskControl, ABadIdInARunEndsIt)
{
    SetBodies([] { OS_StopTask(4); }, YieldForever, YieldForever, YieldForever);
    RunKernel();
    EXPECT_EQ(OS.ExceptionCode, ERR_BAD_ID);
}

TEST_F(TaskControl, TheTwentyFifthTaskSideNotificationRaisesBeforeTheStartLine)
{
    SetBodies(
        [] {
            for (int i = 0; i < NOTIFY_MAX; i++) // no switch point inside
                OS_NotifyEvent();
            if (OS_PeekNotifier() != NOTIFY_MAX || OS.ExceptionCode != ERR_VOID)
                OS_Terminate();
            OS_StartTask(2);
            OS_Terminate();
        },
        YieldForever, StopForever, YieldForever);
    std::string trace = RunKernel();

    EXPECT_EQ(OS.ExceptionCode, ERR_EVENT_NOTIFY);
    EXPECT_EQ(Task[2].State, TS_RDY_HI); // set before the notification raised
    EXPECT_EQ(trace.find("ON_OS_START_TASK"), std::string::npos);
    EXPECT_EQ(trace.find("ON_OS_TERMINATE"), std::string::npos);
}

// CP_PARAMS in a start-up slice of the notify test below, where only these fields differ.
std::string StartUpParams(int ticks, int notifyCount, int task)
{
    const std::string tick = std::to_string(ticks);
    const std::string count = std::to_string(notifyCount);
    const std::string cur = std::to_string(task);
    return "\n{ CP_PARAMS: \n OS.TickCount        = " + tick +
           " \n OS.SysState         = 4 \n OS.NotifyCount      = " + count +
           " \n OS.ExceptionCode    = 4 \n OS.CurrentTask      = " + cur +
           " \n OS.JumpMessage      = 1 \n OS.TaskToInit       = " + cur +
           " \n OS.CurrentRRTask    = 255 \n OS.Semaphore[Task[OS.CurrentTask].Event]= 0 "
           "\n OS.MessageBuf[]     = xxxxxxxxxxxxxxxx\n OS.MessageBufIndex  = 0 \n} ";
}

void NotifyPastTheLimit(void)
{
    for (int i = 0; i <= NOTIFY_MAX; i++) // the 25th raises and hands over
        OS_NotifyEvent();
}

void NotifyUpToTheLimitThenSwitch(void)
{
    for (int i = 0; i < NOTIFY_MAX; i++)
        OS_NotifyEvent();
    OS_TASK_SWITCH; // a tick here makes 25: the overflow jump hands over
}

void DumpThenSwitch(void)
{
    CP_PARAMS();
    OS_TASK_SWITCH;
}

void DumpThenTerminate(void)
{
    CP_PARAMS();
    OS_Terminate();
}

// During start-up a notification past the limit hands over to the next task and the count goes
// on, whether it comes from a task (an exception) or from a tick at a scheduler entry (the
// overflow jump): the start-up slices' counts add up until the first pass.
TEST_F(TaskControl, StartUpSlicesCountEveryNotificationPastTheLimit)
{
    const std::string taskOneSwitches =
        "\n\n == ON_SCHEDULE_ENTRY: cur[1]  |  OS.NotifyCount= 26 "
        "\n >> ON_SCHEDULE_TASK_INIT_JUMP: longjmp to OS.jbExecute cur[1] "
        "\n ON_EXECUTE_SETJMP_ENTRY: setjmp() "
        "\n CP_OSJ: cur[1] OS.JumpMessage= OSJ_VOID "
        "\n >> ON_EXECUTE_INITCALL_TASK_FN: > TaskFunction()  |  cur[0]  |  OS.TaskToInit= 0 "
        "\n # ON_OS_TERMINATE: \n "
        "\n ON_EXECUTE_SETJMP_ENTRY: setjmp() "
        "\n CP_OSJ: cur[0] OS.JumpMessage= OSJ_VOID "
        "\n >> ON_EXECUTE_TERMINATE_OS: >> ";
    const struct {
        const char* name;
        std::initializer_list<unsigned> tickAtEntries;
        Body task3;
        Body task0;
        std::vector<std::string> parts; // in the trace, in this order
        size_t overflowJumps;           // jump messages OSJ_ISR_NOTIFY_OVFL seen
        size_t exceptions;              // ERR_EVENT_NOTIFY raised
    } cases[] = {
        {"25 in task 3's slice, one more in task 2's",
         {},
         NotifyPastTheLimit,
         [] { OS_Terminate(); },
         {StartUpParams(0, 26, 1) + taskOneSwitches},
         0,
         2},
        {"24 in task 3's slice and a tick, one more in task 2's, a tick",
         {1, 2},
         NotifyUpToTheLimitThenSwitch,
         DumpThenTerminate,
         {"\n\n == ON_SCHEDULE_ENTRY: cur[3]  |  OS.NotifyCount= 24 ",
          StartUpParams(1, 26, 1) + "\n\n == ON_SCHEDULE_ENTRY: cur[1]  |  OS.NotifyCount= 26 ",
          StartUpParams(2, 27, 0) + "\n # ON_OS_TERMINATE: \n "},
         2,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        TickAtEntries(c.tickAtEntries);
        SetBodies(
            c.task0, DumpThenSwitch, [] { OS_NotifyEvent(); }, c.task3);
        std::string trace = RunKernel();

        size_t at = 0;
        for (const std::string& part : c.parts) {
            at = trace.find(part, at);
            if (at == std::string::npos) {
                ADD_FAILURE() << "not found in order: " << part;
                break;
            }
        }
        EXPECT_EQ(Count(trace, "OS.JumpMessage= OSJ_? "), c.overflowJumps);
        EXPECT_EQ(Count(trace, "OS.ExceptionCode= ERR_EVENT_NOTIFY "), c.exceptions);
        EXPECT_EQ(OS.ExceptionCode, ERR_EVENT_NOTIFY);
    }
}

// Outside a run nothing takes the exception, so the count stops at 255 instead of wrapping.
TEST_F(TaskControl, TheCountStopsAt255)
{
    OS.NotifyCount = 254;
    for (int i = 0; i < 3; i++)
        OS_NotifyEvent();
    EXPECT_EQ(OS.NotifyCount, 255);
    OS_Notify_ISR(); // the kernel is not off after OS_Init, so this one counts too
    EXPECT_EQ(OS.NotifyCount, 255);
    EXPECT_EQ(OS.ExceptionCode, ERR_EVENT_NOTIFY);
}

TEST_F(TaskControl, InterruptSideNotificationsSaturateWhileTheKernelIsOff)
{
    OS.SysState = SYS_OFF;
    for (int i = 0; i < 30; i++)
        OS_Notify_ISR();
    EXPECT_EQ(OS.NotifyCount, 25);
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
    OS.NotifyCount = 40; // left by a run's start-up: the next notification sets 25
    OS_Notify_ISR();
    EXPECT_EQ(OS.NotifyCount, 25);
}

TEST_F(TaskControl, InterruptSideOverflowEndsARunOnceStartUpIsOver)
{
    SetBodies(
        [] {
            for (int i = 0; i <= NOTIFY_MAX; i++)
                OS_Notify_ISR();
            OS_Terminate(); // not reached
        },
        YieldForever, YieldForever, YieldForever);
    std::string trace = RunKernel();

    EXPECT_EQ(OS.ExceptionCode, ERR_ISR_NOTIFY_OVFL);
    EXPECT_NE(trace.find("\n CP_OSJ: cur[0] OS.JumpMessage= OSJ_? "
                         "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_? "),
              std::string::npos);
    EXPECT_EQ(trace.find("ON_OS_TERMINATE"), std::string::npos);
}

TEST_F(TaskControl, InterruptSideOverflowDuringStartUpStartsTheNextTask)
{
    SetBodies([] { OS_Terminate(); }, YieldForever, YieldForever,
              [] {
                  for (int i = 0; i <= NOTIFY_MAX; i++)
                      OS_Notify_ISR();
              });
    std::string trace = RunKernel();

    EXPECT_NE(trace.find("\n CP_OSJ: cur[3] OS.JumpMessage= OSJ_? "
                         "\n >> ON_EXECUTE_INITCALL_TASK_FN: > TaskFunction()  |  cur[2]"),
              std::string::npos);
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
    EXPECT_EQ(Count(trace, "ON_EXECUTE_INITCALL_TASK_FN"), 4u);
}

} // namespace
