// SPDX-License-Identifier: MIT
// host.h - the host library's interface: the console program, the arguments it takes, what the
// program says about itself, the scripted clock, and the safe point at which a stop signal ends
// a run. Tests run HOST_Main with their own task table, hooks and clock.
#pragma once

// The console program: opens the trace file "debug_result.c" in the current directory, runs the
// kernel once per character read until 'q', the end of input or a stop signal (SIGINT, SIGTERM,
// SIGHUP), and closes the file. Returns the exit status: 0; 1 when the trace could not be opened
// or written, another program holds it, the console could not be written or standard input
// could not be read; 128 + N after stop signal N.
int HOST_Main(void);

// The program's main: with no argument HOST_Main; with -h or --help prints the usage, with
// --version the version line ("NAME VERSION (coopkernel 0.1.0)"), and returns 0; any other
// argument: the usage on standard error, 2. The program's name is the last part of argv[0]
// unless the application has set one. The trace file is touched only by HOST_Main.
int HOST_Start(int argc, const char* const argv[]);

// ---- What the program says about itself --------------------------------------------------------

// Sets the program's name, which starts its usage, version line and messages (nullptr: the last
// part of argv[0]); its version (nullptr: none, and the version line names coopkernel's alone);
// and the build date and time in the trace file's header, as the compiler's __DATE__ and
// __TIME__ give them (nullptr: those of the host library). Takes effect for the next HOST_Start
// or HOST_Main; the strings must live as long as the program. Returns true.
bool HOST_SetProgram(const char* name, const char* version, const char* date, const char* time);

// The name the program speaks in: the application's, else the last part of argv[0], else
// "coopkernel". The string lives as long as the program.
const char* HOST_ProgramName(void);

// Written once at namespace scope in one source file of the application: sets its name and
// version before main, with that file's build date and time (a build with -Wdate-time warns
// there; SOURCE_DATE_EPOCH makes them reproducible). HOST_PROGRAM("traffic", "1.2") gives the
// version line "traffic 1.2 (coopkernel 0.1.0)".
#define HOST_PROGRAM(name, version)                                                                \
    [[maybe_unused]] static const bool host_program_is_set =                                       \
        HOST_SetProgram((name), (version), __DATE__, __TIME__)

// ---- The scripted clock ------------------------------------------------------------------------

// Switches the library's clock (its PORT_ClockMs) from elapsed time to a scripted clock, for
// runs that are the same every time: it starts at 0 and moves only while the scheduler idles,
// 20 ms at each call of EmuTimerISR from the idle loop (or from OS_Halt), so that every such call
// delivers one tick and no other call does; EmuTimerISR then skips its busy wait. The
// environment variable COOPKERNEL_CLOCK=scripted switches it on as well. Call it before the
// first run; an application that brings its own PORT_ClockMs keeps its own clock.
void HOST_UseScriptedClock(void);

// True when the scripted clock is on (by HOST_UseScriptedClock or the environment).
bool HOST_ClockIsScripted(void);

// ---- Stop signals ------------------------------------------------------------------------------

// To be called from the scheduler hooks (the library's own do): once a stop signal has come and
// the tasks are started, writes the stop line and ends the run with OS_Terminate. Returns at once
// otherwise.
void HOST_SafePoint(void);
