// SPDX-License-Identifier: MIT
// kernel_costs.cpp - what the kernel's steps cost: a task switch, a scheduling pass, a message
// post and get, a semaphore signal and dispatch, side by side in one run with the floor of a
// switch (glibc's setjmp/longjmp pair), its limit (a register switch on four stacks) and the
// peers (peers.cpp); then a table of ns per operation with the ratio to the floor, the limit and
// the kernel's switch, and the checks of the targets of this build's switch setting.
#include "bench_app.h"
#include "bench_report.h"
#include "peers.h"

#include "coopkernel.h"

#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// Operations per kernel run: enough that a run lasts about a millisecond.
constexpr uint64_t BATCH = 10000;

// ---- Floor ----------------------------------------------------------------------------

static jmp_buf floor_context;

// One switch in its barest form: save a context, then jump back into it. Nothing is changed
// between the setjmp and the longjmp, so no automatic variable is left indeterminate.
static void BM_Floor(benchmark::State& state)
{
    for (auto _ : state) {
        if (setjmp(floor_context) == 0)
            longjmp(floor_context, 1);
    }
}

// ---- Through the kernel ------------------------------------------------------------------------

// How a benchmark treats its trace stream between two kernel runs, outside the timed stretch.
enum class Between {
    Rewind, // back to the start: a memory or file sink holds one batch at most
    Grow,   // nothing: a file grows as the program's trace file does
};

// Runs the kernel batch by batch; the iteration time is what the timed operations took, from
// inside the run, so the stream's treatment between runs is not timed.
static void RunKernelBatches(benchmark::State& state, TaskMode mode, TraceSink sink, bool lineFlush,
                             Between between = Between::Rewind)
{
    TraceStream trace(sink, lineFlush);
    if (!trace.Ok()) {
        state.SkipWithError("cannot open the trace stream");
        return;
    }
    while (state.KeepRunningBatch(BATCH)) {
        if (between == Between::Rewind)
            trace.Rewind();
        double seconds = BENCH_RunKernel(mode, BATCH);
        if (seconds < 0) {
            state.SkipWithError("the kernel run did not go as planned");
            continue;
        }
        state.SetIterationTime(seconds);
    }
}

// A task yields; the scheduler enters, makes a round-robin pass and resumes the next task.
static void BM_Switch(benchmark::State& state, TraceSink sink, bool lineFlush, Between between)
{
    RunKernelBatches(state, TaskMode::Yield, sink, lineFlush, between);
}

// A scheduling pass that finds four waiting tasks and no event, with its idle loop of one turn.
static void BM_Pass(benchmark::State& state, TaskMode mode, TraceSink sink)
{
    RunKernelBatches(state, mode, sink, false);
}

// The two lines that a switch writes, written through OS_Trace by an application outside a run:
// each format is read as it is written, and each line goes to the stream at once.
static void BM_SwitchLines(benchmark::State& state)
{
    TraceStream trace(TraceSink::DevNull, false);
    OS.CurrentTask = 1;
    OS.CurrentRRTask = 2;
    OS.NotifyCount = 0;
    for (auto _ : state) {
        OS_Trace("\n\n == ON_SCHEDULE_ENTRY: cur[%d]  |  OS.NotifyCount= %d ", OS.CurrentTask,
                 OS.NotifyCount);
        OS_Trace("\n >> ON_SCHEDULE_*RR_NEW*_RESUME: curRR[%d] ", OS.CurrentRRTask);
    }
}

// Posts and gets of one message on a buffer that holds eight messages.
static void PostGetLoop(benchmark::State& state)
{
    for (uint8_t msg = 'A'; msg < 'A' + MSGBUF_SIZE / 2; msg++)
        OS_PostMessage(msg);
    OS_ClearNotifier();
    for (auto _ : state) {
        OS_PostMessage('Z');
        if (OS_GetMessage('Z') != 'Z')
            state.SkipWithError("the message was not found");
        OS_ClearNotifier();
    }
    if (OS.MessageBufIndex != MSGBUF_SIZE / 2 || OS.ExceptionCode != ERR_VOID)
        state.SkipWithError("the buffer did not stay half full");
}

// Signals of a semaphore that task 1 waits on, each with the dispatch that readies task 1.
static void SignalDispatchLoop(benchmark::State& state)
{
    Task[1].Event = 2;
    for (auto _ : state) {
        Task[1].State = TS_WAIT_SEM;
        OS_SignalSem(2);
        OS_SetTaskReadyOnEvent(1);
        if (Task[1].State != TS_RDY_ON_SEM)
            state.SkipWithError("the waiting task was not readied");
        OS_ClearNotifier();
    }
    if (OS.Semaphore[2] != 0 || OS.ExceptionCode != ERR_VOID)
        state.SkipWithError("the semaphore count did not return to 0");
}

