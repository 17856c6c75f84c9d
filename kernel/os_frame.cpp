// SPDX-License-Identifier: MIT
// os_frame.cpp - task frames that survive a switch: where every task frame ends, the copy of a
// task's frame into its save area at a switch point, and the copy back before it is resumed.
//
// All task frames lie between the same two addresses of the one stack: the top, recorded by the
// call of the task function, and the stack pointer of the task at its switch point. Other tasks
// overwrite that stretch while the task waits, so it is copied out when the task enters the
// scheduler and copied back, from a frame below it, just before the longjmp that resumes the
// task. The copy runs on stack memory that AddressSanitizer may have poisoned (the red zones
// around a task's locals), so the copy is not instrumented and moves whole words itself rather
// than through the intercepted memcpy. The sanitizer's shadow of the frame is saved with it;
// the longjmp unpoisons the stack above the jumping frame, and the resumed task's switch point
// then puts the shadow back (OS_FrameResumed), so its red zones are checked again.
//
// What the copy relies on beyond the language: the stack grows downward (a frame that seems to
// lie above its top has a size that wraps past FRAME_ROOM and is reported as an overflow); the
// frame address of a function that is not inlined lies below its caller's frame and above its
// callees' frames; nothing outside the copied stretch belongs to one task alone, since all
// task calls come from one frame of OS_Execute; and a longjmp sets the stack pointer back to
// where its setjmp found it, inside the stretch put back. Copying a stretch of the stack as
// words through integer addresses is outside what the language defines, so it is done only by
// the copy function, through volatile accesses that the compiler must perform as written and
// cannot merge with what it knows of the objects it reasons about, wherever it is inlined.
#include "os_frame.h"

#include <setjmp.h>
#if defined(COOPKERNEL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

uintptr_t os_frame_top;

namespace
{

constexpr uintptr_t kWord = sizeof(uintptr_t);

// Bytes of a pad below which the restoring code moves, one frame at a time.
constexpr uintptr_t kPad = 64;

#if defined(COOPKERNEL_ASAN)
// The sanitizer's shadow bytes of each task's saved frame, one per 2^scale bytes of the frame.
uint8_t shadow[NUM_TASKS][FRAME_ROOM];
uintptr_t shadowBytes[NUM_TASKS];

// Copies n shadow bytes. Not instrumented: instrumented code may not touch shadow memory.
__attribute__((noinline, no_sanitize_address)) void
CopyShadow(volatile uint8_t* to, const volatile uint8_t* from, uintptr_t n)
{
    for (uintptr_t i = 0; i < n; i++)
        to[i] = from[i];
}

// The shadow byte of address a.
uintptr_t ShadowOf(uintptr_t a, uintptr_t* scale)
{
    size_t s = 0;
    size_t offset = 0;
    __asan_get_shadow_mapping(&s, &offset);
    *scale = s;
    return (a >> s) + offset;
}

} // namespace

void OS_SaveFrameShadow(uint8_t tid, uintptr_t low, uintptr_t size)
{
    uintptr_t scale = 0;
    const uintptr_t from = ShadowOf(low, &scale);
    shadowBytes[tid] = size >> scale;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): shadow memory is known only by its address
    CopyShadow(shadow[tid], reinterpret_cast<const volatile uint8_t*>(from), shadowBytes[tid]);
}

// Not instrumented, since the words may be red zones of a task frame.
__attribute__((noinline, no_sanitize_address)) void
OS_CopyFrameWords(volatile uintptr_t* to, const volatile uintptr_t* from, uintptr_t n)
{
    for (uintptr_t i = 0; i < n; i++)
        to[i] = from[i];
}

#else
} // namespace
#endif

