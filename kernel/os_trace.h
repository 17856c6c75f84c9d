// SPDX-License-Identifier: MIT
// os_trace.h - the kernel's own trace lines written by their ID, with plans made when the kernel
// is compiled: each line's format from the table in os_lines.h is split into its fixed texts and
// conversions, and each call site gets code of its own that copies the texts and converts the
// fields straight into the kernel's trace buffer, without reading the format or passing a
// variable argument list. Included by coopkernel.h when the kernel is built with
// COOPKERNEL_TRACE_PLANS, after the declarations it uses (fp, OS_TraceFlush, OS_TraceFaultHook,
// OS_TraceById and the table's helpers).
#pragma once

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

// The most pieces a line's plan has: one per conversion and one for the text at its end (the
// task dump's timers and events, the longest, have 9).
constexpr size_t TRACE_MAX_PIECES = 12;

// A stretch of fixed text and the conversion that follows it.
struct TracePiece {
    uint8_t text;    // bytes of fixed text, copied from the format
    char conversion; // 'd' a number, 's' a text, '\0' the end of the format
    char field;      // the field's letter in the table; '\0' for the end
};

// How a line is written.
struct TracePlan {
    uint16_t most;                      // the longest line it writes, its texts included
    TracePiece piece[TRACE_MAX_PIECES]; // the pieces in order, up to the one that ends it
};

// The longest text of an int in decimal, its sign included.
constexpr size_t TRACE_INT_DIGITS = 11;

// The plan of a line: a table line holds only %d and %s, each with its field letter, and every
// text of it is shorter than 256 bytes; os_debug.cpp checks this of every line when it is
// compiled.
constexpr TracePlan OS_TracePlanOf(const char* format, const char* fields)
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
        const char conversion = *f == '\0' ? '\0' : f[1];
        const char field = conversion == '\0' ? '\0' : *fields++;
        plan.piece[pieces++] = TracePiece{static_cast<uint8_t>(text), conversion, field};
        most += text + (conversion == '\0' ? 0 : OS_FieldMost(field));
        if (conversion == '\0') {
            plan.most = static_cast<uint16_t>(most);
            return plan;
        }
        text = 0;
        f++;
    }
}

// The kernel's trace buffer (os_debug.cpp), which the call sites' own code fills.
// The kernel's own array, or a window that the stream's owner lends it (OS_TraceSetBuffer).
extern char* os_trace_buf;    // lines composed and not yet handed to fp
extern size_t os_trace_fill;  // bytes of them, only ever whole lines
extern size_t os_trace_bytes; // the buffer's size
extern int os_trace_errno;    // errno of the first failed write; then nothing is written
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

// The plan of line Id, one for each line of the table.
template <uint8_t Id>
inline constexpr TracePlan os_trace_plan_v = OS_TracePlanOf(OS_LineFormat(Id), OS_LineFields(Id));

// Pieces of a plan, the one that ends it included.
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
        start += plan.piece[k].text + 2u;
    return start;
}

// Composes piece I of line Id at at, advancing it; the line's fields are the Offset-th and
// following elements of values. Everything about the piece is known when the
// kernel is compiled, so its text is a copy of fixed length and its conversion a known one; the
// line's room, reserved before, holds the longest text each field writes.
template <uint8_t Id, size_t Offset, size_t I, class Values>
__attribute__((always_inline)) inline void OS_TraceComposePiece(char*& at, const Values& values)
{
    constexpr TracePiece piece = os_trace_plan_v<Id>.piece[I];
    constexpr const char* text = OS_LineFormat(Id) + OS_TracePieceStart(os_trace_plan_v<Id>, I);
    if constexpr (piece.text > 0)
        std::memcpy(at, text, piece.text);
    at += piece.text;
    if constexpr (piece.conversion != '\0') {
        const auto value = std::get<Offset + I>(values);
        if constexpr (piece.field == 'B' || piece.field == 'T') {
            const char* s = value;
            const size_t n = OS_FieldTextLength(piece.field, s);
            std::memcpy(at, s, n);
            at += n;
        } else if constexpr (piece.conversion == 's') {
            const char* s = OS_FieldName(piece.field, static_cast<uint8_t>(value));
            const size_t n = std::strlen(s);
            std::memcpy(at, s, n);
            at += n;
        } else {
            at = OS_TraceWriteInt(at, static_cast<int>(value));
        }
    }
}

