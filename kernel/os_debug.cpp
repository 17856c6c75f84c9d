// SPDX-License-Identifier: MIT
// os_debug.cpp - the trace: its one writing path, the code printers and the state dumps.
#include "coopkernel.h"
#include "os_trace.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstring>

FILE* fp;
bool (*OS_TraceFaultHook)(void);

int os_trace_errno;

// The kernel's trace buffer. During a run, lines are composed here and the buffer is handed to
// fp in one fwrite when the next line may not fit and when the run ends; outside a run, and
// while a fault hook watches every write, each line is handed over as soon as it is composed.
// The kernel's longest line, the semaphore dump, is at most 259 bytes; a line longer than the
// buffer goes to fp through vfprintf, after the lines before it.
#if !defined(COOPKERNEL_TRACE_BUFFER)
#define COOPKERNEL_TRACE_BUFFER 4096
#endif
constexpr size_t TRACE_BUF_BYTES = COOPKERNEL_TRACE_BUFFER;
static_assert(TRACE_BUF_BYTES >= 256,
              "a smaller trace buffer would send most dumps through vfprintf");
static char trace_own_buf[TRACE_BUF_BYTES];
char* os_trace_buf = trace_own_buf;
size_t os_trace_fill;
size_t os_trace_bytes = TRACE_BUF_BYTES;

void OS_TraceSetBuffer(char* buffer, size_t bytes)
{
    bool own = buffer == nullptr || bytes == 0;
    os_trace_fill = 0;
    os_trace_buf = own ? trace_own_buf : buffer;
    os_trace_bytes = own ? TRACE_BUF_BYTES : bytes;
}

size_t OS_TracePending(const char** at)
{
    if (at != nullptr)
        *at = os_trace_buf;
    return os_trace_fill;
}

// Where a line is not composed: a format the composer does not write, or no room left.
constexpr size_t NOT_COMPOSED = SIZE_MAX;

