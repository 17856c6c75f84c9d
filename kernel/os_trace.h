// SPDX-License-Identifier: MIT
// os_trace.h - the kernel's own trace lines: each format is split into its fixed texts and
// conversions when the kernel is compiled, so that writing a line copies the texts and converts
// the numbers without reading the format. Included by the kernel's sources when it is built
// with COOPKERNEL_TRACE_PLANS.
#pragma once

#include <cstddef>
#include <cstdint>

// The most pieces a planned format has: one per conversion and one for the text at its end.
constexpr size_t TRACE_MAX_PIECES = 6;

// A stretch of fixed text and the conversion that follows it.
struct TracePiece {
    uint8_t text;    // bytes of fixed text, copied from the format
    char conversion; // 'd' an int, 's' a string, '%' a percent sign, '\0' the end of the format
};

// How a format is written.
struct TracePlan {
    bool planned;                       // false: vfprintf prints the format
    uint16_t most;                      // the longest line it writes; 0 when it has a %s
    TracePiece piece[TRACE_MAX_PIECES]; // the pieces in order, up to the one that ends it
};

// The longest text of an int in decimal, its sign included.
constexpr size_t TRACE_INT_DIGITS = 11;

// The plan of a format: planned when it holds only %d, %s and %%, at most TRACE_MAX_PIECES
// pieces and no text longer than 255 bytes; otherwise not planned.
constexpr TracePlan OS_TracePlanOf(const char* format)
{
    TracePlan plan{};
    size_t pieces = 0;
    size_t text = 0;
    size_t most = 0;
    bool string = false;
    for (const char* f = format;; f++) {
        if (*f != '%' && *f != '\0') {
            text++;
            continue;
        }
        char conversion = *f == '\0' ? '\0' : f[1];
        bool known = conversion == '\0'
                         ? *f == '\0'
                         : conversion == 'd' || conversion == 's' || conversion == '%';
        if (!known || text > UINT8_MAX || pieces == TRACE_MAX_PIECES)
            return TracePlan{};
        plan.piece[pieces++] = TracePiece{static_cast<uint8_t>(text), conversion};
        most += text + (conversion == 'd' ? TRACE_INT_DIGITS : conversion == '%' ? 1 : 0);
        string = string || conversion == 's';
        if (conversion == '\0') {
            plan.planned = true;
            plan.most = string || most > UINT16_MAX ? 0 : static_cast<uint16_t>(most);
            return plan;
        }
        text = 0;
        f++;
    }
}

// Writes a line as OS_Trace does, by its plan when the format has one.
#if defined(__GNUC__)
__attribute__((format(printf, 2, 3)))
#endif
void OS_TraceLine(const TracePlan* plan, const char* format, ...);

#if defined(COOPKERNEL_TRACE_PLANS)
// The format of an OS_Trace call: its first argument.
#define OS_TRACE_FORMAT_(format, ...) format

// In the kernel's sources, each OS_Trace call site carries the plan of its format, made by the
// compiler; the kernel's formats are all string literals, so every one has its plan.
#define OS_Trace(...)                                                                              \
    do {                                                                                           \
        static constexpr TracePlan os_trace_plan_ =                                                \
            OS_TracePlanOf(OS_TRACE_FORMAT_(__VA_ARGS__, ""));                                     \
        OS_TraceLine(&os_trace_plan_, __VA_ARGS__);                                                \
    } while (0)
#endif
