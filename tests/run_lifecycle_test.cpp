// SPDX-License-Identifier: MIT
// run_lifecycle_test.cpp - a kernel run from reset to its end: start-up order, hand-over after
// termination and exceptions during start-up, task returns, repeated runs, the code printers,
// and the exception and termination operations outside a run.
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace
{

class RunLifecycle : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Reset();
    }
};

void ReturnAtOnce(void) {}

// Yields, and terminates the kernel when it is task 2.
void YieldThenTask2Terminates(void)
{
    OS_TASK_SWITCH;
    if (OS.CurrentTask == 2)
        OS_Terminate();
    for (;;)
        OS_TASK_SWITCH;
}

const char RUN_START[] = "\n ON_EXECUTE_ENTRY: OS_Execute() \n"
                         "\n ON_EXECUTE_SETJMP_ENTRY: setjmp() "
                         "\n CP_OSJ: cur[0] OS.JumpMessage= OSJ_SYS_STARTUP "
                         "\n ON_EXECUTE_INIT_ALL: OS.TaskToInit= 4 ";

TEST_F(RunLifecycle, TasksThatTerminateAtOnceAreAllStartedHighestFirst)
{
    std::string trace = RunKernel(); // every body terminates at once

    std::string expected = RUN_START;
    for (int task = 3; task >= 0; task--) {
        expected += "\n >> ON_EXECUTE_INITCALL_TASK_FN: > TaskFunction()  |  cur[" +
                    std::to_string(task) + "]  |  OS.TaskToInit= " + std::to_string(task) + " ";
        expected += "\n # ON_OS_TERMINATE: \n ";
        expected += "\n ON_EXECUTE_SETJMP_ENTRY: setjmp() \n CP_OSJ: cur[" + std::to_string(task) +
                    "] OS.JumpMessage= OSJ_VOID ";
    }
    expected += "\n >> ON_EXECUTE_TERMINATE_OS: >> ";
    EXPECT_EQ(trace, expected);
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
    EXPECT_EQ(OS.SysState, SYS_OFF);
    EXPECT_FALSE(OS_IsRunning());
}

TEST_F(RunLifecycle, TasksThatReturnRaiseTaskReturnFourTimes)
{
    SetBodies(ReturnAtOnce, ReturnAtOnce, ReturnAtOnce, ReturnAtOnce);
    std::string trace = RunKernel();

    EXPECT_EQ(Count(trace, "\n CP_ERR: "), 4u);
    EXPECT_EQ(Count(trace, "OS.ExceptionCode= ERR_TASK_RETURN "), 4u);
    EXPECT_EQ(Count(trace, "ON_EXECUTE_INITCALL_TASK_FN"), 4u);
    EXPECT_EQ(OS.ExceptionCode, ERR_TASK_RETURN);
    EXPECT_NE(trace.find("\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_TASK_RETURN "
                         "\n ON_EXECUTE_SETJMP_ENTRY: setjmp() "),
              std::string::npos);
}

TEST_F(RunLifecycle, StartUpSlicesHandBackAndTaskZeroEntersTheFirstPass)
{
    SetBodies(YieldForever, YieldForever, YieldForever, YieldForever);
    idleLimit = 1;
    onEntry = [] {
        if (entryCalls == 6)
            OS_Terminate();
    };
    std::string trace = RunKernel();

    EXPECT_EQ(Count(trace, "\n >> ON_SCHEDULE_TASK_INIT_JUMP: longjmp to OS.jbExecute cur["), 3u);
    for (int task = 3; task >= 1; task--)
        EXPECT_NE(trace.find("\n == ON_SCHEDULE_ENTRY: cur[" + std::to_string(task) +
                             "]  |  OS.NotifyCount= 0 \n >> ON_SCHEDULE_TASK_INIT_JUMP: longjmp "
                             "to OS.jbExecute cur[" +
                             std::to_string(task) + "] "),
                  std::string::npos);
    // Task 0's first switch point goes straight into a pass, which resumes task 0 itself first.
    EXPECT_NE(trace.find("\n == ON_SCHEDULE_ENTRY: cur[0]  |  OS.NotifyCount= 0 "
                         "\n >> ON_SCHEDULE_*RR_NEW*_RESUME: curRR[0] "),
              std::string::npos);
}

TEST_F(RunLifecycle, ASecondRunResetsTheKernelAndStartsAgainFromTaskThree)
{
    SetBodies(YieldThenTask2Terminates, YieldThenTask2Terminates, YieldThenTask2Terminates,
              YieldThenTask2Terminates);
    std::string first = RunKernel();
    ASSERT_EQ(OS.CurrentTask, 2);
    OS.TickCount = 99; // whatever the first run left must not survive the reset
    OS_PostMessage('A');
    std::string second = RunKernel();

    // The start of the run dumps the jump message before OS_Init, so it shows the old task.
    std::string secondStart = RUN_START;
    secondStart.replace(secondStart.find("cur[0]"), 6, "cur[2]");
    EXPECT_EQ(second.rfind(secondStart, 0), 0u);
    EXPECT_EQ(first.substr(std::string(RUN_START).size()), second.substr(secondStart.size()));
    EXPECT_EQ(OS.TickCount, 0u);
    EXPECT_EQ(OS.MessageBufIndex, 0);
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
}

