// SPDX-License-Identifier: MIT
// random_program.cpp - decoding of program bytes, the step interpreter of the four tasks, the
// scripted hooks that deliver ticks and interrupt-side signals, and the checker with its model.
//
// The model knows only what the buffer and semaphore operations mean: the interpreter applies
// each operation to the model just before it calls the kernel, and the checker applies the takes
// that the scheduler's dispatch reports in the trace. After every trace write the kernel's buffer
// and counts must equal the model's.
#include "random_program.h"

#include "coopkernel.h"
#include "harness.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace rp
{

void (*tamper)(void);
bool checking = true;

namespace
{

// ---- Programs ----------------------------------------------------------------------------------

enum Op : uint8_t {
    SWITCH,
    STOP_CURRENT,
    STOP_TASK,
    START_TASK,
    START_BACKGROUND,
    NOTIFY,
    NOTIFY_BURST,
    SET_TIMER,
    WAIT_TIMER,
    CLEAR_TIMER,
    PEEK_TIMER,
    HALT,
    INIT_SEM,
    CLEAR_SEM,
    SIGNAL_SEM,
    SIGNAL_SEM_ISR,
    WAIT_SEM,
    PEEK_SEM,
    TEST_SEM_OVFL,
    POST,
    WAIT_MESSAGE,
    GET_MESSAGE,
    PEEK_MESSAGE,
    CLEAR_MESSAGE,
    MESSAGE_COUNT,
    MAILBOX_SPACE,
    CLEAR_BUFFER,
    DUMP,
    TERMINATE,
    RETURN,
};

// Operations weighted by how often a program uses them: one slot of the table each time.
// clang-format off
constexpr Op OPS[] = {
    SWITCH, SWITCH, SWITCH, SWITCH, SWITCH, SWITCH, SWITCH, SWITCH,
    STOP_CURRENT, STOP_TASK, STOP_TASK,
    START_TASK, START_TASK, START_TASK, START_BACKGROUND, START_BACKGROUND, START_BACKGROUND,
    NOTIFY, NOTIFY_BURST,
    SET_TIMER, WAIT_TIMER, WAIT_TIMER, WAIT_TIMER, CLEAR_TIMER, PEEK_TIMER, HALT,
    INIT_SEM, INIT_SEM, CLEAR_SEM, SIGNAL_SEM, SIGNAL_SEM, SIGNAL_SEM, SIGNAL_SEM_ISR,
    WAIT_SEM, WAIT_SEM, WAIT_SEM, PEEK_SEM, TEST_SEM_OVFL,
    POST, POST, POST, POST, WAIT_MESSAGE, WAIT_MESSAGE, WAIT_MESSAGE,
    GET_MESSAGE, GET_MESSAGE, PEEK_MESSAGE, CLEAR_MESSAGE, MESSAGE_COUNT, MAILBOX_SPACE,
    CLEAR_BUFFER, DUMP, TERMINATE, RETURN,
};
// clang-format on

// Argument tables: mostly valid values, some invalid IDs and the edge values.
constexpr uint8_t TASK_IDS[] = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 4, 255};
constexpr uint8_t SEM_IDS[] = {0, 1, 2, 0, 1, 2, 3, 4, 0, 1, 5, 255};
constexpr uint8_t MESSAGES[] = {'A', 'B', 'C', 'G', 'A', 'B', 'x', 0};
constexpr uint8_t SEM_COUNTS[] = {0, 1, 2, 3, 253, 254, 255};
constexpr uint32_t TICKS[] = {0, 1, 2, 3, 20};

enum HookAction : uint8_t { NOTHING, TICK, SIGNAL_ISR };
constexpr HookAction ENTRY_ACTIONS[] = {NOTHING, NOTHING, NOTHING, NOTHING,
                                        TICK,    TICK,    TICK,    SIGNAL_ISR};
constexpr HookAction IDLE_ACTIONS[] = {NOTHING, TICK, TICK, TICK, TICK, TICK, SIGNAL_ISR, TICK};

constexpr unsigned MAX_STEPS = 16;      // steps in one task's program, repeated for ever
constexpr unsigned MAX_HOOK_STEPS = 16; // actions in each hook's script, repeated for ever
constexpr unsigned STEP_LIMIT = 500;    // interpreter steps in one kernel run
constexpr unsigned HOOK_LIMIT = 120;    // hook calls in one run: every scheduler pass needs one

struct Step {
    Op op;
    uint8_t arg;    // index into the argument table the operation uses
    uint32_t ticks; // timeout or timer value
    bool switchAfter;
};

struct HookStep {
    HookAction action;
    uint8_t sid;
};

struct Program {
    Step steps[NUM_TASKS][MAX_STEPS];
    uint8_t length[NUM_TASKS];
    HookStep entry[MAX_HOOK_STEPS];
    HookStep idle[MAX_HOOK_STEPS];
    uint8_t entryLength;
    uint8_t idleLength;
    uint8_t runs;
};

template <typename T, size_t N> T Pick(const T (&table)[N], uint8_t byte)
{
    return table[byte % N];
}

class Reader
{
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Next()
    {
        return at_ < size_ ? data_[at_++] : 0;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

bool WaitsOrStops(Op op)
{
    return op == WAIT_TIMER || op == WAIT_SEM || op == WAIT_MESSAGE || op == STOP_CURRENT ||
           op == STOP_TASK;
}

void Decode(const uint8_t* data, size_t size, Program& p)
{
    Reader in(data, size);
    p.runs = 1 + (in.Next() & 1);
    for (uint8_t t = 0; t < NUM_TASKS; t++) {
        p.length[t] = 1 + in.Next() % MAX_STEPS;
        for (uint8_t i = 0; i < p.length[t]; i++) {
            Step& s = p.steps[t][i];
            s.op = Pick(OPS, in.Next());
            s.arg = in.Next();
            uint8_t extra = in.Next();
            s.ticks = Pick(TICKS, extra);
            // Waits and stops are mostly followed by a switch point, other steps seldom.
            s.switchAfter = WaitsOrStops(s.op) ? (extra >> 4) % 4 != 0 : (extra >> 4) % 8 == 7;
        }
    }
    p.entryLength = 1 + in.Next() % MAX_HOOK_STEPS;
    for (uint8_t i = 0; i < p.entryLength; i++) {
        uint8_t b = in.Next();
        p.entry[i] = HookStep{Pick(ENTRY_ACTIONS, b), Pick(SEM_IDS, b >> 3)};
    }
    p.idleLength = 1 + in.Next() % MAX_HOOK_STEPS;
    for (uint8_t i = 0; i < p.idleLength; i++) {
        uint8_t b = in.Next();
        p.idle[i] = HookStep{Pick(IDLE_ACTIONS, b), Pick(SEM_IDS, b >> 3)};
    }
}

// ---- Model of the buffer and the semaphores ----------------------------------------------------

struct Model {
    std::string messages;                 // the filled slots, slot 0 first
    uint8_t semaphores[NUM_SEMAPHORES]{}; // counts, saturating at 255
    uint8_t waitedSem[NUM_TASKS]{};       // the semaphore each task last began to wait for

    void Clear()
    {
        messages.clear();
        std::memset(semaphores, 0, sizeof semaphores);
    }

    // Removes the highest message of value msg, the last one moving into its place.
    bool Take(uint8_t msg)
    {
        size_t at = messages.find_last_of(static_cast<char>(msg));
        if (at == std::string::npos)
            return false;
        messages[at] = messages.back();
        messages.pop_back();
        return true;
    }

    // Removes every message of value msg, scanning from the top down.
    uint8_t TakeAll(uint8_t msg)
    {
        uint8_t removed = 0;
        for (size_t i = messages.size(); i-- > 0;) {
            if (static_cast<uint8_t>(messages[i]) == msg) {
                messages[i] = messages.back();
                messages.pop_back();
                removed++;
            }
        }
        return removed;
    }

    uint8_t Count(uint8_t msg) const
    {
        uint8_t n = 0;
        for (char c : messages)
            n += static_cast<uint8_t>(c) == msg ? 1 : 0;
        return n;
    }

    // A signal: one more, and a count at 254 or 255 ends at 255. True when it overflows.
    bool Signal(uint8_t sid)
    {
        bool overflow = semaphores[sid] >= SEM_MAX;
        semaphores[sid] = overflow ? 255 : semaphores[sid] + 1;
        return overflow;
    }
};

// ---- Interpreter, hooks and checker state: all static, nothing lives in a task frame -----------

Program program;
uint8_t pc[NUM_TASKS];
unsigned steps;
unsigned hookCalls;
uint8_t entryAt;
uint8_t idleAt;

Model model;
Report report;
unsigned runNumber;
unsigned hookedWrites;           // trace writes announced to the fault hook
bool ownGet;                     // a task's own OS_GetMessage is running
bool dispatchTakePending;        // the dispatch removed a message that its line has not named yet
bool initialised;                // OS_Init has run in this program
bool passBegun;                  // the run's first scheduling pass has written a line
int expectedLine = OS_LINE_NONE; // the line the next trace write must be, or none
int expectedCode = -1;           // the exception code the next write must show, or -1
std::string_view currentWrite;

// ---- The lines of the kernel's table --------------------------------------------------------

constexpr int MAX_FIELDS = 8;

// True when text is what format writes, its numbers into n (at most MAX_FIELDS): each %d a
// decimal number, each %s any text up to the fixed text that follows it.
bool MatchFormat(std::string_view text, const char* format, int* n)
{
    int fields = 0;
    for (const char* f = format; *f != '\0';) {
        if (*f != '%') {
            if (text.empty() || text.front() != *f)
                return false;
            text.remove_prefix(1);
            f++;
            continue;
        }
        const char conversion = f[1];
        f += 2;
        if (conversion == 'd') {
            size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
            const size_t digits = i;
            int value = 0;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits < 10)
                value = value * 10 + (text[i++] - '0');
            if (i == digits || fields == MAX_FIELDS)
                return false;
            n[fields++] = digits == 1 ? -value : value;
            text.remove_prefix(i);
        } else {
            const char* next = std::strchr(f, '%');
            std::string_view literal(f, next != nullptr ? static_cast<size_t>(next - f)
                                                        : std::strlen(f));
            const size_t end = literal.empty() ? text.size() : text.find(literal);
            if (end == std::string_view::npos)
                return false;
            text.remove_prefix(end);
        }
    }
    return text.empty();
}

// The line of the table that a trace write is, with its numbers; none for a write that is no
// line of the kernel's. The host's build line, texts only, is not looked for: no host runs here.
int LineOf(std::string_view text, int* n)
{
    for (int id = 1; id <= OS_LINE_LAST; id++)
        if (id != OS_LINE_BUILD && MatchFormat(text, OS_LineFormat(static_cast<uint8_t>(id)), n))
            return id;
    return OS_LINE_NONE;
}

#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void Fail(const char* format, ...)
{
    if (!checking || !report.failure.empty())
        return;
    char what[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    report.failure = "run " + std::to_string(runNumber) + ", trace write " +
                     std::to_string(report.writes) + ": " + what + "\n  at write: \"" +
                     std::string(currentWrite) + "\"";
}

void Expect(int line, int code = -1)
{
    expectedLine = line;
    expectedCode = code;
}

void ExpectException(uint8_t code)
{
    Expect(OS_LINE_CP_ERR, code);
}

// After a service call that returned: it must not have been expected to leave the task.
void ExpectationMet(void)
{
    if (expectedLine != OS_LINE_NONE)
        Fail("the call returned, but line %d (code %d) was due", expectedLine, expectedCode);
    expectedLine = OS_LINE_NONE;
}

bool ValidState(uint8_t state)
{
    switch (state) {
    case 0:
    case TS_RUN:
    case TS_STOP:
    case TS_RDY:
    case TS_RDY_HI:
    case TS_RDY_ON_TMR:
    case TS_RDY_ON_SEM:
    case TS_RDY_ON_MSG:
    case TS_WAIT:
    case TS_WAIT_SEM:
    case TS_DELAY:
    case TS_DELY_SEM:
    case TS_DELY_MSG:
        return true;
    default:
        return false;
    }
}

bool ValidCode(uint8_t code)
{
    return code == ERR_VOID || (code >= ERR_BAD_ID && code <= ERR_ISR_SEM_OVFL);
}

// The buffer as OS_Init and the buffer operations leave it, equal to the model's.
void CheckBuffer(void)
{
    if (OS.MessageBufIndex > MSGBUF_SIZE) {
        Fail("MessageBufIndex is %d", OS.MessageBufIndex);
        return;
    }
    for (uint8_t i = OS.MessageBufIndex; i < MSGBUF_SIZE; i++)
        if (OS.MessageBuf[i] != MSG_FREE)
            Fail("free slot %d holds %d", i, OS.MessageBuf[i]);
    if (OS.MessageBuf[MSGBUF_SIZE] != '\0')
        Fail("the character after the slots is %d", OS.MessageBuf[MSGBUF_SIZE]);
    if (!dispatchTakePending &&
        std::string_view(OS.MessageBuf, OS.MessageBufIndex) != model.messages)
        Fail("buffer holds \"%.*s\", the model \"%s\"", OS.MessageBufIndex, OS.MessageBuf,
             model.messages.c_str());
    if (model.messages.size() > report.fullestBuffer)
        report.fullestBuffer = static_cast<unsigned>(model.messages.size());
}

void CheckInvariants(void)
{
    if (initialised) // before the first OS_Init the buffer is zero, as at program start
        CheckBuffer();
    for (uint8_t s = 0; s < NUM_SEMAPHORES; s++)
        if (OS.Semaphore[s] != model.semaphores[s])
            Fail("semaphore %d is %d, the model's %d", s, OS.Semaphore[s], model.semaphores[s]);
    for (uint8_t t = 0; t < NUM_TASKS; t++)
        if (!ValidState(Task[t].State))
            Fail("task %d has state %d", t, Task[t].State);
    // The start-up slices' notifications add up until the first pass; from then on every pass
    // clears the count and the 25th notification ends the run.
    if (passBegun && OS.NotifyCount > NOTIFY_MAX + 1)
        Fail("NotifyCount is %d", OS.NotifyCount);
    if (!ValidCode(OS.ExceptionCode))
        Fail("ExceptionCode is %d", OS.ExceptionCode);
    if (OS.CurrentTask >= NUM_TASKS || OS.TaskToInit > NUM_TASKS ||
        (OS.CurrentRRTask >= NUM_TASKS && OS.CurrentRRTask != 255))
        Fail("CurrentTask %d, TaskToInit %d, CurrentRRTask %d", OS.CurrentTask, OS.TaskToInit,
             OS.CurrentRRTask);
}

bool PartOfBufferDump(int line)
{
    return line == OS_LINE_MSGBUF_OPEN || line == OS_LINE_MSGBUF_STATUS ||
           line == OS_LINE_MSGBUF_EMPTY || line == OS_LINE_MSGBUF_FULL ||
           line == OS_LINE_MSGBUF_FATAL || line == OS_LINE_DUMP_CLOSE;
}

// The two numbers of a dispatch line: the count left or the message, and the task.
bool DispatchNumbers(const int* n, int& value, int& tid)
{
    value = n[0];
    tid = n[1];
    return tid >= 0 && tid < NUM_TASKS;
}

// The dispatch took a semaphore: the task's, one less, and the line shows the count left.
void DispatchTookSemaphore(const int* n, Dispatch kind)
{
    report.dispatches |= kind;
    int count = 0;
    int tid = 0;
    if (!DispatchNumbers(n, count, tid)) {
        Fail("unreadable semaphore dispatch");
        return;
    }
    uint8_t sid = model.waitedSem[tid];
    if (model.semaphores[sid] == 0) {
        Fail("task %d took semaphore %d, which the model has at 0", tid, sid);
        return;
    }
    model.semaphores[sid]--;
    if (count != model.semaphores[sid])
        Fail("the dispatch line shows %d left, the model %d", count, model.semaphores[sid]);
}

void DispatchTookMessage(const int* n, Dispatch kind)
{
    report.dispatches |= kind;
    int msg = 0;
    int tid = 0;
    if (!DispatchNumbers(n, msg, tid) || !dispatchTakePending) {
        Fail("message dispatch without a removal before it");
        return;
    }
    dispatchTakePending = false;
    if (msg != Task[tid].Event)
        Fail("task %d took %d but waits for %d", tid, msg, Task[tid].Event);
    if (!model.Take(static_cast<uint8_t>(msg)))
        Fail("the dispatch took %d, which the model does not hold", msg);
}

// The lines a scheduling pass writes before its idle loop calls a hook.
bool WrittenByThePass(int line)
{
    switch (line) {
    case OS_LINE_RESUME_EVENT_PRIO:
    case OS_LINE_RESUME_RR:
    case OS_LINE_DISPATCH_SEM_SIGNALED:
    case OS_LINE_DISPATCH_MSG_FOUND:
    case OS_LINE_DISPATCH_SEM_TIMED:
    case OS_LINE_DISPATCH_MSG_TIMED:
    case OS_LINE_DISPATCH_TIMER_EXP:
    case OS_LINE_NO_TASK_RESUME:
    case OS_LINE_IDLE_ENTRY:
        return true;
    default:
        return false;
    }
}

// One trace write, with the kernel in the state in which it was written.
void Check(std::string_view text)
{
    currentWrite = text;
    report.trace.append(text);
    report.writes++;
    if (!checking)
        return;
    if (hookedWrites != report.writes)
        Fail("a trace write reached the stream in pieces or outside OS_Trace");

    int n[MAX_FIELDS] = {};
    const int line = LineOf(text, n);
    if (line == OS_LINE_NONE)
        Fail("a trace write that is no line of the kernel's table");

    if (expectedLine != OS_LINE_NONE) {
        if (line != expectedLine)
            Fail("expected line %d", expectedLine);
        else if (expectedCode >= 0 && OS.ExceptionCode != expectedCode)
            Fail("ExceptionCode is %d, %d was due", OS.ExceptionCode, expectedCode);
        expectedLine = OS_LINE_NONE;
    }

    // A dispatch that removed a message of value 0 writes no line for it: the get returned 0.
    if (dispatchTakePending && !PartOfBufferDump(line) && line != OS_LINE_DISPATCH_MSG_FOUND &&
        line != OS_LINE_DISPATCH_MSG_TIMED) {
        dispatchTakePending = false;
        if (!model.Take(0))
            Fail("the dispatch removed a message the model cannot name");
    }

    if (WrittenByThePass(line)) {
        passBegun = true;
        if (OS.NotifyCount != 0) // cleared as the pass began, and nothing in a pass notifies
            Fail("NotifyCount is %d within a scheduling pass", OS.NotifyCount);
    }

    switch (line) {
    case OS_LINE_INIT_ALL:
        model.Clear();
        initialised = true;
        passBegun = false;
        break;
    case OS_LINE_GET_SUCCESS:
        if (!ownGet) {
            if (dispatchTakePending)
                Fail("two removals by one dispatch");
            dispatchTakePending = true;
        }
        break;
    case OS_LINE_DISPATCH_MSG_FOUND:
        DispatchTookMessage(n, MSG_FOUND);
        break;
    case OS_LINE_DISPATCH_MSG_TIMED:
        DispatchTookMessage(n, MSG_TIMED);
        break;
    case OS_LINE_DISPATCH_SEM_SIGNALED:
        DispatchTookSemaphore(n, SEM_SIGNALED);
        break;
    case OS_LINE_DISPATCH_SEM_TIMED:
        DispatchTookSemaphore(n, SEM_TIMED);
        break;
    case OS_LINE_DISPATCH_TIMER_EXP:
        report.dispatches |= TIMER_EXP;
        break;
    default:
        break;
    }
    CheckInvariants();
}

ssize_t TraceWrite(void*, const char* data, size_t size)
{
    Check(std::string_view(data, size));
    return static_cast<ssize_t>(size);
}

bool CountWrite(void)
{
    hookedWrites++;
    return false;
}

// ---- Interpreted operations --------------------------------------------------------------------

uint8_t TaskId(uint8_t arg)
{
    uint8_t tid = Pick(TASK_IDS, arg);
    if (tid >= NUM_TASKS)
        ExpectException(ERR_BAD_ID);
    return tid;
}

// A semaphore ID from arg; false (with ERR_BAD_ID due) when it is not one.
bool SemId(uint8_t arg, uint8_t& sid)
{
    sid = Pick(SEM_IDS, arg);
    if (sid < NUM_SEMAPHORES)
        return true;
    ExpectException(ERR_BAD_ID);
    return false;
}

void Saw255(void)
{
    for (uint8_t count : model.semaphores)
        if (count == 255)
            report.semaphoreAt255 = true;
}

// An interrupt-side signal; one that reaches 255 within a run jumps to OS_Execute.
void SignalFromInterrupt(uint8_t sid)
{
    if (sid < NUM_SEMAPHORES) {
        if (model.Signal(sid))
            Expect(OS_LINE_SETJMP_ENTRY);
        Saw255();
    } else {
        ExpectException(ERR_BAD_ID);
    }
    OS_SignalSem_ISR(sid);
}

void CheckResult(const char* what, int got, int due)
{
    if (got != due)
        Fail("%s returned %d, the model says %d", what, got, due);
}

void Execute(uint8_t tid, const Step& s)
{
    uint8_t sid = 0;
    uint8_t msg = Pick(MESSAGES, s.arg);
    switch (s.op) {
    case SWITCH:
    case RETURN:
        break;
    case STOP_CURRENT:
        OS_StopCurrentTask();
        break;
    case STOP_TASK:
        OS_StopTask(TaskId(s.arg));
        break;
    case START_TASK:
        OS_StartTask(TaskId(s.arg));
        break;
    case START_BACKGROUND:
        OS_StartBackgroundTask(TaskId(s.arg));
        break;
    case NOTIFY:
        OS_NotifyEvent();
        break;
    case NOTIFY_BURST:
        for (uint8_t i = 0; i < 20 + s.arg % 5; i++)
            OS_NotifyEvent();
        break;
    case SET_TIMER:
        OS_SetTimer(s.ticks);
        break;
    case WAIT_TIMER:
        OS_WaitTimer(s.ticks);
        break;
    case CLEAR_TIMER:
        OS_ClearTimer();
        break;
    case PEEK_TIMER:
        OS_PeekTimer();
        break;
    case HALT: // the idle hook's script delivers the ticks, or the hook limit ends the run
        OS_Halt(s.ticks);
        break;
    case INIT_SEM:
        if (SemId(s.arg, sid))
            model.semaphores[sid] = std::min<uint8_t>(Pick(SEM_COUNTS, s.arg >> 4), SEM_MAX);
        OS_InitSem(sid, Pick(SEM_COUNTS, s.arg >> 4));
        break;
    case CLEAR_SEM:
        if (SemId(s.arg, sid))
            model.semaphores[sid] = 0;
        OS_ClearSem(sid);
        break;
    case SIGNAL_SEM:
        if (SemId(s.arg, sid) && model.Signal(sid))
            ExpectException(ERR_SEM_OVFL);
        Saw255();
        OS_SignalSem(sid);
        break;
    case SIGNAL_SEM_ISR:
        SignalFromInterrupt(Pick(SEM_IDS, s.arg));
        break;
    case WAIT_SEM:
        if (SemId(s.arg, sid))
            model.waitedSem[tid] = sid;
        OS_WaitSem(sid, s.ticks);
        break;
    case PEEK_SEM: {
        int due = SemId(s.arg, sid) ? model.semaphores[sid] : 0;
        CheckResult("OS_PeekSem", OS_PeekSem(sid), due);
        break;
    }
    case TEST_SEM_OVFL: {
        int due = SemId(s.arg, sid) ? static_cast<uint8_t>(SEM_MAX - model.semaphores[sid]) : 0;
        CheckResult("OS_TestSemOvfl", OS_TestSemOvfl(sid), due);
        break;
    }
    case POST:
        if (model.messages.size() == MSGBUF_SIZE)
            ExpectException(ERR_MSGBUF_OVFL);
        else
            model.messages.push_back(static_cast<char>(msg));
        OS_PostMessage(msg);
        break;
    case WAIT_MESSAGE:
        OS_WaitMessage(msg, s.ticks);
        break;
    case GET_MESSAGE: {
        int due = model.Take(msg) ? msg : 0;
        ownGet = true;
        CheckResult("OS_GetMessage", OS_GetMessage(msg), due);
        ownGet = false;
        break;
    }
    case PEEK_MESSAGE: {
        int due = model.Count(msg);
        CheckResult("OS_PeekMessage", OS_PeekMessage(msg), due);
        break;
    }
    case CLEAR_MESSAGE: {
        int due = model.TakeAll(msg);
        CheckResult("OS_ClearMessage", OS_ClearMessage(msg), due);
        break;
    }
    case MESSAGE_COUNT:
        CheckResult("OS_GetMessageCount", OS_GetMessageCount(),
                    static_cast<int>(model.messages.size()));
        break;
    case MAILBOX_SPACE:
        CheckResult("OS_GetMailboxSpace", OS_GetMailboxSpace(),
                    MSGBUF_SIZE - static_cast<int>(model.messages.size()));
        break;
    case CLEAR_BUFFER:
        model.messages.clear();
        OS_ClearMessageBuffer();
        break;
    case DUMP:
        CP_TASK_JOB();
        break;
    case TERMINATE:
        Expect(OS_LINE_TERMINATE);
        OS_Terminate();
        break;
    }
}

// Scripted hook action; ends the run once the run's hook calls are used up or a check failed.
void RunHookStep(const HookStep* script, uint8_t length, uint8_t& at)
{
    if (++hookCalls > HOOK_LIMIT || !report.failure.empty()) {
        Expect(OS_LINE_TERMINATE);
        OS_Terminate();
        return;
    }
    const HookStep& h = script[at];
    at = static_cast<uint8_t>((at + 1) % length);
    if (h.action == TICK)
        harness::Tick();
    else if (h.action == SIGNAL_ISR)
        SignalFromInterrupt(h.sid);
    ExpectationMet();
    if (tamper != nullptr)
        tamper();
}

} // namespace

// Switch points each task has been sent to in this run: what its body's locals must show.
unsigned switchesPassed[NUM_TASKS];
constexpr unsigned ROW_SLOTS = 8;
int rows[NUM_TASKS][ROW_SLOTS];

int* RowSlot(uint8_t tid, unsigned n)
{
    return &rows[tid][n % ROW_SLOTS];
}

void CheckKept(uint8_t tid, unsigned switches, const int* cursor, const Kept& kept)
{
    const unsigned n = switchesPassed[tid];
    if (switches != n || kept.switches != n)
        Fail("task %d keeps %u and %u switch points passed, the interpreter saw %u", tid, switches,
             kept.switches, n);
    if (cursor != RowSlot(tid, n))
        Fail("task %d keeps a pointer to slot %d of row %d, not slot %u of its own", tid,
             static_cast<int>(cursor - &rows[0][0]) % ROW_SLOTS,
             static_cast<int>(cursor - &rows[0][0]) / ROW_SLOTS, n % ROW_SLOTS);
    if (kept.tid != tid || kept.sum != n * (n + 1) / 2)
        Fail("task %d keeps ID %d and sum %u, not %u", tid, kept.tid, kept.sum, n * (n + 1) / 2);
}

Next StepTask(uint8_t tid)
{
    if (OS.CurrentTask != tid || OS.SysState != SYS_TASK)
        Fail("task %d runs with CurrentTask %d and SysState %d", tid, OS.CurrentTask, OS.SysState);
    if (++steps > STEP_LIMIT || !report.failure.empty()) {
        Expect(OS_LINE_TERMINATE);
        OS_Terminate();
    }
    const Step& s = program.steps[tid][pc[tid]];
    pc[tid] = static_cast<uint8_t>((pc[tid] + 1) % program.length[tid]);
    if (s.op == RETURN) {
        ExpectException(ERR_TASK_RETURN);
        return NEXT_RETURN;
    }
    Execute(tid, s);
    ExpectationMet();
    if (s.op != SWITCH && !s.switchAfter)
        return NEXT_STEP;
    switchesPassed[tid]++;
    return NEXT_SWITCH;
}

std::vector<uint8_t> Generate(uint32_t seed)
{
    // splitmix64: a fixed generator, so a seed names the same program everywhere.
    uint64_t state = seed;
    auto next = [&state] {
        uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    };
    std::vector<uint8_t> bytes(40 + next() % 400);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(next());
    return bytes;
}

Report Run(const uint8_t* data, size_t size)
{
    harness::Reset(); // Task and OS zero as at program start, scripted clock at 0
    Decode(data, size, program);
    model = Model{};
    report = Report{};
    hookedWrites = 0;
    ownGet = false;
    dispatchTakePending = false;
    initialised = false;
    passBegun = false;
    currentWrite = {};

    cookie_io_functions_t io{};
    io.write = TraceWrite;
    fp = fopencookie(nullptr, "w", io);
    if (fp == nullptr) {
        report.failure = "cannot open the checking stream";
        return report;
    }
    // Unbuffered: each trace write reaches the checker at once, in the state it was made in.
    std::setvbuf(fp, nullptr, _IONBF, 0);
    OS_TraceFaultHook = CountWrite;

    for (runNumber = 1; runNumber <= program.runs; runNumber++) {
        std::memset(pc, 0, sizeof pc);
        std::memset(switchesPassed, 0, sizeof switchesPassed);
        steps = 0;
        hookCalls = 0;
        entryAt = 0;
        idleAt = 0;
        expectedLine = OS_LINE_NONE;
        OS_Execute();
        currentWrite = "(end of run)";
        if (expectedLine != OS_LINE_NONE)
            Fail("the run ended, but line %d was due", expectedLine);
        if (dispatchTakePending)
            Fail("the run ended in the middle of a dispatch");
        CheckInvariants();
        if (ValidCode(OS.ExceptionCode))
            report.endCodes |= 1u << OS.ExceptionCode;
    }

    OS_TraceFaultHook = nullptr;
    std::fclose(fp);
    fp = nullptr;
    return report;
}

} // namespace rp

void OnScheduleEntry(void)
{
    rp::RunHookStep(rp::program.entry, rp::program.entryLength, rp::entryAt);
}

void OnScheduleIdle(void)
{
    rp::RunHookStep(rp::program.idle, rp::program.idleLength, rp::idleAt);
}