// Where a service benchmark calls the kernel.
enum class Caller {
    Outside, // outside a run, after OS_Init: every trace line goes to the stream at once
    Task,    // from a task in a run: the lines collect in the kernel's buffer, as in the program
};

// A service loop called from outside a run or from a task. The stream is never rewound:
// /dev/null takes any amount.
static void BM_Service(benchmark::State& state, void (*loop)(benchmark::State&), TraceSink sink,
                       Caller caller)
{
    TraceStream trace(sink, false);
    if (!trace.Ok()) {
        state.SkipWithError("cannot open the trace stream");
        return;
    }
    if (caller == Caller::Outside) {
        OS_Init();
        loop(state);
        return;
    }
    auto body = [](void* arg) {
        auto* s = static_cast<std::pair<benchmark::State*, void (*)(benchmark::State&)>*>(arg);
        s->second(*s->first);
    };
    std::pair<benchmark::State*, void (*)(benchmark::State&)> arg{&state, loop};
    if (!BENCH_RunBodyInKernel(body, &arg))
        state.SkipWithError("the kernel run did not go as planned");
}

// ---- Registration and summary ------------------------------------------------------------------

// The summary's rows, in order.
static const std::vector<bench::Row> ROWS = {
    {"floor/setjmp_longjmp", "floor: glibc setjmp/longjmp pair"},
    {"limit/register_switch_4_stacks", "limit: register switch, 4 stacks (x86-64 asm)"},
    {"peer/coroutines", "peer: C++20 coroutines"},
    {"peer/protothreads", "peer: protothreads-style switch"},
    {"peer/builtin_setjmp_4_stacks", "peer: __builtin_setjmp, 4 stacks"},
    {"peer/boost_fcontext_4_stacks", "peer: Boost.Context fcontext, 4 stacks"},
    {"peer/swapcontext_4_stacks", "peer: swapcontext, 4 stacks"},
    {"switch/trace_off", "switch, trace off"},
    {"switch/devnull", "switch, trace to /dev/null"},
    {"switch/memory", "switch, trace to memory"},
    {"switch/file_rewound", "switch, trace to a file rewound per batch"},
    {"switch/file_growing", "switch, trace to a growing file"},
    {"switch/host_file", "switch, trace to the host's trace file (mapped), emptied per batch"},
    {"switch/host_file_growing", "switch, trace to the host's trace file (mapped), growing"},
    {"switch/devnull_line_buffered", "switch, /dev/null, line-buffered stream"},
    {"switch/file_line_buffered", "switch, file, line-buffered stream"},
    {"lines/app_two_lines_devnull", "the switch's two lines via OS_Trace, /dev/null"},
    {"pass/timer_waits_trace_off", "pass, 4 timer waits, trace off"},
    {"pass/timer_waits_devnull", "pass, 4 timer waits, /dev/null"},
    {"pass/semaphore_waits_trace_off", "pass, 4 semaphore waits, trace off"},
    {"pass/semaphore_waits_devnull", "pass, 4 semaphore waits, /dev/null"},
    {"pass/message_waits_trace_off", "pass, 4 message waits, trace off"},
    {"pass/message_waits_devnull", "pass, 4 message waits, /dev/null"},
    {"message/post_get_trace_off", "post+get in a task, half-full buffer, trace off"},
    {"message/post_get_devnull", "post+get in a task, half-full buffer, /dev/null"},
    {"message/post_get_outside_trace_off", "post+get outside a run, trace off"},
    {"message/post_get_outside_devnull", "post+get outside a run, /dev/null"},
    {"semaphore/signal_dispatch_trace_off", "signal+dispatch in a task, trace off"},
    {"semaphore/signal_dispatch_devnull", "signal+dispatch in a task, /dev/null"},
    {"semaphore/signal_dispatch_outside_trace_off", "signal+dispatch outside a run, trace off"},
    {"semaphore/signal_dispatch_outside_devnull", "signal+dispatch outside a run, /dev/null"},
};

static const std::vector<bench::Base> BASES = {
    {"floor/setjmp_longjmp", "x floor", "ratio_to_floor"},
    {"limit/register_switch_4_stacks", "x limit", "ratio_to_limit"},
    {"switch/trace_off", "x switch", "ratio_to_switch"},
};

