// SPDX-License-Identifier: MIT
// demo_trace_gen.cpp - writes traces of the demonstration tasks on a scripted tick: the host
// program, the demonstration tasks and the kernel with hooks that deliver a tick at chosen
// scheduler calls, and a clock that moves 20 ms per tick.
//
// Usage: demo_trace_gen reference|timeout DIR [LATE...]
// Writes DIR/debug_result.c; standard input is read as by the program (one run per character
// until 'q' or the end of input). reference: a tick at every idle-hook call and none at
// scheduler entries. timeout: also a tick at the 7th and 8th scheduler entry of each run (after
// task 2's message wait and after task 0's stop). LATE: extra milliseconds before ticks 1, 2,
// ... of every run, to make the clock uneven.
#include "coopkernel.h"
#include "host.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

namespace
{

bool timeoutBranch;
std::vector<uint32_t> late; // extra ms before the tick of that number (index 0: tick 1)
uint32_t clockMs;
int entries; // scheduler entries in the current run

void DeliverTick()
{
    uint32_t n = OS.TickCount; // ticks of this run so far
    clockMs += 20 + (n < late.size() ? late[n] : 0);
    OS_TimerTick();
}

} // namespace

uint32_t PORT_ClockMs(void)
{
    return clockMs;
}

void OnScheduleEntry(void)
{
    if (OS.TaskToInit == 3) // task 3's first switch point: the first entry of a run
        entries = 0;
    ++entries;
    if (timeoutBranch && (entries == 7 || entries == 8))
        DeliverTick();
}

void OnScheduleIdle(void)
{
    DeliverTick();
}

int main(int argc, char** argv)
{
    if (argc < 3 ||
        (std::strcmp(argv[1], "reference") != 0 && std::strcmp(argv[1], "timeout") != 0)) {
        std::cerr << "usage: demo_trace_gen reference|timeout DIR [LATE...]\n";
        return 64;
    }
    timeoutBranch = std::strcmp(argv[1], "timeout") == 0;
    for (int i = 3; i < argc; ++i)
        late.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    // The trace goes into DIR and nowhere else: no DIR, no trace.
    std::error_code error;
    if (argv[2][0] != '\0') {
        std::filesystem::create_directories(argv[2], error);
        if (!error)
            std::filesystem::current_path(argv[2], error);
    }
    if (argv[2][0] == '\0' || error) {
        std::cerr << "demo_trace_gen: cannot enter directory '" << argv[2]
                  << "': " << error.message() << "\n";
        return 1;
    }
    return HOST_Main();
}
