// SPDX-License-Identifier: MIT
// syscalls.cpp - the C library's system calls on this board: standard input, output and error
// on the console UART, other files on the host through semihosting, the heap for the C
// library's stream buffers, and the exit.
#include "board.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr int CONSOLE_FDS = 3; // 0, 1 and 2 are the console
constexpr int MAX_FILES = 4;   // files open at the same time
static int host_handle[MAX_FILES];
static bool in_use[MAX_FILES];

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

// The slot of an open file descriptor, or -1.
static int Slot(int fd)
{
    int slot = fd - CONSOLE_FDS;
    return slot >= 0 && slot < MAX_FILES && in_use[slot] ? slot : -1;
}

extern "C" {

int _open(const char* name, int flags, ...)
{
    int slot = 0;
    while (slot < MAX_FILES && in_use[slot])
        slot++;
    if (slot == MAX_FILES) {
        errno = EMFILE;
        return -1;
    }
    int handle = SEMI_Open(name, OpenMode(flags));
    if (handle == -1) {
        errno = SEMI_Errno();
        return -1;
    }
    host_handle[slot] = handle;
    in_use[slot] = true;
    return CONSOLE_FDS + slot;
}

int _close(int fd)
{
    if (fd >= 0 && fd < CONSOLE_FDS)
        return 0;
    int slot = Slot(fd);
    if (slot < 0) {
        errno = EBADF;
        return -1;
    }
    in_use[slot] = false;
    if (SEMI_Close(host_handle[slot]) != 0) {
        errno = SEMI_Errno();
        return -1;
    }
    return 0;
}

// Standard input blocks until the console has a byte, then takes what has arrived. A serial
// line never ends, so this never reports the end of input; between polls the core sleeps until
// the next interrupt (at least the millisecond tick).
_ssize_t _read(int fd, void* buf, size_t count)
{
    if (fd != STDIN_FILENO) {
        errno = EBADF;
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(buf);
    size_t n = 0;
    while (n == 0 && count > 0) {
        while (n < count && UART_Ready())
            bytes[n++] = UART_Get();
        if (n == 0)
            asm volatile("wfi");
    }
    return static_cast<_ssize_t>(n);
}

_ssize_t _write(int fd, const void* buf, size_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(buf);
    if (fd == STDOUT_FILENO || fd == STDERR_FILENO) {
        for (size_t i = 0; i < count; i++)
            UART_Put(bytes[i]);
        return static_cast<_ssize_t>(count);
    }
    int slot = Slot(fd);
    if (slot < 0) {
        errno = EBADF;
        return -1;
    }
    if (count == 0)
        return 0;
    int left = SEMI_Write(host_handle[slot], bytes, count); // bytes not written
    if (left < 0 || static_cast<size_t>(left) >= count) {
        errno = left < 0 ? SEMI_Errno() : ENOSPC;
        return -1;
    }
    return static_cast<_ssize_t>(count - static_cast<size_t>(left));
}

off_t _lseek(int, off_t, int)
{
    errno = ESPIPE; // neither the console nor the trace file needs it
    return -1;
}

int _fstat(int fd, struct stat* st)
{
    *st = {};
    st->st_mode = fd < CONSOLE_FDS ? S_IFCHR : S_IFREG;
    return 0;
}

// No descriptor is an interactive terminal: the serial line has no line discipline, so the
// program must not wait there for an Enter (which the line would deliver as a carriage return).
int _isatty(int)
{
    errno = ENOTTY;
    return 0;
}

// The heap lies between the end of the static data and the stack's reserved area.
void* _sbrk(ptrdiff_t increment)
{
    extern uint8_t __heap_start[];
    extern uint8_t __heap_end[];
    static uint8_t* top = __heap_start;
    if (increment > __heap_end - top || increment < __heap_start - top) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    uint8_t* old = top;
    top += increment;
    return old;
}

int _getpid(void)
{
    return 1;
}

int _kill(int, int)
{
    errno = EINVAL;
    return -1;
}

[[noreturn]] void _exit(int status)
{
    SEMI_Exit(status);
}

} // extern "C"
