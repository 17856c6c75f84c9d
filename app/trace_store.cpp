// SPDX-License-Identifier: MIT
// trace_store.cpp - the trace file's stream: on Linux a cookie stream over a shared mapping of
// the file that the kernel composes into (or over write(2) for a FIFO or a device), the size
// limit, and the end that a signal handler writes; elsewhere a plain stdio stream.
#include "trace_store.h"

#include "host.h"

#include "coopkernel.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

bool HOST_ParseTraceLimit(const char* text, unsigned long long* bytes)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    unsigned long long value = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; c++) {
        if (value > (1ull << 63) / 10)
            return false;
        value = value * 10 + static_cast<unsigned>(*c - '0');
    }
    unsigned shift = 0;
    if (*c == 'K' || *c == 'k')
        shift = 10;
    else if (*c == 'M' || *c == 'm')
        shift = 20;
    else if (*c == 'G' || *c == 'g')
        shift = 30;
    if (shift != 0)
        c++;
    if (*c != '\0' || value > ((1ull << 63) >> shift))
        return false;
    *bytes = value << shift;
    return true;
}

size_t HOST_FormatLine(char* out, size_t room, uint8_t id, const long long* values)
{
    return HOST_FormatText(out, room, OS_LineFormat(id), values);
}

size_t HOST_FormatText(char* out, size_t room, const char* format, const long long* values)
{
    size_t n = 0;
    for (const char* f = format; *f != '\0' && n < room; f++) {
        if (f[0] != '%' || f[1] != 'd') {
            out[n++] = *f;
            continue;
        }
        f++;
        long long v = *values++;
        unsigned long long u =
            v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        char digits[24];
        size_t d = 0;
        do {
            digits[d++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0)
            digits[d++] = '-';
        while (d > 0 && n < room)
            out[n++] = digits[--d];
    }
    return n;
}

#if defined(__linux__)

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace
{

// How far the file is grown ahead of its lines at a time, and how much of it is mapped at once.
// A step costs one fallocate; the lines written while it lasts cost nothing but their bytes.
constexpr size_t GROW_STEP = 1u << 20;
constexpr size_t MAP_SPAN = 64u << 20;
constexpr size_t PAGE = 4096; // a multiple of the page size, as a mapping's offset must be

// How often and how far apart a held lock on the trace is tried: a second in all.
constexpr int LOCK_TRIES = 100;
constexpr long LOCK_PAUSE_NS = 10L * 1000 * 1000;

// The one trace file of the program.
struct Store {
    int fd = -1;
    bool mapped = false; // a regular file written through the mapping; otherwise by write(2)
    volatile std::sig_atomic_t open = 0; // the stream takes bytes
    volatile std::sig_atomic_t busy = 0; // inside a write of the stream, its state changing
    char* map = nullptr;                 // the mapping, of the file from mapOffset on
    size_t mapOffset = 0;
    size_t mapLength = 0;
    size_t pos = 0;           // bytes of lines in the file, the kernel's pending ones left out
    size_t size = 0;          // the file's length
    size_t cap = SIZE_MAX;    // the file size limit (RLIMIT_FSIZE)
    unsigned long long limit; // bytes the trace's lines may take; 0: no limit
    char* window = nullptr;   // the buffer lent to the kernel, at pos
    size_t safeEnd = 0;       // while busy: the end of the bytes that are whole lines in the file
};

// What the kernel composes in for a FIFO or a device: pieces of 4 KiB, whatever the size of its
// own buffer, so that a kill loses no more than that and a reader gets the lines as they come.
constexpr size_t PIECE = 4096;
char piece[PIECE];

Store store;

// Asks for the mapping's pages in large folios where the file system has them: on Linux, ext4
// then takes about half the time per 4 KiB of trace that it takes with single pages (measured
// with a probe writing 64 MiB: 2.3 against 4.5 us a page on the machine of docs/performance.md).
void AdviseLarge(void* map, size_t length)
{
    (void)madvise(map, length, MADV_HUGEPAGE);
}

char* At(size_t offset)
{
    return store.map + (offset - store.mapOffset);
}

// Lends the kernel the mapped room after pos, up to the file's end, the mapping's end and the
// limit.
void LendWindow(void)
{
    size_t end = store.size < store.mapOffset + store.mapLength ? store.size
                                                                : store.mapOffset + store.mapLength;
    if (store.limit != 0 && store.limit < end)
        end = static_cast<size_t>(store.limit);
    size_t room = end > store.pos ? end - store.pos : 0;
    store.window = room > 0 ? At(store.pos) : nullptr;
    OS_TraceSetBuffer(store.window, room);
}

// Makes the file and the mapping reach end; false with errno set when they cannot.
bool Reach(size_t end)
{
    if (end > store.cap) {
        errno = EFBIG;
        return false;
    }
    if (end > store.mapOffset + store.mapLength) {
        size_t offset = store.pos / PAGE * PAGE;
        size_t length = end - offset > MAP_SPAN ? (end - offset + PAGE) / PAGE * PAGE : MAP_SPAN;
        void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, store.fd,
                         static_cast<off_t>(offset));
        if (map == MAP_FAILED)
            return false;
        munmap(store.map, store.mapLength);
        AdviseLarge(map, length);
        store.map = static_cast<char*>(map);
        store.mapOffset = offset;
        store.mapLength = length;
    }
    if (end > store.size) {
        size_t grown = end - store.size < GROW_STEP ? store.size + GROW_STEP : end;
        if (grown > store.cap)
            grown = store.cap;
        // fallocate takes the disk space now, so a full disk is a failed write here rather
        // than a SIGBUS when the kernel's line reaches the page.
        int r = fallocate(store.fd, 0, static_cast<off_t>(store.size),
                          static_cast<off_t>(grown - store.size));
        if (r != 0 && (errno == EOPNOTSUPP || errno == ENOSYS))
            r = ftruncate(store.fd, static_cast<off_t>(grown));
        if (r != 0)
            return false;
        store.size = grown;
    }
    return true;
}

// Writes all of n bytes to fd, going on after a signal; the bytes written.
size_t WriteAll(int fd, const char* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    return done;
}

// The line that would pass the limit: the trace ends with the limit line and the footer, and so
// does the program.
[[noreturn]] void LimitReached(void)
{
    char line[96];
    const long long values[] = {static_cast<long long>(store.limit)};
    size_t n = HOST_FormatLine(line, sizeof line, OS_LINE_HOST_TRACE_LIMIT, values);
    store.busy = 0;
    OS_TraceSetBuffer(nullptr, 0);
    HOST_TraceEndNow(line, n);
    std::fflush(stdout);
    std::fprintf(stderr,
                 "%s: the trace reached its limit of %llu bytes (COOPKERNEL_TRACE_LIMIT); "
                 "the run was stopped\n",
                 HOST_ProgramName(), store.limit);
    _exit(1);
}

// The stream's write, which returns the bytes it took and 0 on an error, with errno set (a cookie
// stream's write may not return a negative value). Every byte written to fp, by the kernel's
// hand-over or by anyone else, goes after the kernel's lines composed before it. The kernel hands
// over its lines where they already are, at the window it was lent.
ssize_t StoreWrite(void*, const char* data, size_t n)
{
    if (!store.open) {
        errno = EIO;
        return 0;
    }
    if (n == 0 || data == nullptr)
        return 0;
    if (!store.mapped)
        return static_cast<ssize_t>(WriteAll(store.fd, data, n));
    const char* pendingAt = nullptr;
    size_t pending = OS_TracePending(&pendingAt);
    bool inPlace = data == store.window && store.window != nullptr;
    // What a signal handler may take as written while the state below changes.
    size_t whole = pendingAt == store.window ? store.pos + pending : store.pos;
    store.safeEnd = inPlace && store.pos + n > whole ? store.pos + n : whole;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    store.busy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Lines the kernel composed before these bytes, unless these are those lines, handed over by
    // OS_TraceFlush.
    if (data != pendingAt && pending > 0) {
        if (pendingAt == store.window) {
            store.pos += pending;
        } else if (Reach(store.pos + pending)) {
            std::memmove(At(store.pos), pendingAt, pending);
            store.pos += pending;
        }
        OS_TraceSetBuffer(nullptr, 0);
    }
    if (store.limit != 0 && store.pos + n > store.limit)
        LimitReached();
    size_t take = n;
    int error = 0;
    if (store.pos + n > store.cap) {
        take = store.cap - store.pos;
        error = EFBIG;
    }
    if (!inPlace && take > 0) {
        if (Reach(store.pos + take))
            std::memmove(At(store.pos), data, take);
        else
            take = 0, error = errno;
    }
    store.pos += take;
    int keep = errno;
    Reach(store.pos + GROW_STEP / 2 < store.cap ? store.pos + GROW_STEP / 2 : store.cap);
    errno = keep;
    LendWindow();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    store.busy = 0;
    if (error != 0) {
        errno = error;
        return static_cast<ssize_t>(take);
    }
    return static_cast<ssize_t>(n);
}

// ftell's question, where the stream is: the lines written.
int StoreSeek(void*, off64_t* offset, int whence)
{
    if (store.mapped && ((whence == SEEK_CUR && *offset == 0) ||
                         (whence == SEEK_SET && *offset == static_cast<off64_t>(store.pos)))) {
        *offset = static_cast<off64_t>(store.pos);
        return 0;
    }
    errno = ESPIPE;
    return -1;
}

// Cuts a mapped file to its lines.
int Cut(void)
{
    if (!store.mapped || store.size == store.pos)
        return 0;
    if (ftruncate(store.fd, static_cast<off_t>(store.pos)) != 0)
        return -1;
    store.size = store.pos;
    return 0;
}

int StoreClose(void*)
{
    int r = 0;
    if (store.open) {
        store.open = 0;
        OS_TraceSetBuffer(nullptr, 0);
        r = Cut();
    }
    int error = errno;
    if (store.map != nullptr)
        munmap(store.map, store.mapLength);
    store.map = nullptr;
    store.mapLength = 0;
    if (close(store.fd) != 0 && r == 0) {
        r = -1;
        error = errno;
    }
    store.fd = -1;
    errno = error;
    return r;
}

// At exit() from a task or hook: the kernel's pending lines go into the file, which is cut to
// them.
void StoreAtExit(void)
{
    if (!store.open)
        return;
    OS_TraceFlush();
    Cut();
}

// Takes the lock that keeps a second program from the trace; false when another program holds
// it. A program that has just ended may hold its lock a little longer, while the system still
// holds a reference to its mapping of the file, so a held lock is tried again for up to a
// second before the trace counts as in use.
bool LockTrace(int fd)
{
    for (int tries = 0; tries < LOCK_TRIES; tries++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK)
            return true;
        const timespec pause = {0, LOCK_PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
    return false;
}

} // namespace

FILE* HOST_OpenTrace(const char* name, unsigned long long limit, TraceOpen* why)
{
    *why = TraceOpen::FAILED;
    // Opened for writing alone and without blocking: a FIFO with no reader refuses a writer at
    // once (ENXIO) instead of waiting for one, and a FIFO is never opened for reading as well,
    // since closing such a descriptor again would end the input of the FIFO's reader.
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) {
        if (errno == ENXIO)
            *why = TraceOpen::NO_READER;
        return nullptr;
    }
    // A regular file is opened once more for reading and writing, so that it can be mapped; if
    // that fails or finds another file, it is written as first opened.
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        int both = open(name, O_RDWR | O_CLOEXEC | O_NONBLOCK);
        struct stat again;
        if (both >= 0 && fstat(both, &again) == 0 && again.st_dev == info.st_dev &&
            again.st_ino == info.st_ino) {
            close(fd);
            fd = both;
        } else if (both >= 0) {
            close(both);
        }
    }
    // Only a regular file is guarded: a device such as /dev/null or /dev/full is shared by every
    // program that names it, and a lock there would refuse unrelated programs. A file system
    // without locks (flock fails otherwise) leaves the trace unguarded.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && !LockTrace(fd)) {
        *why = TraceOpen::IN_USE;
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || (S_ISREG(info.st_mode) && ftruncate(fd, 0) != 0) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    store = Store{};
    store.fd = fd;
    store.limit = limit;
    rlimit fsize;
    if (getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != RLIM_INFINITY)
        store.cap = fsize.rlim_cur < SIZE_MAX ? static_cast<size_t>(fsize.rlim_cur) : SIZE_MAX;
    if (S_ISREG(info.st_mode) && (flags & O_ACCMODE) == O_RDWR) {
        void* map = mmap(nullptr, MAP_SPAN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            AdviseLarge(map, MAP_SPAN);
            store.mapped = true;
            store.map = static_cast<char*>(map);
            store.mapLength = MAP_SPAN;
        }
    }
    cookie_io_functions_t io = {nullptr, StoreWrite, StoreSeek, StoreClose};
    FILE* stream = fopencookie(nullptr, "w", io);
    if (stream == nullptr || std::setvbuf(stream, nullptr, _IONBF, 0) != 0) {
        int error = errno;
        if (stream != nullptr)
            std::fclose(stream);
        else
            StoreClose(nullptr);
        errno = error;
        return nullptr;
    }
    store.open = 1;
    if (!store.mapped)
        OS_TraceSetBuffer(piece, sizeof piece);
    static bool atExit = std::atexit(StoreAtExit) == 0;
    (void)atExit;
    *why = TraceOpen::OK;
    return stream;
}

