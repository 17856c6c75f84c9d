// SPDX-License-Identifier: MIT
// writer_reader_tie_test.cpp - the kernel and the reader cannot drift apart: every line the
// kernel's and the host's sources write has an entry in the grammar, and kernel runs that use
// every service and dump, on the scripted tick, read as whole traces with the figures they made.
#include "harness.h"
#include "trace_grammar.h"
#include "trace_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

using namespace ctrace;

namespace
{

std::string Source(const std::string& file)
{
    std::ifstream in(std::string(SOURCE_DIR) + "/" + file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The format strings of the OS_Trace calls in text: adjacent literals joined, escapes \n and \"
// resolved.
std::vector<std::string> TraceFormats(const std::string& text)
{
    std::vector<std::string> formats;
    for (std::size_t at = text.find("OS_Trace("); at != std::string::npos;
         at = text.find("OS_Trace(", at + 1)) {
        std::size_t i = at + 9;
        std::string format;
        for (;;) {
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
                ++i;
            if (i >= text.size() || text[i] != '"')
                break;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                    format += text[i] == 'n' ? '\n' : text[i];
                } else {
                    format += text[i];
                }
            }
            ++i;
        }
        if (!format.empty())
            formats.push_back(format);
    }
    return formats;
}

// The pieces of formats that begin a line: each piece after a newline, up to the next.
std::vector<std::string> LineStarts(const std::vector<std::string>& formats)
{
    std::vector<std::string> starts;
    for (const std::string& format : formats) {
        std::size_t nl = format.find('\n');
        while (nl != std::string::npos) {
            std::size_t next = format.find('\n', nl + 1);
            std::string piece =
                format.substr(nl + 1, next == std::string::npos ? next : next - nl - 1);
            if (!std::string_view(TrimRight(piece)).empty())
                starts.push_back(std::string(TrimRight(piece)));
            nl = next;
        }
    }
    return starts;
}

// True if some grammar entry begins with start, where a %s of start stands for any text and a
// %ld, a number as %d is, for the entry's %d.
bool HasEntry(const std::string& start)
{
    std::string pattern;
    for (std::size_t i = 0; i < start.size(); ++i) {
        if (start.compare(i, 3, "%ld") == 0) {
            pattern += "%d";
            i += 2;
        } else if (start.compare(i, 2, "%s") == 0) {
            pattern += ".*";
            ++i;
        } else if (std::strchr("\\^$.|?*+()[]{}", start[i]) != nullptr) {
            pattern += std::string("\\") + start[i];
        } else {
            pattern += start[i];
        }
    }
    std::regex re(pattern + ".*");
    for (const LineForm& form : Grammar())
        if (std::regex_match(std::string(form.pattern), re))
            return true;
    return false;
}

TEST(WriterReaderTie, EveryLineTheKernelAndHostWriteHasAGrammarEntry)
{
    std::vector<std::string> starts;
    for (const char* file :
         {"kernel/os_kernel.cpp", "kernel/os_userapi.cpp", "kernel/os_debug.cpp", "app/host.cpp"}) {
        std::vector<std::string> some = LineStarts(TraceFormats(Source(file)));
        EXPECT_FALSE(some.empty()) << file << " has no trace lines: is it still there?";
        starts.insert(starts.end(), some.begin(), some.end());
    }
    EXPECT_GT(starts.size(), 60u);
    for (const std::string& start : starts)
        EXPECT_TRUE(HasEntry(start)) << "no grammar entry for the line \"" << start << "\"";
    // The check itself tells a line it does not know.
    EXPECT_FALSE(HasEntry(" # ON_OS_NEW_SERVICE: cur[%d] "));
}

// The names that the kernel's code printers and task dump return: the literals of the
// functions' return statements in os_debug.cpp that begin with prefix.
std::vector<std::string> ReturnedNames(const std::string& prefix)
{
    std::string text = Source("kernel/os_debug.cpp");
    std::vector<std::string> names;
    std::regex re("return \"( ?" + prefix + "[^\"]*)\";");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it)
        names.push_back((*it)[1]);
    return names;
}

TEST(WriterReaderTie, EveryNameTheKernelPrintsIsOneTheReaderKnows)
{
    std::vector<std::string> errors = ReturnedNames("ERR_");
    std::vector<std::string> jumps = ReturnedNames("OSJ_");
    std::vector<std::string> states = ReturnedNames("(RUN|STOP|RDY|WAIT|DELAY|DELY|TS_)");
    EXPECT_GE(errors.size(), 7u);
    EXPECT_EQ(jumps.size(), 4u);
    EXPECT_EQ(states.size(), 13u);
    for (const std::string& name : errors)
        EXPECT_TRUE(IsExceptionName(name)) << name;
    for (const std::string& name : jumps)
        EXPECT_TRUE(JumpMessageCode(name)) << name;
    for (const std::string& name : states)
        EXPECT_TRUE(StateCode(name)) << name;
    // And the reader knows no more than these.
    EXPECT_FALSE(IsExceptionName("ERR_BAD_ID"));
    EXPECT_FALSE(JumpMessageCode("OSJ_ISR_SEM_OVFL"));
    EXPECT_FALSE(StateCode("READY"));
}

TEST(WriterReaderTie, EveryGrammarEntryIsMarkedAsAKernelLine)
{
    for (const LineForm& form : Grammar()) {
        EXPECT_TRUE(KernelMarked(form.pattern)) << form.pattern;
        EXPECT_EQ(static_cast<std::size_t>(form.kind), &form - Grammar().data()) << form.pattern;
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
            OS_Trace("\n >> ON_HOST_SIGNAL_STOP: signal= %d ", 15);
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

INSTANTIATE_TEST_SUITE_P(Services, KernelRun, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
