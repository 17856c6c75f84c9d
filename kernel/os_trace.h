// SPDX-License-Identifier: MIT
// os_trace.h - the kernel's own trace lines: each format is split into its fixed texts and
// conversions when the kernel is compiled, and each call site gets code of its own that copies
// the texts and converts the numbers straight into the kernel's trace buffer, without reading
// the format or passing a variable argument list. Included by the kernel's sources when it is
// built with COOPKERNEL_TRACE_PLANS; coopkernel.h includes it after the declarations it uses
// (fp, OS_TraceFlush, OS_TraceFaultHook).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

// The most pieces a planned format has: one per conversion and one for the text at its end
// (the semaphore dump, the kernel's longest format, has 20).
constexpr size_t TRACE_MAX_PIECES = 24;

// A stretch of fixed text and the conversion that follows it.
struct TracePiece {
    uint8_t text;    // bytes of fixed text, copied from the format
    char conversion; // 'd' an int, 'l' a long (%ld), 's' a string, '%' a percent sign, '\0' the
                     // end of the format
};

// How a format is written.
struct TracePlan {
    bool planned;                       // false: vfprintf prints the format
    uint16_t most;                      // the longest line it writes, its strings left out
    TracePiece piece[TRACE_MAX_PIECES]; // the pieces in order, up to the one that ends it
};

// The longest text of an int and of a long in decimal, the sign included.
constexpr size_t TRACE_INT_DIGITS = 11;
constexpr size_t TRACE_LONG_DIGITS = 20;

// Bytes of the conversion that ends a piece in its format: "%ld" has three, the others two.
constexpr size_t OS_TraceConversionBytes(char conversion)
{
    return conversion == 'l' ? 3 : 2;
}

// The plan of a format: planned when it holds only %d, %ld, %s and %%, at most TRACE_MAX_PIECES
// pieces and no text longer than 255 bytes; otherwise not planned.
constexpr TracePlan OS_TracePlanOf(const char* format)
{
    TracePlan plan{};
    size_t pieces = 0;
    size_t text = 0;
    size_t most = 0;
    for (const char* f = format;; f++) {
        if (*f != '%' && *f != '\0') {
            text++;
            continue;
        }
        char conversion = *f == '\0' ? '\0' : f[1];
        if (conversion == 'l' && f[2] == 'd')
            conversion = 'l';
        else if (conversion == 'l')
            conversion = '?';
        bool known = conversion == '\0' ? *f == '\0'
                                        : conversion == 'd' || conversion == 'l' ||
                                              conversion == 's' || conversion == '%';
        if (!known || text > UINT8_MAX || pieces == TRACE_MAX_PIECES)
            return TracePlan{};
        plan.piece[pieces++] = TracePiece{static_cast<uint8_t>(text), conversion};
        most += text + (conversion == 'd'   ? TRACE_INT_DIGITS
                        : conversion == 'l' ? TRACE_LONG_DIGITS
                        : conversion == '%' ? 1
                                            : 0);
        if (conversion == '\0') {
            plan.planned = most <= UINT16_MAX;
            plan.most = static_cast<uint16_t>(most);
            return plan;
        }
        text = 0;
        f += OS_TraceConversionBytes(conversion) - 1;
    }
}

// Writes a line as OS_Trace does, by its plan when the format has one: the path of the lines
// that a call site cannot compose itself.
void OS_TraceLine(const TracePlan* plan, const char* format, ...);

// The kernel's trace buffer (os_debug.cpp), which the call sites' own code fills.
extern char os_trace_buf[];         // lines composed and not yet handed to fp
extern size_t os_trace_fill;        // bytes of them
extern const size_t os_trace_bytes; // the buffer's size
extern int os_trace_errno;          // errno of the first failed write; then nothing is written
// True while OS.jbExecute holds a live context: a run is on (os_kernel.cpp).
extern bool os_running;

// Writes value in decimal at at, which has room for TRACE_INT_DIGITS bytes, and returns the end.
// Most numbers of the trace are IDs, states and counts below 100, written without a branch on
// their width; to_chars writes the others.
__attribute__((always_inline)) inline char* OS_TraceWriteInt(char* at, int value)
{
    const unsigned small = static_cast<unsigned>(value);
    if (small < 100) {
        const unsigned tens = small / 10;
        const unsigned ones = small % 10;
        // The second byte is written either way; for one digit it is room the line has.
        at[0] = static_cast<char>('0' + (small < 10 ? ones : tens));
        at[1] = static_cast<char>('0' + ones);
        return at + (small < 10 ? 1 : 2);
    }
    return std::to_chars(at, at + TRACE_INT_DIGITS, value).ptr;
}

// The plan of format F::Text(), one for each call site.
template <class F> inline constexpr TracePlan os_trace_plan_v = OS_TracePlanOf(F::Text());

// Pieces of a planned format, the one that ends it included.
constexpr size_t OS_TracePieceCount(const TracePlan& plan)
{
    size_t i = 0;
    while (plan.piece[i].conversion != '\0')
        i++;
    return i + 1;
}

