// SPDX-License-Identifier: MIT
// demonstration_run_test.cpp - the four demonstration tasks on scripted ticks: the reference
// run step by step, and the run in which early ticks make task 2 time out before G is posted.
#include "harness.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using namespace harness;

namespace
{

// The lines that show a run's decisions: resumptions, dispatches, ticks and expiries, stops,
// message takes and the end, in trace order.
std::vector<std::string> Decisions(const std::string& trace)
{
    static const char* const kinds[] = {" >> ON_SCHEDULE_*",
                                        " ON_EVENT_DISPATCH_",
                                        " #  -->  ON_OS_TIMERTICK_TIMER_EXP",
                                        "{ CP_TIMER: ",
                                        " # ON_OS_STOP_TASK",
                                        " ON_OS_GET_BUFMESSAGE_SUCCESS",
                                        " !!!! ON_OS_GET_",
                                        " task1 ",
                                        " # ON_OS_TERMINATE"};
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        for (const char* kind : kinds)
            if (line.rfind(kind, 0) == 0)
                lines.push_back(line);
    return lines;
}

std::vector<std::string> Ticks(int from, int to)
{
    std::vector<std::string> lines;
    for (int tick = from; tick <= to; tick++)
        lines.push_back("{ CP_TIMER: OS.TickCount= " + std::to_string(tick) + " ");
    return lines;
}

const std::string EMPTY = " !!!! ON_OS_GET_BUFMESSAGE_EMPTY: Buf empty. ";

std::string RoundRobin(int task)
{
    return " >> ON_SCHEDULE_*RR_NEW*_RESUME: curRR[" + std::to_string(task) + "] ";
}

std::string EventResume(int task)
{
    return " >> ON_SCHEDULE_*EVENT*_PRIO_MODE_RESUME: tid i= " + std::to_string(task) + " ";
}

std::string Expiry(int task)
{
    return " #  -->  ON_OS_TIMERTICK_TIMER_EXP: T[" + std::to_string(task) + "] ";
}

std::string Expired(int task)
{
    return " ON_EVENT_DISPATCH_TIMER_EXP: T[" + std::to_string(task) +
           "] expired  |  READY-HIGH= [" + std::to_string(task) + "] ";
}

std::string Stop(int task)
{
    return " # ON_OS_STOP_TASK: tid= " + std::to_string(task) + " ";
}

// The dump a task writes first after it was resumed, up to its jump message.
std::string ResumedDump(int task, const char* jumpMessage)
{
    std::string cur = "cur[" + std::to_string(task) + "]";
    return "\n\n{ CP_TASK_JOB: " + cur + "  |  Task[cur].Timer= 0 \n CP_ERR: " + cur +
           " OS_Exception(): OS.ExceptionCode= ERR_VOID \n CP_OSJ: " + cur +
           " OS.JumpMessage=" + jumpMessage;
}

// The text as it stands in the trace, after its line's newline. Appended rather than written
// "\n" + text, on which GCC 12 at -O2 reports a false -Wrestrict.
std::string AtLineStart(const std::string& text)
{
    std::string line(1, '\n');
    line += text;
    return line;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

class DemonstrationRun : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Reset(); // every idle hook call delivers one tick
    }
};

