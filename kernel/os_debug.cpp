// SPDX-License-Identifier: MIT
// os_debug.cpp - the trace: its one writing path, the code printers and the state dumps.
#include "coopkernel.h"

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

// Composes line id of the table with its fields from *args at out, at most room bytes, and
// returns the length, or NOT_COMPOSED when it does not fit.
static size_t ComposeLine(char* out, size_t room, uint8_t id, va_list* args)
{
    char* at = out;
    char* const end = out + room;
    const char* fields = OS_LineFields(id);
    for (const char* f = OS_LineFormat(id); *f != '\0'; f++) {
        if (at == end)
            return NOT_COMPOSED;
        if (*f != '%') {
            *at++ = *f;
            continue;
        }
        f++; // the conversion, 'd' or 's': the field's letter says what it writes
        const char field = *fields++;
        const char* text = nullptr;
        size_t n = 0;
        if (field == 'B' || field == 'T') {
            text = va_arg(*args, const char*);
            n = OS_FieldTextLength(field, text);
        } else if (field == 'E' || field == 'J' || field == 'S') {
            text = OS_FieldName(field, static_cast<uint8_t>(va_arg(*args, int)));
            n = std::strlen(text);
        } else {
            // A 'w' field is a uint32_t, every other number arrives as an int; the 32-bit count
            // prints as the signed value of its bits, as %d prints it.
            const int value =
                field == 'w' ? static_cast<int>(va_arg(*args, unsigned)) : va_arg(*args, int);
            std::to_chars_result r = std::to_chars(at, end, value);
            if (r.ec != std::errc())
                return NOT_COMPOSED;
            at = r.ptr;
            continue;
        }
        if (n > static_cast<size_t>(end - at))
            return NOT_COMPOSED;
        at = CopyText(at, text, n);
    }
    return static_cast<size_t>(at - out);
}

// The longest line of the table, as its plan reckons it.
static constexpr size_t LongestLine(void)
{
    size_t most = 0;
    for (uint8_t id = 1; id <= OS_LINE_LAST; id++) {
        const char* fields = OS_LineFields(id);
        size_t n = 0;
        for (const char* f = OS_LineFormat(id); *f != '\0'; f++) {
            if (*f == '%') {
                n += OS_FieldMost(*fields++);
                f++;
            } else {
                n++;
            }
        }
        most = n > most ? n : most;
    }
    return most;
}

// Every line of the table, with its fields, holds only %d and %s.
static constexpr bool ConversionsAreFields(void)
{
    for (uint8_t id = 1; id <= OS_LINE_LAST; id++) {
        const char* fields = OS_LineFields(id);
        const char* f = OS_LineFormat(id);
        if (*f != '\n')
            return false; // every line begins with its newline
        for (; *f != '\0'; f++) {
            if (*f != '%')
                continue;
            const char field = *fields++;
            const bool text =
                field == 'B' || field == 'T' || field == 'E' || field == 'J' || field == 'S';
            f++;
            if (field == '\0' || *f != (text ? 's' : 'd'))
                return false;
        }
        if (*fields != '\0')
            return false;
    }
    return true;
}
static_assert(ConversionsAreFields(), "a line's conversions and its fields disagree");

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

static_assert(LongestLine() <= TRACE_BUF_BYTES, "every line of the table fits the empty buffer");

