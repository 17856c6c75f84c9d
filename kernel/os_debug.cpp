// SPDX-License-Identifier: MIT
// os_debug.cpp - the trace: its one writing path, the code printers and the state dumps.
#include "coopkernel.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#if defined(__AVR__)
#include <avr/pgmspace.h>
#endif

FILE* fp;
bool (*OS_TraceFaultHook)(void);

int os_trace_errno;

// The kernel's trace buffer. During a run, lines are composed here and the buffer is handed to
// fp in one fwrite when the next line may not fit and when the run ends; outside a run, and
// while a fault hook watches every write, each line is handed over as soon as it is composed.
// A line longer than the buffer goes through it in pieces, after the lines before it.
#if !defined(COOPKERNEL_TRACE_BUFFER)
#define COOPKERNEL_TRACE_BUFFER 4096
#endif
constexpr size_t TRACE_BUF_BYTES = COOPKERNEL_TRACE_BUFFER;
static_assert(TRACE_BUF_BYTES >= 32, "a trace buffer holds at least a short line");
char os_trace_buf[TRACE_BUF_BYTES];
size_t os_trace_fill;
#if defined(COOPKERNEL_TRACE_PLANS)
const size_t os_trace_bytes = TRACE_BUF_BYTES; // for the call sites' own code (os_trace.h)
#endif

#if !defined(COOPKERNEL_TRACE_PLANS)
struct TracePlan; // no line has one
#endif

// Where a line is not composed: a format the composer does not write, or no room left.
constexpr size_t NOT_COMPOSED = SIZE_MAX;

// The longest decimal text of a long, its sign included (64 bits: 19 digits and a sign).
constexpr size_t LONG_DIGITS = 20;

// Byte i of a format, which lies in program memory on a Harvard machine where flash is set.
__attribute__((always_inline)) static inline char FormatByte(const char* f, bool flash)
{
#if defined(__AVR__)
    if (flash)
        return static_cast<char>(pgm_read_byte(f));
#else
    (void)flash;
#endif
    return *f;
}

