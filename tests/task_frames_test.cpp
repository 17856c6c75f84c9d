// SPDX-License-Identifier: MIT
// task_frames_test.cpp - automatic variables of task bodies survive switch points: a table of
// bodies that keep counters, a pointer into a global array, a small struct, an array, switch
// points in functions the body calls with locals at every depth, a static variable all tasks
// change, and a value the compiler hoists, each run by all four tasks at once, so that every
// task's frame lies where the others have just run; and the stretch that does not fit its save
// area, in one frame or in several.
#include "harness.h"
#include "os_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace harness;

// GCC warns that locals kept across a switch point might be clobbered by longjmp. They are not:
// a task runs no code between the setjmp of its switch point and the longjmp that resumes it,
// and its frame is put back before that longjmp.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wclobbered"
#endif

namespace
{

constexpr int kPasses = 6; // switch points each body passes

// What each task reports when its body is done, and how many bodies are done.
std::string report[NUM_TASKS];
unsigned done;
unsigned mismatches; // values found changed after a switch point

// A function the compiler cannot see through, so that what it is given lives in memory.
__attribute__((noinline)) void Touch(volatile void* p)
{
    asm volatile("" : : "r"(p) : "memory");
}

// Records a body's result and stops the task; the last body done terminates the run.
void Finish(uint8_t me, long value)
{
    report[me] = std::to_string(value);
    if (++done == NUM_TASKS)
        OS_Terminate();
}

#define FINISH_AND_STOP(me, value)                                                                 \
    do {                                                                                           \
        Finish(me, value);                                                                         \
        STOP_FOREVER;                                                                              \
    } while (0)

// Counters in memory: a volatile counter and a running sum, different in every task.
void Counters(void)
{
    const uint8_t me = OS.CurrentTask;
    volatile int count = 0;
    volatile long sum = 100 * me;
    for (int i = 0; i < kPasses; i++) {
        count = count + 1;
        sum = sum + me + 1;
        OS_TASK_SWITCH;
        if (count != i + 1)
            mismatches++;
    }
    FINISH_AND_STOP(me, sum * 10 + count);
}

// A pointer into a global array, advanced over the task's own row at every pass.
int rows[NUM_TASKS][kPasses];
void PointerIntoGlobals(void)
{
    const uint8_t me = OS.CurrentTask;
    int* volatile p = &rows[me][0];
    for (int i = 0; i < kPasses; i++) {
        int* q = p;
        *q = me * 10 + i;
        p = q + 1;
        OS_TASK_SWITCH;
        if (p != &rows[me][i + 1])
            mismatches++;
    }
    long total = 0;
    for (int v : rows[me])
        total += v;
    FINISH_AND_STOP(me, total + (p - &rows[me][0]) * 1000);
}

// A small struct whose address a callee sees, filled anew at every pass.
struct Reading {
    uint8_t task;
    uint32_t count;
    char tag[6];
};
void SmallStruct(void)
{
    const uint8_t me = OS.CurrentTask;
    Reading r = {me, 0, {'t', char('0' + me), 0, 0, 0, 0}};
    Touch(&r);
    for (int i = 0; i < kPasses; i++) {
        r.count += me + 1;
        Touch(&r);
        OS_TASK_SWITCH;
        Touch(&r);
        if (r.task != me || r.tag[1] != '0' + me)
            mismatches++;
    }
    FINISH_AND_STOP(me, r.task * 100 + r.count);
}

// The sum of an array's values.
template <typename T, size_t N> long Total(const T (&values)[N])
{
    long total = 0;
    for (T v : values)
        total += v;
    return total;
}

// An array of locals, one slot written per pass.
void LocalArray(void)
{
    const uint8_t me = OS.CurrentTask;
    int slots[kPasses] = {};
    Touch(slots);
    for (int i = 0; i < kPasses; i++) {
        slots[i] = (me + 1) * (i + 1);
        Touch(slots);
        OS_TASK_SWITCH;
    }
    FINISH_AND_STOP(me, Total(slots));
}

// Many live values at once, so that the compiler spills some of them to the frame.
void SpilledValues(void)
{
    const uint8_t me = OS.CurrentTask;
    long a = me, b = me * 2, c = me * 3, d = me * 4, e = me * 5, f = me * 6, g = me * 7, h = me * 8,
         k = me * 9, m = me * 10, n = me * 11, o = me * 12;
    for (int i = 0; i < kPasses; i++) {
        a += b, b += c, c += d, d += e, e += f, f += g, g += h, h += k, k += m, m += n, n += o;
        o += 1;
        OS_TASK_SWITCH;
    }
    FINISH_AND_STOP(me, (a + b + c + d + e + f + g + h + k + m + n + o) % 1000000);
}

// A large array of locals, which puts this task's frame far below the others': a switch from a
// task with a small frame to this one puts it back over the stretch where the scheduler ran.
void LargeArray(void)
{
    const uint8_t me = OS.CurrentTask;
    long slots[48];
    for (int i = 0; i < 48; i++)
        slots[i] = me * 1000 + i;
    Touch(slots);
    for (int i = 0; i < kPasses; i++) {
        slots[i * 8] += 1;
        Touch(slots);
        OS_TASK_SWITCH;
    }
    FINISH_AND_STOP(me, Total(slots));
}

// Switch points two and three calls down from the body, each level with locals of its own that
// it checks after every switch point: the whole stretch from the task function down is kept.
__attribute__((noinline)) long InnerSwitch(uint8_t me, int pass)
{
    volatile long inner[2] = {me * 7L, pass * 11L};
    Touch(inner);
    OS_TASK_SWITCH;
    Touch(inner);
    if (inner[0] != me * 7L || inner[1] != pass * 11L)
        mismatches++;
    return inner[0] + inner[1];
}

__attribute__((noinline)) long MiddleSwitch(uint8_t me, int pass)
{
    volatile int middle = me * 100 + pass;
    const long inner = InnerSwitch(me, pass);
    OS_TASK_SWITCH;
    if (middle != me * 100 + pass)
        mismatches++;
    return inner + middle;
}

void NestedSwitchPoints(void)
{
    const uint8_t me = OS.CurrentTask;
    volatile long outer = me;
    long total = 0;
    for (int i = 0; i < kPasses; i++) {
        total += MiddleSwitch(me, i);
        outer = outer + 1;
    }
    FINISH_AND_STOP(me, total + outer * 1000);
}

// A static variable that every task changes between its switch points: after each switch point
// a task reads what the others wrote meanwhile, not what it read or wrote itself before, which
// is what a compiler that took the resumption for the save's immediate return would keep. Four
// tasks of six passes each add 1 per pass, so each reads 24 after its last switch point.
unsigned sharedTurns;
void SharedStatic(void)
{
    const uint8_t me = OS.CurrentTask;
    for (int i = 0; i < kPasses; i++) {
        sharedTurns = sharedTurns + 1;
        OS_TASK_SWITCH;
    }
    FINISH_AND_STOP(me, static_cast<long>(sharedTurns));
}

using Body = void (*)(void);
struct FrameCase {
    const char* name;
    Body body;
    const char* expected; // "task 0, task 1, task 2, task 3: results" and the run's code
};

// Results worked out by hand from each body's loop.
const FrameCase kFrameCases[] = {
    {"Counters", Counters, "6 66 1126 2186 3246 mismatches=0 code=0"},
    {"PointerIntoGlobals", PointerIntoGlobals, "6 6015 6075 6135 6195 mismatches=0 code=0"},
    {"SmallStruct", SmallStruct, "6 6 112 218 324 mismatches=0 code=0"},
    {"LocalArray", LocalArray, "6 21 42 63 84 mismatches=0 code=0"},
    {"SpilledValues", SpilledValues, "6 63 4623 9183 13743 mismatches=0 code=0"},
    // Per pass 107 * task + 12 * pass, over six passes; outer ends at task + 6.
    {"NestedSwitchPoints", NestedSwitchPoints, "6 6180 7822 9464 11106 mismatches=0 code=0"},
    {"SharedStatic", SharedStatic, "6 24 24 24 24 mismatches=0 code=0"},
};

// Runs a body in each task and prints the reports, the mismatches and the exception code.
void RunBodies(Body task0, Body task1, Body task2, Body task3)
{
    Reset();
    for (auto& r : report)
        r.clear();
    done = 0;
    mismatches = 0;
    sharedTurns = 0;
    SetBodies(task0, task1, task2, task3);
    RunKernel();
    std::string line = std::to_string(kPasses);
    for (const auto& r : report)
        line += " " + r;
    line += " mismatches=" + std::to_string(mismatches);
    line += " code=" + std::to_string(OS.ExceptionCode);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::exit(0);
}

void RunAllFour(Body body)
{
    RunBodies(body, body, body, body);
}

class TaskFrames : public ::testing::TestWithParam<FrameCase>
{
};

// In a child process, so that a body whose frame was overwritten fails its case, crash or not.
TEST_P(TaskFrames, LocalsKeepTheirValuesAcrossSwitchPoints)
{
    const FrameCase& c = GetParam();
    EXPECT_EXIT(RunAllFour(c.body), ::testing::ExitedWithCode(0),
                std::string("^") + c.expected + "\n$");
}

INSTANTIATE_TEST_SUITE_P(Bodies, TaskFrames, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames of different sizes taking turns: each resumed task's frame is larger or smaller than
// the one of the task that left, and each body keeps its values (results as in the table,
// LargeArray's 48000 * task + 1134).
TEST(TaskFrames, FramesOfDifferentSizesTakingTurnsKeepTheirValues)
{
    EXPECT_EXIT(RunBodies(Counters, LargeArray, SmallStruct, LargeArray),
                ::testing::ExitedWithCode(0), "^6 66 49134 218 145134 mismatches=0 code=0\n$");
}

// ---- A loop-invariant address kept by the compiler in the frame ------------------------------

int someGlobal = 7;
unsigned passes;

// A timer task without automatic variables of its own, beside tasks that wait on messages and
// semaphores: what the compiler keeps in its frame must survive the others' slices.
void TimedWriter(void)
{
    for (;;) {
        OS_WaitTimer(5);
        OS_TASK_SWITCH;
        CP_MSGBUF();
        OS_Trace("\n writer: tick %d global %d ", (int)OS_PeekTick(), someGlobal);
        passes++;
        if (OS_PeekTick() >= 40)
            OS_Terminate();
    }
}
// The others wait on messages and a semaphore that never come, and time out.
void MessageWaiter(void)
{
    for (;;) {
        OS_WaitMessage('m', 3);
        OS_TASK_SWITCH;
        CP_MSGBUF();
    }
}
void UntimedMessageWaiter(void)
{
    for (;;) {
        OS_WaitMessage('n', 0);
        OS_TASK_SWITCH;
    }
}
void SemWaiter(void)
{
    for (;;) {
        OS_WaitSem(1, 4);
        OS_TASK_SWITCH;
        CP_SEM();
    }
}

void RunTimedWriter(void)
{
    Reset();
    passes = 0;
    SetBodies(TimedWriter, MessageWaiter, UntimedMessageWaiter, SemWaiter);
    std::string trace = RunKernel();
    std::fprintf(stderr, "passes=%u code=%d lines=%zu\n", passes, OS.ExceptionCode,
                 Count(trace, "\n writer: tick "));
    std::exit(0);
}

TEST(TaskFrames, ValueTheCompilerKeepsInTheFrameSurvivesOtherTasksSlices)
{
    EXPECT_EXIT(RunTimedWriter(), ::testing::ExitedWithCode(0), "^passes=8 code=0 lines=8\n$");
}

// ---- A frame larger than its save area -------------------------------------------------------

// A body whose frame holds more than the save area: a local array of FRAME_ROOM bytes.
void TooBig(void)
{
    volatile char big[FRAME_ROOM];
    big[0] = 1;
    Touch(big);
    OS_TASK_SWITCH;
    Note(); // never reached: the frame could not be kept
    STOP_FOREVER;
}

// Two calls down, each frame holding 5/8 of the save area: each fits alone, the stretch does not.
__attribute__((noinline)) void TooBigBelow(void)
{
    volatile char lower[FRAME_ROOM * 5 / 8];
    lower[0] = 1;
    Touch(lower);
    OS_TASK_SWITCH;
}

__attribute__((noinline)) void TooBigAbove(void)
{
    volatile char upper[FRAME_ROOM * 5 / 8];
    upper[0] = 1;
    Touch(upper);
    TooBigBelow();
}

void TooBigNested(void)
{
    TooBigAbove();
    Note(); // never reached: the stretch could not be kept
    STOP_FOREVER;
}

// A body whose frame holds half the save area and checks it after every switch point.
void HalfFull(void)
{
    volatile char half[FRAME_ROOM / 2];
    for (unsigned i = 0; i < sizeof half; i++)
        half[i] = static_cast<char>(i * 7 + OS.CurrentTask);
    for (int pass = 0; pass < 3; pass++) {
        if (pass == 0 && OS.CurrentTask == 0)
            OS_StartTask(3); // ready, but a task without a saved frame is never resumed
        OS_TASK_SWITCH;
        for (unsigned i = 0; i < sizeof half; i++)
            if (half[i] != static_cast<char>(i * 7 + OS.CurrentTask))
                mismatches++;
        Note();
    }
    if (++done == NUM_TASKS)
        OS_Terminate();
    STOP_FOREVER;
}

// The overflow line from the start of the trace's overflow report to the end of its dump.
std::string OverflowReport(const std::string& trace)
{
    const size_t at = trace.find("\n #  -->  ON_OS_FRAME_OVFL: ");
    if (at == std::string::npos)
        return "";
    const size_t end = trace.find("ERR_FRAME_OVFL ", at);
    return end == std::string::npos ? trace.substr(at) : trace.substr(at, end + 15 - at);
}

class FrameOverflow : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Reset();
        done = 0;
        mismatches = 0;
    }
};

