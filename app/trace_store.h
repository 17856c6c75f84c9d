// SPDX-License-Identifier: MIT
// trace_store.h - the trace file as the host keeps it: a stream whose every byte is in the file
// (or in pages of it that the system writes out) as soon as it is written, a size limit, and an
// end that a signal handler may write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The trace size limit when COOPKERNEL_TRACE_LIMIT is not set: 1 GiB.
constexpr unsigned long long HOST_TRACE_LIMIT_DEFAULT = 1ull << 30;

// Why a trace could not be opened.
enum class TraceOpen {
    OK,
    IN_USE,    // another program holds its lock
    NO_READER, // a FIFO that no program reads: opening it would block
    FAILED,    // errno says why
};

// Reads a size limit: decimal bytes with an optional K, M or G suffix (powers of 1024); 0 is no
// limit. False for anything else, an empty text included, or a value beyond 2^63.
bool HOST_ParseTraceLimit(const char* text, unsigned long long* bytes);

// Opens name for writing, locked against a second program (the lock is taken before the file is
// emptied, so a refused program leaves it as it is), without blocking on a FIFO that has no
// reader. Returns the stream for fp, unbuffered: what the host and applications write to it and
// the kernel's own lines keep their order. In a regular file the kernel composes its lines
// straight into a shared mapping of the file, grown ahead of them in steps and cut to its lines
// when the program waits, ends or dies by a signal the host catches; any other file (a FIFO, a
// device) gets each piece by write(2), the kernel's lines in whole buffers. The trace's lines
// may take limit bytes (0: no limit): the line that would pass it ends the program with the
// limit line, the footer, a message and status 1. Returns nullptr with *why set when it cannot
// open the file, and errno with it for FAILED.
FILE* HOST_OpenTrace(const char* name, unsigned long long limit, TraceOpen* why);

// Cuts the file to the lines written so far, for a wait at the prompt: a mapped file is grown
// ahead of its lines, with NUL bytes after them until they come.
void HOST_TraceSettle(void);

// Async-signal-safe: ends the trace at once, for a program that is about to die. Hands on the
// kernel's pending lines (unless the stream was interrupted in the middle of a write, whose bytes
// are then left out), appends line (n bytes) and the footer, cuts the file to its lines, and
// from then on the stream takes nothing. Nothing is done when no trace is open or it has ended.
// A FIFO or device is written without waiting: what it cannot take at once is lost.
void HOST_TraceEndNow(const char* line, size_t n);

// Async-signal-safe: writes line id of the kernel's table of lines into out (room bytes), each
// of its %d conversions replaced by the next of values in decimal; returns the length, cut to
// room. For the lines a handler writes, whose fields are numbers.
size_t HOST_FormatLine(char* out, size_t room, uint8_t id, const long long* values);
// The same for any format whose conversions are all %d.
size_t HOST_FormatText(char* out, size_t room, const char* format, const long long* values);
