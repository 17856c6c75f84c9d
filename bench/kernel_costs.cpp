// kernel_costs.cpp - what the kernel's steps cost: a task switch, a scheduling pass, a message
// post and get, a semaphore signal and dispatch, side by side in one run with the floor of a
// switch (a bare setjmp/longjmp pair) and a stackful peer (swapcontext); then a table of ns per
// operation with the ratio to the floor, and the checks of the targets.
#include "bench_app.h"

#include "coopkernel.h"

#include <benchmark/benchmark.h>

#include <csetjmp>
#include <cstdio>
#include <map>
#include <string>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

// Operations per kernel run: enough that a run lasts about a millisecond.
constexpr uint64_t BATCH = 10000;

// ---- Floor and peer ----------------------------------------------------------------------------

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

static ucontext_t main_context;
static ucontext_t peer_context;
static char peer_stack[64 * 1024];

// The peer's side of the round trip: every swap back lands here and swaps straight out again.
static void PeerLoop(void)
{
    for (;;)
        swapcontext(&peer_context, &main_context);
}

// Each iteration is one swapcontext: a batch of two is the round trip to the peer and back.
static void BM_Swapcontext(benchmark::State& state)
{
    getcontext(&peer_context);
    peer_context.uc_stack.ss_sp = peer_stack;
    peer_context.uc_stack.ss_size = sizeof peer_stack;
    peer_context.uc_link = nullptr;
    makecontext(&peer_context, PeerLoop, 0);
    while (state.KeepRunningBatch(2))
        swapcontext(&main_context, &peer_context);
}

// ---- Through the kernel ------------------------------------------------------------------------

// Runs the kernel batch by batch; the iteration time is what the timed operations took.
static void RunKernelBatches(benchmark::State& state, TaskMode mode, TraceSink sink, bool lineFlush)
{
    TraceStream trace(sink, lineFlush);
    if (!trace.Ok()) {
        state.SkipWithError("cannot open the trace stream");
        return;
    }
    while (state.KeepRunningBatch(BATCH)) {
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
static void BM_Switch(benchmark::State& state, TraceSink sink, bool lineFlush)
{
    RunKernelBatches(state, TaskMode::Yield, sink, lineFlush);
}

// A scheduling pass that finds four waiting tasks and no event, with its idle loop of one turn.
static void BM_Pass(benchmark::State& state, TaskMode mode, TraceSink sink)
{
    RunKernelBatches(state, mode, sink, false);
}

// The two lines that a switch writes, as the scheduler writes them.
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

// A post and the get of that message, on a buffer that holds eight messages.
static void BM_PostGet(benchmark::State& state, TraceSink sink)
{
    OS_Init();
    for (uint8_t msg = 'A'; msg < 'A' + MSGBUF_SIZE / 2; msg++)
        OS_PostMessage(msg);
    OS_ClearNotifier();
    TraceStream trace(sink, false);
    for (auto _ : state) {
        trace.Rewind();
        OS_PostMessage('Z');
        if (OS_GetMessage('Z') != 'Z')
            state.SkipWithError("the message was not found");
        OS_ClearNotifier();
    }
    if (OS.MessageBufIndex != MSGBUF_SIZE / 2 || OS.ExceptionCode != ERR_VOID)
        state.SkipWithError("the buffer did not stay half full");
}

// A signal on a semaphore that task 1 waits on, and the dispatch that readies task 1.
static void BM_SignalDispatch(benchmark::State& state, TraceSink sink)
{
    OS_Init();
    Task[1].Event = 2;
    TraceStream trace(sink, false);
    for (auto _ : state) {
        trace.Rewind();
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

// ---- Registration and summary ------------------------------------------------------------------

struct Case {
    const char* name;  // the benchmark's name
    const char* label; // what one operation is, for the summary
};

// The summary's rows, in order; the first is the floor.
static const Case CASES[] = {
    {"floor/setjmp_longjmp", "floor: setjmp/longjmp pair"},
    {"peer/swapcontext", "peer: swapcontext (one switch)"},
    {"switch/trace_off", "switch, trace off"},
    {"switch/devnull", "switch, trace to /dev/null"},
    {"switch/memory", "switch, trace to memory"},
    {"switch/file", "switch, trace to a file"},
    {"switch/devnull_flush_per_line", "switch, /dev/null, flush per line"},
    {"switch/file_flush_per_line", "switch, file, flush per line"},
    {"lines/switch_two_lines_devnull", "the switch's two lines to /dev/null"},
    {"pass/timer_waits_trace_off", "pass, 4 timer waits, trace off"},
    {"pass/timer_waits_devnull", "pass, 4 timer waits, /dev/null"},
    {"pass/semaphore_waits_trace_off", "pass, 4 semaphore waits, trace off"},
    {"pass/semaphore_waits_devnull", "pass, 4 semaphore waits, /dev/null"},
    {"pass/message_waits_trace_off", "pass, 4 message waits, trace off"},
    {"pass/message_waits_devnull", "pass, 4 message waits, /dev/null"},
    {"message/post_get_trace_off", "post+get, half-full buffer, trace off"},
    {"message/post_get_devnull", "post+get, half-full buffer, /dev/null"},
    {"semaphore/signal_dispatch_trace_off", "signal+dispatch, trace off"},
    {"semaphore/signal_dispatch_devnull", "signal+dispatch, /dev/null"},
};

static void RegisterAll(void)
{
    benchmark::RegisterBenchmark(CASES[0].name, BM_Floor);
    benchmark::RegisterBenchmark(CASES[1].name, BM_Swapcontext);

    const struct {
        const char* name;
        TraceSink sink;
        bool lineFlush;
    } switches[] = {
        {"switch/trace_off", TraceSink::Off, false},
        {"switch/devnull", TraceSink::DevNull, false},
        {"switch/memory", TraceSink::Memory, false},
        {"switch/file", TraceSink::File, false},
        {"switch/devnull_flush_per_line", TraceSink::DevNull, true},
        {"switch/file_flush_per_line", TraceSink::File, true},
    };
    for (const auto& s : switches)
        benchmark::RegisterBenchmark(s.name, BM_Switch, s.sink, s.lineFlush)->UseManualTime();
    benchmark::RegisterBenchmark("lines/switch_two_lines_devnull", BM_SwitchLines);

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
    for (const auto& s : sinks) {
        benchmark::RegisterBenchmark((std::string("message/post_get_") + s.name).c_str(),
                                     BM_PostGet, s.sink);
        benchmark::RegisterBenchmark((std::string("semaphore/signal_dispatch_") + s.name).c_str(),
                                     BM_SignalDispatch, s.sink);
    }
}

// Shows every run as the console reporter does, in colour only on a terminal, and keeps each
// benchmark's time per operation: the median when repetitions are aggregated, the run itself
// otherwise.
class CollectingReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred)
                failed_ = true;
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!run.error_occurred && (median || run.run_type == Run::RT_Iteration))
                ns_[run.run_name.function_name] = run.GetAdjustedRealTime() * 1e9 /
                                                  benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
    }

    // Nanoseconds per operation of a benchmark, or a negative value if it has no result.
    double Ns(const std::string& name) const
    {
        auto found = ns_.find(name);
        return found == ns_.end() ? -1.0 : found->second;
    }

    bool Failed() const
    {
        return failed_;
    }

  private:
    std::map<std::string, double> ns_;
    bool failed_ = false;
};

