// SPDX-License-Identifier: MIT
// state_dumps_test.cpp - the exact text of every state dump, including the empty and full
// buffer, unnamed task states, and the semaphore entry of a task that waits for a message.
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace
{

// The dumps are called directly after OS_Init, so the tests put the values they want to see
// straight into OS and Task.
class StateDumps : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Reset();
        OS_Init();
    }
};

// TaskToInit starts at 4, one above the highest task, because start-up counts down from it.
// CurrentRRTask is 255 until the round robin has served a task. Unused buffer cells show as x. The
// semaphore entry is the count of semaphore 0, since the current task's event is 0.
TEST_F(StateDumps, ParamsAndBufferJustAfterReset)
{
    EXPECT_EQ(Capture(CP_PARAMS), "\n{ CP_PARAMS: "
                                  "\n OS.TickCount        = 0 "
                                  "\n OS.SysState         = 2 "
                                  "\n OS.NotifyCount      = 0 "
                                  "\n OS.ExceptionCode    = 0 "
                                  "\n OS.CurrentTask      = 0 "
                                  "\n OS.JumpMessage      = 1 "
                                  "\n OS.TaskToInit       = 4 "
                                  "\n OS.CurrentRRTask    = 255 "
                                  "\n OS.Semaphore[Task[OS.CurrentTask].Event]= 0 "
                                  "\n OS.MessageBuf[]     = xxxxxxxxxxxxxxxx"
                                  "\n OS.MessageBufIndex  = 0 "
                                  "\n} ");
    EXPECT_EQ(Capture(CP_MSGBUF), "\n{ CP_MSGBUF:  [ xxxxxxxxxxxxxxxx ]  "
                                  "\n MESSAGE-BUF-STATUS: OS.MessageBufIndex= 0  |  Buf: "
                                  "xxxxxxxxxxxxxxxx  |  cur[0] "
                                  "\n MSGBUF-EMPTY "
                                  "\n} ");
}

// An index of 16 is valid: it is the number of messages stored and so points one past the last
// cell. Full and empty each have their own line, and a partly filled buffer gets neither.
TEST_F(StateDumps, FullBufferShowsTheFullLineOnly)
{
    for (uint8_t msg = 'a'; msg < 'a' + 16; msg++)
        OS_PostMessage(msg);
    // Any task other than 0 will do; it shows that the dump prints the current task and not a
    // fixed 0.
    OS.CurrentTask = 2;
    EXPECT_EQ(Capture(CP_MSGBUF), "\n{ CP_MSGBUF:  [ abcdefghijklmnop ]  "
                                  "\n MESSAGE-BUF-STATUS: OS.MessageBufIndex= 16  |  Buf: "
                                  "abcdefghijklmnop  |  cur[2] "
                                  "\n MSGBUF-FULL "
                                  "\n} ");
}

TEST_F(StateDumps, AnIndexPastTheBufferIsReported)
{
    // Set by hand to the first value beyond a full buffer.
    OS.MessageBufIndex = 17;
    std::string dump = Capture(CP_MSGBUF);
    EXPECT_NE(dump.find("\n ## MSGBUF-FATAL-ERROR: array-index outside of array, "
                        "OS.MessageBufIndex= 17\n} "),
              std::string::npos);
    // The full line belongs to exactly 16, so an index past that must not be reported as merely
    // full.
    EXPECT_EQ(dump.find("MSGBUF-FULL"), std::string::npos);
}

// The loop goes through all state numbers from 0 to 16, including the unassigned 0, 3, 9, 12 and
// 16, which must print as TS_? and not run off a name table.
TEST_F(StateDumps, TaskTableShowsTimersEventsAndStateNames)
{
    const struct {
        uint8_t state;
        const char* name;
    } states[] = {{0, "TS_?"},       {1, "RUN"},    {2, "STOP"},       {3, "TS_?"},
                  {4, "RDY"},        {5, "RDY_HI"}, {6, "RDY_ON_TMR"}, {7, "RDY_ON_SEM"},
                  {8, "RDY_ON_MSG"}, {9, "TS_?"},   {10, "WAIT"},      {11, "WAIT_SEM"},
                  {12, "TS_?"},      {13, "DELAY"}, {14, "DELY_SEM"},  {15, "DELY_MSG"},
                  {16, "TS_?"}};
    for (const auto& row : states) {
        Task[1].State = row.state;
        std::string dump = Capture(CP_TCB);
        // The name is matched together with the text on both sides. Without the spaces and the [2]
        // after it, a search for RDY would also be met by RDY_HI or RDY_ON_TMR.
        EXPECT_NE(dump.find(std::string(" [1]") + row.name + "    [2]"), std::string::npos)
            << int(row.state);
    }

    Task[0].Timer = 15;
    Task[0].Event = 71;
    // The loop has left state 16 here, so a named state is put back before the whole dump is
    // compared. The other tasks still have state 0 and show TS_?.
    Task[1].State = TS_DELAY;
    Task[3].Timer = 0x80000000u; // 32-bit counts print as %d
    EXPECT_EQ(Capture(CP_TCB), "\n{ CP_TCB: "
                               "\n [0] T 15 E 71 [1] T 0 E 0 [2] T 0 E 0 [3] T -2147483648 E 0"
                               "\n [0]TS_?    [1]DELAY    [2]TS_?    [3]TS_?   "
                               "\n} ");
}

