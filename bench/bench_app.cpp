// SPDX-License-Identifier: MIT
// bench_app.cpp - the benchmarks' application: Task0 to Task3, the scheduler hooks, the
// millisecond clock, the timed kernel run and the trace streams.
#include "bench_app.h"

#include "coopkernel.h"
#include "host.h"
#include "trace_store.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

using Clock = std::chrono::steady_clock;

// The run's plan and what it has done so far. Tasks keep nothing in automatic variables across a
// switch point, so all of it is static.
static TaskMode task_mode;
static uint64_t ops_to_time;
static uint64_t marks;         // calls of MarkOperation in this run
static bool reached_end;       // the last operation was timed and the run terminated on purpose
static bool stray_idle;        // the scheduler idled in a run that should never idle
static void (*body_fn)(void*); // what a task runs in TaskMode::Body
static void* body_arg;
static Clock::time_point t_begin;
static Clock::time_point t_end;

// The first and the last mark of a run: the first starts the clock, the one after the last
// timed operation stops it and terminates the kernel.
__attribute__((noinline, cold)) static void MarkEdge(void)
{
    if (marks == 0) {
        t_begin = Clock::now();
    } else {
        t_end = Clock::now();
        reached_end = true;
        OS_Terminate();
    }
}

// Marks the end of one timed operation. Always inlined, since GCC otherwise calls it from the task
// functions and a timed switch would hold that call.
__attribute__((always_inline)) static inline void MarkOperation(void)
{
    if (marks == 0 || marks == ops_to_time)
        MarkEdge();
    marks++;
}

// The work of a task between two of its switch points.
static void TaskStep(void)
{
    switch (task_mode) {
    case TaskMode::Yield:
        MarkOperation();
        break;
    case TaskMode::WaitTimer:
        OS_WaitTimer(UINT32_MAX);
        break;
    case TaskMode::WaitSem:
        OS_WaitSem(0, 0);
        break;
    case TaskMode::WaitMessage:
        OS_WaitMessage('G', 0);
        break;
    case TaskMode::Body:
        body_fn(body_arg);
        reached_end = true;
        OS_Terminate();
        break;
    }
}

// Every task runs this body. It is written out in each task function rather than called,
// because the context that a switch point saves must belong to the task function's own frame.
// Yielding tasks have a loop of their own, so that a timed switch holds no more of the task's
// work than the mark of the operation.
#define BENCH_TASK_BODY                                                                            \
    OS_TASK_SWITCH;                                                                                \
    if (task_mode == TaskMode::Yield) {                                                            \
        for (;;) {                                                                                 \
            MarkOperation();                                                                       \
            OS_TASK_SWITCH;                                                                        \
        }                                                                                          \
    }                                                                                              \
    for (;;) {                                                                                     \
        TaskStep();                                                                                \
        OS_TASK_SWITCH;                                                                            \
    }

void Task0(void)
{
    BENCH_TASK_BODY
}

void Task1(void)
{
    BENCH_TASK_BODY
}

void Task2(void)
{
    BENCH_TASK_BODY
}

void Task3(void)
{
    BENCH_TASK_BODY
}

// No tick is ever delivered: the benchmarks measure the kernel, not the emulated timer.
void OnScheduleEntry(void) {}

// With four waiting tasks, every call of the idle hook ends one pass: it marks the operation and
// notifies, which sends the scheduler into its next pass. Yielding tasks and a body never let
// it idle.
void OnScheduleIdle(void)
{
    if (task_mode == TaskMode::Yield || task_mode == TaskMode::Body) {
        stray_idle = true;
        OS_Terminate();
        return;
    }
    MarkOperation();
    OS_Notify_ISR();
}

uint32_t PORT_ClockMs(void)
{
    static const Clock::time_point start = Clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return static_cast<uint32_t>(elapsed.count());
}

double BENCH_RunKernel(TaskMode mode, uint64_t count)
{
    task_mode = mode;
    ops_to_time = count;
    marks = 0;
    reached_end = false;
    stray_idle = false;
    OS_TraceClearError();

    OS_Execute();

    if (!reached_end || stray_idle || OS.ExceptionCode != ERR_VOID || OS_TraceError() != 0)
        return -1.0;
    return std::chrono::duration<double>(t_end - t_begin).count();
}

bool BENCH_RunBodyInKernel(void (*body)(void*), void* arg)
{
    task_mode = TaskMode::Body;
    body_fn = body;
    body_arg = arg;
    reached_end = false;
    stray_idle = false;
    OS_TraceClearError();

    OS_Execute();

    return reached_end && !stray_idle && OS.ExceptionCode == ERR_VOID && OS_TraceError() == 0;
}

// Room for the trace of one batch of the largest benchmark, with a wide margin; a batch that
// outgrew it would fail a trace write, which the benchmark reports as an error.
constexpr size_t MEMORY_SINK_BYTES = 16u << 20;

// Opens the host's trace file in the folder; it has no size limit here.
bool TraceStream::OpenHost()
{
    TraceOpen why = TraceOpen::FAILED;
    fp = HOST_OpenTrace((folder_ + "/debug_result.c").c_str(), 0, &why);
    return fp != nullptr;
}

TraceStream::TraceStream(TraceSink sink, bool lineFlush) : sink_(sink)
{
    switch (sink) {
    case TraceSink::Host: {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/coopkernel-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ok_ = false;
            return;
        }
        folder_ = pattern;
        ok_ = OpenHost();
        OS_TraceClearError();
        return;
    }
    case TraceSink::Off:
        fp = nullptr;
        ok_ = true;
        return;
    case TraceSink::DevNull:
        fp = std::fopen("/dev/null", "w");
        break;
    case TraceSink::Memory:
        memory_.resize(MEMORY_SINK_BYTES);
        fp = fmemopen(memory_.data(), memory_.size(), "w");
        break;
    case TraceSink::File:
        fp = std::tmpfile();
        break;
    }
    ok_ = fp != nullptr;
    if (ok_ && lineFlush)
        ok_ = std::setvbuf(fp, nullptr, _IOLBF, BUFSIZ) == 0;
    OS_TraceClearError();
}

TraceStream::~TraceStream()
{
    if (fp != nullptr)
        std::fclose(fp);
    fp = nullptr;
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool TraceStream::Ok() const
{
    return ok_;
}

void TraceStream::Rewind()
{
    if (sink_ == TraceSink::Host) { // opened anew, which empties it
        if (fp != nullptr)
            std::fclose(fp);
        ok_ = OpenHost();
        return;
    }
    if (fp != nullptr)
        std::rewind(fp);
}

// The name the host's trace file speaks in; the benchmarks link the trace file without the rest
// of the host library.
const char* HOST_ProgramName(void)
{
    return "coopkernel-bench";
}
