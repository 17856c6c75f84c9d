// SPDX-License-Identifier: MIT
// examples_test.cpp - the example applications run as programs on the host library's scripted
// clock (COOPKERNEL_CLOCK=scripted), on which the emulated timer delivers one tick at each
// idle-hook call, 20 ms apart, and none elsewhere: the
// story their own lines tell tick by tick, and the kernel lines behind it, in each of two runs of
// one program.
#include "host_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace host_runner;

namespace
{

const std::string TICK = "{ CP_TIMER: OS.TickCount= ";

// Run in the child before the example starts: the scripted clock, switched on by the environment.
void ScriptedClock(void)
{
    setenv("COOPKERNEL_CLOCK", "scripted", 1);
}

// A program's outcome for input "aq": two runs ('a' and 'q'), each ending with code 0.
struct TwoRuns {
    Outcome outcome;
    std::vector<std::string> runs; // the trace of each run, from its entry line
};

TwoRuns RunTwice(const std::string& program)
{
    std::string dir = NewDirectory();
    TwoRuns result{RunProgram(program, dir, "aq", Input::FILE, ScriptedClock), {}};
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

// The viewer's summary of a program's trace after one run (input "q"), and the viewer's exit
// status.
struct Summary {
    int status = -1;
    std::string text;
};

Summary SummaryOfOneRun(const std::string& program, const std::string& options = "")
{
    std::string dir = NewDirectory();
    Outcome o = RunProgram(program, dir, "q", Input::FILE, ScriptedClock);
    EXPECT_EQ(o.status, 0) << o.err;
    Summary s;
    std::string command =
        "cd '" + dir + "' && '" TRACE_VIEWER "' summary " + options + " debug_result.c 2>&1";
    if (FILE* viewer = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, viewer)) > 0;)
            s.text.append(chunk, n);
        int status = pclose(viewer);
        s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    Remove(dir);
    return s;
}

