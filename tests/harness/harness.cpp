// SPDX-License-Identifier: MIT
// harness.cpp - scripted tasks, hooks, clock and trace capture for the kernel tests.
#include "harness.h"

#include <cstdlib>
#include <cstring>
#include <set>

namespace harness
{

// Replaces the application with scripted state: Reset gives kernel and harness a known start, a
// test then picks bodies and hooks, and RunKernel runs OS_Execute with its trace sent to memory.
// RunKernel resets nothing, so the clock, call counts and marks carry over into a second run.
// Choices made before Reset are lost.
Body bodies[NUM_TASKS];
Hook onEntry;
Hook onIdle;
unsigned entryCalls;
unsigned idleCalls;
unsigned idleLimit;
bool idleLimitHit;
uint32_t clockMs;
uint32_t clockStepPerRead;

static std::set<unsigned> tickEntries;
static Mark marks[512];
static unsigned markCount;

static void TerminateAtOnce(void)
{
    OS_Terminate();
}

void SetBodies(Body task0, Body task1, Body task2, Body task3)
{
    bodies[0] = task0;
    bodies[1] = task1;
    bodies[2] = task2;
    bodies[3] = task3;
}

void YieldForever(void)
{
    for (;;)
        OS_TASK_SWITCH;
}

void StopForever(void)
{
    for (;;) {
        OS_StopCurrentTask();
        OS_TASK_SWITCH;
    }
}

void Tick(void)
{
    clockMs += 20;
    OS_TimerTick();
}

static void TickAtListedEntry(void)
{
    // OnScheduleEntry raises entryCalls before calling the hook, so the first entry matches 1, not
    // 0.
    if (tickEntries.count(entryCalls) != 0)
        Tick();
}

void TickAtEntries(std::initializer_list<unsigned> entries)
{
    tickEntries = entries;
    onEntry = TickAtListedEntry;
}

void Note(void)
{
    // Once all 512 marks are taken, later ones are dropped, so the log keeps the earliest.
    if (markCount < sizeof marks / sizeof marks[0])
        marks[markCount++] = Mark{OS.CurrentTask, OS.JumpMessage};
}

std::string Marks(void)
{
    // Indexed by the jump message's value, so the order matters: task 2 with message 1 prints as
    // "2/VOID", and values from 5 up print as "?".
    static const char* const names[] = {"SYS_STARTUP", "VOID", "ISR_NOTIFY_OVFL", "ISR_SEM_OVFL",
                                        "ON_TMR"};
    std::string text;
    for (unsigned i = 0; i < markCount; i++) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(marks[i].task) + "/" +
                (marks[i].jumpMessage < 5 ? names[marks[i].jumpMessage] : "?");
    }
    return text;
}

void Reset(void)
{
    std::memset(static_cast<void*>(Task), 0, sizeof Task);
    std::memset(static_cast<void*>(&OS), 0, sizeof OS);
    SetBodies(TerminateAtOnce, TerminateAtOnce, TerminateAtOnce, TerminateAtOnce);
    onEntry = nullptr;
    onIdle = nullptr;
    entryCalls = 0;
    idleCalls = 0;
    idleLimit = 1000;
    idleLimitHit = false;
    clockMs = 0;
    clockStepPerRead = 0;
    tickEntries.clear();
    markCount = 0;
    fp = nullptr;
    OS_TraceClearError();
    OS_TraceFaultHook = nullptr;
}

std::string Capture(void (*fn)(void))
{
    char* data = nullptr;
    size_t size = 0;
    fp = open_memstream(&data, &size);
    if (fp == nullptr)
        std::abort();
    fn();
    // Closing flushes the stream and settles data and size; the text may be copied only after
    // this, and the buffer is then ours to free.
    std::fclose(fp);
    fp = nullptr;
    std::string text(data, size);
    std::free(data);
    return text;
}

std::string RunKernel(void)
{
    return Capture(OS_Execute);
}

size_t Count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

} // namespace harness

uint32_t PORT_ClockMs(void)
{
    uint32_t now = harness::clockMs;
    // The step applies after the read: from 140 with step 5, successive reads give 140, 145, 150.
    harness::clockMs += harness::clockStepPerRead;
    return now;
}
