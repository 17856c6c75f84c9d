// SPDX-License-Identifier: MIT
// host_system.cpp - the host program's use of the operating system: on POSIX systems standard
// descriptors, stop signals with the watch for a task that reaches no switch point, the fatal
// signals that end the trace before the program dies, and a wait for input that a signal ends;
// elsewhere (the boards) the standard library alone, with no signals.
#include "host_system.h"

#include "coopkernel.h"
#include "host.h"
#include "trace_store.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

// One character of standard input, EOF at its end, or HOST_READ_FAILED with errno set when the
// read fails.
static int ReadStdin(void)
{
    errno = 0;
    int c = std::getchar();
    if (c == EOF && std::ferror(stdin)) {
        if (errno == 0)
            errno = EIO;
        return HOST_READ_FAILED;
    }
    return c;
}

#if defined(__unix__) || defined(__APPLE__)

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

static volatile std::sig_atomic_t stop_signal; // first stop signal received; 0 while none

static const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
static const int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// How long a task may go without a safe point, once a stop signal waits for one, before the
// program says so.
constexpr long HANG_MS = 1000;

// The watch for a run that reaches no safe point: the monotonic clock's milliseconds at the last
// one, a count of them, and the count when the stop signal came.
static volatile long last_safe_ms;
static volatile std::sig_atomic_t safe_points;
static volatile std::sig_atomic_t safe_points_at_stop;
static volatile std::sig_atomic_t hang_reported;
#if defined(__linux__)
static timer_t hang_timer;
static bool have_hang_timer;
#endif

