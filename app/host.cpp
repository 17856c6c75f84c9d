// SPDX-License-Identifier: MIT
// host.cpp - the host program: arguments, the program's name and version, trace file and its
// frame, run loop on one character per run, console lines, stop signals, console pause and exit
// status.
#include "host.h"

#include "coopkernel.h"
#include "host_system.h"
#include "trace_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32) && !defined(__AVR__)
#include <unistd.h>
#endif

static const char TRACE_FILE[] = "debug_result.c";

// The usage after its first line, which names the program.
static const char USAGE[] =
    "Runs the kernel with its four tasks and writes every step to debug_result.c in the current\n"
    "directory. After each run it reads one character from standard input: q or the end of\n"
    "input ends the program, any other character runs the kernel again, into the same file.\n"
    "SIGINT, SIGTERM and SIGHUP end it too, with the trace finished.\n";

// What the program says about itself: set by the application (HOST_SetProgram), the name
// otherwise taken from argv[0] by HOST_Start, the date and time otherwise the library's.
static const char* programName;
static const char* argvName;
static const char* programVersion;
static const char* buildDate;
static const char* buildTime;

bool HOST_SetProgram(const char* name, const char* version, const char* date, const char* time)
{
    programName = name;
    programVersion = version;
    buildDate = date;
    buildTime = time;
    return true;
}

// The name that starts the usage and the messages: the application's, else the last part of
// argv[0], else the library's.
const char* HOST_ProgramName(void)
{
    if (programName != nullptr && programName[0] != '\0')
        return programName;
    if (argvName != nullptr && argvName[0] != '\0')
        return argvName;
    return "coopkernel";
}

// Takes the program's name from argv[0]: what follows its last slash.
static void TakeArgvName(const char* argv0)
{
    if (argv0 == nullptr)
        return;
    const char* slash = std::strrchr(argv0, '/');
#if defined(_WIN32)
    const char* backslash = std::strrchr(argv0, '\\');
    if (backslash != nullptr && (slash == nullptr || backslash > slash))
        slash = backslash;
#endif
    argvName = slash != nullptr ? slash + 1 : argv0;
}

// Prints the usage to out.
static void PrintUsage(FILE* out)
{
    std::fprintf(out, "Usage: %s [-h | --help | --version]\n%s", HOST_ProgramName(), USAGE);
}

// Prints the version line: "NAME VERSION (coopkernel V)" with the application's version,
// "NAME (coopkernel V)" without one, and "coopkernel V" for the demonstration, whose name is
// coopkernel's own. COOPKERNEL_VERSION: the version of CMake's project(), a compile definition.
static void PrintVersion(void)
{
    const char* name = HOST_ProgramName();
    if (programVersion != nullptr)
        std::printf("%s %s (coopkernel " COOPKERNEL_VERSION ")\n", name, programVersion);
    else if (std::strcmp(name, "coopkernel") == 0)
        std::printf("coopkernel " COOPKERNEL_VERSION "\n");
    else
        std::printf("%s (coopkernel " COOPKERNEL_VERSION ")\n", name);
}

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

// Pauses the console. Only Windows' command interpreter has a PAUSE command; elsewhere the host
// waits for Enter itself, and only when a person can press it: standard input is a terminal
// that has not ended. restOfLine discards what is left of the line already typed first. A stop
// signal ends the wait.
static void HOST_Pause(bool restOfLine)
{
#if defined(_WIN32)
    (void)restOfLine;
    std::system("PAUSE");
#elif defined(__AVR__)
    (void)restOfLine; // avr-libc has no isatty: the serial line is no terminal
#else
    if (!isatty(STDIN_FILENO) || std::feof(stdin) || HOST_StopSignal() != 0)
        return;
    int c = '\0';
    if (restOfLine) {
        while ((c = HOST_ReadChar()) != '\n' && c >= 0) {
        }
        if (c < 0)
            return;
    }
    std::fputs("Press Enter to continue . . . ", stdout);
    std::fflush(stdout);
    while ((c = HOST_ReadChar()) != '\n' && c >= 0) {
    }
#endif
}

void HOST_SafePoint(void)
{
    HOST_NoteSafePoint();
    int sig = HOST_StopSignal();
    if (sig == 0 || OS.TaskToInit != 0)
        return;
    OS_TraceLine<OS_LINE_HOST_SIGNAL_STOP>(sig);
    OS_Terminate();
}

