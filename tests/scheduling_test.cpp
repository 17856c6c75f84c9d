// SPDX-License-Identifier: MIT
// scheduling_test.cpp - the scheduler: round robin, event priority, the event dispatch rules,
// idling until a tick, all tasks blocked, endless untimed waits, and restarted tasks.
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace
{

// Slices noted so far by the bodies below; a run ends when it reaches sliceLimit.
unsigned slices;
unsigned sliceLimit;

class Scheduling : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Reset();
        slices = 0;
        // A run that never calls OS_Terminate itself still ends after 1000 noted slices. Tests
        // that expect a fixed order of slices set a lower limit.
        sliceLimit = 1000;
    }
};

// Notes the slice and ends the run when enough slices have been seen.
void NoteSlice(void)
{
    Note();
    // The count goes up before the comparison, so a limit of 6 ends the run inside the sixth noted
    // slice, after its mark is recorded.
    if (++slices >= sliceLimit)
        OS_Terminate();
}

// The switch point comes before the note, so the slice a task gets during start-up leaves no mark
// and the first mark belongs to the first scheduled turn. The loop has no exit: code placed after
// the macro in a body would not run.
#define YIELD_AND_NOTE                                                                             \
    for (;;) {                                                                                     \
        OS_TASK_SWITCH;                                                                            \
        NoteSlice();                                                                               \
    }

void YieldAndNote(void){YIELD_AND_NOTE}

// Start-up enters the tasks from 3 down to 0, but the turns afterwards go upwards from 0. With a
// limit of 6 the marks are 0, 1, 2, 3, 0, 1, so the run covers one full round and the wrap into
// the next.
TEST_F(Scheduling, YieldingTasksAreServedInTurn)
{
    SetBodies(YieldAndNote, YieldAndNote, YieldAndNote, YieldAndNote);
    sliceLimit = 6;
    std::string trace = RunKernel();

    EXPECT_EQ(Marks(), "0/VOID 1/VOID 2/VOID 3/VOID 0/VOID 1/VOID");
    // This pins the wrap itself: the scheduler entered from task 3, with no event counted, resumes
    // task 0. The start-up entry from task 3 cannot match, because it is followed by the start of
    // task 2 and not by a round robin resume.
    EXPECT_NE(trace.find("\n\n == ON_SCHEDULE_ENTRY: cur[3]  |  OS.NotifyCount= 0 "
                         "\n >> ON_SCHEDULE_*RR_NEW*_RESUME: curRR[0] "),
              std::string::npos);
    // The sixth slice belongs to task 1, and the round robin position still names it after the run
    // has ended.
    EXPECT_EQ(OS.CurrentRRTask, 1);
}

// A timer wait of 0 ticks has already run out when the next pass looks at it. Task 2 therefore
// runs twice in a row, the second time marked ON_TMR, although task 3 is ready and next in turn.
// For message and semaphore waits a 0 means something else: no time limit at all.
TEST_F(Scheduling, AZeroTickTimerWaitIsResumedAheadOfReadyTasks)
{
    SetBodies(
        YieldAndNote, YieldAndNote,
        [] {
            OS_TASK_SWITCH;
            NoteSlice();
            OS_WaitTimer(0);
            OS_TASK_SWITCH;
            NoteSlice();
            OS_Terminate();
        },
        YieldAndNote);
    std::string trace = RunKernel();

    EXPECT_EQ(Marks(), "0/VOID 1/VOID 2/VOID 2/ON_TMR");
    EXPECT_NE(trace.find("\n ON_EVENT_DISPATCH_TIMER_EXP: T[2] expired  |  READY-HIGH= [2] "
                         "\n >> ON_SCHEDULE_*EVENT*_PRIO_MODE_RESUME: tid i= 2 "),
              std::string::npos);
}

// Task 1 waits for A and task 3 for B; task 0 then posts both.
void PostBothThenStop(void)
{
    // The first switch point ends the start-up slice. The second gives tasks 1, 2 and 3 a turn, so
    // that both waits are recorded before anything is posted.
    OS_TASK_SWITCH;
    NoteSlice();
    OS_TASK_SWITCH;
    NoteSlice();
    // B goes in first although A's waiter is expected to run first. If the order of posting
    // decided, task 3 would be served before task 1 and the marks would differ.
    OS_PostMessage('B');
    OS_PostMessage('A');
    STOP_FOREVER
}