// Milliseconds of the monotonic clock; clock_gettime is async-signal-safe.
static long NowMs(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void HOST_NoteSafePoint(void)
{
    last_safe_ms = NowMs();
    safe_points = safe_points + 1;
}

// Writes text to standard error, as a signal handler may.
static void SayNow(const char* text, size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, text, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

// In a handler, once a stop signal waits for a safe point: when none has come for HANG_MS, says
// which task holds the run; before that, looks again when the time is up.
static void WatchHang(void)
{
    if (hang_reported || safe_points != safe_points_at_stop || !OS_IsRunning())
        return;
    long idle = NowMs() - last_safe_ms;
    if (idle < HANG_MS) {
#if defined(__linux__)
        if (have_hang_timer) {
            itimerspec due = {};
            due.it_value.tv_sec = (HANG_MS - idle) / 1000;
            due.it_value.tv_nsec = ((HANG_MS - idle) % 1000) * 1000000 + 1000000;
            timer_settime(hang_timer, 0, &due, nullptr);
        }
#endif
        return;
    }
    hang_reported = 1;
    // The program's name first, copied byte by byte, which is safe in a signal handler.
    char text[224];
    size_t n = 0;
    for (const char* c = HOST_ProgramName(); *c != '\0' && n < 64; ++c)
        text[n++] = *c;
    text[n++] = ':';
    text[n++] = ' ';
    const long long values[] = {OS.CurrentTask, idle};
    const long long scheduler[] = {idle};
    n += OS.SysState == SYS_TASK ? HOST_FormatText(text + n, sizeof text - n,
                                                   "task %d has not reached a switch point for %d "
                                                   "ms; press Ctrl-C again to stop it\n",
                                                   values)
                                 : HOST_FormatText(text + n, sizeof text - n,
                                                   "the scheduler has not reached a safe point for "
                                                   "%d ms; press Ctrl-C again to stop it\n",
                                                   scheduler);
    SayNow(text, n);
}

extern "C" void HOST_OnHangTimer(int)
{
    int saved = errno;
    if (stop_signal != 0)
        WatchHang();
    errno = saved;
}

// The first stop signal is only noted: the run ends at its next safe point, and if none comes
// within HANG_MS the program says so. A second one ends the program at once: the stop line with
// the task that held the run (in a run) and the footer end the trace, and the status is 128 + N.
extern "C" void HOST_OnStopSignal(int sig)
{
    int saved = errno;
    if (stop_signal != 0) {
        char line[96];
        size_t n = 0;
        if (OS_IsRunning()) {
            const long long values[] = {sig, OS.CurrentTask};
            n = HOST_FormatLine(line, sizeof line, OS_LINE_HOST_SIGNAL_STOP_TASK, values);
        }
        HOST_TraceEndNow(line, n);
        _exit(128 + sig);
    }
    stop_signal = sig;
    safe_points_at_stop = safe_points;
    WatchHang();
    errno = saved;
}

// A fault in a task, a hook or the kernel: the trace ends with the fatal line and the footer,
// then the program dies by the same signal. The handler was reset to the default on entry, and
// the signal raised again stays blocked until the handler returns, when it ends the program.
extern "C" void HOST_OnFatalSignal(int sig)
{
    char line[96];
    const long long values[] = {sig, OS.CurrentTask};
    size_t n = HOST_FormatLine(line, sizeof line, OS_LINE_HOST_FATAL_SIGNAL, values);
    HOST_TraceEndNow(line, n);
    std::signal(sig, SIG_DFL);
    raise(sig);
}

// Room for the fatal signal's handler when the fault is the stack's own overflow.
static char fatal_stack[64 * 1024];

void HOST_SystemStart(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        // open returns the lowest free descriptor, which is fd, as those below it are open.
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
    std::setvbuf(stdin, nullptr, _IONBF, 0);

    struct sigaction action = {};
    action.sa_handler = HOST_OnStopSignal;
    action.sa_flags = SA_RESTART; // a trace write that a signal interrupts goes on
    sigemptyset(&action.sa_mask);
    for (int sig : STOP_SIGNALS)
        sigaction(sig, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A file size limit fails the trace's write (EFBIG), which the program reports, rather than
    // killing it without a word.
    std::signal(SIGXFSZ, SIG_IGN);

    stack_t alternate = {};
    alternate.ss_sp = fatal_stack;
    alternate.ss_size = sizeof fatal_stack;
    bool onStack = sigaltstack(&alternate, nullptr) == 0;
    struct sigaction fatal = {};
    fatal.sa_handler = HOST_OnFatalSignal;
    fatal.sa_flags = SA_RESETHAND | (onStack ? SA_ONSTACK : 0);
    sigemptyset(&fatal.sa_mask);
    for (int sig : STOP_SIGNALS)
        sigaddset(&fatal.sa_mask, sig); // the trace is ended once
    for (int sig : FATAL_SIGNALS)
        sigaction(sig, &fatal, nullptr);

#if defined(__linux__)
    // The watch's timer signals with the first real-time signal, which nothing else here uses.
    struct sigaction watch = {};
    watch.sa_handler = HOST_OnHangTimer;
    watch.sa_flags = SA_RESTART;
    sigemptyset(&watch.sa_mask);
    for (int sig : STOP_SIGNALS)
        sigaddset(&watch.sa_mask, sig);
    sigaction(SIGRTMIN, &watch, nullptr);
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    if (!have_hang_timer)
        have_hang_timer = timer_create(CLOCK_MONOTONIC, &event, &hang_timer) == 0;
#endif
    HOST_NoteSafePoint();
}

int HOST_StopSignal(void)
{
    return stop_signal;
}

int HOST_ReadChar(void)
{
    // The stop signals stay blocked from the look at stop_signal until pselect unblocks them
    // atomically, so a signal that comes in between ends the wait instead of being missed.
    sigset_t stops;
    sigset_t old;
    sigemptyset(&stops);
    for (int sig : STOP_SIGNALS)
        sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &old);
    int ready = 0;
    int error = 0;
    while (stop_signal == 0) {
        fd_set in;
        FD_ZERO(&in);
        FD_SET(STDIN_FILENO, &in);
        ready = pselect(STDIN_FILENO + 1, &in, nullptr, nullptr, nullptr, &old);
        error = errno;
        if (ready >= 0 || error != EINTR)
            break; // EINTR without a stop signal: some other handler ran; wait again
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (stop_signal != 0)
        return HOST_READ_STOPPED;
    if (ready < 0) {
        errno = error;
        return HOST_READ_FAILED;
    }
    return ReadStdin();
}

#else

void HOST_SystemStart(void) {}

void HOST_NoteSafePoint(void) {}

int HOST_StopSignal(void)
{
    return 0;
}

int HOST_ReadChar(void)
{
    return ReadStdin();
}

#endif
