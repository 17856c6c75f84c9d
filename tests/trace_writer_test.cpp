// SPDX-License-Identifier: MIT
// trace_writer_test.cpp - how trace lines are composed and handed to the stream: the lines of
// the table, written by their ID through the plans the compiler makes and through the general
// path, give the bytes their formats say, names and texts included; the scanned formats of
// application lines give the same bytes as printf would; a run's lines reach the stream in whole
// buffers and all of them by the end of the run; lines outside a run and under a fault hook go at
// once; and a failed write leaves an exact prefix with nothing after it.
//
// When the kernel plans its lines, this file is compiled as the kernel's sources are, so that
// OS_TraceLine here takes the plans.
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
    void (*byLine)(void);  // OS_TraceLine: the plan, when the kernel has them
    void (*general)(void); // OS_TraceById: the format read from the table as it goes
};

#define LINE_CASE(name, expected, line, ...)                                                       \
    LineCase                                                                                       \
    {                                                                                              \
        name, expected, [] { OS_TraceLine<line>(__VA_ARGS__); },                                   \
            [] { OS_TraceById(line, __VA_ARGS__); }                                                \
    }

const char NO_NUL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"; // longer than a buffer text

const LineCase LINE_CASES[] = {
    {"a line without fields", "\n} ", [] { OS_TraceLine<OS_LINE_DUMP_CLOSE>(); },
     [] { OS_TraceById(OS_LINE_DUMP_CLOSE); }},
    LINE_CASE("32-bit counts of every width",
              "\n T[0].Timer= 0    T[1].Timer= 7    T[2].Timer= 4294    T[3].Timer= -1   ",
              OS_LINE_TIMER_TIMERS, 0u, 7u, 4294u, 4294967295u),
    LINE_CASE("a count of 2^31 prints negative", "\n{ CP_TIMER: OS.TickCount= -2147483648 ",
              OS_LINE_TIMER_OPEN, 2147483648u),
    LINE_CASE("bytes and -1", "\n OS.Semaphore[Task[OS.CurrentTask].Event]= -1 ",
              OS_LINE_PARAMS_SEMAPHORE, -1),
    LINE_CASE("an exception named",
              "\n CP_ERR: cur[3] OS_Exception(): OS.ExceptionCode= ERR_SEM_OVFL ", OS_LINE_CP_ERR,
              uint8_t{3}, ERR_SEM_OVFL),
    LINE_CASE("ERR_BAD_ID prints as ERR_?",
              "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_? ", OS_LINE_CP_ERR,
              uint8_t{0}, ERR_BAD_ID),
    LINE_CASE("an unassigned code prints as ERR_?",
              "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_? ", OS_LINE_CP_ERR,
              uint8_t{0}, uint8_t{200}),
    LINE_CASE("jump messages named", "\n CP_OSJ: cur[1] OS.JumpMessage= OSJ_? ", OS_LINE_CP_OSJ,
              uint8_t{1}, OSJ_ISR_SEM_OVFL),
    LINE_CASE("task states named", "\n [0]TS_?    [1]RUN    [2]TS_?    [3]DELY_MSG   ",
              OS_LINE_TCB_STATES, uint8_t{0}, TS_RUN, uint8_t{12}, TS_DELY_MSG),
    LINE_CASE("buffer texts up to a NUL and at most 16 bytes",
              "\n MESSAGE-BUF-STATUS: OS.MessageBufIndex= 3  |  Buf: ABCDEFGHIJKLMNOP  |  cur[2] ",
              OS_LINE_MSGBUF_STATUS, uint8_t{3}, NO_NUL, uint8_t{2}),
    LINE_CASE("an empty buffer text", "\n{ CP_MSGBUF:  [  ]  ", OS_LINE_MSGBUF_OPEN, ""),
    LINE_CASE("the host's texts", "\n Dec 25 2026    01:02:03", OS_LINE_BUILD, "Dec 25 2026",
              "01:02:03"),
    LINE_CASE("blank lines before and after",
              "\n ON_SCHEDULE_NO_TASK_RESUME: bWaitingTaskCount= 4 \n", OS_LINE_NO_TASK_RESUME,
              uint8_t{4}),
    LINE_CASE("fields of one digit each, 0 and 9 among them",
              "\n [0] T 0 E 1 [1] T 2 E 3 [2] T 4 E 5 [3] T 6 E 9", OS_LINE_TCB_TIMERS, 0u,
              uint8_t{1}, 2u, uint8_t{3}, 4u, uint8_t{5}, 6u, uint8_t{9}),
    LINE_CASE("the last of them of two digits",
              "\n [0] T 0 E 1 [1] T 2 E 3 [2] T 4 E 5 [3] T 6 E 10", OS_LINE_TCB_TIMERS, 0u,
              uint8_t{1}, 2u, uint8_t{3}, 4u, uint8_t{5}, 6u, uint8_t{10}),
    LINE_CASE("the first of them of two digits",
              "\n [0] T 10 E 1 [1] T 2 E 3 [2] T 4 E 5 [3] T 6 E 9", OS_LINE_TCB_TIMERS, 10u,
              uint8_t{1}, 2u, uint8_t{3}, 4u, uint8_t{5}, 6u, uint8_t{9}),
    LINE_CASE("one digit beside a count printed negative",
              "\n # ON_OS_SET_TIMER: cur[1]  |  Ticks= -1 ", OS_LINE_SET_TIMER, uint8_t{1},
              4294967295u),
    LINE_CASE("a switch's first line", "\n\n == ON_SCHEDULE_ENTRY: cur[3]  |  OS.NotifyCount= 0 ",
              OS_LINE_SCHEDULE_ENTRY, uint8_t{3}, uint8_t{0}),
    LINE_CASE("its count of three digits",
              "\n\n == ON_SCHEDULE_ENTRY: cur[3]  |  OS.NotifyCount= 255 ", OS_LINE_SCHEDULE_ENTRY,
              uint8_t{3}, uint8_t{255}),
};

