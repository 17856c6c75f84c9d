// SPDX-License-Identifier: MIT
// host_files.cpp - the table of files open on the host through semihosting, shared by the
// boards' C-library calls (descriptors on RISC-V, streams on the mps2 boards).
#include "host_files.h"

#include "semihosting.h"

#include <errno.h>

static int host_handle[HOST_FILES];
static bool in_use[HOST_FILES];

static bool IsOpen(int slot)
{
    return slot >= 0 && slot < HOST_FILES && in_use[slot];
}

int HOSTFILE_Open(const char* name, int mode)
{
    int slot = 0;
    while (slot < HOST_FILES && in_use[slot])
        slot++;
    if (slot == HOST_FILES) {
        errno = EMFILE;
        return -1;
    }
    int handle = SEMI_Open(name, mode);
    if (handle == -1) {
        errno = SEMI_Errno();
        return -1;
    }
    host_handle[slot] = handle;
    in_use[slot] = true;
    return slot;
}

long HOSTFILE_Write(int slot, const void* data, size_t length)
{
    if (!IsOpen(slot)) {
        errno = EBADF;
        return -1;
    }
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        int left = SEMI_Write(host_handle[slot], bytes + done, length - done); // bytes not written
        if (left < 0 || static_cast<size_t>(left) >= length - done) {
            errno = left < 0 ? SEMI_Errno() : ENOSPC;
            return -1;
        }
        done = length - static_cast<size_t>(left);
    }
    return static_cast<long>(length);
}

int HOSTFILE_Close(int slot)
{
    if (!IsOpen(slot)) {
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
