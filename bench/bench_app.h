// SPDX-License-Identifier: MIT
// bench_app.h - the application that the benchmarks link with the kernel: four task functions
// whose behaviour a benchmark selects, scheduler hooks that count passes, and the trace streams
// a benchmark writes to. A stretch in the middle of a kernel run is timed from inside the run, so
// that start-up and termination stay out of the figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// What every task does each time it is scheduled.
enum class TaskMode {
    Yield,       // passes its switch point while running: one task switch per step
    WaitTimer,   // waits on a timer that never runs out
    WaitSem,     // waits on a semaphore that nobody signals
    WaitMessage, // waits on a message that nobody posts
    Body,        // the first task scheduled runs the body given to BENCH_RunBodyInKernel
};

// Runs the kernel once (OS_Execute) with all four tasks in `mode` and times `count` operations
// once the tasks are scheduled: task switches for Yield, scheduling passes with four waiting
// tasks and no event for the waits (the idle hook notifies once per pass to end the idle loop).
// Returns the seconds those operations took, or a negative value if the run did not go as
// planned: an exception, a failed trace write, or an end before the last operation.
double BENCH_RunKernel(TaskMode mode, uint64_t count);

// Runs the kernel once (OS_Execute) and calls body(arg) from the first task that the scheduler
// resumes, as a task's work between two switch points, then terminates the run: the body sees
// the kernel as a task does, with its trace lines composed into the kernel's buffer. The body
// must raise no kernel exception, whose jump would leave it midway. Returns false if the run did
// not go as planned: an exception, a failed trace write, or an end before the body ran.
bool BENCH_RunBodyInKernel(void (*body)(void*), void* arg);

// Where the trace stream fp goes.
enum class TraceSink {
    Off,     // fp is null: the kernel formats nothing
    DevNull, // /dev/null
    Memory,  // a memory stream over a fixed buffer
    File,    // a temporary file
    Host,    // the host program's trace file, which the kernel composes into, in a temporary folder
};

// Points fp at a sink for the lifetime of the object and restores a null fp afterwards. The
// stream is fully buffered, as the program's trace file is, unless lineFlush asks for a line
// buffer, under which every piece the kernel hands to the stream is written out on its own:
// a line at a time outside a run, the kernel's buffer at a time during a run.
class TraceStream
{
  public:
    TraceStream(TraceSink sink, bool lineFlush);
    ~TraceStream();
    TraceStream(const TraceStream&) = delete;
    TraceStream& operator=(const TraceStream&) = delete;

    // False if the sink could not be opened.
    bool Ok() const;
    // Moves the stream back to its start, so that a memory or file sink holds one batch at most;
    // called only between kernel runs, outside the timed stretch.
    void Rewind();

  private:
    bool OpenHost();

    bool ok_ = false;
    TraceSink sink_;
    std::vector<char> memory_;
    std::string folder_; // Host: the temporary folder of the trace file
};