// Expects each line of the summary, whole, or its start when it ends in "line ".
void ExpectSummaryLines(const Summary& s, const std::vector<std::string>& lines)
{
    EXPECT_EQ(s.status, 0) << s.text;
    for (const std::string& line : lines) {
        bool whole = line.size() < 5 || line.compare(line.size() - 5, 5, "line ") != 0;
        EXPECT_NE(s.text.find("\n" + line + (whole ? "\n" : "")), std::string::npos)
            << line << "\nin\n"
            << s.text;
    }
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

TEST(PipelineExample, ViewerReadsPostsTakesAndTimeoutsFromTheTrace)
{
    ExpectSummaryLines(
        SummaryOfOneRun(PIPELINE_PROGRAM),
        {"  result         0 ERR_VOID",
         "  ticks          15 (TickCount 1 to 15): 15 in the idle loop, 0 at scheduler entry",
         "  tick period    min 20 ms, median 20 ms, max 20 ms (14 periods)",
         "  messages       10 posted by task 0: i i i i i i i i i i",
         // item 1 before the first tick, items 2 to 5 one a tick, 6 to 10 after the rest
         "                 10 taken: i by task 1 at tick 0 i by task 1 at tick 1 i by task 1 at "
         "tick 2 i by task 1 at tick 3 i by task 1 at tick 4 i by task 1 at tick 8 i by task 1 "
         "at tick 9 i by task 1 at tick 10 i by task 1 at tick 11 i by task 1 at tick 12",
         "                 0 left in the buffer", "  app lines      27: task 0 15, task 1 12",
         "  termination    OS_Terminate by task 1 at tick 15, line ",
         // producer: 8 further posts or looks at the space by round robin, 4 ends of holding
         // back and 1 of the rest; consumer: 10 items, 10 ends of work and 2 timeouts
         "  resumed by     round-robin   timer  message  semaphore  started   final state",
         "  task 0                  8       5        0          0        0   STOP",
         "  task 1                  0      12       10          0        0   RUN",
         "  task 2                  0       0        0          0        0   STOP",
         "  task 3                  0       0        0          0        0   STOP"});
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

TEST(SemaphoresExample, ViewerReadsSignalsTakesAndTheRestartFromTheTrace)
{
    ExpectSummaryLines(
        SummaryOfOneRun(SEMAPHORES_PROGRAM),
        {"  result         0 ERR_VOID",
         "  ticks          12 (TickCount 1 to 12): 12 in the idle loop, 0 at scheduler entry",
         "  messages       0 posted",
         // six from the tick hook, eight releases of the printer
         "  semaphores     14 signals: semaphore 0 x6 semaphore 1 x8",
         "  app lines      37: interrupt side 6, task 0 8, task 1 8, task 2 15",
         "  termination    OS_Terminate by task 0 at tick 12, line ",
         // writer 2: its yield in each of 4 jobs, 3 timeouts and 2 rests, 4 jobs by a timed wait,
         // 1 start; both writers end in a rest whose last tick the run does not serve
         "  resumed by     round-robin   timer  message  semaphore  started   final state",
         "  task 0                  0       0        0          6        0   RUN",
         "  task 1                  0       7        0          4        0   DELAY",
         "  task 2                  4       5        0          4        1   DELAY",
         "  task 3                  0       0        0          0        0   STOP"});
}

// ---- Both examples in the viewer's JSON summary -----------------------------------------------

struct JsonCase {
    const char* program;
    const std::vector<std::string>* story;
    std::vector<std::pair<std::string, int>> writers; // line prefix, task (-1: interrupt side)
    size_t signalsFromHook;                           // semaphore signals from the interrupt side
    size_t signalsFromTasks;
    size_t posts;
};

const JsonCase JSON_CASES[] = {
    {PIPELINE_PROGRAM, &PIPELINE_STORY, {{"producer: ", 0}, {"consumer: ", 1}}, 0, 0, 10},
    {SEMAPHORES_PROGRAM,
     &SEMAPHORES_STORY,
     {{"sampler: ", 0}, {"writer 1: ", 1}, {"writer 2: ", 2}, {"tick hook: ", -1}},
     6,
     8,
     0},
};

// Every line of the application is in the JSON with its text, the tick it came after and the
// task that wrote it (or the interrupt side, for the hook's); the signals are told by their side.
TEST(ExamplesInTheViewer, JsonSummaryHoldsEveryApplicationLineWithItsWriterAndTick)
{
    for (const JsonCase& c : JSON_CASES) {
        SCOPED_TRACE(c.program);
        Summary s = SummaryOfOneRun(c.program, "--json");
        ASSERT_EQ(s.status, 0) << s.text;
        nlohmann::json run = nlohmann::json::parse(s.text)["runs"].at(0);
        const nlohmann::json& lines = run["application_lines"];
        size_t at = 0;
        int tick = 0;
        for (const std::string& entry : *c.story) {
            if (entry.rfind("tick ", 0) == 0 && entry.find(':') == std::string::npos) {
                tick = std::stoi(entry.substr(5));
                continue;
            }
            ASSERT_LT(at, lines.size()) << entry;
            const nlohmann::json& line = lines[at++];
            EXPECT_EQ(line["text"], entry);
            EXPECT_EQ(line["tick"], tick) << entry;
            int writer = -2;
            for (const auto& [prefix, task] : c.writers)
                if (entry.rfind(prefix, 0) == 0)
                    writer = task;
            EXPECT_EQ(line["task"], writer) << entry;
            EXPECT_EQ(line["interrupt_side"], writer == -1) << entry;
        }
        EXPECT_EQ(at, lines.size());
        size_t fromHook = 0, fromTasks = 0;
        for (const nlohmann::json& signal : run["signals"])
            (signal["isr"] == true ? fromHook : fromTasks)++;
        EXPECT_EQ(fromHook, c.signalsFromHook);
        EXPECT_EQ(fromTasks, c.signalsFromTasks);
        EXPECT_EQ(run["messages"]["posted"].size(), c.posts);
        EXPECT_EQ(run["messages"]["taken"].size(), c.posts);
    }
}

} // namespace