int HOST_Start(int argc, const char* const argv[])
{
    if (argc >= 1)
        TakeArgvName(argv[0]);
    if (argc <= 1)
        return HOST_Main();
    const char* arg = argv[1];
    const bool help = std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
    if (argc == 2 && (help || std::strcmp(arg, "--version") == 0)) {
        if (help)
            PrintUsage(stdout);
        else
            PrintVersion();
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fprintf(stderr, "%s: cannot write to standard output: %s\n", HOST_ProgramName(),
                         std::strerror(errno != 0 ? errno : EIO));
            return 1;
        }
        return 0;
    }
    if (argc == 2)
        std::fprintf(stderr, "%s: unknown argument '%s'\n", HOST_ProgramName(), arg);
    else
        std::fprintf(stderr, "%s: one argument at most\n", HOST_ProgramName());
    PrintUsage(stderr);
    return 2;
}

// Writes the console lines of a run's end and pushes them out; returns 0 or the errno of a
// failed write.
static int HOST_ConsoleRunEnd(void)
{
    errno = 0;
    std::printf("\n\n OS terminated, Error Code = %d", OS.ExceptionCode);
    std::printf("\n\n Bitte Datei debug_result.c beachten... \n\n");
    std::printf("\n\n Quit: q \n");
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return errno != 0 ? errno : EIO;
    return 0;
}

int HOST_Main(void)
{
    unsigned long long limit = HOST_TRACE_LIMIT_DEFAULT;
    const char* limitText = std::getenv("COOPKERNEL_TRACE_LIMIT");
    if (limitText != nullptr && !HOST_ParseTraceLimit(limitText, &limit)) {
        std::fprintf(stderr,
                     "%s: COOPKERNEL_TRACE_LIMIT=%s is not a size: bytes, with K, M or G "
                     "after them, or 0 for no limit\n",
                     HOST_ProgramName(), limitText);
        return 2;
    }
    HOST_SystemStart();
    TraceOpen why = TraceOpen::FAILED;
    fp = HOST_OpenTrace(TRACE_FILE, limit, &why);
    if (fp == nullptr) {
        int error = errno;
        if (why == TraceOpen::IN_USE) {
            std::fprintf(stderr, "%s: %s is being written by another program; not started\n",
                         HOST_ProgramName(), TRACE_FILE);
        } else {
            std::fputs(" DEBUG FILE ERROR \n", stderr);
            if (why == TraceOpen::NO_READER)
                std::fprintf(stderr, "%s: %s is a FIFO that no program reads\n", HOST_ProgramName(),
                             TRACE_FILE);
            else
                std::fprintf(stderr, "%s: cannot open %s: %s\n", HOST_ProgramName(), TRACE_FILE,
                             std::strerror(error));
        }
        HOST_Pause(false);
        return 1;
    }
    OS_TraceClearError();

    OS_TraceLine<OS_LINE_FILE_START>();
    // The application's build date and time when it has set them, else the library's.
    OS_TraceLine<OS_LINE_BUILD>(buildDate != nullptr ? buildDate : __DATE__,
                                buildTime != nullptr ? buildTime : __TIME__);
    OS_TraceLine<OS_LINE_START_OS>();

    FILE* trace = fp; // the stream, also when it has been taken from the kernel
    int flushError = 0;
    int c = EOF;
    int consoleError = 0;
    int inputError = 0;
    for (;;) {
        HOST_NoteSafePoint();
        OS_Execute();
        OS_TraceLine<OS_LINE_ERROR_CODE>(OS.ExceptionCode);
        OS_TraceLine<OS_LINE_TERMINATED>();
        consoleError = HOST_ConsoleRunEnd();
        // Everything written so far reaches the file before the program waits: once per run.
        // After a failed flush the stream is taken from the kernel, so that nothing more is
        // written and the file stays an exact prefix of the full trace.
        errno = 0;
        if (fp != nullptr && OS_TraceError() == 0 && std::fflush(fp) != 0) {
            flushError = errno != 0 ? errno : EIO;
            fp = nullptr;
        }
        HOST_TraceSettle(); // the file holds its lines and nothing after them while it waits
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
    if (std::fclose(trace) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    fp = nullptr;

    int status = 0;
    if (error != 0) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", HOST_ProgramName(), TRACE_FILE,
                     std::strerror(error));
        status = 1;
    }
    if (consoleError != 0) {
        std::fprintf(stderr, "%s: cannot write to standard output: %s\n", HOST_ProgramName(),
                     std::strerror(consoleError));
        status = 1;
    }
    if (inputError != 0) {
        std::fprintf(stderr, "%s: cannot read standard input: %s\n", HOST_ProgramName(),
                     std::strerror(inputError));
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
