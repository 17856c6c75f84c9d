// examples_test.cpp - the example applications run as programs on the idle clock, which makes the
// emulated timer deliver one tick at each idle-hook call, 20 ms apart, and none elsewhere: the
// story their own lines tell tick by tick, and the kernel lines behind it, in each of two runs of
// one program.
#include "host_runner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace host_runner;

namespace
{

const std::string TICK = "{ CP_TIMER: OS.TickCount= ";

// A program's outcome for input "aq": two runs ('a' and 'q'), each ending with code 0.
struct TwoRuns {
    Outcome outcome;
    std::vector<std::string> runs; // the trace of each run, from its entry line
};

TwoRuns RunTwice(const std::string& program)
{
    std::string dir = NewDirectory();
    TwoRuns result{RunProgram(program, dir, "aq"), {}};
    Remove(dir);
    const std::string& trace = result.outcome.trace;
    const std::string entry = "\n ON_EXECUTE_ENTRY: ";
    for (size_t at = trace.find(entry); at != std::string::npos;) {
        size_t next = trace.find(entry, at + entry.size());
        result.runs.push_back(trace.substr(at, next - at));
        at = next;
    }
    return result;
}

// The lines of a run that begin with one of the prefixes, and each tick as "tick N", in order.
std::vector<std::string> Story(const std::string& run, const std::vector<std::string>& prefixes)
{
    std::vector<std::string> lines;
    std::istringstream in(run);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(TICK, 0) == 0)
            lines.push_back("tick " +
                            line.substr(TICK.size(), line.find(' ', TICK.size()) - TICK.size()));
        for (const std::string& prefix : prefixes)
            if (line.rfind(prefix, 0) == 0)
                lines.push_back(line.substr(1, line.find_last_not_of(' ')));
    }
    return lines;
}

struct Figure {
    std::string line; // the start of a trace line, or a whole line
    size_t count;     // how often it occurs in one run
};

void ExpectTwoGoodRuns(const TwoRuns& r)
{
    EXPECT_EQ(r.outcome.status, 0) << r.outcome.err;
    EXPECT_EQ(r.outcome.out, CONSOLE_RUN + CONSOLE_RUN);
    ASSERT_EQ(r.runs.size(), 2u) << r.outcome.trace.substr(0, 2000);
}

void ExpectFigures(const std::string& run, const std::vector<Figure>& figures)
{
    for (const Figure& f : figures)
        EXPECT_EQ(Count(run, f.line), f.count) << f.line;
}

// ---- Producer and consumer over the message buffer ---------------------------------------------

const std::vector<std::string> PIPELINE_STORY = {
    // The first burst: the consumer takes item 1 at once and works a tick on it; the producer
    // finds three items waiting after item 4 and holds back, twice, until the consumer catches up.
    "producer: posted item 1", "consumer: got item 1", "producer: posted item 2",
    "producer: posted item 3", "producer: posted item 4", "producer: 13 slots free, holding back",
    "tick 1", "producer: 13 slots free, holding back", "consumer: got item 2", "tick 2",
    // Item 5 ends the burst; the producer rests 6 ticks, and the buffer runs dry at tick 4.
    "producer: posted item 5", "consumer: got item 3", "tick 3", "consumer: got item 4", "tick 4",
    "consumer: got item 5", "tick 5", "tick 6", "tick 7", "consumer: no item within 2 ticks",
    // The second burst, from tick 8, the same way; item 10 is the last.
    "tick 8", "producer: posted item 6", "consumer: got item 6", "producer: posted item 7",
    "producer: posted item 8", "producer: posted item 9", "producer: 13 slots free, holding back",
    "tick 9", "producer: 13 slots free, holding back", "consumer: got item 7", "tick 10",
    "producer: posted item 10", "producer: all 10 items posted", "consumer: got item 8", "tick 11",
    "consumer: got item 9", "tick 12", "consumer: got item 10", "tick 13", "tick 14",
    // Two ticks without an item after the last one end the run.
    "tick 15", "consumer: no item within 2 ticks"};

TEST(PipelineExample, ProducerAndConsumerTellTheSameStoryInEveryRun)
{
    TwoRuns r = RunTwice(PIPELINE_PROGRAM);
    ExpectTwoGoodRuns(r);
    for (const std::string& run : r.runs)
        EXPECT_EQ(Story(run, {" producer: ", " consumer: "}), PIPELINE_STORY);
}

TEST(PipelineExample, KernelLinesMatchWhatTheTasksDid)
{
    TwoRuns r = RunTwice(PIPELINE_PROGRAM);
    ExpectTwoGoodRuns(r);
    for (const std::string& run : r.runs)
        ExpectFigures(run, {
                               {"\n #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= 105 ", 10},
                               {"\n ON_EVENT_DISPATCH_MSG_TIMED: Msg found= 105  |  "
                                "READY-HIGH= [1] ",
                                10},
                               // ten ticks of work and the two timeouts
                               {"\n ON_EVENT_DISPATCH_TIMER_EXP: T[1] expired", 12},
                               // four ticks of holding back and one rest
                               {"\n ON_EVENT_DISPATCH_TIMER_EXP: T[0] expired", 5},
                               {"\n" + TICK, 15},
                               // the clock moves only in the idle loop: one turn per tick
                               {"\n ON_SCHEDULE_IDLE_LOOP: ", 15},
                               {"\n # ON_OS_STOP_CURRENT_TASK: cur[0] ", 1},
                               {"\n # ON_OS_TERMINATE: ", 1},
                               {"\n\n OS Error Code = 0", 1},
                           });
}

