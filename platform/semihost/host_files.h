// SPDX-License-Identifier: MIT
// host_files.h - the files on the host that a board under QEMU keeps open through semihosting:
// a small table of their handles, each call setting errno as the C library's calls do.
#pragma once

#include <stddef.h>

constexpr int HOST_FILES = 2; // files open at the same time: the trace and one more

// Opens name on the host in a semihosting mode (the index of an fopen mode among "r", "rb",
// "r+", "r+b", "w", "wb", "w+", "w+b", "a", "ab", "a+", "a+b"). Returns the file's slot, from 0
// to HOST_FILES - 1, or -1 with errno set: EMFILE when every slot is taken, else the host's.
int HOSTFILE_Open(const char* name, int mode);

// Writes length bytes to the file in slot, all of them unless the host fails. Returns length,
// or -1 with errno set: EBADF when no file is open in slot, ENOSPC when the host took none of a
// piece, else the host's.
long HOSTFILE_Write(int slot, const void* data, size_t length);

// Closes the file in slot, whose slot is free afterwards. Returns 0, or -1 with errno set:
// EBADF when no file is open in slot, else the host's.
int HOSTFILE_Close(int slot);