// Where the text of piece i begins in its format.
constexpr size_t OS_TracePieceStart(const TracePlan& plan, size_t i)
{
    size_t start = 0;
    for (size_t k = 0; k < i; k++)
        start += plan.piece[k].text + OS_TraceConversionBytes(plan.piece[k].conversion);
    return start;
}

// Which argument the conversion of piece i takes.
constexpr size_t OS_TraceArgumentOf(const TracePlan& plan, size_t i)
{
    size_t n = 0;
    for (size_t k = 0; k < i; k++)
        n += plan.piece[k].conversion == 'd' || plan.piece[k].conversion == 'l' ||
             plan.piece[k].conversion == 's';
    return n;
}

// Composes piece I of format F at at, advancing it; false for a string that is null or longer
// than the room left, which the caller then writes by OS_TraceLine. Everything about the piece
// is known when the kernel is compiled, so its text is a copy of fixed length and its
// conversion a known one.
template <class F, size_t I, class Values>
__attribute__((always_inline)) inline bool OS_TraceComposePiece(char*& at, size_t& room,
                                                                const Values& values)
{
    constexpr TracePiece piece = os_trace_plan_v<F>.piece[I];
    if constexpr (piece.text > 0)
        std::memcpy(at, F::Text() + OS_TracePieceStart(os_trace_plan_v<F>, I), piece.text);
    at += piece.text;
    if constexpr (piece.conversion == 'd') {
        at = OS_TraceWriteInt(
            at, static_cast<int>(std::get<OS_TraceArgumentOf(os_trace_plan_v<F>, I)>(values)));
    } else if constexpr (piece.conversion == 'l') {
        at = std::to_chars(
                 at, at + TRACE_LONG_DIGITS,
                 static_cast<long>(std::get<OS_TraceArgumentOf(os_trace_plan_v<F>, I)>(values)))
                 .ptr;
    } else if constexpr (piece.conversion == 's') {
        const char* s = std::get<OS_TraceArgumentOf(os_trace_plan_v<F>, I)>(values);
        if (s == nullptr)
            return false;
        const size_t n = std::strlen(s);
        if (n > room)
            return false;
        room -= n;
        std::memcpy(at, s, n);
        at += n;
    } else if constexpr (piece.conversion == '%') {
        *at++ = '%';
    }
    return true;
}

// Composes every piece of format F in order; false as OS_TraceComposePiece.
template <class F, class Values, size_t... I>
__attribute__((always_inline)) inline bool
OS_TraceCompose(char*& at, size_t& room, const Values& values, std::index_sequence<I...>)
{
    return (OS_TraceComposePiece<F, I>(at, room, values) && ...);
}

// Writes a line of the kernel's own, of format F::Text(), which is format. Nothing is done
// while fp is null, once the arguments have been evaluated as in any call. A planned line that
// fits the room left is composed here, from code made for its format; every other line goes
// by OS_TraceLine.
template <class F, class... Args>
__attribute__((always_inline)) inline void OS_TraceSite(const char* format, Args... args)
{
    if (fp == nullptr)
        return;
    constexpr const TracePlan& plan = os_trace_plan_v<F>;
    if constexpr (plan.planned) {
        // A failed write or a fault hook takes every line the general way. A line that may not
        // fit the room left has the lines before it handed on first.
        if (os_trace_errno == 0 && OS_TraceFaultHook == nullptr) {
            if (plan.most > os_trace_bytes - os_trace_fill)
                OS_TraceFlush();
            size_t room = os_trace_bytes - os_trace_fill;
            if (os_trace_errno == 0 && plan.most <= room) {
                room -= plan.most; // what is left for the strings
                char* at = os_trace_buf + os_trace_fill;
                // Trivially destructible, as everything in a frame that a longjmp may cross.
                static_assert(std::is_trivially_destructible_v<std::tuple<Args...>>);
                const std::tuple<Args...> values(args...);
                if (OS_TraceCompose<F>(at, room, values,
                                       std::make_index_sequence<OS_TracePieceCount(plan)>())) {
                    os_trace_fill = static_cast<size_t>(at - os_trace_buf);
                    if (!os_running)
                        OS_TraceFlush(); // outside a run every line goes at once
                    return;
                }
            }
        }
    }
    OS_TraceLine(&plan, format, args...);
}

// Never defined or called: a call of it in an unevaluated operand has its arguments checked
// against the format, as a call of OS_Trace would.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
int OS_TraceFormatCheck(const char* format, ...);

#if defined(COOPKERNEL_TRACE_PLANS)
// The format of an OS_Trace call: its first argument.
#define OS_TRACE_FORMAT_(format, ...) format

// In the kernel's sources, each OS_Trace call site has code of its own for its format, which is
// always a string literal: a local type names the format, and the site's plan and composer are
// made from it when the kernel is compiled.
#define OS_Trace(...)                                                                              \
    do {                                                                                           \
        struct os_trace_format_ {                                                                  \
            static constexpr const char* Text()                                                    \
            {                                                                                      \
                return OS_TRACE_FORMAT_(__VA_ARGS__, "");                                          \
            }                                                                                      \
        };                                                                                         \
        (void)sizeof(OS_TraceFormatCheck(__VA_ARGS__));                                            \
        OS_TraceSite<os_trace_format_>(__VA_ARGS__);                                               \
    } while (0)
#endif