// The tick count and the clock are separate values: 3 ticks against 1234 ms.
TEST_F(StateDumps, TimerDumpShowsTickCountClockAndTimers)
{
    OS.TickCount = 3;
    OS.CurrentTask = 1;
    Task[2].Timer = 9;
    // The harness supplies the clock, so the time in the dump is fixed and the text can be
    // compared exactly.
    clockMs = 1234;
    EXPECT_EQ(Capture(CP_TIMER), "\n{ CP_TIMER: OS.TickCount= 3 "
                                 "\n cur[1] OS_TimerTick(): clk()= 1234 "
                                 "\n T[0].Timer= 0    T[1].Timer= 0    T[2].Timer= 9    "
                                 "T[3].Timer= 0   "
                                 "\n} ");
}

// Both highest values are used: event 4 is the last semaphore ID, and 254 is the largest count
// that is not an overflow.
TEST_F(StateDumps, SemaphoreDumpShowsEventsAndCounts)
{
    Task[3].Event = 4;
    OS.Semaphore[4] = 254;
    EXPECT_EQ(Capture(CP_SEM), "\n{ CP_SEM: \n cur[0] SEMAPHORE STATUS: "
                               "\n T[0].Event= 0    T[1].Event= 0    T[2].Event= 0    "
                               "T[3].Event= 4   "
                               "\n OS.Semaphore[0]= 0    OS.Semaphore[1]= 0    OS.Semaphore[2]= 0 "
                               "   OS.Semaphore[3]= 0    OS.Semaphore[4]= 254   "
                               "\n} ");
}

// A task's event may be a message code instead of a semaphore ID. Code 71, the letter G, would
// index far past the five semaphores, so the dump prints -1 for every event above 4 and reads the
// array only up to there.
TEST_F(StateDumps, ParamsSemaphoreEntryIsMinusOneWhenEventIsNoSemaphore)
{
    const struct {
        uint8_t event;
        const char* shown;
    } rows[] = {{4, "= 17 "}, {5, "= -1 "}, {71, "= -1 "}, {255, "= -1 "}};
    OS.CurrentTask = 2;
    // A count other than 0 shows that the entry really was read from semaphore 4.
    OS.Semaphore[4] = 17;
    for (const auto& row : rows) {
        Task[2].Event = row.event;
        EXPECT_NE(Capture(CP_PARAMS).find(
                      std::string("\n OS.Semaphore[Task[OS.CurrentTask].Event]") + row.shown),
                  std::string::npos)
            << int(row.event);
    }
}

// The job dump puts the error line, the jump message, the task table, the semaphores, the buffer
// and the parameters inside one outer pair of braces. The timer dump is not part of it; only the
// current task's timer appears, in the heading.
TEST_F(StateDumps, TaskJobDumpFramesTheOtherDumpsInOrder)
{
    OS.CurrentTask = 1;
    // The fields get values that can be told apart where they meet in the output. Event 2 selects
    // semaphore 2, so its count of 3 must appear both in the semaphore dump and in the parameters.
    Task[1].Timer = 5;
    Task[1].State = TS_DELAY;
    Task[1].Event = 2;
    OS.Semaphore[2] = 3;
    // The same code shows up twice, by name in the error line and as the number 6 in the
    // parameters. The jump message does likewise, as OSJ_ON_TMR and as 4.
    OS.ExceptionCode = ERR_SEM_OVFL;
    OS.JumpMessage = OSJ_ON_TMR;
    OS.MessageBuf[0] = 'A';
    // One message in the buffer means that neither the empty nor the full line is expected in the
    // text below.
    OS.MessageBufIndex = 1;
    EXPECT_EQ(Capture(CP_TASK_JOB),
              "\n\n{ CP_TASK_JOB: cur[1]  |  Task[cur].Timer= 5 "
              "\n CP_ERR: cur[1] OS_Exception(): OS.ExceptionCode= ERR_SEM_OVFL "
              "\n CP_OSJ: cur[1] OS.JumpMessage= OSJ_ON_TMR "
              "\n{ CP_TCB: "
              "\n [0] T 0 E 0 [1] T 5 E 2 [2] T 0 E 0 [3] T 0 E 0"
              "\n [0]TS_?    [1]DELAY    [2]TS_?    [3]TS_?   "
              "\n} "
              "\n{ CP_SEM: \n cur[1] SEMAPHORE STATUS: "
              "\n T[0].Event= 0    T[1].Event= 2    T[2].Event= 0    T[3].Event= 0   "
              "\n OS.Semaphore[0]= 0    OS.Semaphore[1]= 0    OS.Semaphore[2]= 3    "
              "OS.Semaphore[3]= 0    OS.Semaphore[4]= 0   "
              "\n} "
              "\n{ CP_MSGBUF:  [ Axxxxxxxxxxxxxxx ]  "
              "\n MESSAGE-BUF-STATUS: OS.MessageBufIndex= 1  |  Buf: Axxxxxxxxxxxxxxx  |  cur[1] "
              "\n} "
              "\n{ CP_PARAMS: "
              "\n OS.TickCount        = 0 "
              "\n OS.SysState         = 2 "
              "\n OS.NotifyCount      = 0 "
              "\n OS.ExceptionCode    = 6 "
              "\n OS.CurrentTask      = 1 "
              "\n OS.JumpMessage      = 4 "
              "\n OS.TaskToInit       = 4 "
              "\n OS.CurrentRRTask    = 255 "
              "\n OS.Semaphore[Task[OS.CurrentTask].Event]= 3 "
              "\n OS.MessageBuf[]     = Axxxxxxxxxxxxxxx"
              "\n OS.MessageBufIndex  = 1 "
              "\n} "
              "\n} ");
}

} // namespace