void WaitForA(void)
{
    OS_TASK_SWITCH;
    NoteSlice();
    OS_WaitMessage('A', 0);
    OS_TASK_SWITCH;
    NoteSlice();
    STOP_FOREVER
}

void WaitForB(void)
{
    OS_TASK_SWITCH;
    NoteSlice();
    OS_WaitMessage('B', 0);
    OS_TASK_SWITCH;
    NoteSlice();
    // Task 3 is the later of the two to be served, so ending the run here leaves time for both
    // resumes to appear in the trace.
    OS_Terminate();
}

TEST_F(Scheduling, OfTwoEventsPresentTheLowerTaskIsServedFirstAndAloneInItsPass)
{
    // Task 2 stays ready throughout. Its absence between the last marks, 0, 1 and 3, shows that
    // waiting events go ahead of the round robin in two passes running.
    SetBodies(PostBothThenStop, WaitForA, YieldAndNote, WaitForB);
    std::string trace = RunKernel();

    EXPECT_EQ(Marks(), "0/VOID 1/VOID 2/VOID 3/VOID 0/VOID 1/VOID 3/VOID");
    size_t ready1 = trace.find("READY-HIGH= [1] ");
    size_t resume1 = trace.find("\n >> ON_SCHEDULE_*EVENT*_PRIO_MODE_RESUME: tid i= 1 ");
    size_t ready3 = trace.find("READY-HIGH= [3] ");
    // A missing text gives npos, the largest size_t. For ready1 or resume1 that makes a comparison
    // below fail by itself, but a missing ready3 would let the last one pass, so it needs its own
    // check.
    ASSERT_NE(ready3, std::string::npos);
    EXPECT_LT(ready1, resume1);
    EXPECT_LT(resume1, ready3); // task 3's message was not taken in task 1's pass
}

// Task 0 starts the stopped task 3 with the function under test, then all yield.
void (*startUnderTest)(uint8_t);

// The two start functions differ in the ready state they set. OS_StartTask makes task 3 run next,
// and the round robin then goes on with task 1, not with task 0 again: the extra turn does not
// move its position. OS_StartBackgroundTask leaves task 3 to wait for its place after 1 and 2.
TEST_F(Scheduling, AStartedTaskGoesFirstAndABackgroundStartJoinsTheRoundRobin)
{
    const struct {
        void (*start)(uint8_t);
        const char* marks;
    } cases[] = {{OS_StartTask, "0/VOID 3/VOID 1/VOID 2/VOID"},
                 {OS_StartBackgroundTask, "0/VOID 1/VOID 2/VOID 3/VOID"}};
    for (const auto& c : cases) {
        // SetUp runs once for the whole test, so each case must clear the harness and the slice
        // count itself. Otherwise the second run would begin with the first run's four slices
        // already counted.
        Reset();
        slices = 0;
        sliceLimit = 4;
        // The task bodies are lambdas without captures and cannot see the loop variable, so the
        // function reaches them through this file-level pointer.
        startUnderTest = c.start;
        SetBodies(
            [] {
                OS_TASK_SWITCH;
                NoteSlice();
                startUnderTest(3);
                YIELD_AND_NOTE
            },
            YieldAndNote, YieldAndNote,
            [] {
                // Stopping only changes the state; the task leaves at the switch point that opens
                // the macro. Once started again it goes on from there straight to its note, which
                // gives the 3/VOID mark.
                OS_StopCurrentTask();
                YIELD_AND_NOTE // continues here after the stop's switch point
            });
        RunKernel();
        EXPECT_EQ(Marks(), c.marks);
        EXPECT_EQ(Count(Marks(), "/VOID"), 4u);
    }
}

TEST_F(Scheduling, AStoppedTaskStartedAgainContinuesAfterItsSwitchPoint)
{
    // Static storage lets the captureless body below use the counter. It is set to 0 separately
    // because a static initializer would not run again if the test were repeated in the same
    // process.
    static unsigned entries;
    entries = 0;
    SetBodies(
        [] {
            // Task 0 is the last to be entered at start-up, so task 3 has already stopped itself
            // by the time it is started again here.
            OS_TASK_SWITCH;
            OS_StartTask(3);
            STOP_FOREVER
        },
        StopForever, StopForever,
        [] {
            entries++;
            OS_StopCurrentTask();
            OS_TASK_SWITCH;
            Note();
            OS_Terminate();
        });
    RunKernel();

    EXPECT_EQ(Marks(), "3/VOID");
    EXPECT_EQ(entries, 1u); // not entered again
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
}

