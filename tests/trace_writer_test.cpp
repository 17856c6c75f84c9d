// SPDX-License-Identifier: MIT
// trace_writer_test.cpp - how trace lines are composed and handed to the stream: the planned
// formats of the kernel's own lines and the scanned formats of application lines give the same
// bytes as printf would; a run's lines reach the stream in whole buffers and all of them by the
// end of the run; lines outside a run and under a fault hook go at once; and a failed write
// leaves an exact prefix with nothing after it.
//
// When the kernel plans its lines, this file is compiled as the kernel's sources are, so OS_Trace
// here is the planning macro and (OS_Trace), the name in parentheses, the application's function.
#include "coopkernel.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

// ---- Composing a line -----------------------------------------------------------------------

struct LineCase {
    const char* name;
    const char* expected;
    void (*planned)(void); // through the plan the compiler made of the format
    void (*scanned)(void); // through the application's OS_Trace
};

#if defined(COOPKERNEL_TRACE_PLANS)
#define LINE_CASE(name, expected, ...)                                                             \
    LineCase                                                                                       \
    {                                                                                              \
        name, expected, [] { OS_Trace(__VA_ARGS__); }, [] { (OS_Trace)(__VA_ARGS__); }             \
    }
#else
#define LINE_CASE(name, expected, ...)                                                             \
    LineCase                                                                                       \
    {                                                                                              \
        name, expected, [] { OS_Trace(__VA_ARGS__); }, [] { OS_Trace(__VA_ARGS__); }               \
    }
#endif

// A null string, which the C libraries print as "(null)", known to the compiler only at run time.
__attribute__((noinline)) const char* NullText(void)
{
    return nullptr;
}

const std::string LONG_TEXT(5000, 'y'); // longer than any trace buffer
const std::string LONG_LINE = "<" + LONG_TEXT + ">";

const LineCase LINE_CASES[] = {
    LINE_CASE("plain text", "\n } ", "\n } "),
    LINE_CASE("empty format", "", "%s", ""),
    LINE_CASE("numbers of every width", "\n a= 0 b= 7 c= 42 d= 255 e= 1000 ",
              "\n a= %d b= %d c= %d d= %d e= %d ", 0, 7, 42, 255, 1000),
    LINE_CASE("negative numbers and the extremes", "-1 -10 -2147483648 2147483647", "%d %d %d %d",
              -1, -10, INT_MIN, INT_MAX),
    LINE_CASE("32-bit counts as longs", "\n 0 31803 32768 -2147483648 2147483647 -1 ",
              "\n %ld %ld %ld %ld %ld %ld ", OS_TraceCount(0), OS_TraceCount(31803),
              OS_TraceCount(32768), OS_TraceCount(0x80000000u), OS_TraceCount(0x7FFFFFFFu),
              OS_TraceCount(0xFFFFFFFFu)),
    LINE_CASE("a long and an int side by side", "T 40000[3]7%", "T %ld[%d]%ld%%", 40000L, 3, 7L),
    LINE_CASE("conversions side by side", "[12][]ab%", "[%d%d][%s]%s%s%%", 1, 2, "", "a", "b"),
    LINE_CASE("a dump's first line", "\n{ CP_MSGBUF:  [ EFGxx ]  \n Buf: EFGxx  |  cur[3] ",
              "\n{ CP_MSGBUF:  [ %s ]  \n Buf: %s  |  cur[%d] ", "EFGxx", "EFGxx", 3),
    LINE_CASE("conversions that vfprintf prints", "\n ff    42 q 7  |-0012| ",
              "\n %x %5d %c %-3d|%05d| ", 255, 42, 'q', 7, -12),
    LINE_CASE("more conversions than a plan holds",
              "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24",
              "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4,
              5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24),
    LINE_CASE("a null string", "<(null)> 5", "<%s> %d", NullText(), 5),
    LINE_CASE("a string longer than the buffer", LONG_LINE.c_str(), "<%s>", LONG_TEXT.c_str()),
};

TEST(TraceWriter, ComposesEveryLineAsPrintfWould)
{
    for (const LineCase& c : LINE_CASES) {
        harness::Reset();
        EXPECT_EQ(harness::Capture(c.planned), c.expected) << c.name << " (planned)";
        EXPECT_EQ(OS_TraceError(), 0) << c.name;
        EXPECT_EQ(harness::Capture(c.scanned), c.expected) << c.name << " (scanned)";
        EXPECT_EQ(OS_TraceError(), 0) << c.name;
    }
}