// Composes every piece of line Id in order.
template <uint8_t Id, size_t Offset, class Values, size_t... I>
__attribute__((always_inline)) inline void OS_TraceCompose(char*& at, const Values& values,
                                                           std::index_sequence<I...>)
{
    (OS_TraceComposePiece<Id, Offset, I>(at, values), ...);
}

// Composes the lines Ids in order, each with its fields from values.
template <uint8_t... Ids, class Values, size_t... K>
__attribute__((always_inline)) inline void OS_TraceComposeRun(char*& at, const Values& values,
                                                              std::index_sequence<K...>)
{
    using Run = OS_LineRun<Ids...>;
    (OS_TraceCompose<Run::id[K], Run::Offset(K)>(
         at, values, std::make_index_sequence<OS_TracePieceCount(os_trace_plan_v<Run::id[K]>)>()),
     ...);
}

// Writes line Id of the table with its fields. Nothing is done while fp is null, once the
// arguments have been evaluated as in any call. A line that fits the room left is composed here,
// from code made for its format; every other line goes by OS_TraceById.
template <uint8_t Id, class... Args>
__attribute__((always_inline)) inline void OS_TraceLine(Args... args)
{
    static_assert(OS_LineArgumentsFit<Id, Args...>(), "the line's fields are not these arguments");
    if (fp == nullptr)
        return;
    constexpr const TracePlan& plan = os_trace_plan_v<Id>;
    // A failed write or a fault hook takes every line the general way. A line that may not fit
    // the room left has the lines before it handed on first.
    if (os_trace_errno == 0 && OS_TraceFaultHook == nullptr) {
        if (plan.most > os_trace_bytes - os_trace_fill)
            OS_TraceFlush();
        if (os_trace_errno == 0 && plan.most <= os_trace_bytes - os_trace_fill) {
            char* at = os_trace_buf + os_trace_fill;
            // Trivially destructible, as everything in a frame that a longjmp may cross.
            static_assert(std::is_trivially_destructible_v<std::tuple<Args...>>);
            const std::tuple<Args...> values(args...);
            OS_TraceCompose<Id, 0>(at, values,
                                   std::make_index_sequence<OS_TracePieceCount(plan)>());
            // A signal handler that reads the fill finds the lines' bytes before it.
            std::atomic_signal_fence(std::memory_order_release);
            os_trace_fill = static_cast<size_t>(at - os_trace_buf);
            if (!os_running)
                OS_TraceFlush(); // outside a run every line goes at once
            return;
        }
    }
    OS_TraceById(Id, args...);
}

// Writes the lines Ids in order, as many calls of OS_TraceLine would, with all their fields one
// after the other: during a run, when they fit the room left, in one go from code made for them;
// otherwise line by line by OS_TraceById, so that outside a run and under a fault hook each line
// goes to fp at once, as any line does.
template <uint8_t... Ids, class... Args>
__attribute__((always_inline)) inline void OS_TraceLines(Args... args)
{
    using Values = std::tuple<Args...>;
    static_assert(OS_LineRunFits<Values, Ids...>(std::make_index_sequence<sizeof...(Ids)>()),
                  "the lines' fields are not these arguments");
    if (fp == nullptr)
        return;
    // Trivially destructible, as everything in a frame that a longjmp may cross.
    static_assert(std::is_trivially_destructible_v<Values>);
    const Values values(args...);
    constexpr size_t most = (os_trace_plan_v<Ids>.most + ...);
    if (os_running && os_trace_errno == 0 && OS_TraceFaultHook == nullptr) {
        if (most > os_trace_bytes - os_trace_fill)
            OS_TraceFlush();
        if (os_trace_errno == 0 && most <= os_trace_bytes - os_trace_fill) {
            char* at = os_trace_buf + os_trace_fill;
            OS_TraceComposeRun<Ids...>(at, values, std::make_index_sequence<sizeof...(Ids)>());
            // A signal handler that reads the fill finds the lines' bytes before it.
            std::atomic_signal_fence(std::memory_order_release);
            os_trace_fill = static_cast<size_t>(at - os_trace_buf);
            return;
        }
    }
    OS_TraceEachById<Ids...>(values, std::make_index_sequence<sizeof...(Ids)>());
}
