// SPDX-License-Identifier: MIT
// random_programs_test.cpp - seeded random programs for the four tasks keep the message buffer,
// the semaphores, the task states and the kernel's counters consistent with an independent model
// after every kernel step; and the checker notices state changed behind the model's back.
#include "random_program.h"

#include "coopkernel.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

// RANDOM_PROGRAM_SEEDS in the environment runs more (or fewer) for a longer search.
uint32_t Seeds(void)
{
    const char* seeds = std::getenv("RANDOM_PROGRAM_SEEDS");
    return seeds != nullptr ? static_cast<uint32_t>(std::strtoul(seeds, nullptr, 10)) : 5000;
}

TEST(RandomPrograms, ThousandsOfSeedsKeepEveryInvariant)
{
    rp::Report seen;
    unsigned writes = 0;
    const uint32_t seeds = Seeds();
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        std::vector<uint8_t> bytes = rp::Generate(seed);
        rp::Report r = rp::Run(bytes.data(), bytes.size());
        ASSERT_EQ(r.failure, "") << "seed " << seed;
        seen.endCodes |= r.endCodes;
        seen.dispatches |= r.dispatches;
        seen.fullestBuffer = std::max(seen.fullestBuffer, r.fullestBuffer);
        seen.semaphoreAt255 |= r.semaphoreAt255;
        writes += r.writes;
    }
    // The programs must reach every end of a run and every dispatch, or the checks prove little.
    uint32_t everyCode = 0;
    for (uint8_t code :
         {ERR_VOID, ERR_BAD_ID, ERR_TASK_RETURN, ERR_EVENT_NOTIFY, ERR_ALL_TASKS_BLOCKED,
          ERR_SEM_OVFL, ERR_MSGBUF_OVFL, ERR_ISR_NOTIFY_OVFL, ERR_ISR_SEM_OVFL})
        everyCode |= 1u << code;
    EXPECT_EQ(seen.endCodes, everyCode);
    EXPECT_EQ(seen.dispatches,
              rp::SEM_SIGNALED | rp::SEM_TIMED | rp::MSG_FOUND | rp::MSG_TIMED | rp::TIMER_EXP);
    EXPECT_EQ(seen.fullestBuffer, MSGBUF_SIZE);
    EXPECT_TRUE(seen.semaphoreAt255);
    std::printf("%u seeds, %u trace writes checked\n", seeds, writes);
}

// A program's trace depends on its bytes alone: nothing of an earlier program, such as a task's
// timer or a hook's position in its script, may change the next one's.
TEST(RandomPrograms, TheSameBytesRunTheSameWay)
{
    std::vector<uint8_t> bytes = rp::Generate(7);
    rp::Report first = rp::Run(bytes.data(), bytes.size());
    std::vector<uint8_t> other = rp::Generate(8);
    ASSERT_EQ(rp::Run(other.data(), other.size()).failure, "");
    rp::Report second = rp::Run(bytes.data(), bytes.size());

    ASSERT_EQ(first.failure, "");
    const std::string start = "\n ON_EXECUTE_ENTRY: OS_Execute() \n"
                              "\n ON_EXECUTE_SETJMP_ENTRY: setjmp() "
                              "\n CP_OSJ: cur[0] OS.JumpMessage= OSJ_SYS_STARTUP "
                              "\n ON_EXECUTE_INIT_ALL: OS.TaskToInit= 4 ";
    EXPECT_EQ(first.trace.substr(0, start.size()), start);
    EXPECT_EQ(first.trace, second.trace);
    EXPECT_EQ(first.writes, second.writes);
    EXPECT_EQ(first.endCodes, second.endCodes);
}

// Program bytes: one run; each task waits 2 ticks at every step; the entry hook does nothing,
// the idle hook ticks. So the scheduler idles, and a hook's change is seen in the idle loop.
const std::vector<uint8_t> WAITING_TASKS = {0, 0,    20, 0,  0x11, 0,    20, 0, 0x11, 0, 20,
                                            0, 0x11, 0,  20, 0,    0x11, 0,  0, 0,    1};

// Four tasks that only yield (the empty program) or that wait, with kernel state changed at
// every hook call.
TEST(RandomPrograms, TheCheckerCatchesStateChangedBehindTheModel)
{
    static const std::vector<uint8_t> yielding;
    const struct {
        const char* name;
        void (*change)(void);
        const char* reported;
        const std::vector<uint8_t>& program = yielding;
    } cases[] = {
        {"a semaphore signalled behind the model", [] { OS.Semaphore[3]++; }, "semaphore 3 is 1"},
        {"a message slipped in", [] { OS.MessageBuf[OS.MessageBufIndex++] = 'A'; },
         "buffer holds \"A\", the model \"\""},
        {"a free slot overwritten", [] { OS.MessageBuf[15] = 'y'; }, "free slot 15 holds 121"},
        {"the index past the buffer", [] { OS.MessageBufIndex = 17; }, "MessageBufIndex is 17"},
        {"an unassigned state", [] { Task[2].State = 12; }, "task 2 has state 12"},
        {"the notify count past 25 in the idle loop", [] { OS.NotifyCount = 26; },
         "NotifyCount is 26", WAITING_TASKS},
        {"an unassigned exception code", [] { OS.ExceptionCode = 1; }, "ExceptionCode is 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rp::tamper = c.change;
        rp::Report r = rp::Run(c.program.data(), c.program.size());
        rp::tamper = nullptr;
        EXPECT_NE(r.failure.find(c.reported), std::string::npos) << r.failure;
    }
    EXPECT_EQ(rp::Run(nullptr, 0).failure, "");
    EXPECT_EQ(rp::Run(WAITING_TASKS.data(), WAITING_TASKS.size()).failure, "");
}

} // namespace
