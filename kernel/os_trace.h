// SPDX-License-Identifier: MIT
// os_trace.h - the kernel's own trace lines written by their ID, with plans made when the kernel
// is compiled: each line's format from the table in os_lines.h is split into its fixed texts and
// conversions, and each call site gets code of its own that, in a run with room in the buffer,
// copies the texts and converts the fields straight into the kernel's trace buffer, without
// reading the format or passing a variable argument list; everything else it hands to code out
// of line. Included by coopkernel.h when the kernel is built with COOPKERNEL_TRACE_PLANS, after
// the declarations it uses (fp, the trace buffer's state, OS_TraceFlush, OS_TraceFaultHook,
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

// Line Id as it reads when each of its fields is a number of one digit: its text with a '0' in
// the place of each conversion, and where each of those digits lies. Most lines of a run read
// so (task IDs, small counts), and then the line is one copy of fixed length with its digits
// stored at fixed places; written piece by piece, each piece's place waits for the length of
// the field before it.
template <size_t Length, size_t Fields> struct TraceDigitLine {
    bool numbers;             // every field of the line is a number
    char text[Length];        // the text, the digits '0'
    size_t digit[Fields + 1]; // where each field's digit lies; one more, so never empty
};

// The length of a line's format with one digit for each of its conversions.
constexpr size_t OS_TraceDigitLength(const char* format)
{
    size_t n = 0;
    for (const char* f = format; *f != '\0'; f++) {
        if (*f == '%')
            f++;
        n++;
    }
    return n;
}

// Line Id with one digit for each field.
template <uint8_t Id>
constexpr TraceDigitLine<OS_TraceDigitLength(OS_LineFormat(Id)), OS_LineFieldCount(Id)>
OS_TraceDigitLineOf(void)
{
    TraceDigitLine<OS_TraceDigitLength(OS_LineFormat(Id)), OS_LineFieldCount(Id)> line{};
    line.numbers = true;
    size_t n = 0;
    size_t k = 0;
    for (const char* f = OS_LineFormat(Id); *f != '\0'; f++) {
        if (*f != '%') {
            line.text[n++] = *f;
            continue;
        }
        f++;
        line.numbers = line.numbers && *f == 'd';
        line.digit[k++] = n;
        line.text[n++] = '0';
    }
    return line;
}

template <uint8_t Id> inline constexpr auto os_trace_digit_line_v = OS_TraceDigitLineOf<Id>();

// The value of a number field as its conversion writes it (OS_TraceComposePiece), taken as
// unsigned, so that one comparison tells a single digit from anything else, a sign included.
template <class Value> __attribute__((always_inline)) inline unsigned OS_TraceDigitValue(Value v)
{
    return static_cast<unsigned>(static_cast<int>(v));
}

// Composes line Id at at, advancing it, with its fields the Offset-th and following elements of
// values: in one copy when every field is a number of one digit, piece by piece otherwise.
template <uint8_t Id, size_t Offset, class Values, size_t... I>
__attribute__((always_inline)) inline void OS_TraceComposeLine(char*& at, const Values& values,
                                                               std::index_sequence<I...>)
{
    constexpr auto& line = os_trace_digit_line_v<Id>;
    if constexpr (line.numbers) {
        if (((OS_TraceDigitValue(std::get<Offset + I>(values)) < 10) && ...)) {
            std::memcpy(at, line.text, sizeof line.text);
            ((at[line.digit[I]] =
                  static_cast<char>('0' + OS_TraceDigitValue(std::get<Offset + I>(values)))),
             ...);
            at += sizeof line.text;
            return;
        }
    }
    OS_TraceCompose<Id, Offset>(
        at, values, std::make_index_sequence<OS_TracePieceCount(os_trace_plan_v<Id>)>());
}

// Composes the lines Ids in order, each with its fields from values.
template <uint8_t... Ids, class Values, size_t... K>
__attribute__((always_inline)) inline void OS_TraceComposeRun(char*& at, const Values& values,
                                                              std::index_sequence<K...>)
{
    using Run = OS_LineRun<Ids...>;
    (OS_TraceComposeLine<Run::id[K], Run::Offset(K)>(
         at, values, std::make_index_sequence<OS_LineFieldCount(Run::id[K])>()),
     ...);
}