TEST_F(DemonstrationRun, ReferenceRunTakesGAndEndsAtTickFifteen)
{
    std::string trace = RunKernel();

    std::vector<std::string> expected = Join({
        {RoundRobin(0), RoundRobin(1), RoundRobin(2), EMPTY, RoundRobin(3), EMPTY},
        Ticks(1, 1),
        {Expiry(0), Expiry(3), Expired(0), EventResume(0), Stop(0)},
        {EMPTY, Expired(3), EventResume(3), Stop(3)},
        {" ON_OS_GET_BUFMESSAGE_SUCCESS: Message found and removed from Buf. ",
         " ON_EVENT_DISPATCH_MSG_TIMED: Msg found= 71  |  READY-HIGH= [2] ", EventResume(2),
         Stop(2)},
        Ticks(2, 15),
        {Expiry(1), Expired(1), EventResume(1), " task1 Tick >= 15 ... OS_Terminate ...",
         " # ON_OS_TERMINATE: "},
    });
    EXPECT_EQ(Decisions(trace), expected);

    EXPECT_NE(trace.find(EventResume(0) + ResumedDump(0, " OSJ_ON_TMR ")), std::string::npos);
    EXPECT_NE(trace.find(EventResume(2) + ResumedDump(2, " OSJ_VOID ")), std::string::npos);
    EXPECT_NE(trace.find("\n #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= 77 \n{ CP_MSGBUF:  [ "
                         "EFGHIJKLMxxxxxxx ]  \n MESSAGE-BUF-STATUS: OS.MessageBufIndex= 9 "),
              std::string::npos);
    EXPECT_NE(trace.find("removed from Buf. \n{ CP_MSGBUF:  [ EFMHIJKLxxxxxxxx ]  \n "
                         "MESSAGE-BUF-STATUS: OS.MessageBufIndex= 8 "),
              std::string::npos);
    EXPECT_EQ(trace.substr(trace.rfind('\n')), "\n >> ON_EXECUTE_TERMINATE_OS: >> ");
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
    EXPECT_EQ(OS.TickCount, 15u); // task 1 began its wait at tick 0
    EXPECT_STREQ(OS.MessageBuf, "EFMHIJKLxxxxxxxx");
}

TEST_F(DemonstrationRun, EarlyTicksMakeTaskTwoTimeOutAndLeaveAllNineMessages)
{
    TickAtEntries({7, 8}); // after task 2's wait and after task 0's stop
    std::string trace = RunKernel();

    std::vector<std::string> expected = Join({
        {RoundRobin(0), RoundRobin(1), RoundRobin(2)},
        Ticks(1, 1),
        {Expiry(0), Expired(0), EventResume(0), Stop(0)},
        Ticks(2, 2),
        {EMPTY, RoundRobin(3), EMPTY},
        Ticks(3, 3),
        {Expiry(2), Expiry(3), EMPTY, Expired(2), EventResume(2)},
        {Expired(3), EventResume(3), Stop(3), RoundRobin(2), Stop(2)},
        Ticks(4, 15),
        {Expiry(1), Expired(1), EventResume(1), " task1 Tick >= 15 ... OS_Terminate ...",
         " # ON_OS_TERMINATE: "},
    });
    EXPECT_EQ(Decisions(trace), expected);

    EXPECT_NE(trace.find(EventResume(2) + ResumedDump(2, " OSJ_ON_TMR ")), std::string::npos);
    // After its yield task 2 is resumed by round robin and writes two dumps before it stops.
    size_t resumed = trace.rfind(AtLineStart(RoundRobin(2) + ResumedDump(2, " OSJ_VOID ")));
    size_t stopped = trace.find(AtLineStart(Stop(2)));
    ASSERT_NE(resumed, std::string::npos);
    EXPECT_EQ(Count(trace.substr(resumed, stopped - resumed), "{ CP_TASK_JOB: cur[2]"), 2u);
    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
    EXPECT_EQ(OS.TickCount, 15u);
    EXPECT_STREQ(OS.MessageBuf, "EFGHIJKLMxxxxxxx");
}

// Every demonstration task saves its frame at its switch points, and the frames take no more
// than a quarter of their room, so the default room leaves space to spare in every build.
TEST_F(DemonstrationRun, TaskFramesFitTheirRoomWithSpaceToSpare)
{
    RunKernel();
    ASSERT_EQ(OS.ExceptionCode, ERR_VOID);
    for (uint8_t tid = 0; tid < NUM_TASKS; tid++) {
        std::printf("task %d: frame of %d bytes\n", tid, OS_PeekFrameSize(tid));
        EXPECT_GT(OS_PeekFrameSize(tid), 0u) << "task " << int(tid);
        EXPECT_LE(OS_PeekFrameSize(tid), FRAME_ROOM / 4) << "task " << int(tid);
    }
}

} // namespace