// Stopped tasks do not count as waiting, so the first pass finds a waiting count of 0 and raises
// the exception. A count of 1 or more sends the scheduler into its idle loop instead, since a tick
// or signal could still ready a task.
TEST_F(Scheduling, NothingToRunAndNothingWaitingBlocksTheKernel)
{
    SetBodies(StopForever, StopForever, StopForever, StopForever);
    std::string trace = RunKernel();

    EXPECT_NE(trace.find("\n ON_SCHEDULE_NO_TASK_RESUME: bWaitingTaskCount= 0 \n"
                         "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= "
                         "ERR_ALL_TASKS_BLOCKED "),
              std::string::npos);
    EXPECT_EQ(OS.ExceptionCode, ERR_ALL_TASKS_BLOCKED);
    EXPECT_EQ(trace.find("IDLE-LOOP"), std::string::npos);
}

TEST_F(Scheduling, ALoneTimerWaitIdlesTickByTickUntilItRunsOut)
{
    SetBodies(
        StopForever, StopForever,
        [] {
            OS_TASK_SWITCH;
            OS_WaitTimer(3);
            OS_TASK_SWITCH;
            Note();
            OS_Terminate();
        },
        StopForever);
    // Ticking on every second call proves that the idle loop keeps turning when nothing has
    // happened. Calls 1, 3 and 5 do nothing; calls 2, 4 and 6 tick and take the timer from 3 to 0.
    onIdle = [] { // one tick every second idle call
        if (idleCalls % 2 == 0)
            Tick();
    };
    std::string trace = RunKernel();

    EXPECT_EQ(Marks(), "2/ON_TMR");
    EXPECT_EQ(idleCalls, 6u);
    // There is one pass without a runnable task for each tick. The tick raises NotifyCount to 1,
    // which ends the idle loop, and the scheduler looks at the tasks again, so 6 idle calls make 3
    // loops.
    EXPECT_EQ(Count(trace, "\n ON_SCHEDULE_NO_TASK_RESUME: bWaitingTaskCount= 1 \n"), 3u);
    EXPECT_EQ(Count(trace, "\n{  IDLE-LOOP ENTRY \n ON_SCHEDULE_IDLE_LOOP: OS.NotifyCount= 0 "
                           "\n{ CP_TIMER: "),
              3u);
    EXPECT_EQ(Count(trace, "\n ON_SCHEDULE_IDLE_LOOP: OS.NotifyCount= 1 "
                           "\n}  ON_SCHEDULE_IDLE_LOOP_EXIT: scheduler-loop "),
              3u);
    EXPECT_EQ(OS.TickCount, 3u);
}

// Tasks 1 and 3 wait without a time limit for a message and a signal that are not sent. They still
// count as waiting, so the kernel idles on and does not report that all tasks are blocked.
TEST_F(Scheduling, UntimedWaitsThatNeverComeKeepTheRunGoing)
{
    SetBodies(
        StopForever,
        [] {
            OS_WaitMessage('Q', 0);
            OS_TASK_SWITCH;
            OS_Terminate(); // not reached
        },
        StopForever,
        [] {
            OS_WaitSem(1, 0);
            OS_TASK_SWITCH;
            OS_Terminate(); // not reached
        });
    // Nothing in the bodies ends this run, so the harness has to cut it off.
    idleLimit = 20;
    std::string trace = RunKernel();

    EXPECT_TRUE(idleLimitHit);
    EXPECT_EQ(Count(trace, "\n ON_SCHEDULE_NO_TASK_RESUME: bWaitingTaskCount= 2 \n"), 20u);
    // Each pass looks once in the empty buffer for task 1's message. Task 3's semaphore wait adds
    // no lookup, so the number equals that of the passes.
    EXPECT_EQ(Count(trace, "\n !!!! ON_OS_GET_BUFMESSAGE_EMPTY: Buf empty. "), 20u);
    EXPECT_EQ(trace.find("ERR_ALL_TASKS_BLOCKED"), std::string::npos);
}

