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

// The console's and the messages' lines are written with fputs and the number below, without
// the printf family, which a board's firmware then does not link.

// Writes the texts a to f to out, up to the first null one.
static void Say(FILE* out, const char* a, const char* b = nullptr, const char* c = nullptr,
                const char* d = nullptr, const char* e = nullptr, const char* f = nullptr)
{
    const char* const texts[] = {a, b, c, d, e, f};
    for (const char* text : texts) {
        if (text == nullptr)
            break;
        std::fputs(text, out);
    }
}

// Writes value in decimal to out.
static void SayNumber(FILE* out, int value)
{
    char text[12];
    char* at = text + sizeof text;
    *--at = '\0';
    // The magnitude is taken in unsigned arithmetic, which is defined for INT_MIN too.
    unsigned magnitude =
        value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--at = '-';
    std::fputs(at, out);
}

// Prints the usage to out.
static void PrintUsage(FILE* out)
{
    Say(out, "Usage: ", HOST_ProgramName(), " [-h | --help | --version]\n", USAGE);
}

// Prints the version line: "NAME VERSION (coopkernel V)" with the application's version,
// "NAME (coopkernel V)" without one, and "coopkernel V" for the demonstration, whose name is
// coopkernel's own. COOPKERNEL_VERSION: the version of CMake's project(), a compile definition.
static void PrintVersion(void)
{
    const char* name = HOST_ProgramName();
    if (programVersion != nullptr)
        Say(stdout, name, " ", programVersion, " (coopkernel " COOPKERNEL_VERSION ")\n");
    else if (std::strcmp(name, "coopkernel") == 0)
        Say(stdout, "coopkernel " COOPKERNEL_VERSION "\n");
    else
        Say(stdout, name, " (coopkernel " COOPKERNEL_VERSION ")\n");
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
            Say(stderr, HOST_ProgramName(),
                ": cannot write to standard output: ", std::strerror(errno != 0 ? errno : EIO),
                "\n");
            return 1;
        }
        return 0;
    }
    if (argc == 2)
        Say(stderr, HOST_ProgramName(), ": unknown argument '", arg, "'\n");
    else
        Say(stderr, HOST_ProgramName(), ": one argument at most\n");
    PrintUsage(stderr);
    return 2;
}

// Writes the console lines of a run's end and pushes them out; returns 0 or the errno of a
// failed write.
static int HOST_ConsoleRunEnd(void)
{
    errno = 0;
    Say(stdout, "\n\n OS terminated, Error Code = ");
    SayNumber(stdout, OS.ExceptionCode);
    Say(stdout, "\n\n Bitte Datei debug_result.c beachten... \n\n", "\n\n Quit: q \n");
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        return errno != 0 ? errno : EIO;
    return 0;
}

int HOST_Main(void)
{
    unsigned long long limit = HOST_TRACE_LIMIT_DEFAULT;
    const char* limitText = std::getenv("COOPKERNEL_TRACE_LIMIT");
    if (limitText != nullptr && !HOST_ParseTraceLimit(limitText, &limit)) {
        Say(stderr, HOST_ProgramName(), ": COOPKERNEL_TRACE_LIMIT=", limitText,
            " is not a size: bytes, with K, M or G after them, or 0 for no limit\n");
        return 2;
    }
    HOST_SystemStart();
    TraceOpen why = TraceOpen::FAILED;
    fp = HOST_OpenTrace(TRACE_FILE, limit, &why);
    if (fp == nullptr) {
        int error = errno;
        if (why == TraceOpen::IN_USE) {
            Say(stderr, HOST_ProgramName(), ": ", TRACE_FILE,
                " is being written by another program; not started\n");
        } else {
            std::fputs(" DEBUG FILE ERROR \n", stderr);
            if (why == TraceOpen::NO_READER)
                Say(stderr, HOST_ProgramName(), ": ", TRACE_FILE,
                    " is a FIFO that no program reads\n");
            else
                Say(stderr, HOST_ProgramName(), ": cannot open ", TRACE_FILE, ": ",
                    std::strerror(error), "\n");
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
        Say(stderr, HOST_ProgramName(), ": cannot write ", TRACE_FILE, ": ", std::strerror(error),
            "\n");
        status = 1;
    }
    if (consoleError != 0) {
        Say(stderr, HOST_ProgramName(),
            ": cannot write to standard output: ", std::strerror(consoleError), "\n");
        status = 1;
    }
    if (inputError != 0) {
        Say(stderr, HOST_ProgramName(), ": cannot read standard input: ", std::strerror(inputError),
            "\n");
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
