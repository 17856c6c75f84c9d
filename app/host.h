// SPDX-License-Identifier: MIT
// host.h - the host library's interface: the console program, the arguments it takes, and the
// safe point at which a stop signal ends a run. Tests run HOST_Main with their own task table,
// hooks and clock.
#pragma once

// The console program: opens the trace file "debug_result.c" in the current directory, runs the
// kernel once per character read until 'q', the end of input or a stop signal (SIGINT, SIGTERM,
// SIGHUP), and closes the file. Returns the exit status: 0; 1 when the trace could not be opened
// or written, another program holds it, the console could not be written or standard input
// could not be read; 128 + N after stop signal N.
int HOST_Main(void);

// The program's main: with no argument HOST_Main; with --help or --version prints the usage or
// "coopkernel VERSION" and returns 0; any other argument: the usage on standard error, 2. The
// trace file is touched only by HOST_Main.
int HOST_Start(int argc, const char* const argv[]);

// To be called from the scheduler hooks (the library's own do): once a stop signal has come and
// the tasks are started, writes the stop line and ends the run with OS_Terminate. Returns at once
// otherwise.
void HOST_SafePoint(void);