TEST(TraceWriter, WritesEveryLineByItsIdAsItsFormatSays)
{
    for (const LineCase& c : LINE_CASES) {
        harness::Reset();
        EXPECT_EQ(harness::Capture(c.byLine), c.expected) << c.name << " (OS_TraceLine)";
        EXPECT_EQ(OS_TraceError(), 0) << c.name;
        EXPECT_EQ(harness::Capture(c.general), c.expected) << c.name << " (OS_TraceById)";
        EXPECT_EQ(OS_TraceError(), 0) << c.name;
    }
}

// The line case that the task writes in a run, between two lines of its own.
const LineCase* line_in_run;
constexpr const char* BEFORE_LINE = "\n<<";
constexpr const char* AFTER_LINE = ">>";

void WriteLineInRun(void)
{
    OS_Trace("%s", BEFORE_LINE);
    line_in_run->byLine();
    OS_Trace("%s", AFTER_LINE);
    OS_Terminate();
}

// In a run the kernel's call sites compose a line straight into the buffer of the run: the same
// bytes, in their place among the run's other lines.
TEST(TraceWriter, WritesEveryLineInARunAsOutsideOne)
{
    for (const LineCase& c : LINE_CASES) {
        harness::Reset();
        harness::SetBodies(WriteLineInRun, WriteLineInRun, WriteLineInRun, WriteLineInRun);
        line_in_run = &c;
        const std::string trace = harness::RunKernel();
        EXPECT_EQ(OS_TraceError(), 0) << c.name;
        const size_t begin = trace.find(BEFORE_LINE);
        ASSERT_NE(begin, std::string::npos) << c.name;
        const size_t from = begin + std::string(BEFORE_LINE).size();
        const size_t end = trace.find(AFTER_LINE, from);
        ASSERT_NE(end, std::string::npos) << c.name;
        EXPECT_EQ(trace.substr(from, end - from), c.expected) << c.name;
    }
}

