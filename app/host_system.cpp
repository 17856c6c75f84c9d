// SPDX-License-Identifier: MIT
// host_system.cpp - the host program's use of the operating system: on POSIX systems standard
// descriptors, stop signals, an advisory lock on the trace and a wait for input that a signal
// ends; elsewhere (the boards) the standard library alone, with no signals and no lock.
#include "host_system.h"

#include <errno.h>
#include <stdio.h>

// One character of standard input, EOF at its end, or HOST_READ_FAILED with errno set when the
// read fails.
static int ReadStdin(void)
{
    errno = 0;
    int c = getchar();
    if (c == EOF && ferror(stdin)) {
        if (errno == 0)
            errno = EIO;
        return HOST_READ_FAILED;
    }
    return c;
}

#if defined(__unix__) || defined(__APPLE__)

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

static volatile sig_atomic_t stop_signal; // first stop signal received; 0 while none

static const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The first stop signal is only noted: the program ends at its next safe point. A second one
// ends it at once by the signal's default action; signal and raise are async-signal-safe, and
// the raised signal, blocked while its handler runs, is delivered as the handler returns.
extern "C" void HOST_OnStopSignal(int sig)
{
    if (stop_signal != 0) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    stop_signal = sig;
}

void HOST_SystemStart(void)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        // open returns the lowest free descriptor, which is fd, as those below it are open.
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    }
    setvbuf(stdin, nullptr, _IONBF, 0);

    struct sigaction action = {};
    action.sa_handler = HOST_OnStopSignal;
    action.sa_flags = SA_RESTART; // a trace write that a signal interrupts goes on
    sigemptyset(&action.sa_mask);
    for (int sig : STOP_SIGNALS)
        sigaction(sig, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

FILE* HOST_OpenTrace(const char* name, bool* inUse)
{
    *inUse = false;
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    // A file system without locks (flock fails otherwise) leaves the trace unguarded.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        *inUse = true;
        close(fd);
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || (S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0)) {
        close(fd);
        return nullptr;
    }
    FILE* stream = fdopen(fd, "w");
    if (stream == nullptr)
        close(fd);
    return stream;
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

FILE* HOST_OpenTrace(const char* name, bool* inUse)
{
    *inUse = false;
    return fopen(name, "w");
}

int HOST_StopSignal(void)
{
    return 0;
}

int HOST_ReadChar(void)
{
    return ReadStdin();
}

#endif
