// SPDX-License-Identifier: MIT
// demo_run_model_test.cpp - the model read from traces of the demonstration on the scripted
// tick: both branches of the reference run (message taken, or task 2's wait timed out), and a
// trace of several runs.
#include "demo_traces.h"
#include "trace_model.h"

#include <gtest/gtest.h>

#include <tuple>

using namespace ctrace;
using ctrace_test::DemoTrace;

namespace
{

// Short names that keep the tables of expected resumptions readable. VOID and ON_TMR are compared
// with jumpMessage: in both branches resumptions by timer carry 4, and those by round robin or by
// a message carry 1.
constexpr auto EP = ResumeKind::EventPriority;
constexpr auto RR = ResumeKind::RoundRobin;
constexpr int VOID = 1;
constexpr int ON_TMR = 4;

// One expected resumption: task, kind, cause, jump message, ticks before it.
using Resumed = std::tuple<int, ResumeKind, ReadyCause, int, int>;

// Turns the resumptions into tuples in the order they happened, so that one comparison of vectors
// checks number, order and all five fields. Line and step numbers are left out, as the tables
// should not depend on them.
std::vector<Resumed> Resumptions(const ctrace::Run& run)
{
    std::vector<Resumed> out;
    for (const Resumption& r : run.resumptions)
        out.emplace_back(r.task, r.kind, r.cause, r.jumpMessage, r.ticks);
    return out;
}

std::vector<int> TickCounts(const ctrace::Run& run)
{
    std::vector<int> out;
    for (const Tick& t : run.ticks)
        out.push_back(t.count);
    return out;
}

// Expected in both branches and in each run of a longer trace: the count starts at 1 again for
// every run, and no tick is lost or read twice.
const std::vector<int> kOneToFifteen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Indexed by task. Task 1 ends the run from its own code and so stays in the running state, while
// the other three have stopped.
const std::array<uint8_t, kTasks> kFinal = {kStop, kRun, kStop, kStop};

void ExpectPostsEtoMByTask3(const ctrace::Run& run, int ticks)
{
    // The size is asserted first so that the loop stays within the vector. The letters follow from
    // the index: 'E' + 0 is E and 'E' + 8 is M. ticks is the one thing that differs between the
    // branches, 1 in the reference run and 3 after the timeout.
    ASSERT_EQ(run.posts.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(run.posts[i].value, 'E' + static_cast<int>(i));
        EXPECT_EQ(run.posts[i].task, 3);
        EXPECT_EQ(run.posts[i].ticks, ticks);
    }
}

class DemoRunModel : public testing::Test
{
  protected:
    // Both traces are made and read once for the whole suite. The tests share the models and must
    // only read them.
    static void SetUpTestSuite()
    {
        reference = new Trace(ReadTrace(DemoTrace("reference")));
        timeout = new Trace(ReadTrace(DemoTrace("timeout")));
    }
    static void TearDownTestSuite()
    {
        delete reference;
        delete timeout;
    }
    static Trace* reference;
    static Trace* timeout;
};
Trace* DemoRunModel::reference;
Trace* DemoRunModel::timeout;

TEST_F(DemoRunModel, BothBranchesReadAsOneWholeRunEndingWithCode0)
{
    for (const Trace* trace : {reference, timeout}) {
        // The operands after << are evaluated only if the check fails, which is when error holds a
        // value, so dereferencing it there is valid.
        EXPECT_FALSE(trace->error) << trace->error->line << ": " << trace->error->message;
        EXPECT_TRUE(trace->footer);
        ASSERT_EQ(trace->runs.size(), 1u);
        const ctrace::Run& run = trace->runs[0];
        EXPECT_TRUE(run.complete);
        EXPECT_EQ(run.errorCode, 0);
        EXPECT_TRUE(run.exceptions.empty());
        ASSERT_EQ(run.terminations.size(), 1u);
        EXPECT_EQ(run.terminations[0].task, 1);
        EXPECT_EQ(run.FinalStates(), kFinal);
        EXPECT_EQ(TickCounts(run), kOneToFifteen);
    }
}

TEST_F(DemoRunModel, ReferenceTicksComeInTheIdleLoopEvery20Ms)
{
    const ctrace::Run& run = reference->runs[0];
    for (std::size_t i = 0; i < run.ticks.size(); ++i) {
        EXPECT_EQ(run.ticks[i].source, TickSource::IdleLoop) << "tick " << i + 1;
        // The clock of the reference run starts from 0, so tick 1 is at 20 ms and tick 15 at 300
        // ms.
        EXPECT_EQ(run.ticks[i].clockMs, 20 * static_cast<int64_t>(i + 1));
    }
    // Each tick ends an idle loop at its first idle-loop line.
    EXPECT_EQ(run.idleLoops, 15);
    EXPECT_EQ(run.idleLines, 15);
}

TEST_F(DemoRunModel, ReferenceResumptions)
{
    // The first four rows are each task's first turn, before any tick. Tick 1 wakes tasks 0 and 3
    // by timer, task 3 posts, and that message wakes task 2 within the same tick. Task 1 sleeps
    // until tick 15 and then ends the run.
    std::vector<Resumed> expected = {
        {0, RR, ReadyCause::RoundRobin, VOID, 0}, {1, RR, ReadyCause::RoundRobin, VOID, 0},
        {2, RR, ReadyCause::RoundRobin, VOID, 0}, {3, RR, ReadyCause::RoundRobin, VOID, 0},
        {0, EP, ReadyCause::Timer, ON_TMR, 1},    {3, EP, ReadyCause::Timer, ON_TMR, 1},
        {2, EP, ReadyCause::Message, VOID, 1},    {1, EP, ReadyCause::Timer, ON_TMR, 15},
    };
    EXPECT_EQ(Resumptions(reference->runs[0]), expected);
}

TEST_F(DemoRunModel, ReferencePostsEtoMAndTask2TakesG)
{
    const ctrace::Run& run = reference->runs[0];
    ExpectPostsEtoMByTask3(run, 1);
    ASSERT_EQ(run.takes.size(), 1u);
    EXPECT_EQ(run.takes[0].value, 'G');
    EXPECT_EQ(run.takes[0].task, 2);
    EXPECT_EQ(run.takes[0].ticks, 1);
    // Posts and take all fall in tick 1, so the tick count cannot order them. The step index can:
    // G is taken after the last post.
    EXPECT_GT(run.takes[0].step, run.posts.back().step);
    // All 16 places of the buffer are compared, x standing for an unused one. M has moved into the
    // place G left, leaving eight messages and eight free places.
    EXPECT_EQ(run.buffer, "EFMHIJKLxxxxxxxx");
}

TEST_F(DemoRunModel, TimeoutBranchFirstTwoTicksFallAtSchedulerEntries)
{
    const ctrace::Run& run = timeout->runs[0];
    EXPECT_EQ(run.ticks[0].source, TickSource::SchedulerEntry);
    EXPECT_EQ(run.ticks[0].current, 2); // after task 2's message wait
    EXPECT_EQ(run.ticks[1].source, TickSource::SchedulerEntry);
    EXPECT_EQ(run.ticks[1].current, 0); // after task 0's stop
    for (std::size_t i = 2; i < run.ticks.size(); ++i)
        EXPECT_EQ(run.ticks[i].source, TickSource::IdleLoop) << "tick " << i + 1;
    // Two of the 15 ticks came at scheduler entries and ended no idle loop, which leaves 13.
    EXPECT_EQ(run.idleLoops, 13);
}

TEST_F(DemoRunModel, TimeoutBranchResumptions)
{
    // Task 2 times out at tick 3, yields once and is resumed by round robin after task 3 posted.
    std::vector<Resumed> expected = {
        {0, RR, ReadyCause::RoundRobin, VOID, 0}, {1, RR, ReadyCause::RoundRobin, VOID, 0},
        {2, RR, ReadyCause::RoundRobin, VOID, 0}, {0, EP, ReadyCause::Timer, ON_TMR, 1},
        {3, RR, ReadyCause::RoundRobin, VOID, 2}, {2, EP, ReadyCause::Timer, ON_TMR, 3},
        {3, EP, ReadyCause::Timer, ON_TMR, 3},    {2, RR, ReadyCause::RoundRobin, VOID, 3},
        {1, EP, ReadyCause::Timer, ON_TMR, 15},
    };
    EXPECT_EQ(Resumptions(timeout->runs[0]), expected);
}

TEST_F(DemoRunModel, TimeoutBranchNeverTakesGAndKeepsAllNineMessages)
{
    const ctrace::Run& run = timeout->runs[0];
    ExpectPostsEtoMByTask3(run, 3);
    EXPECT_TRUE(run.takes.empty());
    EXPECT_EQ(run.buffer, "EFGHIJKLMxxxxxxx");
    // After its timeout task 2 is no longer dispatched: no more failed lookups.
    std::size_t timedOut = run.resumptions[5].step;
    for (std::size_t i = timedOut; i < run.steps.size(); ++i)
        EXPECT_NE(run.steps[i].kind, StepKind::BufferMiss) << "line " << run.steps[i].line;
}

TEST_F(DemoRunModel, TaskStatesFollowTheRunAndTheDumps)
{
    const ctrace::Run& run = reference->runs[0];
    // Task 2's message wait has a timeout: the dumps after it show DELY_MSG, a message wait.
    bool sawDelyMsg = false;
    for (const Step& s : run.steps)
        sawDelyMsg = sawDelyMsg || s.states[2] == kDelyMsg;
    EXPECT_TRUE(sawDelyMsg);
    // Exactly one task runs at every step from task 3's start on, until the scheduler is entered.
    for (const Step& s : run.steps) {
        int running = 0;
        for (uint8_t state : s.states)
            running += state == kRun;
        // At most one and not exactly one, because no task is running while the scheduler or the
        // idle loop has control. A step that is a task's own work must show that task as the
        // running one.
        EXPECT_LE(running, 1) << "line " << s.line;
        if (s.kind == StepKind::TaskWork || s.kind == StepKind::Post) {
            EXPECT_EQ(s.states[s.task], kRun) << "line " << s.line;
        }
    }
}

TEST_F(DemoRunModel, TheApplicationsOwnLineIsAnAnnotationOfTask1)
{
    const ctrace::Run& run = reference->runs[0];
    ASSERT_EQ(run.annotations.size(), 1u);
    const Annotation& a = run.annotations[0];
    EXPECT_EQ(a.text, "task1 Tick >= 15 ... OS_Terminate ...");
    EXPECT_EQ(a.task, 1);
    EXPECT_FALSE(a.interruptSide);
    EXPECT_EQ(a.ticks, 15);
    // step is an index into run.steps, so it is asserted to be in range before it is used.
    // Annotation and step must then agree on kind and line.
    ASSERT_LT(a.step, run.steps.size());
    EXPECT_EQ(run.steps[a.step].kind, StepKind::Annotation);
    EXPECT_EQ(run.steps[a.step].line, a.line);
    EXPECT_FALSE(run.steps[a.step].interruptSide);
}

TEST_F(DemoRunModel, MessagesHeldFollowThePostsAndTheTakeLinksToThePostOfG)
{
    const ctrace::Run& run = reference->runs[0];
    ExpectPostsEtoMByTask3(run, 1);
    // messages is the number held after the step: 1 after the first post and 9 after the last. The
    // take brings it down to 8, where it stays to the end.
    for (std::size_t i = 0; i < run.posts.size(); ++i)
        EXPECT_EQ(run.steps[run.posts[i].step].messages, static_cast<int>(i) + 1) << i;
    ASSERT_EQ(run.takes.size(), 1u);
    EXPECT_EQ(run.takes[0].value, 'G');
    EXPECT_EQ(run.takes[0].post, 2); // the third post, G
    EXPECT_EQ(run.steps[run.takes[0].step].messages, 8);
    EXPECT_EQ(run.steps.back().messages, 8);
    // The timeout branch takes nothing: all nine remain.
    EXPECT_TRUE(timeout->runs[0].takes.empty());
    EXPECT_EQ(timeout->runs[0].steps.back().messages, 9);
}

TEST_F(DemoRunModel, SchedulerAndIdleStepsAreOnTheInterruptSideTaskStepsAreNot)
{
    const ctrace::Run& run = reference->runs[0];
    // Kinds in neither list are not checked here.
    for (const Step& s : run.steps) {
        if (s.kind == StepKind::Tick || s.kind == StepKind::IdleLines ||
            s.kind == StepKind::Resume || s.kind == StepKind::Dispatch) {
            EXPECT_TRUE(s.interruptSide) << "line " << s.line;
        }
        if (s.kind == StepKind::Post || s.kind == StepKind::TaskWork ||
            s.kind == StepKind::Service) {
            EXPECT_FALSE(s.interruptSide) << "line " << s.line;
        }
    }
}

TEST(DemoRunsModel, AStateCarriedOverCountsAsNotStartedUntilTheRunStartsTheTask)
{
    Trace trace = ReadTrace(DemoTrace("reference", "a\nq"));
    ASSERT_FALSE(trace.error) << trace.error->message;
    ASSERT_EQ(trace.runs.size(), 3u);
    // Nothing precedes the first run, so its carried-over states are all zero. Each later run
    // carries over the final states of the one before it.
    EXPECT_EQ(trace.runs[0].carriedOver, (std::array<uint8_t, kTasks>{}));
    for (std::size_t r = 1; r < trace.runs.size(); ++r) {
        const ctrace::Run& run = trace.runs[r];
        EXPECT_EQ(run.carriedOver, kFinal) << "run " << run.number;
        std::array<bool, kTasks> started{};
        for (const Step& s : run.steps) {
            // The task is marked before the states are compared, because its start step may
            // already show it as started. Until then it must read as not started, even task 1,
            // whose carried-over state is running; counting that one would give two running tasks.
            if (s.kind == StepKind::TaskStart)
                started[s.task] = true;
            int running = 0;
            for (int t = 0; t < kTasks; ++t) {
                running += s.states[t] == kRun;
                if (!started[t]) {
                    EXPECT_EQ(s.states[t], kNotStarted)
                        << "run " << run.number << " line " << s.line << " task " << t;
                }
            }
            EXPECT_LE(running, 1) << "run " << run.number << " line " << s.line;
        }
    }
}

TEST(DemoRunsModel, SeveralRunsInOneTraceEachReadWhole)
{
    // 'a', the newline and 'q': three runs into one file.
    Trace trace = ReadTrace(DemoTrace("reference", "a\nq"));
    ASSERT_FALSE(trace.error) << trace.error->message;
    ASSERT_EQ(trace.runs.size(), 3u);
    // Starting from 0 also requires the first run's first tick to be later than 0. After that each
    // run must begin later than the last tick of the one before, as 320 ms follows 300 ms.
    int64_t lastClock = 0;
    for (const ctrace::Run& run : trace.runs) {
        EXPECT_TRUE(run.complete);
        EXPECT_EQ(run.errorCode, 0);
        EXPECT_EQ(TickCounts(run), kOneToFifteen) << "run " << run.number;
        EXPECT_EQ(run.resumptions.size(), 8u);
        EXPECT_EQ(run.takes.size(), 1u);
        EXPECT_GT(run.ticks.front().clockMs, lastClock); // the clock goes on across runs
        lastClock = run.ticks.back().clockMs;
        EXPECT_EQ(run.FinalStates(), kFinal);
    }
    // Line numbers count through the whole trace, so the second run must begin on a line after the
    // first one ends, with none shared.
    EXPECT_LT(trace.runs[0].lastLine, trace.runs[1].firstLine);
}

} // namespace
