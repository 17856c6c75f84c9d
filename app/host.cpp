// SPDX-License-Identifier: MIT
// host.cpp - the host program: arguments, trace file and its frame, run loop on one character per
// run, console lines, stop signals, console pause and exit status.
#include "host.h"

#include "coopkernel.h"
#include "host_system.h"

// The C library's headers, so that the boards whose compilers have no C++ library take it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(_WIN32) && !defined(__AVR__)
#include <unistd.h>
#endif

static const char TRACE_FILE[] = "debug_result.c";

static const char USAGE[] =
    "Usage: coopkernel [--help | --version]\n"
    "Runs the kernel with its four tasks and writes every step to debug_result.c in the current\n"
    "directory. After each run it reads one character from standard input: q or the end of\n"
    "input ends the program, any other character runs the kernel again, into the same file.\n"
    "SIGINT, SIGTERM and SIGHUP end it too, with the trace finished.\n";

// The pieces of the host library that only the kernel calls. The library comes before the kernel
// on the link line, so the linker would meet the kernel's calls too late to take these members
// from the library; naming them here makes it take them with this one. An application that
// defines a piece itself keeps its own.
struct HostPieces {
    void (*scheduleEntry)(void);
    void (*scheduleIdle)(void);
    uint32_t (*clockMs)(void);
};
extern const HostPieces HOST_PIECES;
const HostPieces HOST_PIECES = {OnScheduleEntry, OnScheduleIdle, PORT_ClockMs};

// The console's lines are written with fputs and the number below, without the printf family,
// which a board's firmware then does not link.

// Writes value in decimal to stream.
static void PutNumber(FILE* stream, int value)
{
    char text[12];
    char* at = text + sizeof text;
    *--at = '\0';
    unsigned magnitude =
        value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--at = '-';
    fputs(at, stream);
}

// Writes "coopkernel: " and the texts, up to the first null one, on standard error.
static void Complain(const char* a, const char* b = nullptr, const char* c = nullptr,
                     const char* d = nullptr, const char* e = nullptr)
{
    const char* const texts[] = {"coopkernel: ", a, b, c, d, e};
    for (const char* text : texts) {
        if (text == nullptr)
            break;
        fputs(text, stderr);
    }
}

// Pauses the console. Only Windows' command interpreter has a PAUSE command; elsewhere the host
// waits for Enter itself, and only when a person can press it: standard input is a terminal
// that has not ended. restOfLine discards what is left of the line already typed first. A stop
// signal ends the wait.
static void HOST_Pause(bool restOfLine)
{
#if defined(_WIN32)
    (void)restOfLine;
    system("PAUSE");
#elif defined(__AVR__)
    (void)restOfLine; // avr-libc has no isatty: the serial line is no terminal
#else
    if (!isatty(STDIN_FILENO) || feof(stdin) || HOST_StopSignal() != 0)
        return;
    int c = '\0';
    if (restOfLine) {
        while ((c = HOST_ReadChar()) != '\n' && c >= 0) {
        }
        if (c < 0)
            return;
    }
    fputs("Press Enter to continue . . . ", stdout);
    fflush(stdout);
    while ((c = HOST_ReadChar()) != '\n' && c >= 0) {
    }
#endif
}

void HOST_SafePoint(void)
{
    int sig = HOST_StopSignal();
    if (sig == 0 || OS.TaskToInit != 0)
        return;
    OS_TraceLine<OS_LINE_HOST_SIGNAL_STOP>(sig);
    OS_Terminate();
}