static void PrintSummary(const CollectingReporter& results)
{
    double floor = results.Ns(CASES[0].name);
    std::printf("\nKernel costs, ns per operation (median of the repetitions), and the ratio to "
                "the floor\n");
    std::printf("  %-42s %10s %9s\n", "operation", "ns", "x floor");
    for (const Case& c : CASES) {
        double ns = results.Ns(c.name);
        if (ns < 0)
            continue;
        if (floor > 0)
            std::printf("  %-42s %10.1f %9.1f\n", c.label, ns, ns / floor);
        else
            std::printf("  %-42s %10.1f %9s\n", c.label, ns, "-");
    }

    double lines = results.Ns("lines/switch_two_lines_devnull");
    double toNull = results.Ns("switch/devnull");
    if (floor > 0 && lines > 0 && toNull > 0) {
        double bound = lines + 3 * floor;
        std::printf("\nTarget: a switch with the trace to /dev/null costs at most its two trace "
                    "lines plus 3 x floor:\n  %.1f ns <= %.1f + 3 x %.1f = %.1f ns: %s\n",
                    toNull, lines, floor, bound, toNull <= bound ? "met" : "MISSED");
    }
    double buffered = results.Ns("switch/file");
    double flushed = results.Ns("switch/file_flush_per_line");
    if (buffered > 0 && flushed > 0)
        std::printf("\nA flush per trace line: a switch with the trace to a file costs %.1f ns "
                    "fully buffered\n  and %.1f ns with a flush per line (%.1f times as much).\n",
                    buffered, flushed, flushed / buffered);
}

int main(int argc, char** argv)
{
    // Defaults that keep the figures steady and the run short; later flags override them. The
    // repetitions of all benchmarks run interleaved in random order, so that a slow spell of the
    // machine spreads over every benchmark instead of falling on one and skewing a comparison.
    std::string defaults[] = {"--benchmark_repetitions=10", "--benchmark_min_time=0.1",
                              "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true"};
    std::vector<char*> args{argv[0]};
    for (std::string& flag : defaults)
        args.push_back(flag.data());
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    int count = static_cast<int>(args.size());

    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    RegisterAll();
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    PrintSummary(reporter);
    return reporter.Failed() ? 1 : 0;
}
