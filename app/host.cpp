// host.cpp - the host program: trace file, run loop on one character per run, console lines,
// console pause and exit status.
#include "host.h"

#include "coopkernel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <unistd.h>
#endif

static const char TRACE_FILE[] = "debug_result.c";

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
// that has not ended. restOfLine discards what is left of the line already typed first.
static void HOST_Pause(bool restOfLine)
{
#if defined(_WIN32)
    (void)restOfLine;
    std::system("PAUSE");
#else
    if (!isatty(STDIN_FILENO) || std::feof(stdin))
        return;
    int c = '\0';
    if (restOfLine) {
        while ((c = std::getchar()) != '\n' && c != EOF) {
        }
        if (c == EOF)
            return;
    }
    std::fputs("Press Enter to continue . . . ", stdout);
    std::fflush(stdout);
    while ((c = std::getchar()) != '\n' && c != EOF) {
    }
#endif
}

int HOST_Main(void)
{
    fp = std::fopen(TRACE_FILE, "w");
    if (fp == nullptr) {
        std::fputs(" DEBUG FILE ERROR \n", stderr);
        HOST_Pause(false);
        return 1;
    }
    OS_TraceClearError();

    OS_Trace("\n --- START OF FILE ---");
    OS_Trace("\n %s", __DATE__);
    OS_Trace("    %s", __TIME__);
    OS_Trace("\n Start OS ... \n");

    int c = EOF;
    do {
        OS_Execute();
        OS_Trace("\n\n OS Error Code = %d", OS.ExceptionCode);
        std::printf("\n\n OS terminated, Error Code = %d", OS.ExceptionCode);
        OS_Trace("\n\n OS terminated ... quit: q \n");
        std::printf("\n\n Bitte Datei debug_result.c beachten... \n\n");
        std::printf("\n\n Quit: q \n");
        std::fflush(stdout);
        // The end of input quits as 'q' does; otherwise the runs would never stop.
        c = std::getchar();
    } while (c != 'q' && c != EOF);

    OS_Trace("\n\n --- END OF FILE ---");
    int error = OS_TraceError();
    errno = 0;
    if (std::fclose(fp) != 0 && error == 0)
        error = errno != 0 ? errno : EIO;
    fp = nullptr;

    int status = 0;
    if (error != 0) {
        std::fprintf(stderr, "coopkernel: cannot write %s: %s\n", TRACE_FILE, std::strerror(error));
        status = 1;
    }
    HOST_Pause(c == 'q');
    return status;
}