int HOST_Start(int argc, const char* const argv[])
{
    if (argc <= 1)
        return HOST_Main();
    const char* arg = argv[1];
    if (argc == 2 && (strcmp(arg, "--help") == 0 || strcmp(arg, "--version") == 0)) {
        if (strcmp(arg, "--help") == 0)
            fputs(USAGE, stdout);
        else // COOPKERNEL_VERSION: the version of CMake's project(), a compile definition
            fputs("coopkernel " COOPKERNEL_VERSION "\n", stdout);
        errno = 0;
        if (fflush(stdout) != 0 || ferror(stdout)) {
            Complain("cannot write to standard output: ", strerror(errno != 0 ? errno : EIO), "\n");
            return 1;
        }
        return 0;
    }
    if (argc == 2)
        Complain("unknown argument '", arg, "'\n", USAGE);
    else
        Complain("one argument at most\n", USAGE);
    return 2;
}

// Writes the console lines of a run's end and pushes them out; returns 0 or the errno of a
// failed write.
static int HOST_ConsoleRunEnd(void)
{
    errno = 0;
    fputs("\n\n OS terminated, Error Code = ", stdout);
    PutNumber(stdout, OS.ExceptionCode);
    fputs("\n\n Bitte Datei debug_result.c beachten... \n\n", stdout);
    fputs("\n\n Quit: q \n", stdout);
    if (fflush(stdout) != 0 || ferror(stdout))
        return errno != 0 ? errno : EIO;
    return 0;
}

int HOST_Main(void)
{
    HOST_SystemStart();
    bool inUse = false;
    fp = HOST_OpenTrace(TRACE_FILE, &inUse);
    if (fp == nullptr) {
        if (inUse)
            Complain(TRACE_FILE, " is being written by another program; not started\n");
        else
            fputs(" DEBUG FILE ERROR \n", stderr);
        HOST_Pause(false);
        return 1;
    }
    OS_TraceClearError();

    OS_TraceLine<OS_LINE_FILE_START>();
    OS_TraceLine<OS_LINE_BUILD>(__DATE__, __TIME__);
    OS_TraceLine<OS_LINE_START_OS>();

    FILE* trace = fp; // the stream, also when it has been taken from the kernel
    int flushError = 0;
    int c = EOF;
    int consoleError = 0;
    int inputError = 0;
    for (;;) {
        OS_Execute();
        OS_TraceLine<OS_LINE_ERROR_CODE>(OS.ExceptionCode);
        OS_TraceLine<OS_LINE_TERMINATED>();
        consoleError = HOST_ConsoleRunEnd();
        // Everything written so far reaches the file before the program waits: once per run.
        // After a failed flush the stream is taken from the kernel, so that nothing more is
        // written and the file stays an exact prefix of the full trace.
        errno = 0;
        if (fp != nullptr && OS_TraceError() == 0 && fflush(fp) != 0) {
            flushError = errno != 0 ? errno : EIO;
            fp = nullptr;
        }
        if (consoleError != 0 || HOST_StopSignal() != 0)
            break;
        c = HOST_ReadChar();
        if (c == HOST_READ_FAILED)
            inputError = errno;
        // The end of input quits as 'q' does; otherwise the runs would never stop.
        if (c == 'q' || c < 0)
            break;
    }

    OS_TraceLine<OS_LINE_FILE_END>();
    int error = OS_TraceError() != 0 ? OS_TraceError() : flushError;
    errno = 0;
    if (fclose(trace) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    fp = nullptr;

    int status = 0;
    if (error != 0) {
        Complain("cannot write ", TRACE_FILE, ": ", strerror(error), "\n");
        status = 1;
    }
    if (consoleError != 0) {
        Complain("cannot write to standard output: ", strerror(consoleError), "\n");
        status = 1;
    }
    if (inputError != 0) {
        Complain("cannot read standard input: ", strerror(inputError), "\n");
        status = 1;
    }
    // A stop signal or a console gone ends the program without a pause. Status 1 comes before a
    // signal's status, since it tells of something lost.
    if (HOST_StopSignal() == 0 && consoleError == 0)
        HOST_Pause(c == 'q');
    if (status == 0 && HOST_StopSignal() != 0)
        return 128 + HOST_StopSignal();
    return status;
}