// A stretch larger than the room, in the task function's own frame or in two frames below it.
class StretchOverflow : public FrameOverflow, public ::testing::WithParamInterface<Body>
{
};

TEST_P(StretchOverflow, AStretchLargerThanItsRoomEndsTheRunWithItsOwnCode)
{
    SetBodies(GetParam(), StopForever, StopForever, StopForever);
    const std::string trace = RunKernel();

    EXPECT_EQ(OS.ExceptionCode, ERR_FRAME_OVFL);
    EXPECT_EQ(Marks(), "");
    const std::string report = OverflowReport(trace);
    // The frame's size depends on the compiler; it is larger than the array that alone fills
    // the room, and everything else in the report is fixed.
    const std::string head = "\n #  -->  ON_OS_FRAME_OVFL: cur[0]  |  frame= ";
    const std::string tail = "  |  room= " + std::to_string(FRAME_ROOM) +
                             " \n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_FRAME_OVFL ";
    ASSERT_EQ(report.rfind(head, 0), 0u) << trace;
    ASSERT_GT(report.size(), head.size() + tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    const int frame = std::stoi(report.substr(head.size()));
    EXPECT_GT(frame, FRAME_ROOM);
    EXPECT_LT(frame, 2 * FRAME_ROOM);
    // The run ends there: the report is followed by the return to OS_Execute and its end.
    EXPECT_NE(trace.find(tail + "\n ON_EXECUTE_SETJMP_ENTRY: setjmp() "), std::string::npos);
    EXPECT_EQ(Count(trace, "ON_SCHEDULE_ENTRY"), 3u); // tasks 3, 2, 1 only
}

INSTANTIATE_TEST_SUITE_P(Stretches, StretchOverflow, ::testing::Values(TooBig, TooBigNested),
                         [](const auto& info) {
                             return std::string(info.param == TooBig ? "OneFrame" : "ThreeFrames");
                         });

TEST_F(FrameOverflow, ATaskWhoseFrameOverflowedDuringStartUpIsNeverResumed)
{
    SetBodies(HalfFull, HalfFull, HalfFull, TooBig);
    const std::string trace = RunKernel();

    EXPECT_EQ(Count(trace, "ON_OS_FRAME_OVFL"), 1u);
    EXPECT_NE(trace.find("\n #  -->  ON_OS_FRAME_OVFL: cur[3]  |  frame= "), std::string::npos);
    // Start-up goes on with tasks 2, 1 and 0; task 3, started again by task 0, is never resumed,
    // so they alone run, three passes each, and end in ERR_ALL_TASKS_BLOCKED once all three
    // have stopped.
    EXPECT_EQ(Marks(), "0/VOID 1/VOID 2/VOID 0/VOID 1/VOID 2/VOID 0/VOID 1/VOID 2/VOID");
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(OS.ExceptionCode, ERR_ALL_TASKS_BLOCKED);
    EXPECT_EQ(OS_PeekFrameSize(3), 0u);
    EXPECT_GT(OS_PeekFrameSize(0), FRAME_ROOM / 2);
}

// ---- The copy of a small frame ------------------------------------------------------------------

// Which sizes a switch copies inline, and for each of those that the copy moves exactly the
// frame's words: every word from the first to the last, none before or after it.
TEST(TaskFrames, ASmallFrameIsCopiedWordForWordAndNothingAroundIt)
{
    constexpr uintptr_t w = sizeof(uintptr_t);
    const struct {
        uintptr_t size;
        bool small;
    } cases[] = {{0, false},        {w, false},     {2 * w, true},       {3 * w, true},
                 {4 * w, true},     {5 * w, true},  {6 * w, true},       {7 * w, true},
                 {8 * w, true},     {9 * w, false}, {FRAME_ROOM, false}, {~uintptr_t{0}, false},
                 {0 - 2 * w, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("frame of " + std::to_string(c.size) + " bytes");
        EXPECT_EQ(OS_IsSmallFrame(c.size), c.small);
#if defined(COOPKERNEL_ASAN)
        (void)c.small; // the sanitizer's build copies every frame word by word, out of line
#else
        if (!c.small)
            continue;
        constexpr uintptr_t kGuard = 0x5a5a5a5a;
        uintptr_t from[10];
        uintptr_t to[10];
        for (uintptr_t i = 0; i < 10; i++) {
            from[i] = 100 + i;
            to[i] = kGuard;
        }
        OS_CopySmallFrame(to + 1, from + 1, c.size);
        const uintptr_t n = c.size / w;
        for (uintptr_t i = 0; i < 10; i++)
            EXPECT_EQ(to[i], i >= 1 && i <= n ? 100 + i : kGuard) << "word " << i;
#endif
    }
}

// ---- The sanitizer's view of a resumed frame ---------------------------------------------------

#if defined(COOPKERNEL_ASAN)
volatile int overrunAt = 8; // one past the end of the array below, unknown to the compiler

// Writes one past the end of a local array after a switch point: the red zone behind the array
// must be poisoned again when the task is resumed.
void OverrunAfterSwitch(void)
{
    volatile char slots[8] = {};
    Touch(slots);
    OS_TASK_SWITCH;
    // Through a pointer the compiler cannot follow, so that only AddressSanitizer sees the
    // overrun (the undefined-behaviour sanitizer would report it first otherwise).
    volatile char* p = slots;
    asm volatile("" : "+r"(p));
    p[overrunAt] = 1;
    OS_Terminate();
}

void RunOverrun(void)
{
    Reset();
    SetBodies(OverrunAfterSwitch, StopForever, StopForever, StopForever);
    RunKernel();
    std::fprintf(stderr, "ended with code %d\n", OS.ExceptionCode);
    std::exit(0);
}

TEST(TaskFramesUnderSanitizer, AnOverrunOfALocalArrayAfterASwitchPointIsReported)
{
    EXPECT_DEATH(RunOverrun(), "AddressSanitizer: stack-buffer-overflow");
}
#endif

} // namespace