// A line's arguments are evaluated once, as in any call, whether or not a stream takes it; the
// clock of a timer dump is one that has effects.
TEST(TraceWriter, EvaluatesEachArgumentOnceWithOrWithoutAStream)
{
    static int n;
    static int m;
    harness::Reset();
    n = 0;
    m = 0;
    fp = nullptr;
    OS_Trace(" n= %d  m= %d ", ++n, m += 10);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(m, 10);
    EXPECT_EQ(harness::Capture([] { OS_Trace(" n= %d  m= %d ", ++n, m += 10); }), " n= 2  m= 20 ");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(m, 20);
}

#if defined(COOPKERNEL_TRACE_PLANS)
struct PlanCase {
    const char* format;
    bool planned;
    std::vector<std::pair<int, char>> pieces; // text bytes and conversion of each piece
};

TEST(TraceWriter, PlansOnlyFormatsOfNumbersStringsAndFixedTexts)
{
    const std::string longest(255, 't');
    const std::string tooLong(256, 't');
    std::string most; // 23 conversions and the end: the most pieces a plan holds
    for (int i = 0; i < 23; i++)
        most += "%d";
    const std::string tooMany = most + "%d";
    const PlanCase cases[] = {
        {"\n } ", true, {{4, '\0'}}},
        {"", true, {{0, '\0'}}},
        {"\n >> X: cur[%d]  |  n= %d ", true, {{12, 'd'}, {9, 'd'}, {1, '\0'}}},
        {"%s%%%d", true, {{0, 's'}, {0, '%'}, {0, 'd'}, {0, '\0'}}},
        {"%d%d%d%d%d", true, {{0, 'd'}, {0, 'd'}, {0, 'd'}, {0, 'd'}, {0, 'd'}, {0, '\0'}}},
        {longest.c_str(), true, {{255, '\0'}}},
        {most.c_str(), true, {{0, 'd'}, {0, 'd'}}},
        {tooMany.c_str(), false, {}}, // 25 pieces
        {tooLong.c_str(), false, {}},
        {" %x ", false, {}},
        {" %5d ", false, {}},
        {" %c ", false, {}},
        {" %ld ", true, {{1, 'l'}, {1, '\0'}}},
        {"%ld%d%ld", true, {{0, 'l'}, {0, 'd'}, {0, 'l'}, {0, '\0'}}},
        {" %lu ", false, {}},
        {" %l", false, {}},
        {" 100%", false, {}},
    };
    for (const PlanCase& c : cases) {
        TracePlan plan = OS_TracePlanOf(c.format);
        ASSERT_EQ(plan.planned, c.planned) << '"' << c.format << '"';
        for (size_t i = 0; i < c.pieces.size(); i++) {
            EXPECT_EQ(plan.piece[i].text, c.pieces[i].first) << '"' << c.format << "\" " << i;
            EXPECT_EQ(plan.piece[i].conversion, c.pieces[i].second)
                << '"' << c.format << "\" " << i;
        }
    }
    // A plan is made when the kernel is compiled.
    static_assert(OS_TracePlanOf(" cur[%d] ").planned && !OS_TracePlanOf(" %u ").planned);
}

#endif

// ---- Handing lines to the stream --------------------------------------------------------------

// A stream that records every write it is handed and takes at most `room` bytes: the write that
// reaches the limit is cut short there, and every later one fails with ENOSPC, as on a full disk.
struct Recorder {
    std::string bytes;
    std::vector<size_t> writes; // size of each write handed over
    size_t room = SIZE_MAX;
    int writesAfterFull = 0; // writes handed over once the room was used up
};
Recorder recorder;

ssize_t RecordWrite(void*, const char* data, size_t size)
{
    recorder.writes.push_back(size);
    size_t left = recorder.room - recorder.bytes.size();
    if (left == 0) {
        recorder.writesAfterFull++;
        errno = ENOSPC;
        return -1;
    }
    size_t taken = size < left ? size : left;
    recorder.bytes.append(data, taken);
    return static_cast<ssize_t>(taken);
}

// How the C library buffers the recorder.
enum class Buffering {
    None,  // every fwrite of the kernel is one write of the recorder
    Small, // fully buffered in 256 bytes, as a file is, but smaller than the kernel's buffer
};

// Points fp at a fresh recorder.
void RecordInto(size_t room, Buffering buffering)
{
    recorder = Recorder{};
    recorder.room = room;
    cookie_io_functions_t io{};
    io.write = RecordWrite;
    fp = fopencookie(nullptr, "w", io);
    ASSERT_NE(fp, nullptr);
    if (buffering == Buffering::None)
        ASSERT_EQ(std::setvbuf(fp, nullptr, _IONBF, 0), 0);
    else
        ASSERT_EQ(std::setvbuf(fp, nullptr, _IOFBF, 256), 0);
}

void CloseRecorder(void)
{
    std::fclose(fp);
    fp = nullptr;
}