void HOST_TraceSettle(void)
{
    if (store.open && store.mapped && OS_TracePending(nullptr) == 0) {
        Cut();
        LendWindow();
    }
}

void HOST_TraceEndNow(const char* line, size_t n)
{
    if (!store.open)
        return;
    store.open = 0;
    const char* pendingAt = nullptr;
    size_t pending = store.busy ? 0 : OS_TracePending(&pendingAt);
    const char* footer = OS_LineFormat(OS_LINE_FILE_END);
    if (store.mapped) {
        size_t end = store.busy ? store.safeEnd : store.pos;
        if (pending > 0 && pendingAt == store.window)
            end += pending;
        size_t written = 0;
        if (lseek(store.fd, static_cast<off_t>(end), SEEK_SET) >= 0) {
            if (pending > 0 && pendingAt != store.window)
                written += WriteAll(store.fd, pendingAt, pending);
            written += WriteAll(store.fd, line, n);
            written += WriteAll(store.fd, footer, std::strlen(footer));
        }
        store.pos = end + written;
        if (ftruncate(store.fd, static_cast<off_t>(store.pos)) == 0)
            store.size = store.pos;
        return;
    }
    // The line and the footer go in one write, which a FIFO takes whole or not at all.
    char end[256];
    size_t footerBytes = std::strlen(footer);
    if (n > sizeof end - footerBytes)
        n = sizeof end - footerBytes;
    std::memcpy(end, line, n);
    for (size_t i = 0; i < footerBytes; i++)
        end[n + i] = footer[i];
    int flags = fcntl(store.fd, F_GETFL);
    if (flags >= 0)
        fcntl(store.fd, F_SETFL, flags | O_NONBLOCK);
    if (pending > 0)
        WriteAll(store.fd, pendingAt, pending);
    WriteAll(store.fd, end, n + footerBytes);
}

#else

// Without the system's mapping and cookie streams: a plain stream, written as stdio buffers it.
FILE* HOST_OpenTrace(const char* name, unsigned long long limit, TraceOpen* why)
{
    (void)limit;
    FILE* stream = std::fopen(name, "w");
    *why = stream != nullptr ? TraceOpen::OK : TraceOpen::FAILED;
    return stream;
}

void HOST_TraceSettle(void) {}

void HOST_TraceEndNow(const char* line, size_t n)
{
    (void)line;
    (void)n;
}

#endif