// Copies n bytes in fixed-size moves, two that may overlap for a short text and 16 bytes at a
// time for a longer one; they compile to a few loads and stores, where a call of memcpy with a
// variable length would cost more than the short texts of a trace line. Every move lies within
// the n bytes, so nothing past the end of a format's text is read. Returns the end.
__attribute__((always_inline)) static inline char* CopyText(char* to, const char* from, size_t n)
{
    char* end = to + n;
    if (n >= 16) {
        for (; n > 32; n -= 16, to += 16, from += 16)
            memcpy(to, from, 16);
        memcpy(to, from, 16);
        memcpy(to + n - 16, from + n - 16, 16);
    } else if (n >= 8) {
        memcpy(to, from, 8);
        memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        memcpy(to, from, 4);
        memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
    return end;
}

// Writes value in decimal ending at end and returns where its text begins. The magnitude is
// taken as unsigned long, so the most negative long is written without overflow.
static char* Decimal(char* end, long value)
{
    unsigned long magnitude =
        value < 0 ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char* at = end;
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--at = '-';
    return at;
}

// The conversion at f[0] ('%'): 'd' an int, 'l' a long (%ld), 's' a string, '%' a percent
// sign, or 0 for any other, which the composer does not write. *width gets its length.
static char ConversionAt(const char* f, bool flash, size_t* width)
{
    char c = FormatByte(f + 1, flash);
    *width = 2;
    if (c == 'd' || c == 's' || c == '%')
        return c;
    if (c == 'l' && FormatByte(f + 2, flash) == 'd') {
        *width = 3;
        return 'l';
    }
    return 0;
}

// Writes one conversion, 'd', 'l', 's' or '%', at *at, no further than end, taking its argument
// from *args (a pointer, since a va_list may be an array that a parameter cannot hold as such);
// false if it does not fit or is a null string, which the slower paths then write.
static bool Convert(char conversion, char*& at, const char* end, va_list* args)
{
    if (conversion == 'd' || conversion == 'l') {
        // Decimal fills it through a pointer.
        // cppcheck-suppress unassignedVariable
        char digits[LONG_DIGITS];
        long value = conversion == 'd' ? va_arg(*args, int) : va_arg(*args, long);
        const char* text = Decimal(digits + LONG_DIGITS, value);
        size_t n = static_cast<size_t>(digits + LONG_DIGITS - text);
        if (n > static_cast<size_t>(end - at))
            return false;
        at = CopyText(at, text, n);
        return true;
    }
    if (conversion == 's') {
        const char* s = va_arg(*args, const char*);
        if (s == nullptr)
            return false;
        size_t n = strlen(s);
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
        f += piece.text + (piece.conversion == 'l' ? 3 : 2);
    }
    return static_cast<size_t>(at - out);
}
#endif

// Composes any format as ComposePlanned does, reading it as it goes: a format an application
// passes may live in a buffer that changes, so only the kernel's own formats are planned.
static size_t ComposeScanned(char* out, size_t room, const char* format, bool flash, va_list* args)
{
    char* at = out;
    char* const end = out + room;
    const char* f = format;
    for (;;) {
        char c = FormatByte(f, flash);
        while (c != '%' && c != '\0') {
            if (at == end)
                return NOT_COMPOSED;
            *at++ = c;
            c = FormatByte(++f, flash);
        }
        if (c == '\0')
            return static_cast<size_t>(at - out);
        size_t width = 0;
        char conversion = ConversionAt(f, flash, &width);
        if (conversion == 0 || !Convert(conversion, at, end, args))
            return NOT_COMPOSED;
        f += width;
    }
}

// Records the first failed write.
static void TraceFailed(void)
{
    os_trace_errno = errno != 0 ? errno : EIO;
}

void OS_TraceFlush(void)
{
    size_t fill = os_trace_fill;
    os_trace_fill = 0;
    if (fill == 0 || fp == nullptr || os_trace_errno != 0)
        return;
    errno = 0;
    if (fwrite(os_trace_buf, 1, fill, fp) != fill)
        TraceFailed();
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

// Hands the line just composed on at once where the buffer's rules say so.
static void TraceLineDone(void)
{
    if (!OS_IsRunning() || OS_TraceFaultHook != nullptr)
        OS_TraceFlush();
}

// Composes the line into the buffer, plan null for a format that has none, and hands it on as
// the buffer's rules say; false when the composer cannot write it in the room left.
static bool TraceComposed(const TracePlan* plan, const char* format, bool flash, va_list* args)
{
    char* at = os_trace_buf + os_trace_fill;
    size_t room = TRACE_BUF_BYTES - os_trace_fill;
#if defined(COOPKERNEL_TRACE_PLANS)
    size_t length = plan != nullptr ? ComposePlanned(at, room, *plan, format, args)
                                    : ComposeScanned(at, room, format, flash, args);
#else
    (void)plan; // no line has a plan
    size_t length = ComposeScanned(at, room, format, flash, args);
#endif
    if (length == NOT_COMPOSED)
        return false;
    os_trace_fill += length;
    TraceLineDone();
    return true;
}

// Appends n bytes to the buffer, handing it on whenever it is full.
static void TraceAppend(const char* text, size_t n)
{
    while (n > 0 && os_trace_errno == 0) {
        if (os_trace_fill == TRACE_BUF_BYTES)
            OS_TraceFlush();
        size_t part = TRACE_BUF_BYTES - os_trace_fill;
        part = part < n ? part : n;
        memcpy(os_trace_buf + os_trace_fill, text, part);
        os_trace_fill += part;
        text += part;
        n -= part;
    }
}

// True when every conversion of the format is one the composer writes.
static bool KnownConversions(const char* format, bool flash)
{
    for (const char* f = format; FormatByte(f, flash) != '\0'; f++) {
        size_t width = 0;
        if (FormatByte(f, flash) != '%')
            continue;
        if (ConversionAt(f, flash, &width) == 0)
            return false;
        f += width - 1;
    }
    return true;
}

// Writes a line of any length through the buffer in pieces, as printf would print it: a null
// string as "(null)", as the C libraries do. A conversion the composer does not know ends the
// conversions: from there the format's text is written as it stands (only where the kernel is
// built without vfprintf, since that one prints every other format).
static void TraceStreamed(const char* format, bool flash, va_list* args)
{
    bool convert = true;
    for (const char* f = format; FormatByte(f, flash) != '\0'; f++) {
        char c = FormatByte(f, flash);
        size_t width = 0;
        char conversion = c == '%' && convert ? ConversionAt(f, flash, &width) : '\0';
        if (conversion == 0) {
            convert = convert && c != '%';
            TraceAppend(&c, 1);
            continue;
        }
        char piece[LONG_DIGITS];
        char* at = piece;
        if (conversion == 's') {
            const char* s = va_arg(*args, const char*);
            s = s != nullptr ? s : "(null)";
            TraceAppend(s, strlen(s));
        } else if (Convert(conversion, at, piece + LONG_DIGITS, args)) {
            TraceAppend(piece, static_cast<size_t>(at - piece));
        }
        f += width - 1;
    }
    TraceLineDone();
}

// A line that did not fit, with its arguments from their start: hands on what the buffer holds,
// then composes the line into the empty buffer, or writes it in pieces when it cannot, or has
// vfprintf print a format with other conversions.
static void TraceFallback(const TracePlan* plan, const char* format, bool flash, va_list* args)
{
    bool retry = os_trace_fill > 0;
    OS_TraceFlush();
    if (os_trace_errno != 0)
        return;
    va_list copy;
    va_copy(copy, *args);
    bool done = retry && TraceComposed(plan, format, flash, &copy);
    va_end(copy);
    if (done)
        return;
#if !defined(COOPKERNEL_TRACE_NO_VFPRINTF)
    if (!KnownConversions(format, flash)) {
        errno = 0;
#if defined(__AVR__)
        int written = flash ? vfprintf_P(fp, format, *args) : vfprintf(fp, format, *args);
#else
        int written = vfprintf(fp, format, *args);
#endif
        if (written < 0)
            TraceFailed();
        return;
    }
#else
    (void)KnownConversions;
#endif
    TraceStreamed(format, flash, args);
}

// Writes a line by the composer, plan null for a format that has none, or by the slower paths
// where the composer cannot; each of the two reads its own copy of args.
static void TraceAny(const TracePlan* plan, const char* format, bool flash, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    bool done = TraceComposed(plan, format, flash, &copy);
    va_end(copy);
    if (!done) {
        va_copy(copy, args);
        TraceFallback(plan, format, flash, &copy);
        va_end(copy);
    }
}

// The name in parentheses: in the kernel's sources OS_Trace may be a macro for its own lines.
void(OS_Trace)(const char* format, ...)
{
    if (!TraceBegin())
        return;
    va_list args;
    va_start(args, format);
    TraceAny(nullptr, format, false, args);
    va_end(args);
}

#if defined(COOPKERNEL_TRACE_PLANS)
void OS_TraceLine(const TracePlan* plan, const char* format, ...)
{
    if (!TraceBegin())
        return;
    va_list args;
    va_start(args, format);
    TraceAny(plan->planned ? plan : nullptr, format, false, args);
    va_end(args);
}
#endif

#if defined(__AVR__)
void OS_TraceFlash(const char* format, ...)
{
    if (!TraceBegin())
        return;
    va_list args;
    va_start(args, format);
    TraceAny(nullptr, format, true, args);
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
    OS_Trace("\n{ CP_TIMER: OS.TickCount= %ld \n cur[%d] OS_TimerTick(): clk()= %ld ",
             OS_TraceCount(OS.TickCount), OS.CurrentTask, OS_TraceCount(PORT_ClockMs()));
    OS_Trace("\n");
    for (uint8_t i = 0; i < NUM_TASKS; i++)
        OS_Trace(" T[%d].Timer= %ld   ", i, OS_TraceCount(Task[i].Timer));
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
        OS_Trace(" T %ld", OS_TraceCount(Task[i].Timer));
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

    OS_Trace("\n{ CP_PARAMS: \n OS.TickCount        = %ld ", OS_TraceCount(OS.TickCount));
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
    OS_Trace("\n\n{ CP_TASK_JOB: cur[%d]  |  Task[cur].Timer= %ld ", OS.CurrentTask,
             OS_TraceCount(Task[OS.CurrentTask].Timer));
    CP_ERR();
    CP_OSJ();
    CP_TCB();
    CP_SEM();
    CP_MSGBUF();
    CP_PARAMS();
    OS_Trace("\n} ");
}
