// os_frame.cpp - task frames that survive a switch: where every task frame ends, the copy of a
// task's frame into its save area at a switch point, and the copy back before it is resumed.
//
// All task frames lie between the same two addresses of the one stack: the top, recorded by the
// call of the task function, and the stack pointer of the task at its switch point. Other tasks
// overwrite that stretch while the task waits, so it is copied out when the task enters the
// scheduler and copied back, from a frame below it, just before the longjmp that resumes the
// task. The copy runs on stack memory that AddressSanitizer may have poisoned (the red zones
// around a task's locals), so the copy is not instrumented and moves whole words itself rather
// than through the intercepted memcpy; the longjmp then unpoisons the stack above the jumping
// frame, so the task resumes on a frame the sanitizer sees as addressable.
#include "os_frame.h"

#include <csetjmp>

namespace
{

constexpr uintptr_t kWord = sizeof(uintptr_t);

// Exclusive upper end of every task frame in this run; 0 while no task function was called.
uintptr_t frame_top;

// Bytes of a pad below which the restoring code moves, one frame at a time.
constexpr uintptr_t kPad = 256;
// Bytes of a frame beyond its frame address and its pad: saved registers, return address.
constexpr uintptr_t kSlack = 64;

// Copies n words. Not instrumented, since the words may be sanitizer red zones of a task frame,
// and written as volatile word accesses so that the compiler cannot make it a call of memcpy,
// which the sanitizer intercepts and checks.
__attribute__((noinline, no_sanitize_address)) void
CopyWords(volatile uintptr_t* to, const volatile uintptr_t* from, uintptr_t n)
{
    for (uintptr_t i = 0; i < n; i++)
        to[i] = from[i];
}

// Recurses, each level holding a pad, until this frame lies wholly below low, then copies task
// tid's frame back to [low, frame_top) and jumps into the task. Passing the pad to the next level
// keeps this frame alive during that call, so the recursion cannot become a jump in place. Not
// instrumented, so that the pad is on the stack itself and not in a sanitizer's fake frame.
[[noreturn]] __attribute__((noinline, no_sanitize_address)) void
DescendAndJump(uint8_t tid, uint8_t jumpMessage, uintptr_t low, volatile char* above)
{
    volatile char pad[kPad];
    pad[0] = above != nullptr ? above[0] : 0;
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t padEnd = reinterpret_cast<uintptr_t>(pad) + kPad;
    if ((here > padEnd ? here : padEnd) + kSlack > low)
        DescendAndJump(tid, jumpMessage, low, pad);
    CopyWords(reinterpret_cast<volatile uintptr_t*>(low), Task[tid].Frame,
              Task[tid].FrameSize / kWord);
    std::longjmp(Task[tid].jbTask, jumpMessage);
}

} // namespace

// Not inlined, so that this call has a frame of its own between OS_Execute's and the task's. Its
// frame address (where it keeps its caller's frame pointer on x86-64, the low end of its frame
// on Arm Thumb) lies above all that the task function's frame holds, the return address of this
// call included, and is the same for every task of a run, since OS_Execute calls this from one
// frame. The empty statement after the call keeps it from becoming a jump that would give this
// frame to the task.
__attribute__((noinline)) void OS_CallTask(uint8_t tid)
{
    const uintptr_t top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    frame_top = (top + kWord - 1) & ~(kWord - 1);
    Task[tid].FrameSize = 0;
    TaskC[tid]();
    asm volatile("" ::: "memory");
}

void OS_SaveFrame(uintptr_t low)
{
    if (frame_top == 0)
        return;
    TCB& t = Task[OS.CurrentTask];
    low &= ~(kWord - 1);
    const uintptr_t size = frame_top - low;
    if (size > FRAME_ROOM) {
        t.FrameSize = 0;
        OS_Trace("\n #  -->  ON_OS_FRAME_OVFL: cur[%d]  |  frame= %d  |  room= %d ", OS.CurrentTask,
                 static_cast<int>(size), FRAME_ROOM);
        OS_Exception(ERR_FRAME_OVFL);
        return;
    }
    CopyWords(t.Frame, reinterpret_cast<const volatile uintptr_t*>(low), size / kWord);
    t.FrameSize = static_cast<uint16_t>(size);
}

void OS_RestoreFrameAndJump(uint8_t tid, uint8_t jumpMessage)
{
    if (Task[tid].FrameSize == 0)
        std::longjmp(Task[tid].jbTask, jumpMessage);
    DescendAndJump(tid, jumpMessage, frame_top - Task[tid].FrameSize, nullptr);
}

void OS_EndFrames(void)
{
    frame_top = 0;
}

uint16_t OS_PeekFrameSize(uint8_t tid)
{
    return Task[tid].FrameSize;
}