// The message is looked for before the timer is tested, so a wait that is met and timed out at
// once counts as met. The mark is then VOID and not ON_TMR.
TEST_F(Scheduling, AMessageAndATimeoutInTheSameTickAreServedAsTheMessage)
{
    SetBodies(
        StopForever, StopForever,
        [] {
            OS_TASK_SWITCH;
            OS_WaitMessage('G', 1);
            OS_TASK_SWITCH;
            Note();
            OS_Terminate();
        },
        [] {
            OS_TASK_SWITCH;
            OS_PostMessage('G');
            STOP_FOREVER
        });
    // Start-up makes entries 1 to 4. Task 2 records its wait and makes entry 5, then task 3 posts
    // and makes entry 6, where the tick takes the timer from 1 to 0.
    TickAtEntries({6}); // the entry after task 3's post: task 2's timer runs out too
    std::string trace = RunKernel();

    EXPECT_EQ(Marks(), "2/VOID");
    EXPECT_NE(trace.find("\n #  -->  ON_OS_TIMERTICK_TIMER_EXP: T[2] "), std::string::npos);
    EXPECT_NE(trace.find("\n ON_EVENT_DISPATCH_MSG_TIMED: Msg found= 71  |  READY-HIGH= [2] "),
              std::string::npos);
    // The word "expired" matters in this search: the tick's own line, expected above, also
    // contains "TIMER_EXP: T[2] ".
    EXPECT_EQ(trace.find("TIMER_EXP: T[2] expired"), std::string::npos);
    EXPECT_EQ(Task[2].Timer, 0u);
}

// One signal meets one wait. The dispatch takes the count from 1 back to 0, so the second wait on
// the same semaphore finds nothing and lasts until its 5 ticks are over.
TEST_F(Scheduling, ASignalReadiesASemaphoreWaitAndATimedWaitRunsOut)
{
    SetBodies(
        StopForever,
        [] {
            OS_TASK_SWITCH;
            OS_WaitSem(2, 0);
            OS_TASK_SWITCH;
            Note();
            OS_WaitSem(2, 5); // nobody signals again
            OS_TASK_SWITCH;
            Note();
            OS_Terminate();
        },
        StopForever,
        [] {
            OS_TASK_SWITCH;
            OS_SignalSem(2);
            STOP_FOREVER
        });
    std::string trace = RunKernel();

    EXPECT_EQ(Marks(), "1/VOID 1/ON_TMR");
    EXPECT_NE(trace.find("\n ON_EVENT_DISPATCH_SEM_SIGNALED: Semaphore= 0  |  READY-HIGH= [1] "),
              std::string::npos);
    EXPECT_EQ(OS.Semaphore[2], 0);
    // The five ticks all belong to the second wait; none came while the first was pending.
    EXPECT_EQ(OS.TickCount, 5u);
    EXPECT_NE(trace.find("\n ON_EVENT_DISPATCH_TIMER_EXP: T[1] expired  |  READY-HIGH= [1] "),
              std::string::npos);
}

// ---- The dispatch rules, one waiting task at a time -------------------------------------------

struct DispatchCase {
    const char* name;
    uint8_t state;
    uint32_t timer;
    // Holds a semaphore ID or a message code, depending on the state. The dispatcher reads it only
    // in the way that state calls for.
    uint8_t event;
    uint8_t semaphore; // count of semaphore 2
    const char* buffer;
    uint8_t newState;
    uint32_t newTimer;
    uint8_t newSemaphore;
    // Number of messages left in the buffer: with "AG" posted and G taken, 1 remains.
    uint8_t newIndex;
    const char* line; // dispatch line, or "" when nothing changes
};