// The switch's targets depend on how it saves a context (COOPKERNEL_SWITCH).
#if defined(COOPKERNEL_SWITCH_BUILTIN)
static const char TITLE[] = "Kernel costs, builtin switch";
static const bench::Target SWITCH_OFF = {"builtin switch, trace off, at most 1.0 x floor",
                                         "switch/trace_off", "floor/setjmp_longjmp", 1.0};
static const bench::Target SWITCH_DEVNULL = {
    "builtin switch, trace to /dev/null, at most 2.0 x floor", "switch/devnull",
    "floor/setjmp_longjmp", 2.0};
#else
// No slower than the standard switch was before the builtin one came: 30.6 ns with the trace off
// and 40 ns traced to /dev/null, against a floor of 10.3 ns on the machine of this document.
static const char TITLE[] = "Kernel costs, standard switch";
static const bench::Target SWITCH_OFF = {"standard switch, trace off, at most 3.0 x floor",
                                         "switch/trace_off", "floor/setjmp_longjmp", 3.0};
static const bench::Target SWITCH_DEVNULL = {
    "standard switch, trace to /dev/null, at most 3.9 x floor", "switch/devnull",
    "floor/setjmp_longjmp", 3.9};
#endif

static const std::vector<bench::Target> TARGETS = {
    SWITCH_OFF,
    SWITCH_DEVNULL,
    {"a switch, trace to the host's trace file, at most 3.5 x floor", "switch/host_file",
     "floor/setjmp_longjmp", 3.5},
    {"post+get in a task, trace to /dev/null, at most 10 x trace off", "message/post_get_devnull",
     "message/post_get_trace_off", 10.0},
    {"signal+dispatch in a task, trace to /dev/null, at most 10 x trace off",
     "semaphore/signal_dispatch_devnull", "semaphore/signal_dispatch_trace_off", 10.0},
};

static void RegisterAll(void)
{
    benchmark::RegisterBenchmark("floor/setjmp_longjmp", BM_Floor);
    BENCH_RegisterPeers();

    const struct {
        const char* name;
        TraceSink sink;
        bool lineFlush;
        Between between;
    } switches[] = {
        {"switch/trace_off", TraceSink::Off, false, Between::Rewind},
        {"switch/devnull", TraceSink::DevNull, false, Between::Rewind},
        {"switch/memory", TraceSink::Memory, false, Between::Rewind},
        {"switch/file_rewound", TraceSink::File, false, Between::Rewind},
        {"switch/file_growing", TraceSink::File, false, Between::Grow},
        {"switch/host_file", TraceSink::Host, false, Between::Rewind},
        {"switch/host_file_growing", TraceSink::Host, false, Between::Grow},
        {"switch/devnull_line_buffered", TraceSink::DevNull, true, Between::Rewind},
        {"switch/file_line_buffered", TraceSink::File, true, Between::Rewind},
    };
    for (const auto& s : switches)
        benchmark::RegisterBenchmark(s.name, BM_Switch, s.sink, s.lineFlush, s.between)
            ->UseManualTime();
    benchmark::RegisterBenchmark("lines/app_two_lines_devnull", BM_SwitchLines);

    const struct {
        const char* name;
        TaskMode mode;
    } waits[] = {
        {"timer_waits", TaskMode::WaitTimer},
        {"semaphore_waits", TaskMode::WaitSem},
        {"message_waits", TaskMode::WaitMessage},
    };
    const struct {
        const char* name;
        TraceSink sink;
    } sinks[] = {{"trace_off", TraceSink::Off}, {"devnull", TraceSink::DevNull}};
    for (const auto& w : waits)
        for (const auto& s : sinks) {
            std::string name = std::string("pass/") + w.name + "_" + s.name;
            benchmark::RegisterBenchmark(name.c_str(), BM_Pass, w.mode, s.sink)->UseManualTime();
        }
    const struct {
        const char* name;
        void (*loop)(benchmark::State&);
    } services[] = {
        {"message/post_get_", PostGetLoop},
        {"semaphore/signal_dispatch_", SignalDispatchLoop},
    };
    const struct {
        const char* name;
        Caller caller;
    } callers[] = {{"", Caller::Task}, {"outside_", Caller::Outside}};
    for (const auto& v : services)
        for (const auto& c : callers)
            for (const auto& s : sinks) {
                std::string name = std::string(v.name) + c.name + s.name;
                benchmark::RegisterBenchmark(name.c_str(), BM_Service, v.loop, s.sink, c.caller);
            }
}

int main(int argc, char** argv)
{
    RegisterAll();
    return bench::RunAndReport(argc, argv, TITLE, ROWS, BASES, TARGETS);
}
