// SPDX-License-Identifier: MIT
// semihosting.h - the semihosting calls through which a board under QEMU uses the host's files
// and ends the emulation with an exit status.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Semihosting operations, with the results the host gives: a handle or -1 (open), the number
// of bytes not written (write), 0 or -1 (close).
int SEMI_Open(const char* name, int mode);
int SEMI_Write(int handle, const void* data, size_t length);
int SEMI_Close(int handle);
// The host's errno of the last failed operation.
int SEMI_Errno(void);
// Ends the emulation; status becomes the exit status of QEMU.
[[noreturn]] void SEMI_Exit(int status);