TEST_F(RunLifecycle, AnExceptionDuringStartUpHandsOverAndStaysTheResult)
{
    SetBodies([] { OS_Terminate(); }, YieldForever, YieldForever,
              [] {
                  OS_StopTask(9); // ERR_BAD_ID: hands over to task 2
                  OS_TASK_SWITCH;
              });
    std::string trace = RunKernel();

    EXPECT_EQ(Count(trace, "ON_EXECUTE_INITCALL_TASK_FN"), 4u);
    EXPECT_EQ(OS.ExceptionCode, ERR_BAD_ID);
    EXPECT_EQ(Task[3].State, TS_RUN); // left running by its slice, never scheduled
}

TEST_F(RunLifecycle, TaskZeroTerminatingBeforeItsFirstSwitchEndsTheRunAtOnce)
{
    SetBodies([] { OS_Terminate(); }, YieldForever, YieldForever, YieldForever);
    std::string trace = RunKernel();

    EXPECT_EQ(Count(trace, "ON_SCHEDULE_ENTRY"), 3u);
    EXPECT_EQ(trace.find("RESUME"), std::string::npos);
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
    for (int task = 1; task < 4; task++)
        EXPECT_EQ(Task[task].State, TS_RDY);
}

TEST_F(RunLifecycle, ResetLeavesTaskTimersAndEventsAlone)
{
    Task[2].Timer = 7;
    Task[2].Event = 'G';
    Task[2].State = TS_DELAY;
    OS.NotifyCount = 5;
    OS.Semaphore[4] = 3;
    OS_Init();

    EXPECT_EQ(Task[2].Timer, 7u);
    EXPECT_EQ(Task[2].Event, 'G');
    EXPECT_EQ(Task[2].State, TS_DELAY);
    EXPECT_EQ(OS.SysState, SYS_SCHEDULE);
    EXPECT_EQ(OS.TaskToInit, 4);
    EXPECT_EQ(OS.CurrentRRTask, 255);
    EXPECT_EQ(OS.JumpMessage, OSJ_VOID);
    EXPECT_EQ(OS.NotifyCount, 0);
    EXPECT_EQ(OS.Semaphore[4], 0);
    EXPECT_STREQ(OS.MessageBuf, "xxxxxxxxxxxxxxxx");
}

struct CodeName {
    uint8_t code;
    const char* err;
    const char* osj;
};

TEST_F(RunLifecycle, CodePrintersNameEveryCodeOrPrintAQuestionMark)
{
    const CodeName table[] = {
        {0, " ERR_VOID ", " OSJ_SYS_STARTUP "},
        {1, " ERR_? ", " OSJ_VOID "},
        {2, " ERR_? ", " OSJ_? "},
        {3, " ERR_TASK_RETURN ", " OSJ_? "},
        {4, " ERR_EVENT_NOTIFY ", " OSJ_ON_TMR "},
        {5, " ERR_ALL_TASKS_BLOCKED ", " OSJ_? "},
        {6, " ERR_SEM_OVFL ", " OSJ_? "},
        {7, " ERR_MSGBUF_OVFL ", " OSJ_? "},
        {8, " ERR_? ", " OSJ_? "},
        {9, " ERR_? ", " OSJ_? "},
        {255, " ERR_? ", " OSJ_? "},
    };
    OS.CurrentTask = 3;
    for (const CodeName& row : table) {
        OS.ExceptionCode = row.code;
        OS.JumpMessage = row.code;
        EXPECT_EQ(Capture(CP_ERR),
                  std::string("\n CP_ERR: cur[3] OS_Exception(): OS.ExceptionCode=") + row.err)
            << int(row.code);
        EXPECT_EQ(Capture(CP_OSJ), std::string("\n CP_OSJ: cur[3] OS.JumpMessage=") + row.osj)
            << int(row.code);
    }
}

TEST_F(RunLifecycle, OutsideARunExceptionAndTerminateRecordAndReturn)
{
    OS_Init();
    Task[1].State = TS_RDY;
    std::string trace = Capture([] {
        OS_StopTask(4); // ERR_BAD_ID outside a run: recorded, nothing else changes
        OS_Terminate();
    });

    EXPECT_EQ(trace, "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_? "
                     "\n # ON_OS_TERMINATE: \n ");
    EXPECT_EQ(OS.ExceptionCode, ERR_BAD_ID);
    EXPECT_EQ(Task[1].State, TS_RDY);
    OS_ClearException();
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);

    // With no trace stream nothing is written anywhere, and that is no write failure.
    fp = nullptr;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    OS_Exception(ERR_SEM_OVFL);
    CP_TASK_JOB();
    OS_Terminate();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(OS_TraceError(), 0);
    EXPECT_EQ(OS.ExceptionCode, ERR_SEM_OVFL);
}

// Outside a run the exception returns to the service, which goes on: a refused ID changes
// nothing, but a start whose notification passed the limit has set the state and writes its line.
TEST_F(RunLifecycle, OutsideARunAStartPastTheNotifyLimitStillWritesItsLine)
{
    OS_Init();
    OS.NotifyCount = NOTIFY_MAX;
    Task[2].State = TS_STOP;
    std::string trace = Capture([] { OS_StartTask(2); });

    EXPECT_EQ(trace, "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_EVENT_NOTIFY "
                     "\n # ON_OS_START_TASK: tid= 2 ");
    EXPECT_EQ(Task[2].State, TS_RDY_HI);
    EXPECT_EQ(OS.NotifyCount, NOTIFY_MAX + 1);
    EXPECT_EQ(OS.ExceptionCode, ERR_EVENT_NOTIFY);
}

} // namespace
