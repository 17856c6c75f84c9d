// bad_trace_input_test.cpp - input that is not a whole trace: not a trace at all, cut off at a
// line, in a line or in a dump, garbled lines; each gives its line number and keeps the runs
// read before it. Damaged copies of a two-run demonstration trace.
#include "demo_traces.h"
#include "trace_model.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ctrace;

namespace
{

using Lines = std::vector<std::string>;

Lines Split(const std::string& text)
{
    Lines lines;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

std::string Join(const Lines& lines, std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count && i < lines.size(); ++i)
        text += (i ? "\n" : "") + lines[i];
    return text;
}

// Index of the first line from index `from` on that begins with prefix.
std::size_t Find(const Lines& lines, const std::string& prefix, std::size_t from = 0)
{
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0)
            return i;
    throw std::runtime_error("no line " + prefix);
}

// Index of a scheduler entry well inside run 2.
std::size_t InRun2(const Lines& lines, const std::string& prefix)
{
    std::size_t run2 = Find(lines, " ON_EXECUTE_ENTRY", Find(lines, " OS terminated"));
    return Find(lines, prefix, Find(lines, " >> ON_SCHEDULE_*RR_NEW*_RESUME: curRR[2]", run2));
}

std::size_t InRun1(const Lines& lines, const std::string& prefix)
{
    return Find(lines, prefix, Find(lines, " >> ON_SCHEDULE_*RR_NEW*_RESUME: curRR[2]"));
}

struct Damaged {
    std::string text;
    int line; // the line the error must name
};

Damaged Replace(Lines lines, std::size_t at, const std::string& with)
{
    lines[at] = with;
    return {Join(lines, lines.size()), static_cast<int>(at) + 1};
}

struct Case {
    const char* name;
    std::function<Damaged(const Lines&)> damage;
    const char* message; // part of the error message
    std::size_t runs;    // runs in the model
    std::size_t complete;
};

const Case kCases[] = {
    {"empty file",
     [](const Lines&) {
         return Damaged{"", 1};
     },
     "not a coopkernel trace", 0, 0},
    {"C source, not a trace",
     [](const Lines&) {
         return Damaged{"// debug_result.c\nint main(void) { return 0; }\n", 1};
     },
     "not a coopkernel trace", 0, 0},
    {"binary bytes",
     [](const Lines&) {
         return Damaged{std::string("\x7f"
                                    "ELF\x02\x01\x00\x00\n\xff\xfe",
                                    10),
                        1};
     },
     "not a coopkernel trace", 0, 0},
    {"header only",
     [](const Lines& l) {
         return Damaged{Join(l, 4), 4};
     },
     "cut off before its first run", 0, 0},
    {"cut off at a line boundary inside run 2",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " == ON_SCHEDULE_ENTRY");
         return Damaged{Join(l, at + 1), static_cast<int>(at) + 1};
     },
     "cut off inside run 2; run 2 is incomplete", 2, 1},
    {"cut off in the middle of a line",
     [](const Lines& l) {
         std::size_t at = InRun2(l, " == ON_SCHEDULE_ENTRY");
         return Damaged{Join(l, at) + "\n == ON_SCHEDULE_ENTRY: cur[2]  |  OS.Noti",
                        static_cast<int>(at) + 1};
     },
     "cut off in the middle of its last line", 2, 1},
    {"cut off inside a dump",
     [](const Lines& l) {
         std::size_t at = InRun2(l, "{ CP_TCB: ");
         return Damaged{Join(l, at + 2), static_cast<int>(at) + 2};
     },
     "cut off inside a CP_TCB dump; run 2 is incomplete", 2, 1},
    {"cut off between the result lines",
     [](const Lines& l) {
         std::size_t at = Find(l, " OS Error Code");
         return Damaged{Join(l, at + 1), static_cast<int>(at) + 1};
     },
     "cut off before the end of run 1", 1, 0},
    {"footer missing",
     [](const Lines& l) {
         std::size_t last = l.size() - 1;
         while (l[last].rfind(" OS terminated", 0) != 0)
             --last;
         return Damaged{Join(l, l.size() - 1), static_cast<int>(last) + 1};
     },
     "after run 2: the line \" --- END OF FILE ---\" is missing", 2, 2},
    {"text after the footer",
     [](const Lines& l) {
         return Damaged{Join(l, l.size()) + "\nmore\n", static_cast<int>(l.size()) + 1};
     },
     "nothing may follow", 2, 2},
    {"garbage line in run 1",
     [](const Lines& l) {
         return Replace(l, InRun1(l, " == ON_SCHEDULE_ENTRY"), "#### @@@@ ####");
     },
     "garbled line \"#### @@@@ ####\": not a line the kernel writes; run 1 is incomplete", 1, 0},
    {"letter for a number",
     [](const Lines& l) {
         return Replace(l, InRun2(l, " == ON_SCHEDULE_ENTRY"),
                        " == ON_SCHEDULE_ENTRY: cur[x]  |  OS.NotifyCount= 0 ");
     },
     "garbled line", 2, 1},
    {"task ID out of range",
     [](const Lines& l) {
         return Replace(l, InRun2(l, " >> ON_SCHEDULE_*EVENT*_PRIO_MODE_RESUME"),
                        " >> ON_SCHEDULE_*EVENT*_PRIO_MODE_RESUME: tid i= 7 ");
     },
     "task ID 7 is not 0 to 3", 2, 1},
    {"number too long",
     [](const Lines& l) {
         return Replace(l, InRun1(l, "{ CP_TIMER") + 1,
                        " cur[3] OS_TimerTick(): clk()= 99999999999999999999999 ");
     },
     "expected the clock line of a CP_TIMER dump", 1, 0},
    {"unknown state in a dump",
     [](const Lines& l) {
         return Replace(l, InRun2(l, " [0]") + 1, " [0]STOP    [1]BOGUS    [2]RDY    [3]RDY   ");
     },
     "unknown task state \"BOGUS\"", 2, 1},
    {"stray text between runs",
     [](const Lines& l) { return Replace(l, Find(l, " OS terminated") + 1, " hello"); },
     "expected the start of a run", 1, 1},
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class BadTraceInput : public testing::TestWithParam<Case>
{
  protected:
    static void SetUpTestSuite()
    {
        lines = new Lines(Split(ctrace_test::DemoTrace("reference", "a")));
    }
    static void TearDownTestSuite()
    {
        delete lines;
    }
    static Lines* lines;
};
Lines* BadTraceInput::lines;

