// SPDX-License-Identifier: MIT
// syscalls.cpp - what picolibc asks of this board: the standard streams on the console UART,
// files on the host through semihosting (the trace file), and the exit, which ends QEMU with the
// program's status.
#include "board.h"
#include "host_files.h"
#include "semihosting.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/types.h>

constexpr int CONSOLE_FDS = 3; // 0, 1 and 2 are the console; 3 on are the host files

static int ConsolePut(char c, FILE*)
{
    UART_Put(static_cast<uint8_t>(c));
    return static_cast<unsigned char>(c);
}

// Waits for a byte: a serial line never ends, so standard input has no end either.
static int ConsoleGet(FILE*)
{
    while (!UART_Ready()) {
    }
    return UART_Get();
}

// One stream for the three standard ones, filled in before main runs.
static FILE console;

__attribute__((constructor)) static void ConsoleStart(void)
{
    console.flags = _FDEV_SETUP_RW;
    console.put = ConsolePut;
    console.get = ConsoleGet;
}

// The semihosting open mode, an index into the modes of fopen ("r", "rb", "r+", "r+b", "w",
// "wb", "w+", "w+b", "a", "ab", "a+", "a+b"), that matches the flags of open.
static int OpenMode(int flags)
{
    int mode = (flags & O_ACCMODE) == O_RDONLY ? 0 : (flags & O_ACCMODE) == O_WRONLY ? 4 : 6;
    if ((flags & O_APPEND) != 0)
        mode = (flags & O_ACCMODE) == O_RDWR ? 10 : 8;
    else if ((flags & O_ACCMODE) == O_RDWR && (flags & O_TRUNC) == 0)
        mode = 2;
    return mode + 1; // the binary form: the host writes the bytes as they are
}

// picolibc declares the three with the language's own linkage.
FILE* const stdin = &console;
FILE* const stdout = &console;
FILE* const stderr = &console;

extern "C" {

int open(const char* name, int flags, ...)
{
    int slot = HOSTFILE_Open(name, OpenMode(flags));
    return slot < 0 ? -1 : CONSOLE_FDS + slot;
}

int close(int fd)
{
    if (fd >= 0 && fd < CONSOLE_FDS)
        return 0;
    return HOSTFILE_Close(fd - CONSOLE_FDS);
}

ssize_t read(int, void*, size_t)
{
    errno = EBADF; // standard input is the console stream, and no file is read
    return -1;
}

ssize_t write(int fd, const void* buf, size_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(buf);
    if (fd == 1 || fd == 2) {
        for (size_t i = 0; i < count; i++)
            UART_Put(bytes[i]);
        return static_cast<ssize_t>(count);
    }
    if (fd < CONSOLE_FDS) {
        errno = EBADF;
        return -1;
    }
    return static_cast<ssize_t>(HOSTFILE_Write(fd - CONSOLE_FDS, buf, count));
}

// No descriptor is an interactive terminal: the serial line has no line discipline, so the
// program must not wait there for an Enter.
int isatty(int)
{
    errno = ENOTTY;
    return 0;
}

off_t lseek(int, off_t, int)
{
    errno = ESPIPE; // the trace file is only written from its start
    return -1;
}

[[noreturn]] void _exit(int status)
{
    SEMI_Exit(status);
}

} // extern "C"
