// SPDX-License-Identifier: MIT
// writer_reader_tie_test.cpp - the kernel and the reader cannot drift apart: the reader's grammar
// and names are the kernel's tables, and kernel runs that use every service and dump, on the
// scripted tick, read as whole traces with the figures they made.
#include "harness.h"
#include "trace_grammar.h"
#include "trace_model.h"
#include "trace_views.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace ctrace;

namespace
{

// The grammar is made from the kernel's table of lines: each entry's pattern is the line of text
// its format writes, without the newlines and blank lines around it, and its numbers are the
// letters of its %d fields.
struct FormCase {
    Line kind;
    const char* pattern;
    const char* numbers;
    std::size_t maxText;
};

const FormCase kFormCases[] = {
    {Line::EXECUTE_ENTRY, " ON_EXECUTE_ENTRY: OS_Execute() ", "", 0},
    {Line::SCHEDULE_ENTRY, " == ON_SCHEDULE_ENTRY: cur[%d]  |  OS.NotifyCount= %d ", "tb", 0},
    {Line::TERMINATE, " # ON_OS_TERMINATE: ", "", 0},
    {Line::FRAME_OVFL, " #  -->  ON_OS_FRAME_OVFL: cur[%d]  |  frame= %d  |  room= %d ", "tzz", 0},
    {Line::CP_ERR, " CP_ERR: cur[%d] OS_Exception(): OS.ExceptionCode= %s ", "t", 24},
    {Line::MSGBUF_STATUS, " MESSAGE-BUF-STATUS: OS.MessageBufIndex= %d  |  Buf: %s  |  cur[%d] ",
     "bt", 16},
    {Line::TCB_STATES, " [0]%s    [1]%s    [2]%s    [3]%s   ", "", 24},
    {Line::PARAMS_SEMAPHORE, " OS.Semaphore[Task[OS.CurrentTask].Event]= %d ", "s", 0},
    {Line::BUILD, " %s    %s", "", 24},
    {Line::DUMP_CLOSE, "} ", "", 0},
    {Line::HOST_FATAL_SIGNAL, " >> ON_HOST_FATAL_SIGNAL: signal= %d  |  cur[%d] ", "gt", 0},
    {Line::HOST_TRACE_LIMIT, " >> ON_HOST_TRACE_LIMIT: bytes= %d ", "L", 0},
};

TEST(WriterReaderTie, TheGrammarIsTheKernelsTableOfLines)
{
    EXPECT_EQ(Grammar().size(), 78u);
    for (const FormCase& c : kFormCases) {
        const LineForm& form = FormOf(c.kind);
        EXPECT_EQ(form.kind, c.kind) << c.pattern;
        EXPECT_EQ(form.pattern, c.pattern);
        EXPECT_EQ(form.numbers, c.numbers) << c.pattern;
        EXPECT_EQ(form.maxText, c.maxText) << c.pattern;
    }
    // Each line is known by its pattern, the build line only where the reader looks for it.
    EXPECT_EQ(Classify(" # ON_OS_STOP_TASK: tid= 2 "), Line::STOP_TASK);
    EXPECT_EQ(Classify("}  ON_SCHEDULE_IDLE_LOOP_EXIT: scheduler-loop"), Line::IDLE_EXIT);
    EXPECT_EQ(Classify(" producer:    posted item 3 "), std::nullopt);
    EXPECT_EQ(Classify(""), std::nullopt);
}

TEST(WriterReaderTie, ALineIsTheFirstKindOfTheTableThatItMatches)
{
    // Each entry's text with numbers and texts in place, and every piece of it that begins it:
    // Classify, which tries only the kinds that the line's bytes leave, finds what a search of
    // the whole table in its order finds.
    auto first = [](std::string_view line) -> std::optional<Line> {
        for (const LineForm& form : Grammar())
            if (form.kind != Line::NONE && form.kind != Line::BUILD &&
                MatchPattern(line, form.pattern, nullptr))
                return form.kind;
        return std::nullopt;
    };
    std::size_t lines = 0, kernel = 0;
    for (const LineForm& form : Grammar()) {
        if (form.kind == Line::NONE || form.kind == Line::BUILD)
            continue;
        for (const char* number : {"1", "-3", "255"}) {
            std::string line;
            for (std::size_t i = 0; i < form.pattern.size(); ++i) {
                if (form.pattern[i] == '%' && i + 1 < form.pattern.size() &&
                    (form.pattern[i + 1] == 'd' || form.pattern[i + 1] == 's')) {
                    line += form.pattern[i + 1] == 'd' ? number : "OSJ_VOID";
                    ++i;
                } else {
                    line += form.pattern[i];
                }
            }
            for (std::size_t n = 0; n <= line.size(); ++n) {
                const std::string_view piece = std::string_view(line).substr(0, n);
                EXPECT_EQ(Classify(piece), first(piece)) << "\"" << piece << "\"";
                ++lines;
                kernel += first(piece).has_value();
            }
            EXPECT_EQ(Classify(line), first(line)) << line;
            EXPECT_TRUE(Classify(line).has_value()) << line;
        }
    }
    EXPECT_GT(lines, 5000u);
    EXPECT_GT(kernel, 200u);
}

TEST(WriterReaderTie, TheNamesAreTheKernelsTables)
{
    EXPECT_EQ(PrintedExceptionName(0), "ERR_VOID");
    EXPECT_EQ(PrintedExceptionName(2), "ERR_?"); // ERR_BAD_ID has no printed name
    EXPECT_EQ(PrintedExceptionName(10), "ERR_FRAME_OVFL");
    EXPECT_EQ(PrintedExceptionName(11), "ERR_EXECUTE_IN_RUN");
    EXPECT_EQ(PrintedExceptionName(12), "ERR_?");
    EXPECT_TRUE(IsExceptionName(" ERR_ALL_TASKS_BLOCKED "));
    EXPECT_TRUE(IsExceptionName("ERR_?"));
    EXPECT_FALSE(IsExceptionName("ERR_BAD_ID")); // the kernel never prints it
    EXPECT_EQ(JumpMessageCode("OSJ_ON_TMR"), 4);
    EXPECT_EQ(JumpMessageCode("OSJ_?"), -1);
    EXPECT_EQ(JumpMessageCode("OSJ_ISR_SEM_OVFL"), std::nullopt);
    EXPECT_EQ(StateCode("DELY_MSG"), 15);
    EXPECT_EQ(StateCode("TS_?"), 0);
    EXPECT_EQ(StateCode("READY"), std::nullopt);
    EXPECT_EQ(ExceptionName(2), "ERR_BAD_ID");
    EXPECT_EQ(StateName(12), "TS_?");
    EXPECT_EQ(JumpMessageName(3), "OSJ_?");
}

TEST(WriterReaderTie, EveryGrammarEntryIsMarkedAsAKernelLine)
{
    for (const LineForm& form : Grammar()) {
        EXPECT_EQ(static_cast<std::size_t>(form.kind), &form - Grammar().data()) << form.pattern;
        if (form.kind == Line::NONE || form.kind == Line::BUILD)
            continue; // no line, and the header's build date and time
        EXPECT_TRUE(KernelMarked(form.pattern)) << form.pattern;
        std::size_t numbers = 0;
        for (std::size_t at = form.pattern.find("%d"); at != std::string_view::npos;
             at = form.pattern.find("%d", at + 2))
            ++numbers;
        EXPECT_EQ(form.numbers.size(), numbers) << form.pattern;
    }
}

// ---- Kernel runs on the scripted tick, framed as the host frames them.

std::string Framed(const std::string& run, int code)
{
    return "\n --- START OF FILE ---\n Dec 23 2026    12:00:00\n Start OS ... \n" + run +
           "\n\n OS Error Code = " + std::to_string(code) +
           "\n\n OS terminated ... quit: q \n\n\n --- END OF FILE ---";
}

struct Figures {
    std::size_t posts, takes, signals, isrSignals, exceptions, terminations, annotations;
    std::string lastException;
};

// Ends a run that went wrong and would go on for ever without idling.
void Bounded(void (*step)(void))
{
    static void (*scenarioStep)(void);
    scenarioStep = step;
    harness::onEntry = [] {
        if (harness::entryCalls > 500) {
            harness::idleLimitHit = true;
            OS_Terminate();
        }
        if (scenarioStep != nullptr)
            scenarioStep();
    };
}

struct Scenario {
    const char* name;
    void (*setup)(void); // chooses the bodies and hooks
    Figures expected;
};

// Messages: posts, an own take, a take by dispatch, a timed wait that times out, a peek, the
// dumps, and a line of the application's own.
void Messages()
{
    harness::SetBodies(
        harness::StopForever, harness::StopForever,
        [] {
            OS_WaitMessage('B', 0);
            OS_TASK_SWITCH;
            OS_Trace("\n consumer: got B ");
            STOP_FOREVER;
        },
        [] {
            OS_TASK_SWITCH;
            OS_PostMessage('A');
            OS_PostMessage('B');
            OS_PostMessage('A');
            OS_WaitMessage('Z', 2);
            OS_TASK_SWITCH;
            CP_TASK_JOB();
            OS_PeekMessage('A');
            OS_GetMessage('A');
            OS_GetMessage('Q');
            OS_ClearMessage('A');
            CP_MSGBUF();
            OS_Terminate();
        });
}

// Semaphores: a task-side signal taken by a waiting task, an interrupt-side signal from the
// scheduler hook, a timed semaphore wait that times out and one that gets its count.
void Semaphores()
{
    Bounded([] {
        if (harness::entryCalls == 3)
            OS_SignalSem_ISR(3);
    });
    harness::SetBodies(
        harness::StopForever,
        [] {
            OS_WaitSem(3, 5);
            OS_TASK_SWITCH;
            OS_WaitSem(4, 2);
            OS_TASK_SWITCH;
            OS_Terminate();
        },
        [] {
            OS_WaitSem(1, 0);
            OS_TASK_SWITCH;
            STOP_FOREVER;
        },
        [] {
            OS_TASK_SWITCH;
            OS_SignalSem(1);
            OS_InitSem(0, 7);
            CP_SEM(); // a count set without a line is believed once a second line shows it
            CP_SEM();
            STOP_FOREVER;
        });
}

// Task control: stop and start on both schedules, timers, the full dumps, and a run that ends
// with an exception: a semaphore ID out of range.
void TaskControl()
{
    harness::SetBodies(
        [] {
            OS_StopTask(2);
            OS_StartBackgroundTask(2);
            OS_SetTimer(4);
            OS_WaitTimer(2);
            OS_TASK_SWITCH;
            CP_TCB();
            CP_PARAMS();
            OS_StartTask(1);
            OS_TASK_SWITCH;
            OS_SignalSem(9);
        },
        [] {
            OS_StopCurrentTask();
            OS_TASK_SWITCH;
            YIELD_FOREVER;
        },
        harness::StopForever, harness::StopForever);
}

// Every task stops itself: no task is left to wait for, and the scheduler raises
// ERR_ALL_TASKS_BLOCKED.
void AllBlocked()
{
    harness::SetBodies(harness::StopForever, harness::StopForever, harness::StopForever,
                       harness::StopForever);
}

// A full buffer: the seventeenth post raises ERR_MSGBUF_OVFL.
void FullBuffer()
{
    harness::SetBodies(
        [] {
            for (int i = 0; i < 17; ++i)
                OS_PostMessage(static_cast<uint8_t>('a' + i));
            OS_Terminate();
        },
        harness::StopForever, harness::StopForever, harness::StopForever);
}

// The host's way to end a run on a signal: at a scheduler hook once start-up is over, its line
// and OS_Terminate.
void HostSignalStop()
{
    Bounded([] {
        if (harness::entryCalls == 6 && OS.TaskToInit == 0) {
            OS_TraceLine<OS_LINE_HOST_SIGNAL_STOP>(15);
            OS_Terminate();
        }
    });
    harness::SetBodies(
        [] {
            OS_Trace("\n task 0 waits ");
            OS_WaitTimer(3);
            OS_TASK_SWITCH;
            YIELD_FOREVER;
        },
        harness::StopForever, harness::StopForever, harness::StopForever);
}

const Scenario kScenarios[] = {
    {"messages", Messages, {3, 2, 0, 0, 0, 1, 1, ""}},
    {"semaphores", Semaphores, {0, 0, 1, 1, 0, 1, 0, ""}},
    {"task_control", TaskControl, {0, 0, 0, 0, 1, 0, 0, "ERR_?"}},
    {"all_blocked", AllBlocked, {0, 0, 0, 0, 1, 0, 0, "ERR_ALL_TASKS_BLOCKED"}},
    {"full_buffer", FullBuffer, {16, 0, 0, 0, 1, 0, 0, "ERR_MSGBUF_OVFL"}},
    {"host_signal_stop", HostSignalStop, {0, 0, 0, 0, 0, 1, 1, ""}},
};

void PrintTo(const Scenario& s, std::ostream* os)
{
    *os << s.name;
}

class KernelRun : public testing::TestWithParam<Scenario>
{
};

TEST_P(KernelRun, ReadsAsAWholeTraceWithTheFiguresItMade)
{
    const Scenario& s = GetParam();
    harness::Reset();
    Bounded(nullptr);
    s.setup();
    std::string run = harness::RunKernel();
    ASSERT_FALSE(harness::idleLimitHit) << "the scenario did not end itself";
    Trace trace = ReadTrace(Framed(run, OS.ExceptionCode));
    ASSERT_FALSE(trace.error) << trace.error->line << ": " << trace.error->message << "\n" << run;
    ASSERT_EQ(trace.runs.size(), 1u);
    const ctrace::Run& r = trace.runs[0];
    std::size_t isr = 0;
    for (const ctrace::Signal& sig : r.signals)
        isr += sig.fromIsr;
    Figures got{r.posts.size(),       r.takes.size(),
                r.signals.size(),     isr,
                r.exceptions.size(),  r.terminations.size(),
                r.annotations.size(), r.exceptions.empty() ? "" : r.exceptions.back().name};
    EXPECT_EQ(got.posts, s.expected.posts);
    EXPECT_EQ(got.takes, s.expected.takes);
    EXPECT_EQ(got.signals, s.expected.signals + s.expected.isrSignals);
    EXPECT_EQ(got.isrSignals, s.expected.isrSignals);
    EXPECT_EQ(got.exceptions, s.expected.exceptions);
    EXPECT_EQ(got.terminations, s.expected.terminations);
    EXPECT_EQ(got.annotations, s.expected.annotations);
    EXPECT_EQ(got.lastException, s.expected.lastException);
    EXPECT_EQ(r.hostSignal,
              std::string(s.name) == "host_signal_stop" ? std::optional<int>(15) : std::nullopt);
}

// A bad ID during start-up, which does not end the run, and then no task left to run.
void BadIdAtStartUp()
{
    harness::SetBodies(harness::StopForever, harness::StopForever, harness::StopForever, [] {
        OS_StopTask(9);
        STOP_FOREVER;
    });
}

// The summary names each exception's code and what raised it, ERR_? included, and a stop by
// signal as the host's.
TEST(KernelRunSummary, NamesTheCodeAndTheRaiserOfAnExceptionAndAStopBySignal)
{
    const std::pair<void (*)(), const char*> cases[] = {
        {TaskControl, "exceptions     ERR_? (code 2 ERR_BAD_ID, raised by a service call of "
                      "task 0 with a task ID above 3 or a semaphore ID above 4, line "},
        {BadIdAtStartUp, "exceptions     ERR_? (code 2 ERR_BAD_ID, raised by a service call of "
                         "task 3 with a task ID above 3 or a semaphore ID above 4, line 12); "
                         "ERR_ALL_TASKS_BLOCKED (code 5, raised by the scheduler: no task to "
                         "resume and none waiting, line "},
        {FullBuffer, "exceptions     ERR_MSGBUF_OVFL (code 7, raised by OS_PostMessage of task 0 "
                     "into a full buffer, line "},
        {HostSignalStop, "termination    OS_Terminate by the host, stopped by signal 15 at tick "},
    };
    for (const auto& [setup, expected] : cases) {
        harness::Reset();
        Bounded(nullptr);
        setup();
        std::string run = harness::RunKernel();
        Trace trace = ReadTrace(Framed(run, OS.ExceptionCode));
        ASSERT_FALSE(trace.error) << expected << ": " << trace.error->message;
        std::string summary = SummaryText(trace, "x");
        EXPECT_NE(summary.find(expected), std::string::npos) << expected << "\n" << summary;
    }
}

TEST(KernelRunModel, TakesLinkToThePostsTheKernelTookTheirMessagesFrom)
{
    harness::Reset();
    Bounded(nullptr);
    Messages(); // posts A, B, A; task 2's wait takes B; task 3 takes an A, clears the other
    Trace trace = ReadTrace(Framed(harness::RunKernel(), OS.ExceptionCode));
    ASSERT_FALSE(trace.error) << trace.error->line << ": " << trace.error->message;
    const ctrace::Run& run = trace.runs.at(0);
    ASSERT_EQ(run.takes.size(), 2u);
    EXPECT_EQ(run.takes[0].value, 'B');
    EXPECT_EQ(run.takes[0].task, 2);
    EXPECT_EQ(run.takes[0].post, 1);
    // B's slot took the last A; of the two A the kernel takes the higher slot's, the second post.
    EXPECT_EQ(run.takes[1].value, 'A');
    EXPECT_EQ(run.takes[1].task, 3);
    EXPECT_EQ(run.takes[1].post, 2);
    EXPECT_EQ(run.steps.back().messages, 0); // the other A cleared without a line
    EXPECT_EQ(run.removedWithoutLine, 1);
    EXPECT_NE(SummaryText(trace, "x").find("                 1 removed without a line\n"),
              std::string::npos);
    ASSERT_EQ(run.annotations.size(), 1u);
    EXPECT_EQ(run.annotations[0].text, "consumer: got B");
    EXPECT_EQ(run.annotations[0].task, 2);
}

TEST(KernelRunModel, SemaphoreCountsFollowSignalsDispatchesAndDumps)
{
    harness::Reset();
    Bounded(nullptr);
    Semaphores();
    Trace trace = ReadTrace(Framed(harness::RunKernel(), OS.ExceptionCode));
    ASSERT_FALSE(trace.error) << trace.error->line << ": " << trace.error->message;
    const ctrace::Run& run = trace.runs.at(0);
    ASSERT_EQ(run.signals.size(), 2u);
    for (const ctrace::Signal& sig : run.signals) {
        const Step& step = run.steps.at(sig.step);
        EXPECT_EQ(step.semaphores[static_cast<std::size_t>(sig.semaphore)], 1);
        EXPECT_EQ(step.interruptSide, sig.fromIsr) << "semaphore " << sig.semaphore;
    }
    // Each signal was taken by its dispatch; semaphore 0 was set to 7 without a line, which the
    // next semaphore dump shows.
    EXPECT_EQ(run.steps.back().semaphores, (std::array<int, kSemaphores>{7, 0, 0, 0, 0}));
}

// A count that a service changes without a line (OS_InitSem, OS_NotifyEvent, OS_SetTick) is
// believed only where a second line shows it before the kernel replaces it or the run ends; a
// value that one line shows and the lines around it contradict is damage.
TEST(KernelRunModel, ACountChangedWithoutALineIsBelievedWhenASecondLineShowsIt)
{
    struct Case {
        const char* name;
        void (*task3)(void); // after its first switch
        const char* refused; // the message, or nullptr for a trace that reads
        const char* line;    // how the line it names begins: the one that shows the odd value
    };
    const Case cases[] = {
        {"set, shown twice",
         [] {
             OS_InitSem(0, 7);
             CP_SEM();
             CP_SEM();
             OS_SetTick(40);
             CP_TASK_JOB();
             CP_TASK_JOB();
             STOP_FOREVER;
         },
         nullptr, nullptr},
        {"set, shown once before the run ends",
         [] {
             OS_InitSem(0, 7);
             CP_SEM();
             STOP_FOREVER;
         },
         "OS.Semaphore[0]: expected 0, found 7, a value that no later line shows",
         " OS.Semaphore[0]= 7 "},
        {"set and set back between two dumps",
         [] {
             OS_InitSem(2, 3);
             CP_SEM();
             OS_InitSem(2, 0);
             CP_SEM();
             STOP_FOREVER;
         },
         "OS.Semaphore[2]: expected 0, found 3",
         " OS.Semaphore[0]= 0    OS.Semaphore[1]= 0    OS.Semaphore[2]= 3 "},
        {"notified, seen only at the scheduler's entry",
         [] {
             OS_NotifyEvent();
             OS_StopTask(3);
             OS_TASK_SWITCH;
         },
         "OS.NotifyCount: expected 0, found 1, a value that no later line shows",
         " == ON_SCHEDULE_ENTRY: cur[3]  |  OS.NotifyCount= 1 "},
        {"tick set, shown once",
         [] {
             OS_SetTick(40);
             CP_TASK_JOB();
             STOP_FOREVER;
         },
         "OS.TickCount: expected 0, found 40, a value that no later line shows", nullptr},
    };
    for (const Case& c : cases) {
        static void (*body)(void);
        body = c.task3;
        harness::Reset();
        Bounded(nullptr);
        harness::SetBodies(harness::StopForever, harness::StopForever, harness::StopForever, [] {
            OS_TASK_SWITCH;
            body();
        });
        const std::string run = harness::RunKernel();
        const std::string text = Framed(run, OS.ExceptionCode);
        Trace trace = ReadTrace(text);
        if (c.refused == nullptr) {
            EXPECT_FALSE(trace.error) << c.name << ": " << trace.error->message;
            continue;
        }
        ASSERT_TRUE(trace.error) << c.name;
        EXPECT_NE(trace.error->message.find(c.refused), std::string::npos)
            << c.name << ": " << trace.error->message;
        if (c.line != nullptr) {
            std::size_t at = 0;
            for (int n = 1; n < trace.error->line; ++n)
                at = text.find('\n', at) + 1;
            EXPECT_EQ(text.substr(at, std::strlen(c.line)), c.line) << c.name << "\n" << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Services, KernelRun, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