// Copies n bytes in fixed-size moves, two that may overlap for a short text and 16 bytes at a
// time for a longer one; they compile to a few loads and stores, where a call of memcpy with a
// variable length would cost more than the short texts of a trace line. Every move lies within
// the n bytes, so nothing past the end of a format's text is read. Returns the end.
__attribute__((always_inline)) static inline char* CopyText(char* to, const char* from, size_t n)
{
    char* end = to + n;
    if (n >= 16) {
        for (; n > 32; n -= 16, to += 16, from += 16)
            std::memcpy(to, from, 16);
        std::memcpy(to, from, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
    return end;
}

// Writes one conversion, 'd', 's' or '%', at *at, no further than end, taking its argument from
// *args (a pointer, since a va_list may be an array that a parameter cannot hold as such); false
// if it does not fit or is a null string, which vfprintf then prints in its own way.
static bool Convert(char conversion, char*& at, char* end, va_list* args)
{
    if (conversion == 'd') {
        std::to_chars_result r = std::to_chars(at, end, va_arg(*args, int));
        at = r.ptr;
        return r.ec == std::errc();
    }
    if (conversion == 's') {
        const char* s = va_arg(*args, const char*);
        if (s == nullptr)
            return false;
        size_t n = std::strlen(s);
        if (n > static_cast<size_t>(end - at))
            return false;
        at = CopyText(at, s, n);
        return true;
    }
    if (at == end)
        return false;
    *at++ = '%';
    return true;
}

#if defined(COOPKERNEL_TRACE_PLANS)
// Composes a planned format with its arguments at out, at most room bytes, as vfprintf would
// print it, and returns the length, or NOT_COMPOSED.
static size_t ComposePlanned(char* out, size_t room, const TracePlan& plan, const char* format,
                             va_list* args)
{
    char* at = out;
    char* const end = out + room;
    const char* f = format;
    for (const TracePiece& piece : plan.piece) {
        if (piece.text > static_cast<size_t>(end - at))
            return NOT_COMPOSED;
        at = CopyText(at, f, piece.text);
        if (piece.conversion == '\0')
            break;
        if (!Convert(piece.conversion, at, end, args))
            return NOT_COMPOSED;
        f += piece.text + 2;
    }
    return static_cast<size_t>(at - out);
}
#endif

// Composes any format as ComposePlanned does, reading it as it goes: a format an application
// passes may live in a buffer that changes, so only the kernel's own formats are planned.
static size_t ComposeScanned(char* out, size_t room, const char* format, va_list* args)
{
    char* at = out;
    char* const end = out + room;
    const char* f = format;
    for (;;) {
        while (*f != '%' && *f != '\0') {
            if (at == end)
                return NOT_COMPOSED;
            *at++ = *f++;
        }
        if (*f == '\0')
            return static_cast<size_t>(at - out);
        char conversion = f[1];
        if (conversion != 'd' && conversion != 's' && conversion != '%')
            return NOT_COMPOSED;
        if (!Convert(conversion, at, end, args))
            return NOT_COMPOSED;
        f += 2;
    }
}

// Records the first failed write.
static void TraceFailed(void)
{
    os_trace_errno = errno != 0 ? errno : EIO;
}

// The lines stay counted as pending until the stream has taken them, so that a signal handler
// that ends the trace meanwhile finds them; a stream that lends the kernel a new buffer while it
// takes them has emptied the old one already.
void OS_TraceFlush(void)
{
    size_t fill = os_trace_fill;
    if (fill == 0 || fp == nullptr || os_trace_errno != 0) {
        os_trace_fill = 0;
        return;
    }
    errno = 0;
    if (std::fwrite(os_trace_buf, 1, fill, fp) != fill)
        TraceFailed();
    os_trace_fill = 0;
}

// The start of the one writing path: false when nothing is to be written, because there is no
// stream, a write has failed, or the fault hook fails this one.
static bool TraceBegin(void)
{
    if (fp == nullptr || os_trace_errno != 0)
        return false;
    if (OS_TraceFaultHook != nullptr && OS_TraceFaultHook()) {
        OS_TraceFlush(); // the lines before this one were written
        os_trace_errno = EIO;
        return false;
    }
    return true;
}

// Composes the line into the buffer, plan null for a format that has none, and hands it on as
// the buffer's rules say; false when the composer cannot write it in the room left.
static bool TraceComposed(const TracePlan* plan, const char* format, va_list* args)
{
    char* at = os_trace_buf + os_trace_fill;
    size_t room = os_trace_bytes - os_trace_fill;
#if defined(COOPKERNEL_TRACE_PLANS)
    size_t length = plan != nullptr ? ComposePlanned(at, room, *plan, format, args)
                                    : ComposeScanned(at, room, format, args);
#else
    (void)plan; // no line has a plan
    size_t length = ComposeScanned(at, room, format, args);
#endif
    if (length == NOT_COMPOSED)
        return false;
    // A signal handler that reads the fill finds the line's bytes before it.
    std::atomic_signal_fence(std::memory_order_release);
    os_trace_fill += length;
    if (!OS_IsRunning() || OS_TraceFaultHook != nullptr)
        OS_TraceFlush();
    return true;
}

// A line that did not fit, with its arguments from their start: hands on what the buffer holds,
// then composes the line into the empty buffer, or has vfprintf print it when it cannot.
static void TraceFallback(const TracePlan* plan, const char* format, va_list* args)
{
    bool retry = os_trace_fill > 0;
    OS_TraceFlush();
    if (os_trace_errno != 0)
        return;
    va_list copy;
    va_copy(copy, *args);
    bool done = retry && TraceComposed(plan, format, &copy);
    va_end(copy);
    if (done)
        return;
    errno = 0;
    if (vfprintf(fp, format, *args) < 0)
        TraceFailed();
}

// Writes a line by the composer, plan null for a format that has none, or by vfprintf where the
// composer cannot; each of the two reads its own copy of args.
static void TraceAny(const TracePlan* plan, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    bool done = TraceComposed(plan, format, &copy);
    va_end(copy);
    if (!done) {
        va_copy(copy, args);
        TraceFallback(plan, format, &copy);
        va_end(copy);
    }
}

// The name in parentheses: in the kernel's sources OS_Trace is the macro that plans formats.
void(OS_Trace)(const char* format, ...)
{
    if (!TraceBegin())
        return;
    va_list args;
    va_start(args, format);
    TraceAny(nullptr, format, args);
    va_end(args);
}

#if defined(COOPKERNEL_TRACE_PLANS)
void OS_TraceLine(const TracePlan* plan, const char* format, ...)
{
    if (!TraceBegin())
        return;
    va_list args;
    va_start(args, format);
    TraceAny(plan->planned ? plan : nullptr, format, args);
    va_end(args);
}
#endif

int OS_TraceError(void)
{
    return os_trace_errno;
}

void OS_TraceClearError(void)
{
    os_trace_errno = 0;
}

// ---- Code printers -----------------------------------------------------------------------------

static const char* ErrName(uint8_t code)
{
    switch (code) {
    case ERR_VOID:
        return " ERR_VOID ";
    case ERR_TASK_RETURN:
        return " ERR_TASK_RETURN ";
    case ERR_EVENT_NOTIFY:
        return " ERR_EVENT_NOTIFY ";
    case ERR_ALL_TASKS_BLOCKED:
        return " ERR_ALL_TASKS_BLOCKED ";
    case ERR_SEM_OVFL:
        return " ERR_SEM_OVFL ";
    case ERR_MSGBUF_OVFL:
        return " ERR_MSGBUF_OVFL ";
    case ERR_FRAME_OVFL:
        return " ERR_FRAME_OVFL ";
    case ERR_EXECUTE_IN_RUN:
        return " ERR_EXECUTE_IN_RUN ";
    default: // ERR_BAD_ID and the interrupt-side overflows have no printed name
        return " ERR_? ";
    }
}

static const char* OsjName(uint8_t jumpMessage)
{
    switch (jumpMessage) {
    case OSJ_SYS_STARTUP:
        return " OSJ_SYS_STARTUP ";
    case OSJ_VOID:
        return " OSJ_VOID ";
    case OSJ_ON_TMR:
        return " OSJ_ON_TMR ";
    default: // the interrupt-side overflow messages have no printed name
        return " OSJ_? ";
    }
}

void CP_ERR(void)
{
    OS_Trace("\n CP_ERR: cur[%d] OS_Exception(): OS.ExceptionCode=%s", OS.CurrentTask,
             ErrName(OS.ExceptionCode));
}

void CP_OSJ(void)
{
    OS_Trace("\n CP_OSJ: cur[%d] OS.JumpMessage=%s", OS.CurrentTask, OsjName(OS.JumpMessage));
}

// ---- State dumps -------------------------------------------------------------------------------

void CP_TIMER(void)
{
    OS_Trace("\n{ CP_TIMER: OS.TickCount= %d \n cur[%d] OS_TimerTick(): clk()= %d ",
             static_cast<int>(OS.TickCount), OS.CurrentTask, static_cast<int>(PORT_ClockMs()));
    OS_Trace("\n");
    for (uint8_t i = 0; i < NUM_TASKS; i++)
        OS_Trace(" T[%d].Timer= %d   ", i, static_cast<int>(Task[i].Timer));
    OS_Trace("\n} ");
}

// One entry of the semaphore dump for each task and each semaphore.
#define CP_SEM_EVENT_ " T[%d].Event= %d   "
#define CP_SEM_COUNT_ " OS.Semaphore[%d]= %d   "
static_assert(NUM_TASKS == 4 && NUM_SEMAPHORES == 5, "the semaphore dump has an entry for each");

void CP_SEM(void)
{
    // One line of the writer for the whole dump, which is written on every signal.
    OS_Trace("\n{ CP_SEM: \n cur[%d] SEMAPHORE STATUS: \n" CP_SEM_EVENT_ CP_SEM_EVENT_ CP_SEM_EVENT_
                 CP_SEM_EVENT_
             "\n" CP_SEM_COUNT_ CP_SEM_COUNT_ CP_SEM_COUNT_ CP_SEM_COUNT_ CP_SEM_COUNT_ "\n} ",
             OS.CurrentTask, 0, Task[0].Event, 1, Task[1].Event, 2, Task[2].Event, 3, Task[3].Event,
             0, OS.Semaphore[0], 1, OS.Semaphore[1], 2, OS.Semaphore[2], 3, OS.Semaphore[3], 4,
             OS.Semaphore[4]);
}

// The first line of the message-buffer dump.
#define CP_MSGBUF_FIRST_                                                                           \
    "\n{ CP_MSGBUF:  [ %s ]  \n MESSAGE-BUF-STATUS: OS.MessageBufIndex= %d  |  Buf: %s  |  "       \
    "cur[%d] "

void CP_MSGBUF(void)
{
    // A buffer neither empty nor full, as on most posts and gets, has the first line and the end
    // of the dump written as one.
    if (OS.MessageBufIndex != 0 && OS.MessageBufIndex < MSGBUF_SIZE) {
        OS_Trace(CP_MSGBUF_FIRST_ "\n} ", OS.MessageBuf, OS.MessageBufIndex, OS.MessageBuf,
                 OS.CurrentTask);
        return;
    }
    OS_Trace(CP_MSGBUF_FIRST_, OS.MessageBuf, OS.MessageBufIndex, OS.MessageBuf, OS.CurrentTask);
    if (OS.MessageBufIndex == 0)
        OS_Trace("\n MSGBUF-EMPTY ");
    if (OS.MessageBufIndex == MSGBUF_SIZE)
        OS_Trace("\n MSGBUF-FULL ");
    if (OS.MessageBufIndex > MSGBUF_SIZE)
        OS_Trace("\n ## MSGBUF-FATAL-ERROR: array-index outside of array, OS.MessageBufIndex= %d",
                 OS.MessageBufIndex);
    OS_Trace("\n} ");
}

// Name of a task state in the TCB dump.
static const char* StateName(uint8_t state)
{
    switch (state) {
    case TS_RUN:
        return "RUN";
    case TS_STOP:
        return "STOP";
    case TS_RDY:
        return "RDY";
    case TS_RDY_HI:
        return "RDY_HI";
    case TS_RDY_ON_TMR:
        return "RDY_ON_TMR";
    case TS_RDY_ON_SEM:
        return "RDY_ON_SEM";
    case TS_RDY_ON_MSG:
        return "RDY_ON_MSG";
    case TS_WAIT:
        return "WAIT";
    case TS_WAIT_SEM:
        return "WAIT_SEM";
    case TS_DELAY:
        return "DELAY";
    case TS_DELY_SEM:
        return "DELY_SEM";
    case TS_DELY_MSG:
        return "DELY_MSG";
    default: // 0 (never started) and the unassigned codes
        return "TS_?";
    }
}

void CP_TCB(void)
{
    OS_Trace("\n{ CP_TCB: \n");
    for (uint8_t i = 0; i < NUM_TASKS; i++) {
        OS_Trace(" [%d]", i);
        OS_Trace(" T %d", static_cast<int>(Task[i].Timer));
        OS_Trace(" E %d", Task[i].Event);
    }
    OS_Trace("\n");
    for (uint8_t i = 0; i < NUM_TASKS; i++)
        OS_Trace(" [%d]%s   ", i, StateName(Task[i].State));
    OS_Trace("\n} ");
}

void CP_PARAMS(void)
{
    // Event holds a message value after a message wait; only a semaphore ID is looked up.
    uint8_t event = Task[OS.CurrentTask].Event;
    int semaphore = event < NUM_SEMAPHORES ? OS.Semaphore[event] : -1;

    OS_Trace("\n{ CP_PARAMS: \n OS.TickCount        = %d ", static_cast<int>(OS.TickCount));
    OS_Trace("\n OS.SysState         = %d ", OS.SysState);
    OS_Trace("\n OS.NotifyCount      = %d ", OS.NotifyCount);
    OS_Trace("\n OS.ExceptionCode    = %d ", OS.ExceptionCode);
    OS_Trace("\n OS.CurrentTask      = %d ", OS.CurrentTask);
    OS_Trace("\n OS.JumpMessage      = %d ", OS.JumpMessage);
    OS_Trace("\n OS.TaskToInit       = %d ", OS.TaskToInit);
    OS_Trace("\n OS.CurrentRRTask    = %d ", OS.CurrentRRTask);
    OS_Trace("\n OS.Semaphore[Task[OS.CurrentTask].Event]= %d ", semaphore);
    OS_Trace("\n OS.MessageBuf[]     = %s", OS.MessageBuf);
    OS_Trace("\n OS.MessageBufIndex  = %d ", OS.MessageBufIndex);
    OS_Trace("\n} ");
}

void CP_TASK_JOB(void)
{
    OS_Trace("\n\n{ CP_TASK_JOB: cur[%d]  |  Task[cur].Timer= %d ", OS.CurrentTask,
             static_cast<int>(Task[OS.CurrentTask].Timer));
    CP_ERR();
    CP_OSJ();
    CP_TCB();
    CP_SEM();
    CP_MSGBUF();
    CP_PARAMS();
    OS_Trace("\n} ");
}