// Line Id where the call site's fast way is closed or has no room: outside a run, after a failed
// write, under a fault hook, or at the buffer's end. The line is composed here when it fits the
// room left, once the lines before it have been handed on if it might not; outside a run it then
// goes to fp at once. Every other line goes by OS_TraceById. Out of line, so that each call site
// keeps only its fast way.
template <uint8_t Id, class... Args>
__attribute__((noinline)) void OS_TraceLineChecked(Args... args)
{
    constexpr size_t most = os_trace_plan_v<Id>.most;
    if (os_trace_errno == 0 && OS_TraceFaultHook == nullptr) {
        if (most > static_cast<size_t>(os_trace_end - os_trace_at))
            OS_TraceFlush();
        if (os_trace_errno == 0 && most <= static_cast<size_t>(os_trace_end - os_trace_at)) {
            char* at = os_trace_at;
            // Trivially destructible, as everything in a frame that a longjmp may cross.
            static_assert(std::is_trivially_destructible_v<std::tuple<Args...>>);
            const std::tuple<Args...> values(args...);
            OS_TraceComposeLine<Id, 0>(at, values, std::index_sequence_for<Args...>());
            // A signal handler that reads the end finds the line's bytes before it.
            std::atomic_signal_fence(std::memory_order_release);
            os_trace_at = at;
            if (!os_running)
                OS_TraceFlush(); // outside a run every line goes at once
            else
                OS_TraceSetFastEnd(); // the run may have begun with this line
            return;
        }
    }
    OS_TraceById(Id, args...);
}

// Writes line Id of the table with its fields. Nothing is done while fp is null, once the
// arguments have been evaluated as in any call. In a run, a line whose longest text fits the
// room left is composed here, from code made for its format; every other line goes by
// OS_TraceLineChecked.
template <uint8_t Id, class... Args>
__attribute__((always_inline)) inline void OS_TraceLine(Args... args)
{
    static_assert(OS_LineArgumentsFit<Id, Args...>(), "the line's fields are not these arguments");
    if (fp == nullptr)
        return;
    constexpr ptrdiff_t most = os_trace_plan_v<Id>.most;
    char* at = os_trace_at;
    // Laid out as the likely way: in a run nearly every line takes it.
    if (__builtin_expect(OS_TraceFaultHook == nullptr && os_trace_fast_end - at >= most, 1)) {
        // Trivially destructible, as everything in a frame that a longjmp may cross.
        static_assert(std::is_trivially_destructible_v<std::tuple<Args...>>);
        const std::tuple<Args...> values(args...);
        OS_TraceComposeLine<Id, 0>(at, values, std::index_sequence_for<Args...>());
        // A signal handler that reads the end finds the line's bytes before it.
        std::atomic_signal_fence(std::memory_order_release);
        os_trace_at = at;
        return;
    }
    OS_TraceLineChecked<Id>(args...);
}

// The lines Ids where the call site's fast way is closed or has no room: in a run, when no write
// has failed and no fault hook watches, they are composed in one go once the lines before them
// have been handed on if they might not fit; otherwise line by line by OS_TraceById, so that
// outside a run and under a fault hook each line goes to fp at once, as any line does.
template <uint8_t... Ids, class... Args>
__attribute__((noinline)) void OS_TraceLinesChecked(Args... args)
{
    using Values = std::tuple<Args...>;
    // Trivially destructible, as everything in a frame that a longjmp may cross.
    static_assert(std::is_trivially_destructible_v<Values>);
    const Values values(args...);
    constexpr size_t most = (os_trace_plan_v<Ids>.most + ...);
    if (os_running && os_trace_errno == 0 && OS_TraceFaultHook == nullptr) {
        if (most > static_cast<size_t>(os_trace_end - os_trace_at))
            OS_TraceFlush();
        if (os_trace_errno == 0 && most <= static_cast<size_t>(os_trace_end - os_trace_at)) {
            char* at = os_trace_at;
            OS_TraceComposeRun<Ids...>(at, values, std::make_index_sequence<sizeof...(Ids)>());
            // A signal handler that reads the end finds the lines' bytes before it.
            std::atomic_signal_fence(std::memory_order_release);
            os_trace_at = at;
            OS_TraceSetFastEnd(); // the run may have begun with these lines
            return;
        }
    }
    OS_TraceEachById<Ids...>(values, std::make_index_sequence<sizeof...(Ids)>());
}

// Writes the lines Ids in order, as many calls of OS_TraceLine would, with all their fields one
// after the other: in a run, when they fit the room left, in one go from code made for them;
// otherwise by OS_TraceLinesChecked.
template <uint8_t... Ids, class... Args>
__attribute__((always_inline)) inline void OS_TraceLines(Args... args)
{
    using Values = std::tuple<Args...>;
    static_assert(OS_LineRunFits<Values, Ids...>(std::make_index_sequence<sizeof...(Ids)>()),
                  "the lines' fields are not these arguments");
    if (fp == nullptr)
        return;
    constexpr ptrdiff_t most = (os_trace_plan_v<Ids>.most + ...);
    char* at = os_trace_at;
    // Laid out as the likely way: in a run nearly every line takes it.
    if (__builtin_expect(OS_TraceFaultHook == nullptr && os_trace_fast_end - at >= most, 1)) {
        // Trivially destructible, as everything in a frame that a longjmp may cross.
        static_assert(std::is_trivially_destructible_v<Values>);
        const Values values(args...);
        OS_TraceComposeRun<Ids...>(at, values, std::make_index_sequence<sizeof...(Ids)>());
        // A signal handler that reads the end finds the lines' bytes before it.
        std::atomic_signal_fence(std::memory_order_release);
        os_trace_at = at;
        return;
    }
    OS_TraceLinesChecked<Ids...>(args...);
}
