// SPDX-License-Identifier: MIT
// os_port.h - what the kernel's task frames know of the processor's frame layout: where a task's
// frame begins above the frame address of the scheduler it called, and how far above its own
// frame address a function's frame may reach. The kernel's build finds this folder
// (COOPKERNEL_PORT_DIR), so a board may bring a header of its own.
#pragma once

#include <stdint.h>

#if defined(__x86_64__)
// A function's frame address holds its saved frame pointer and, above it, the return address
// into its caller: the caller's own frame begins just above those two words, and a frame ends
// there for a function that takes no arguments on the stack, as none of the kernel's restoring
// functions does. The slack is exact, so the restore may run inlined in its caller's frame.
constexpr uintptr_t OS_PORT_CALL_BYTES = 2 * sizeof(uintptr_t);
constexpr uintptr_t OS_PORT_FRAME_SLACK = 2 * sizeof(uintptr_t);
#define OS_PORT_EXACT_SLACK 1
#else
// Elsewhere a frame may reach further above its frame address (on Arm Thumb it starts there):
// the task frame is taken from the frame address itself, and a wide margin is kept.
constexpr uintptr_t OS_PORT_CALL_BYTES = 0;
constexpr uintptr_t OS_PORT_FRAME_SLACK = 64;
#define OS_PORT_EXACT_SLACK 0
#endif
