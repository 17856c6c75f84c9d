// host.h - the host program, kept apart from main so that tests can run it with their own
// task table, hooks and clock.
#pragma once

// The console program: opens the trace file "debug_result.c" in the current directory, runs the
// kernel once per character read until 'q' or the end of input, and closes the file. Returns
// the exit status: 0, or 1 when the trace could not be opened or written.
int HOST_Main(void);
