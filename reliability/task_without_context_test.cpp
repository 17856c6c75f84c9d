// SPDX-License-Identifier: MIT
// task_without_context_test.cpp - a task whose start-up call ended before its first switch point
// has no saved context: whatever state it is given later, the scheduler never jumps into it.
#include "harness.h"

#include <gtest/gtest.h>

using namespace harness;

namespace
{

TEST(TaskWithoutContext, IsNeverResumedWhateverStateItIsGiven)
{
    const struct {
        const char* name;
        Body task3;
        Body task0;
    } cases[] = {
        {"a timer wait left by a termination",
         [] {
             OS_WaitTimer(1);
             OS_Terminate();
         },
         StopForever},
        {"started by another task after an exception", [] { OS_StopTask(NUM_TASKS); },
         [] {
             OS_StartTask(3);
             STOP_FOREVER
         }},
        {"started for round robin after a termination", [] { OS_Terminate(); },
         [] {
             OS_StartBackgroundTask(3);
             STOP_FOREVER
         }},
        {"a message wait left by a termination",
         [] {
             OS_WaitMessage('G', 0);
             OS_Terminate();
         },
         [] {
             OS_PostMessage('G');
             STOP_FOREVER
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(); // task 3's jump buffer is zero, as at program start
        SetBodies(c.task0, StopForever, StopForever, c.task3);
        std::string trace = RunKernel();

        EXPECT_EQ(Count(trace, "RESUME: tid i= 3 "), 0u);
        EXPECT_EQ(Count(trace, "RESUME: curRR[3] "), 0u);
        EXPECT_EQ(Count(trace, "READY-HIGH= [3] "), 0u); // nor does it take an event
        EXPECT_EQ(OS.MessageBufIndex, OS_PeekMessage('G'));
        EXPECT_EQ(OS.ExceptionCode, ERR_ALL_TASKS_BLOCKED);
        EXPECT_EQ(trace.substr(trace.rfind('\n')), "\n >> ON_EXECUTE_TERMINATE_OS: >> ");
    }
}

} // namespace
