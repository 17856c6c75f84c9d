// SPDX-License-Identifier: MIT
// streams.cpp - the C library's stream calls that the host program and the kernel make, on this
// board: the console (stdin, stdout and stderr) on UART0, unbuffered, and files on the host
// through semihosting. They stand in for newlib's stdio, so that the firmware links none of its
// buffers, heap or system calls; here a FILE is only a handle, which nothing reads.
#include "board.h"
#include "host_files.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static FILE console;           // stdin, stdout and stderr
static FILE files[HOST_FILES]; // the stream of the host file in each slot
static bool failed[HOST_FILES];

// The slot of a host file's stream, or -1 for any other stream (the console).
static int SlotOf(const FILE* stream)
{
    for (int slot = 0; slot < HOST_FILES; slot++) {
        if (stream == &files[slot])
            return slot;
    }
    return -1;
}

// newlib keeps the standard streams in its reentrancy record, where its own stdio would put
// them on first use; here they are the console from before main.
__attribute__((constructor)) static void StreamsStart(void)
{
    stdin = &console;
    stdout = &console;
    stderr = &console;
}

// The semihosting mode of an fopen mode: its index among "r", "rb", "r+", "r+b", "w", "wb", ...,
// always the binary form, since the host is to write the bytes as they are.
static int HostMode(const char* mode)
{
    int index = mode[0] == 'w' ? 4 : mode[0] == 'a' ? 8 : 0;
    for (const char* c = mode; *c != '\0'; c++) {
        if (*c == '+')
            index += 2;
    }
    return index + 1;
}

extern "C" {

FILE* fopen(const char* name, const char* mode)
{
    int slot = HOSTFILE_Open(name, HostMode(mode));
    if (slot < 0)
        return nullptr;
    failed[slot] = false;
    return &files[slot];
}

int fclose(FILE* stream)
{
    int slot = SlotOf(stream);
    if (slot < 0)
        return 0; // the console stays open
    return HOSTFILE_Close(slot) == 0 ? 0 : EOF;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    if (size == 0 || count == 0)
        return 0;
    int slot = SlotOf(stream);
    if (slot < 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < size * count; i++)
            UART_Put(bytes[i]);
        return count;
    }
    if (HOSTFILE_Write(slot, data, size * count) < 0) {
        failed[slot] = true;
        return 0;
    }
    return count;
}

int fputs(const char* text, FILE* stream)
{
    size_t length = strlen(text);
    return length == 0 || fwrite(text, length, 1, stream) == 1 ? 0 : EOF;
}

// The compiler makes an fputs of a one-character string an fputc.
int fputc(int c, FILE* stream)
{
    const unsigned char byte = static_cast<unsigned char>(c);
    return fwrite(&byte, 1, 1, stream) == 1 ? byte : EOF;
}

// Nothing is buffered.
int fflush(FILE*)
{
    return 0;
}

int ferror(FILE* stream)
{
    int slot = SlotOf(stream);
    return slot >= 0 && failed[slot];
}

// A serial line never ends, and the host files are only written.
int feof(FILE*)
{
    return 0;
}

// Waits for a byte of the console; between polls the core sleeps until the next interrupt (at
// least the millisecond tick).
int getchar(void)
{
    while (!UART_Ready())
        asm volatile("wfi");
    return UART_Get();
}

// The board has no environment.
char* getenv(const char*)
{
    return nullptr;
}

// No descriptor is an interactive terminal: the serial line has no line discipline, so the
// program must not wait there for an Enter (which the line would deliver as a carriage return).
int isatty(int)
{
    errno = ENOTTY;
    return 0;
}

// The errors that the console and the host's files can give, in newlib's words; newlib's own
// strerror, with a text for every error, takes some 2.8 KB.
char* strerror(int error)
{
    static const struct {
        int error;
        const char* text;
    } texts[] = {
        {ENOENT, "No such file or directory"},
        {EIO, "I/O error"},
        {EBADF, "Bad file number"},
        {EACCES, "Permission denied"},
        {EISDIR, "Is a directory"},
        {EMFILE, "Too many open files"},
        {EFBIG, "File too large"},
        {ENOSPC, "No space left on device"},
        {EROFS, "Read-only file system"},
        {ENOTTY, "Not a character device"},
    };
    for (const auto& t : texts) {
        if (t.error == error)
            return const_cast<char*>(t.text);
    }
    return const_cast<char*>("Unknown error");
}

[[noreturn]] void _exit(int status)
{
    SEMI_Exit(status);
}

} // extern "C"