// Recurses, each level holding a pad, until this frame lies wholly below low, then copies task
// tid's frame back to [low, os_frame_top) and jumps into the task. Passing the pad to the next
// level keeps this frame alive during that call, so the recursion cannot become a jump in place.
// Not instrumented, so that the pad is on the stack itself and not in a sanitizer's fake frame. The
// recursion is bounded: each level lies at least a pad lower, and it stops below low.
// NOLINTBEGIN(misc-no-recursion)
__attribute__((noinline, no_sanitize_address)) void
OS_DescendAndJump(uint8_t tid, uint8_t jumpMessage, uintptr_t low, const volatile char* above)
{
    volatile char pad[kPad];
    pad[0] = above != nullptr ? above[0] : static_cast<char>(0);
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t padEnd = reinterpret_cast<uintptr_t>(pad) + kPad;
    if ((here > padEnd ? here : padEnd) + OS_FRAME_SLACK > low)
        OS_DescendAndJump(tid, jumpMessage, low, pad);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the stretch is known only by its addresses
    OS_CopyFrameWords(reinterpret_cast<volatile uintptr_t*>(low), Task[tid].Frame,
                      Task[tid].FrameSize / kWord);
    OS_JUMP_TO_CONTEXT(Task[tid].jbTask, jumpMessage);
}
// NOLINTEND(misc-no-recursion)

void OS_FrameResumed(void)
{
#if defined(COOPKERNEL_ASAN)
    const uint8_t tid = OS.CurrentTask;
    if (os_frame_top == 0 || Task[tid].FrameSize == 0)
        return;
    uintptr_t scale = 0;
    const uintptr_t to = ShadowOf(os_frame_top - Task[tid].FrameSize, &scale);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): shadow memory is known only by its address
    CopyShadow(reinterpret_cast<volatile uint8_t*>(to), shadow[tid], shadowBytes[tid]);
#endif
}

// Not inlined, so that this call has a frame of its own between OS_Execute's and the task's. Its
// frame address (where it keeps its caller's frame pointer on x86-64, the low end of its frame
// on Arm Thumb) lies above all that the task function's frame holds, the return address of this
// call included, and is the same for every task of a run, since OS_Execute calls this from one
// frame. The empty statement after the call keeps it from becoming a jump that would give this
// frame to the task.
__attribute__((noinline)) void OS_CallTask(uint8_t tid)
{
    const uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    os_frame_top = (top + kWord - 1) & ~(kWord - 1);
    Task[tid].FrameSize = 0;
    TaskC[tid]();
    asm volatile("" ::: "memory");
}

void OS_SaveAnyFrame(uintptr_t low, uintptr_t size)
{
    if (os_frame_top == 0)
        return;
    if (size > FRAME_ROOM) {
        OS_FrameOverflow(size);
        return;
    }
    TCB& t = Task[OS.CurrentTask];
    t.FrameSize = static_cast<uint16_t>(size);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the stretch is known only by its addresses
    OS_CopyFrameWords(t.Frame, reinterpret_cast<const volatile uintptr_t*>(low), size / kWord);
#if defined(COOPKERNEL_ASAN)
    OS_SaveFrameShadow(OS.CurrentTask, low, size);
#endif
}

void OS_FrameOverflow(uintptr_t size)
{
    Task[OS.CurrentTask].FrameSize = 0;
    OS_TraceLine<OS_LINE_FRAME_OVFL>(OS.CurrentTask, static_cast<uint32_t>(size), FRAME_ROOM);
    OS_Exception(ERR_FRAME_OVFL);
}

void OS_RestoreFrameAndJump(uint8_t tid, uint8_t jumpMessage)
{
    if (Task[tid].FrameSize == 0)
        OS_JUMP_TO_CONTEXT(Task[tid].jbTask, jumpMessage);
    const uintptr_t low = os_frame_top - Task[tid].FrameSize;
    // The first level of the descent, here: most often this frame already lies below low.
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (here + OS_FRAME_SLACK > low)
        OS_DescendAndJump(tid, jumpMessage, low, nullptr);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the stretch is known only by its addresses
    OS_CopyFrameWords(reinterpret_cast<volatile uintptr_t*>(low), Task[tid].Frame,
                      Task[tid].FrameSize / kWord);
    OS_JUMP_TO_CONTEXT(Task[tid].jbTask, jumpMessage);
}

void OS_EndFrames(void)
{
    os_frame_top = 0;
}

uint16_t OS_PeekFrameSize(uint8_t tid)
{
    return Task[tid].FrameSize;
}