// Task 0 passes 300 switch points in its loop, then terminates the run; the others stop: a run
// of some 30 kB, most of it switch lines.
void YieldThenTerminate(void)
{
    static int switches;
    switches = 0;
    OS_TASK_SWITCH;
    for (;;) {
        if (++switches > 300)
            OS_Terminate();
        OS_TASK_SWITCH;
    }
}

void SwitchingRun(void)
{
    harness::Reset();
    harness::SetBodies(YieldThenTerminate, harness::StopForever, harness::StopForever,
                       harness::StopForever);
}

constexpr const char* RUN_END = "\n >> ON_EXECUTE_TERMINATE_OS: >> ";
constexpr const char* SWITCH_LINE = "\n\n == ON_SCHEDULE_ENTRY: cur[0]  |  OS.NotifyCount= 0 ";

TEST(TraceWriter, HandsARunToTheStreamInWholeBuffersAndAllOfItByTheRunsEnd)
{
    SwitchingRun();
    RecordInto(SIZE_MAX, Buffering::None);
    OS_Execute();
    std::string trace = recorder.bytes;
    std::vector<size_t> writes = recorder.writes;
    CloseRecorder();

    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
    EXPECT_EQ(harness::Count(trace, SWITCH_LINE), 301u); // the first pass and 300 in the loop
    ASSERT_GE(trace.size(), 30000u);
    EXPECT_EQ(trace.substr(trace.size() - std::string(RUN_END).size()), RUN_END);
    // The entry line goes at once, before the run begins; from then on a few whole buffers.
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0], std::string("\n ON_EXECUTE_ENTRY: OS_Execute() \n").size());
    EXPECT_LE(writes.size(), trace.size() / 256);
    for (size_t i = 1; i + 1 < writes.size(); i++)
        EXPECT_GE(writes[i], 256u) << "write " << i;
}

TEST(TraceWriter, HandsEachLineOverAtOnceOutsideARunAndUnderAFaultHook)
{
    harness::Reset();
    RecordInto(SIZE_MAX, Buffering::None);
    OS_Init();
    OS_PostMessage('E'); // outside a run: the post line and the dump, each at once
    EXPECT_EQ(recorder.writes.size(), 2u);
    EXPECT_EQ(
        recorder.bytes.rfind("\n #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= 69 \n{ CP_MSGBUF: ", 0),
        0u);
    EXPECT_EQ(recorder.bytes.substr(recorder.bytes.size() - 3), "\n} ");
    CloseRecorder();

    static unsigned hookCalls;
    hookCalls = 0;
    SwitchingRun();
    OS_TraceFaultHook = [] {
        hookCalls++;
        return false;
    };
    RecordInto(SIZE_MAX, Buffering::None);
    OS_Execute();
    OS_TraceFaultHook = nullptr;
    std::vector<size_t> writes = recorder.writes;
    CloseRecorder();
    EXPECT_GT(hookCalls, 600u);
    EXPECT_EQ(writes.size(), hookCalls); // one write per line, as the hook sees them
}

TEST(TraceWriter, AFailedWriteLeavesAnExactPrefixAndNothingAfterIt)
{
    SwitchingRun();
    RecordInto(SIZE_MAX, Buffering::Small);
    OS_Execute();
    CloseRecorder();
    const std::string whole = recorder.bytes;
    ASSERT_GT(whole.size(), 10000u);

    const size_t rooms[] = {0, 1, 255, 4095, 4096, 4097, 10000, whole.size() - 1};
    for (size_t room : rooms) {
        SwitchingRun();
        RecordInto(room, Buffering::Small);
        OS_Execute();
        EXPECT_EQ(OS.ExceptionCode, ERR_VOID) << "room " << room; // the run itself went on
        int error = OS_TraceError();
        int duringRun = recorder.writesAfterFull;
        bool closeFailed = std::fclose(fp) != 0;
        fp = nullptr;
        // The kernel saw the failure (ENOSPC, or EIO when the C library saw only the short write
        // that filled the disk), unless the disk filled up with the bytes the C library still
        // held at the end of the run, whose failure the close reports.
        EXPECT_TRUE(error == ENOSPC || error == EIO || (error == 0 && closeFailed))
            << "room " << room;
        EXPECT_EQ(recorder.bytes, whole.substr(0, room)) << "room " << room;
        // The write that filled the disk or found it full was the kernel's last: nothing
        // followed it in the run, and at the close the C library tries once more at most.
        EXPECT_LE(duringRun, 1) << "room " << room;
        EXPECT_LE(recorder.writesAfterFull, 2) << "room " << room;
        OS_TraceClearError();
    }
}

} // namespace
