// SPDX-License-Identifier: MIT
// os_frame.h - inside the kernel only: the calls between the core and the task frames, which
// keep each task's frame in its save area while other tasks run at the same depth of the stack.
#pragma once

#include "coopkernel.h"

// Calls task function tid (0 to 3) and records, for the switch points of this run, the address
// above which no task frame reaches. Called only by OS_Execute, always from its one frame.
void OS_CallTask(uint8_t tid);

// Saves the current task's frame: the stack from low (the frame of the scheduler that its switch
// point called) up to the top recorded by OS_CallTask. A frame larger than FRAME_ROOM writes the
// overflow line and raises ERR_FRAME_OVFL. Does nothing when no task call is recorded.
void OS_SaveFrame(uintptr_t low);

// Puts task tid's saved frame back in its place and jumps into its saved context with
// jumpMessage. Never returns; the jump goes outward, from below the frame it restored.
[[noreturn]] void OS_RestoreFrameAndJump(uint8_t tid, uint8_t jumpMessage);

// Forgets the recorded top when a run is over.
void OS_EndFrames(void);