TEST(TraceWriter, WritesNothingForAnIdOutsideTheTable)
{
    harness::Reset();
    EXPECT_EQ(harness::Capture([] { OS_TraceById(OS_LINE_NONE); }), "");
    EXPECT_EQ(harness::Capture([] { OS_TraceById(OS_LINE_LAST + 1, 1, 2, 3); }), "");
}

// A line of the table can be written only with its fields: these are checked when it is
// compiled.
static_assert(OS_LineArgumentsFit<OS_LINE_SCHEDULE_ENTRY, uint8_t, uint8_t>());
static_assert(!OS_LineArgumentsFit<OS_LINE_SCHEDULE_ENTRY, uint8_t>());
static_assert(!OS_LineArgumentsFit<OS_LINE_SCHEDULE_ENTRY, uint8_t, uint8_t, uint8_t>());
static_assert(!OS_LineArgumentsFit<OS_LINE_MSGBUF_OPEN, int>());
static_assert(!OS_LineArgumentsFit<OS_LINE_TIMER_OPEN, const char*>());
static_assert(!OS_LineArgumentsFit<OS_LINE_TIMER_OPEN, uint64_t>());
static_assert(!OS_LineArgumentsFit<OS_LINE_NONE>());

struct AppCase {
    const char* name;
    const char* expected;
    void (*write)(void);
};

#define APP_CASE(name, expected, ...)                                                              \
    AppCase                                                                                        \
    {                                                                                              \
        name, expected, [] { OS_Trace(__VA_ARGS__); }                                              \
    }

// A null string, which the C libraries print as "(null)", known to the compiler only at run time.
__attribute__((noinline)) const char* NullText(void)
{
    return nullptr;
}

const std::string LONG_TEXT(5000, 'y'); // longer than any trace buffer
const std::string LONG_LINE = "<" + LONG_TEXT + ">";

const AppCase APP_CASES[] = {
    APP_CASE("plain text", "\n } ", "\n } "),
    APP_CASE("empty format", "", "%s", ""),
    APP_CASE("numbers of every width", "\n a= 0 b= 7 c= 42 d= 255 e= 1000 ",
             "\n a= %d b= %d c= %d d= %d e= %d ", 0, 7, 42, 255, 1000),
    APP_CASE("negative numbers and the extremes", "-1 -10 -2147483648 2147483647", "%d %d %d %d",
             -1, -10, INT_MIN, INT_MAX),
    APP_CASE("conversions side by side", "[12][]ab%", "[%d%d][%s]%s%s%%", 1, 2, "", "a", "b"),
    APP_CASE("conversions that vfprintf prints", "\n ff    42 q 7  |-0012| ",
             "\n %x %5d %c %-3d|%05d| ", 255, 42, 'q', 7, -12),
    APP_CASE("longs beside ints", "T 40000[3]-2147483649%", "T %ld[%d]%ld%%", 40000L, 3,
             -2147483649L),
    APP_CASE("a null string", "<(null)> 5", "<%s> %d", NullText(), 5),
    APP_CASE("a string longer than the buffer", LONG_LINE.c_str(), "<%s>", LONG_TEXT.c_str()),
};

TEST(TraceWriter, ComposesApplicationLinesAsPrintfWould)
{
    for (const AppCase& c : APP_CASES) {
        harness::Reset();
        EXPECT_EQ(harness::Capture(c.write), c.expected) << c.name;
        EXPECT_EQ(OS_TraceError(), 0) << c.name;
    }
}

// A line's arguments are evaluated once, as in any call, whether or not a stream takes it; the
// clock of a timer dump is one that has effects.
TEST(TraceWriter, EvaluatesEachArgumentOnceWithOrWithoutAStream)
{
    static uint8_t n;
    static uint8_t m;
    harness::Reset();
    n = 0;
    m = 0;
    fp = nullptr;
    OS_TraceLine<OS_LINE_SCHEDULE_ENTRY>(++n, m += 10);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(m, 10);
    EXPECT_EQ(harness::Capture([] { OS_TraceLine<OS_LINE_SCHEDULE_ENTRY>(++n, m += 10); }),
              "\n\n == ON_SCHEDULE_ENTRY: cur[2]  |  OS.NotifyCount= 20 ");
    EXPECT_EQ(n, 2);
    EXPECT_EQ(m, 20);
}

