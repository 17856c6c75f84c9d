// SPDX-License-Identifier: MIT
// misuse_guards_test.cpp - the kernel's guards against misuse of its public core functions: a
// switch point outside a run, the record of saved contexts after a run, bad task IDs given to
// the resumption and the event dispatch, and a jump message that would restart a run.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace harness;

namespace
{

class MisuseGuards : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Reset();
    }
};

const char BAD_ID[] = "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_? ";

// Yields, and terminates the kernel on its second slice as task 1.
void YieldUntilTaskOneTerminates(void)
{
    OS_TASK_SWITCH;
    for (;;) {
        if (OS.CurrentTask == 1)
            OS_Terminate();
        OS_TASK_SWITCH;
    }
}

TEST_F(MisuseGuards, ASwitchPointOutsideARunReturnsAtOnceAndChangesNothing)
{
    SetBodies(YieldUntilTaskOneTerminates, YieldUntilTaskOneTerminates, YieldUntilTaskOneTerminates,
              YieldUntilTaskOneTerminates);
    RunKernel(); // leaves contexts saved in frames that no longer exist
    ASSERT_EQ(OS.ExceptionCode, ERR_VOID);
    for (TCB& t : Task)
        t.State = TS_STOP; // a pass would now raise ERR_ALL_TASKS_BLOCKED
    unsigned entries = entryCalls;

    std::string trace = Capture([] { OS_TASK_SWITCH; });

    EXPECT_EQ(trace, "");
    EXPECT_EQ(entryCalls, entries);
    EXPECT_EQ(OS.SysState, SYS_OFF);
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
    EXPECT_EQ(OS.CurrentTask, 1);
    EXPECT_EQ(OS.JumpMessage, OSJ_SYS_STARTUP); // as the switch point left it, in both settings
}

bool contextsSeen[NUM_TASKS];

TEST_F(MisuseGuards, TheRecordOfSavedContextsIsClearedWhenTheRunEnds)
{
    SetBodies(YieldForever, YieldForever, YieldForever, [] { OS_Terminate(); });
    onEntry = [] {
        if (entryCalls == 6) { // task 1's first switch point after start-up
            for (uint8_t i = 0; i < NUM_TASKS; i++)
                contextsSeen[i] = OS_PeekTaskContext(i);
            OS_Terminate();
        }
    };
    RunKernel();

    const bool during[NUM_TASKS] = {true, true, true, false}; // task 3 never reached a switch
    for (uint8_t i = 0; i < NUM_TASKS; i++) {
        EXPECT_EQ(contextsSeen[i], during[i]) << "task " << int(i) << " during the run";
        EXPECT_FALSE(OS_PeekTaskContext(i)) << "task " << int(i) << " after the run";
    }
    EXPECT_FALSE(OS_PeekTaskContext(NUM_TASKS));
}

struct BadIdCase {
    const char* name;
    void (*call)(void);
};

const BadIdCase BAD_ID_CASES[] = {
    {"resume 4", [] { OS_ResumeTask(4); }},
    {"resume 255", [] { OS_ResumeTask(255); }},
    {"dispatch 4", [] { OS_SetTaskReadyOnEvent(4); }},
    {"dispatch 255", [] { OS_SetTaskReadyOnEvent(255); }},
};

TEST_F(MisuseGuards, ResumeAndDispatchRaiseBadIdOutsideARunAndTouchNothing)
{
    for (const BadIdCase& c : BAD_ID_CASES) {
        SCOPED_TRACE(c.name);
        Reset();
        OS_Init();
        OS_PostMessage('G');
        OS_ClearNotifier();
        for (TCB& t : Task)
            t.State = TS_WAIT; // a dispatch of any task would take the G
        TCB tasksBefore[NUM_TASKS];
        std::memcpy(static_cast<void*>(tasksBefore), Task, sizeof Task);

        EXPECT_EQ(Capture(c.call), BAD_ID);

        EXPECT_EQ(OS.ExceptionCode, ERR_BAD_ID);
        EXPECT_EQ(std::memcmp(static_cast<void*>(tasksBefore), Task, sizeof Task), 0);
        EXPECT_STREQ(OS.MessageBuf, "Gxxxxxxxxxxxxxxx");
        EXPECT_EQ(OS.SysState, SYS_SCHEDULE);
        EXPECT_EQ(OS.CurrentTask, 0);
    }
}

const BadIdCase* badIdCase;

TEST_F(MisuseGuards, ResumeAndDispatchWithABadIdEndARun)
{
    for (const BadIdCase& c : BAD_ID_CASES) {
        SCOPED_TRACE(c.name);
        Reset();
        badIdCase = &c;
        SetBodies(
            [] {
                OS_TASK_SWITCH;
                badIdCase->call();
                OS_Terminate(); // not reached
            },
            StopForever, StopForever, StopForever);
        std::string trace = RunKernel();

        EXPECT_EQ(OS.ExceptionCode, ERR_BAD_ID);
        EXPECT_EQ(trace.find("ON_OS_TERMINATE"), std::string::npos);
        const std::string end = std::string(BAD_ID) + "\n ON_EXECUTE_SETJMP_ENTRY: setjmp() "
                                                      "\n CP_OSJ: cur[0] OS.JumpMessage= OSJ_VOID "
                                                      "\n >> ON_EXECUTE_TERMINATE_OS: >> ";
        ASSERT_GE(trace.size(), end.size());
        EXPECT_EQ(trace.substr(trace.size() - end.size()), end);
    }
}

TEST_F(MisuseGuards, ResumingAValidTaskOutsideARunJumpsNowhere)
{
    OS_Init();
    Task[2].State = TS_RDY_ON_TMR;
    EXPECT_EQ(Capture([] { OS_ResumeTask(2); }), "");
    EXPECT_EQ(Task[2].State, TS_RDY_ON_TMR);
    EXPECT_EQ(OS.CurrentTask, 0);
    EXPECT_EQ(OS.SysState, SYS_SCHEDULE);
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
}

unsigned startupReturns;

// The first call of each task sends the start-up jump message once; the next terminates.
void ReturnWithStartUpMessageOnce(void)
{
    if (startupReturns++ == 0)
        OS_ReturnToExecute(OSJ_SYS_STARTUP);
    OS_Terminate();
}

TEST_F(MisuseGuards, TheStartUpJumpMessageCannotRestartTheRun)
{
    const struct {
        const char* name;
        Body task0;
        Body task3;
        unsigned initCalls; // start-up calls of task functions
    } cases[] = {
        {"during start-up: the next task is started", [] { OS_Terminate(); },
         ReturnWithStartUpMessageOnce, 4},
        {"in the scheduling phase: the run ends", ReturnWithStartUpMessageOnce,
         [] { OS_Terminate(); }, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        startupReturns = 0;
        SetBodies(
            c.task0, [] { OS_Terminate(); }, [] { OS_Terminate(); }, c.task3);
        std::string trace = RunKernel();

        EXPECT_EQ(Count(trace, "\n ON_EXECUTE_INIT_ALL: "), 1u);
        EXPECT_EQ(Count(trace, "OS.JumpMessage= OSJ_SYS_STARTUP "), 1u);
        EXPECT_EQ(Count(trace, "ON_EXECUTE_INITCALL_TASK_FN"), c.initCalls);
        EXPECT_EQ(Count(trace, "\n >> ON_EXECUTE_TERMINATE_OS: >> "), 1u);
        EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
        EXPECT_EQ(OS.SysState, SYS_OFF);
    }
}

} // namespace