TEST_P(BadTraceInput, NamesTheLineAndKeepsTheRunsBeforeIt)
{
    const Case& c = GetParam();
    Damaged damaged = c.damage(*lines);
    Trace trace = ReadTrace(damaged.text);
    ASSERT_TRUE(trace.error);
    EXPECT_EQ(trace.error->line, damaged.line);
    EXPECT_NE(trace.error->message.find(c.message), std::string::npos) << trace.error->message;
    ASSERT_EQ(trace.runs.size(), c.runs);
    std::size_t complete = 0;
    for (const ctrace::Run& run : trace.runs)
        complete += run.complete;
    EXPECT_EQ(complete, c.complete);
    // A run cut short keeps what was read of it; complete runs are whole.
    for (const ctrace::Run& run : trace.runs) {
        EXPECT_FALSE(run.steps.empty());
        if (run.complete) {
            EXPECT_EQ(run.ticks.size(), 15u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadTraceInput, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST(TraceInputTolerance, WindowsLineEndsAndStrippedTrailingBlanksReadTheSame)
{
    std::string text = ctrace_test::DemoTrace("reference");
    std::string edited;
    for (const std::string& line : Split(text)) {
        std::string l = line;
        l.erase(l.find_last_not_of(' ') + 1);
        edited += l + "\r\n";
    }
    Trace a = ReadTrace(text);
    Trace b = ReadTrace(edited);
    ASSERT_FALSE(b.error) << b.error->line << ": " << b.error->message;
    ASSERT_EQ(b.runs.size(), 1u);
    EXPECT_EQ(b.runs[0].steps.size(), a.runs[0].steps.size());
    EXPECT_EQ(b.runs[0].resumptions.size(), a.runs[0].resumptions.size());
    EXPECT_EQ(b.runs[0].ticks.size(), 15u);
    EXPECT_EQ(b.runs[0].buffer, a.runs[0].buffer);
}

} // namespace