#if defined(COOPKERNEL_TRACE_PLANS)
// A line's plan: the bytes of fixed text before each conversion, the conversion and its field,
// and the most bytes the line writes, made when the kernel is compiled.
TEST(TraceWriter, PlansEachLineFromItsFormatAndFields)
{
    constexpr TracePlan entry = os_trace_plan_v<OS_LINE_SCHEDULE_ENTRY>;
    static_assert(entry.most == 29 + 11 + 22 + 11 + 1);
    EXPECT_EQ(entry.piece[0].text, 29);
    EXPECT_EQ(entry.piece[0].conversion, 'd');
    EXPECT_EQ(entry.piece[0].field, 't');
    EXPECT_EQ(entry.piece[1].text, 22);
    EXPECT_EQ(entry.piece[1].field, 'b');
    EXPECT_EQ(entry.piece[2].text, 1);
    EXPECT_EQ(entry.piece[2].conversion, '\0');
    // A name reserves its longest, ERR_ALL_TASKS_BLOCKED.
    constexpr TracePlan err = os_trace_plan_v<OS_LINE_CP_ERR>;
    EXPECT_EQ(err.most, 14 + 11 + 36 + 21 + 1);
    EXPECT_EQ(err.piece[1].conversion, 's');
    EXPECT_EQ(err.piece[1].field, 'E');
    constexpr TracePlan close = os_trace_plan_v<OS_LINE_DUMP_CLOSE>;
    EXPECT_EQ(close.most, 3);
    EXPECT_EQ(close.piece[0].conversion, '\0');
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

// How many switch points task 0 passes in its loop before it terminates the run.
int switchesToPass;

// Task 0 passes switchesToPass switch points in its loop, then terminates the run; the others
// stop: some 100 bytes of trace a switch point, most of it switch lines.
void YieldThenTerminate(void)
{
    static int switches;
    switches = 0;
    OS_TASK_SWITCH;
    for (;;) {
        if (++switches > switchesToPass)
            OS_Terminate();
        OS_TASK_SWITCH;
    }
}

// A run of task 0's switch points, 300 of them (some 30 kB) unless told otherwise.
void SwitchingRun(int switches = 300)
{
    harness::Reset();
    switchesToPass = switches;
    harness::SetBodies(YieldThenTerminate, harness::StopForever, harness::StopForever,
                       harness::StopForever);
}

constexpr const char* RUN_END = "\n >> ON_EXECUTE_TERMINATE_OS: >> ";
constexpr const char* SWITCH_LINE = "\n\n == ON_SCHEDULE_ENTRY: cur[0]  |  OS.NotifyCount= 0 ";

TEST(TraceWriter, HandsARunToTheStreamInWholeBuffersAndAllOfItByTheRunsEnd)
{
    // Some 290 kB, several times the kernel's own buffer (64 KiB unless it is built smaller).
    SwitchingRun(3000);
    RecordInto(SIZE_MAX, Buffering::None);
    OS_Execute();
    std::string trace = recorder.bytes;
    std::vector<size_t> writes = recorder.writes;
    CloseRecorder();

    EXPECT_EQ(OS.ExceptionCode, ERR_VOID);
    EXPECT_EQ(harness::Count(trace, SWITCH_LINE), 3001u); // the first pass and 3000 in the loop
    ASSERT_GE(trace.size(), 290000u);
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
    OS_PostMessage('E'); // outside a run: the post line and the dump's three lines, each at once
    EXPECT_EQ(recorder.writes, (std::vector<size_t>{46, 37, 81, 3}));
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