// Composes a line into the buffer, line id of the table or, for id 0, the application's format,
// and hands it on as the buffer's rules say; false when it does not fit the room left.
static bool TraceComposed(uint8_t id, const char* format, va_list* args)
{
    char* at = os_trace_buf + os_trace_fill;
    size_t room = os_trace_bytes - os_trace_fill;
    size_t length = id != OS_LINE_NONE ? ComposeLine(at, room, id, args)
                                       : ComposeScanned(at, room, format, args);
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
// then composes the line into the empty buffer, which every line of the table fits, or has
// vfprintf print an application's line when it cannot.
static void TraceFallback(uint8_t id, const char* format, va_list* args)
{
    bool retry = os_trace_fill > 0;
    OS_TraceFlush();
    if (os_trace_errno != 0)
        return;
    va_list copy;
    va_copy(copy, *args);
    bool done = (retry || id != OS_LINE_NONE) && TraceComposed(id, format, &copy);
    va_end(copy);
    if (done)
        return;
    if (id != OS_LINE_NONE) {
        // A buffer lent to the kernel may have less room than its own empty one: the line goes
        // to fp by itself, composed here.
        char line[LongestLine()];
        va_copy(copy, *args);
        size_t length = ComposeLine(line, sizeof line, id, &copy);
        va_end(copy);
        errno = 0;
        if (length != NOT_COMPOSED && std::fwrite(line, 1, length, fp) != length)
            TraceFailed();
        return;
    }
    errno = 0;
    if (vfprintf(fp, format, *args) < 0)
        TraceFailed();
}

// Writes a line by the composer, or by vfprintf where the composer cannot; each of the two reads
// its own copy of args.
static void TraceAny(uint8_t id, const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    bool done = TraceComposed(id, format, &copy);
    va_end(copy);
    if (!done) {
        va_copy(copy, args);
        TraceFallback(id, format, &copy);
        va_end(copy);
    }
}

void OS_Trace(const char* format, ...)
{
    if (!TraceBegin())
        return;
    va_list args;
    va_start(args, format);
    TraceAny(OS_LINE_NONE, format, args);
    va_end(args);
}

void OS_TraceById(unsigned id, ...)
{
    if (id == OS_LINE_NONE || id > OS_LINE_LAST || !TraceBegin())
        return;
    va_list args;
    va_start(args, id);
    TraceAny(static_cast<uint8_t>(id), nullptr, args);
    va_end(args);
}

int OS_TraceError(void)
{
    return os_trace_errno;
}

void OS_TraceClearError(void)
{
    os_trace_errno = 0;
}

// ---- Code printers -----------------------------------------------------------------------------

void CP_ERR(void)
{
    OS_TraceLine<OS_LINE_CP_ERR>(OS.CurrentTask, OS.ExceptionCode);
}

void CP_OSJ(void)
{
    OS_TraceLine<OS_LINE_CP_OSJ>(OS.CurrentTask, OS.JumpMessage);
}

// ---- State dumps -------------------------------------------------------------------------------

static_assert(NUM_TASKS == 4 && NUM_SEMAPHORES == 5, "the dumps have an entry for each");

// Each dump is written as one run of lines, which a run of the kernel composes in one go.

void CP_TIMER(void)
{
    OS_TraceLines<OS_LINE_TIMER_OPEN, OS_LINE_TIMER_CLOCK, OS_LINE_TIMER_TIMERS,
                  OS_LINE_DUMP_CLOSE>(OS.TickCount, OS.CurrentTask, PORT_ClockMs(), Task[0].Timer,
                                      Task[1].Timer, Task[2].Timer, Task[3].Timer);
}

void CP_SEM(void)
{
    OS_TraceLines<OS_LINE_SEM_OPEN, OS_LINE_SEM_CURRENT, OS_LINE_SEM_EVENTS, OS_LINE_SEM_COUNTS,
                  OS_LINE_DUMP_CLOSE>(OS.CurrentTask, Task[0].Event, Task[1].Event, Task[2].Event,
                                      Task[3].Event, OS.Semaphore[0], OS.Semaphore[1],
                                      OS.Semaphore[2], OS.Semaphore[3], OS.Semaphore[4]);
}

void CP_MSGBUF(void)
{
    // A buffer neither empty nor full, as on most posts and gets, has no line between the
    // status and the close.
    if (OS.MessageBufIndex != 0 && OS.MessageBufIndex < MSGBUF_SIZE) {
        OS_TraceLines<OS_LINE_MSGBUF_OPEN, OS_LINE_MSGBUF_STATUS, OS_LINE_DUMP_CLOSE>(
            OS.MessageBuf, OS.MessageBufIndex, OS.MessageBuf, OS.CurrentTask);
        return;
    }
    OS_TraceLines<OS_LINE_MSGBUF_OPEN, OS_LINE_MSGBUF_STATUS>(OS.MessageBuf, OS.MessageBufIndex,
                                                              OS.MessageBuf, OS.CurrentTask);
    if (OS.MessageBufIndex == 0)
        OS_TraceLine<OS_LINE_MSGBUF_EMPTY>();
    if (OS.MessageBufIndex == MSGBUF_SIZE)
        OS_TraceLine<OS_LINE_MSGBUF_FULL>();
    if (OS.MessageBufIndex > MSGBUF_SIZE)
        OS_TraceLine<OS_LINE_MSGBUF_FATAL>(OS.MessageBufIndex);
    OS_TraceLine<OS_LINE_DUMP_CLOSE>();
}

void CP_TCB(void)
{
    OS_TraceLines<OS_LINE_TCB_OPEN, OS_LINE_TCB_TIMERS, OS_LINE_TCB_STATES, OS_LINE_DUMP_CLOSE>(
        Task[0].Timer, Task[0].Event, Task[1].Timer, Task[1].Event, Task[2].Timer, Task[2].Event,
        Task[3].Timer, Task[3].Event, Task[0].State, Task[1].State, Task[2].State, Task[3].State);
}

void CP_PARAMS(void)
{
    // Event holds a message value after a message wait; only a semaphore ID is looked up.
    uint8_t event = Task[OS.CurrentTask].Event;
    int semaphore = event < NUM_SEMAPHORES ? OS.Semaphore[event] : -1;

    OS_TraceLines<OS_LINE_PARAMS_OPEN, OS_LINE_PARAMS_TICK_COUNT, OS_LINE_PARAMS_SYS_STATE,
                  OS_LINE_PARAMS_NOTIFY_COUNT, OS_LINE_PARAMS_EXCEPTION_CODE,
                  OS_LINE_PARAMS_CURRENT_TASK, OS_LINE_PARAMS_JUMP_MESSAGE,
                  OS_LINE_PARAMS_TASK_TO_INIT, OS_LINE_PARAMS_CURRENT_RR_TASK,
                  OS_LINE_PARAMS_SEMAPHORE, OS_LINE_PARAMS_MESSAGE_BUF,
                  OS_LINE_PARAMS_MESSAGE_BUF_INDEX, OS_LINE_DUMP_CLOSE>(
        OS.TickCount, OS.SysState, OS.NotifyCount, OS.ExceptionCode, OS.CurrentTask, OS.JumpMessage,
        OS.TaskToInit, OS.CurrentRRTask, semaphore, OS.MessageBuf, OS.MessageBufIndex);
}

void CP_TASK_JOB(void)
{
    OS_TraceLine<OS_LINE_TASK_JOB_OPEN>(OS.CurrentTask, Task[OS.CurrentTask].Timer);
    CP_ERR();
    CP_OSJ();
    CP_TCB();
    CP_SEM();
    CP_MSGBUF();
    CP_PARAMS();
    OS_TraceLine<OS_LINE_DUMP_CLOSE>();
}
