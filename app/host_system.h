// SPDX-License-Identifier: MIT
// host_system.h - what the host program asks of the system it runs on: standard descriptors,
// stop signals, the trace file's lock and a wait for input that a stop signal ends.
#pragma once

#include <stdio.h>

// HOST_ReadChar's results besides a character and EOF (the end of input).
constexpr int HOST_READ_FAILED = -2;  // the read failed; errno says why
constexpr int HOST_READ_STOPPED = -3; // a stop signal came while waiting

// Prepares the process once, before anything is written: a closed standard descriptor is opened
// on the null device; SIGINT, SIGTERM and SIGHUP are caught (the first ends the run at its next
// safe point, and says so when none comes within a second; a second one ends the trace and the
// program at once, status 128 + N); SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT end the trace with
// the fatal line and the footer before the program dies by them; SIGPIPE and SIGXFSZ are ignored,
// so that a closed console or a file size limit is seen as a failed write; and standard input is
// read unbuffered, so that no character waits in a buffer where a wait cannot see it.
void HOST_SystemStart(void);

// Notes that the run has reached a safe point (a scheduler hook of the host's, or a run's start):
// the watch for a task that reaches none counts from here.
void HOST_NoteSafePoint(void);

// The number of the first stop signal received; 0 while none has come.
int HOST_StopSignal(void);

// Waits for one character of standard input and returns it, EOF at the end of input,
// HOST_READ_FAILED when reading fails, or HOST_READ_STOPPED once a stop signal has come (also
// when it came before the call).
int HOST_ReadChar(void);