// ---- Semaphores: a tick signal from the hook, a printer shared by two writers ------------------

const std::vector<std::string> SEMAPHORES_STORY = {
    // Writer 1 takes the printer first; writer 2, waiting one tick at most, gives up at tick 1.
    "writer 1: printing job 1", "tick 1", "writer 2: printer still busy, trying again",
    // At every second tick the hook signals the sampler, which runs first (lowest ID).
    "tick 2", "tick hook: tick 2, signalling the sampler", "sampler: signal 1 at tick 2",
    "writer 1: done with job 1", "writer 2: printing job 1", "writer 2: second half of job 1",
    "writer 2: done with job 1", "tick 3", "writer 1: printing job 2", "tick 4",
    // Writer 2 waits for the printer at tick 4, not resting: it is not stopped yet.
    "tick hook: tick 4, signalling the sampler", "sampler: signal 2 at tick 4",
    "writer 2: printer still busy, trying again", "tick 5", "writer 1: done with job 2",
    "writer 2: printing job 2", "writer 2: second half of job 2", "writer 2: done with job 2",
    // At tick 6 it rests, and is stopped; writer 1 alone has the printer until tick 8.
    "tick 6", "tick hook: tick 6, signalling the sampler", "sampler: signal 3 at tick 6",
    "sampler: writer 2 stopped", "writer 1: printing job 3", "tick 7", "tick 8",
    "tick hook: tick 8, signalling the sampler", "sampler: signal 4 at tick 8",
    "sampler: writer 2 started again", "writer 1: done with job 3", "writer 2: printing job 3",
    "writer 2: second half of job 3", "writer 2: done with job 3", "tick 9",
    "writer 1: printing job 4", "tick 10", "tick hook: tick 10, signalling the sampler",
    "sampler: signal 5 at tick 10", "writer 2: printer still busy, trying again", "tick 11",
    "writer 1: done with job 4", "writer 2: printing job 4", "writer 2: second half of job 4",
    "writer 2: done with job 4", "tick 12", "tick hook: tick 12, signalling the sampler",
    "sampler: signal 6 at tick 12"};

TEST(SemaphoresExample, SamplerAndWritersTellTheSameStoryInEveryRun)
{
    TwoRuns r = RunTwice(SEMAPHORES_PROGRAM);
    ExpectTwoGoodRuns(r);
    for (const std::string& run : r.runs)
        EXPECT_EQ(Story(run, {" writer ", " sampler: ", " tick hook: "}), SEMAPHORES_STORY);
}

TEST(SemaphoresExample, KernelLinesMatchWhatTheTasksAndTheHookDid)
{
    TwoRuns r = RunTwice(SEMAPHORES_PROGRAM);
    ExpectTwoGoodRuns(r);
    for (const std::string& run : r.runs)
        ExpectFigures(
            run, {
                     // one signal from the hook every second tick, each taken by the sampler
                     {"\n #  -->  ON_OS_SIGNAL_ISR_SEM: OS.Semaphore[0]= 1 ", 6},
                     {"\n ON_EVENT_DISPATCH_SEM_SIGNALED: Semaphore= 0  |  READY-HIGH= [0] ", 6},
                     // eight jobs, each releasing the printer once; writer 1 waits without
                     // a timeout, writer 2 with one
                     {"\n #  -->  ON_OS_SIGNAL_SEM: OS.Semaphore[1]= 1 ", 8},
                     {"\n ON_EVENT_DISPATCH_SEM_SIGNALED: Semaphore= 0  |  READY-HIGH= [1] ", 4},
                     {"\n ON_EVENT_DISPATCH_SEM_TIMED: Semaphore= 0  |  READY-HIGH= [2] ", 4},
                     // writer 1: four holds and three rests end; writer 2: three timeouts and
                     // two rests (the rest it was stopped in is never dispatched)
                     {"\n ON_EVENT_DISPATCH_TIMER_EXP: T[1] expired", 7},
                     {"\n ON_EVENT_DISPATCH_TIMER_EXP: T[2] expired", 5},
                     {"\n # ON_OS_STOP_TASK: tid= 2 ", 1},
                     {"\n # ON_OS_START_TASK: tid= 2 ", 1},
                     {"\n" + TICK, 12},
                     {"\n ON_SCHEDULE_IDLE_LOOP: ", 12},
                     {" printer still held by ", 0},
                     {"\n\n OS Error Code = 0", 1},
                 });
}

} // namespace