// The rows pair each waiting state with an event that is present or absent and a timer that is
// running or at 0. Taking the event clears the timer of a timed wait (3 becomes 0) but leaves that
// of an untimed one (7 stays 7). An untimed wait ignores a timer of 0, and a plain delay ignores a
// matching signal or message.
TEST_F(Scheduling, DispatchServesTheEventBeforeTheTimer)
{
    const DispatchCase cases[] = {
        {"sem taken", TS_WAIT_SEM, 7, 2, 1, "", TS_RDY_ON_SEM, 7, 0, 0,
         "\n ON_EVENT_DISPATCH_SEM_SIGNALED: Semaphore= 0  |  READY-HIGH= [1] "},
        {"sem absent", TS_WAIT_SEM, 0, 2, 0, "", TS_WAIT_SEM, 0, 0, 0, ""},
        {"msg taken", TS_WAIT, 7, 'G', 0, "AG", TS_RDY_ON_MSG, 7, 0, 1,
         "\n ON_EVENT_DISPATCH_MSG_FOUND: Msg found= 71  |  READY-HIGH= [1] "},
        {"msg absent", TS_WAIT, 0, 'G', 0, "A", TS_WAIT, 0, 0, 1, ""},
        {"timed sem", TS_DELY_SEM, 3, 2, 2, "", TS_RDY_ON_SEM, 0, 1, 0,
         "\n ON_EVENT_DISPATCH_SEM_TIMED: Semaphore= 1  |  READY-HIGH= [1] "},
        {"timed sem at timeout", TS_DELY_SEM, 0, 2, 1, "", TS_RDY_ON_SEM, 0, 0, 0,
         "\n ON_EVENT_DISPATCH_SEM_TIMED: Semaphore= 0  |  READY-HIGH= [1] "},
        {"sem timeout", TS_DELY_SEM, 0, 2, 0, "G", TS_RDY_ON_TMR, 0, 0, 1,
         "\n ON_EVENT_DISPATCH_TIMER_EXP: T[1] expired  |  READY-HIGH= [1] "},
        {"sem pending", TS_DELY_SEM, 2, 2, 0, "", TS_DELY_SEM, 2, 0, 0, ""},
        {"timed msg", TS_DELY_MSG, 3, 'G', 0, "G", TS_RDY_ON_MSG, 0, 0, 0,
         "\n ON_EVENT_DISPATCH_MSG_TIMED: Msg found= 71  |  READY-HIGH= [1] "},
        {"msg timeout", TS_DELY_MSG, 0, 'G', 0, "", TS_RDY_ON_TMR, 0, 0, 0,
         "\n ON_EVENT_DISPATCH_TIMER_EXP: T[1] expired  |  READY-HIGH= [1] "},
        {"timer only", TS_DELAY, 0, 2, 1, "G", TS_RDY_ON_TMR, 0, 1, 1,
         "\n ON_EVENT_DISPATCH_TIMER_EXP: T[1] expired  |  READY-HIGH= [1] "},
        {"timer pending", TS_DELAY, 1, 'G', 0, "G", TS_DELAY, 1, 0, 1, ""},
    };
    for (const DispatchCase& c : cases) {
        OS_Init();
        for (const char* m = c.buffer; *m != '\0'; m++)
            OS_PostMessage(static_cast<uint8_t>(*m));
        OS.Semaphore[2] = c.semaphore;
        // A fresh TCB keeps values of the previous row out of this one.
        Task[1] = TCB{};
        Task[1].State = c.state;
        Task[1].Timer = c.timer;
        Task[1].Event = c.event;
        // The dispatcher is called directly for task 1, without a run, so no scheduler lines mix
        // with its output.
        std::string trace = Capture([] { OS_SetTaskReadyOnEvent(1); });

        EXPECT_EQ(Task[1].State, c.newState) << c.name;
        EXPECT_EQ(Task[1].Timer, c.newTimer) << c.name;
        EXPECT_EQ(OS.Semaphore[2], c.newSemaphore) << c.name;
        EXPECT_EQ(OS.MessageBufIndex, c.newIndex) << c.name;
        // Only the end of the trace is compared, because a message wait writes its lookup lines
        // before the dispatch line.
        if (*c.line != '\0')
            EXPECT_EQ(trace.substr(trace.size() - std::string(c.line).size()), c.line) << c.name;
        else
            EXPECT_EQ(trace.find("ON_EVENT_DISPATCH"), std::string::npos) << c.name;
        // A message lookup is made, and writes its own lines, only for message waits.
        bool looksUp = c.state == TS_WAIT || c.state == TS_DELY_MSG;
        EXPECT_EQ(trace.find("BUFMESSAGE") != std::string::npos, looksUp) << c.name;
    }
}

} // namespace
