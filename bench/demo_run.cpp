// SPDX-License-Identifier: MIT
// demo_run.cpp - what one demonstration run costs with its trace written to /dev/null, against a
// memcpy of the bytes that run writes: the demonstration's own tasks on instantaneous scripted
// ticks (every call of the idle hook delivers one tick, no busy wait), so that the figure is the
// kernel's and its trace's work alone.
#include "bench_report.h"

#include "coopkernel.h"
#include "host.h"
#include "trace_store.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The scripted clock: 20 ms a tick, from 0 at the start of every run, so that every run writes
// the same clock values and the same number of bytes.
static uint32_t clock_ms;

uint32_t PORT_ClockMs(void)
{
    return clock_ms;
}

void OnScheduleEntry(void) {}

void OnScheduleIdle(void)
{
    clock_ms += 20;
    OS_TimerTick();
}

// One demonstration run into the current fp, from the state of a program start (records zero,
// clock at 0), so that every run writes the reference run's trace.
static void DemoRun(void)
{
    std::memset(Task, 0, sizeof Task);
    std::memset(&OS, 0, sizeof OS);
    clock_ms = 0;
    OS_TraceClearError();
    OS_Execute();
}

// The bytes one demonstration run writes, or 0 if it could not be measured.
static size_t DemoRunBytes(void)
{
    char* data = nullptr;
    size_t size = 0;
    fp = open_memstream(&data, &size);
    if (fp == nullptr)
        return 0;
    DemoRun();
    bool ok = OS.ExceptionCode == ERR_VOID && OS_TraceError() == 0;
    std::fclose(fp);
    fp = nullptr;
    std::free(data);
    return ok ? size : 0;
}

// Demonstration runs to /dev/null; every run writes the bytes DemoRunBytes counted, since every
// run starts from the same state.
static void BM_DemoRun(benchmark::State& state, size_t bytes)
{
    fp = std::fopen("/dev/null", "w");
    if (fp == nullptr) {
        state.SkipWithError("cannot open /dev/null");
        return;
    }
    for (auto _ : state) {
        DemoRun();
        if (OS.ExceptionCode != ERR_VOID || OS_TraceError() != 0)
            state.SkipWithError("the demonstration run did not end with code 0");
    }
    std::fclose(fp);
    fp = nullptr;
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

// Demonstration runs into the host's trace file, which the kernel composes into; the file is
// opened anew, which empties it, every 1000 runs, outside the timing.
static void BM_DemoRunHost(benchmark::State& state, size_t bytes)
{
    const char* base = std::getenv("TMPDIR");
    std::string folder =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/coopkernel-bench-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        state.SkipWithError("cannot make a temporary folder");
        return;
    }
    const std::string path = folder + "/debug_result.c";
    TraceOpen why = TraceOpen::FAILED;
    fp = HOST_OpenTrace(path.c_str(), 0, &why);
    int64_t runs = 0;
    for (auto _ : state) {
        if (fp == nullptr) {
            state.SkipWithError("cannot open the host's trace file");
            break;
        }
        DemoRun();
        if (OS.ExceptionCode != ERR_VOID || OS_TraceError() != 0)
            state.SkipWithError("the demonstration run did not end with code 0");
        if (++runs % 1000 == 0) {
            state.PauseTiming();
            std::fclose(fp);
            fp = HOST_OpenTrace(path.c_str(), 0, &why);
            state.ResumeTiming();
        }
    }
    if (fp != nullptr)
        std::fclose(fp);
    fp = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

// A memcpy of as many bytes as a demonstration run writes.
static void BM_Memcpy(benchmark::State& state, size_t bytes)
{
    std::vector<char> from(bytes, 'x');
    std::vector<char> to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}

int main(int argc, char** argv)
{
    size_t bytes = DemoRunBytes();
    if (bytes == 0) {
        std::fprintf(stderr, "%s: the demonstration run did not go as planned\n", argv[0]);
        return 1;
    }
    std::printf("One demonstration run on scripted ticks writes %zu bytes of trace.\n", bytes);
    benchmark::RegisterBenchmark("demo/run_devnull", BM_DemoRun, bytes);
    benchmark::RegisterBenchmark("demo/run_host_file", BM_DemoRunHost, bytes);
    benchmark::RegisterBenchmark("demo/memcpy_same_bytes", BM_Memcpy, bytes);

    const std::vector<bench::Row> rows = {
        {"demo/memcpy_same_bytes", "memcpy of the bytes of one run's trace"},
        {"demo/run_devnull", "one demonstration run, trace to /dev/null"},
        {"demo/run_host_file", "one demonstration run, trace to the host's trace file (mapped)"},
    };
    const std::vector<bench::Base> bases = {
        {"demo/memcpy_same_bytes", "x memcpy", "ratio_to_memcpy"},
    };
    const std::vector<bench::Target> targets = {
        {"a demonstration run, trace to /dev/null, at most 50 x a memcpy of its bytes",
         "demo/run_devnull", "demo/memcpy_same_bytes", 50.0},
        {"a demonstration run, trace to the host's trace file, at most 50 x a memcpy of its bytes",
         "demo/run_host_file", "demo/memcpy_same_bytes", 50.0},
    };
    return bench::RunAndReport(argc, argv, "One demonstration run", rows, bases, targets);
}

// The name the host's trace file speaks in; the benchmarks link the trace file without the rest
// of the host library.
const char* HOST_ProgramName(void)
{
    return "coopkernel-bench-demo";
}
