// SPDX-License-Identifier: MIT
// os_frame.h - inside the kernel only: the calls between the core and the task frames, which
// keep each task's frame in its save area while other tasks run at the same depth of the stack.
#pragma once

#include "coopkernel.h"
#include "os_port.h"

#if defined(COOPKERNEL_SWITCH_BUILTIN) && defined(COOPKERNEL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

// Resumes context (an OS_Context) with jumpMessage, which the caller has stored in
// OS.JumpMessage already; never returns. The compiler's jump always passes 1, so the message is
// carried only beside it. A macro, since a function that holds the compiler's jump cannot be
// inlined. The sanitizer intercepts the library's longjmp to forget the frames it leaves; the
// compiler's jump is no call, so it is told of them first.
#if defined(COOPKERNEL_SWITCH_BUILTIN) && defined(COOPKERNEL_ASAN)
#define OS_JUMP_TO_CONTEXT(context, jumpMessage)                                                   \
    (__asan_handle_no_return(), (void)(jumpMessage), __builtin_longjmp(context, 1))
#elif defined(COOPKERNEL_SWITCH_BUILTIN)
#define OS_JUMP_TO_CONTEXT(context, jumpMessage)                                                   \
    ((void)(jumpMessage), __builtin_longjmp(context, 1))
#else
#define OS_JUMP_TO_CONTEXT(context, jumpMessage) longjmp(context, jumpMessage)
#endif

// Calls task function tid (0 to 3) and records, for the switch points of this run, the address
// above which no task frame reaches. Called only by OS_Execute, always from its one frame.
void OS_CallTask(uint8_t tid);

// Exclusive upper end of every task frame in this run; 0 while no task function was called.
extern OS_MODULE_LOCAL uintptr_t os_frame_top;

// Copies n words of a task frame, as volatile accesses so that the compiler cannot make it a
// call of memcpy, which AddressSanitizer intercepts and checks and which costs more than these
// few words. Under the sanitizer it is a function of its own that is not instrumented, since the
// words may be red zones of a task frame. Otherwise it is inlined, and moves pairs of words, a
// pair as one access where the processor has one (the compilers' vector of two words), in
// blocks of fixed size that overlap at the end instead of looping word by word: the small frames
// of different tasks then take the same branches, where a word loop's exit, different for each
// task, is mispredicted.
#if defined(COOPKERNEL_ASAN)
void OS_CopyFrameWords(volatile uintptr_t* to, const volatile uintptr_t* from, uintptr_t n);
// Saves the sanitizer's shadow of task tid's frame [low, low + size).
void OS_SaveFrameShadow(uint8_t tid, uintptr_t low, uintptr_t size);
#else
// Two words, aligned as one word is, since frames are.
typedef uintptr_t OS_WordPair
    __attribute__((vector_size(2 * sizeof(uintptr_t)), aligned(sizeof(uintptr_t))));

// Copies the two words at i.
__attribute__((always_inline)) inline void
OS_CopyTwoWords(volatile uintptr_t* to, const volatile uintptr_t* from, uintptr_t i)
{
    const OS_WordPair pair = *reinterpret_cast<const volatile OS_WordPair*>(from + i);
    *reinterpret_cast<volatile OS_WordPair*>(to + i) = pair;
}

__attribute__((always_inline)) inline void
OS_CopyFrameWords(volatile uintptr_t* to, const volatile uintptr_t* from, uintptr_t n)
{
    if (n < 2) {
        if (n == 1)
            to[0] = from[0];
        return;
    }
    if (n <= 4) {
        // The first two words and the last two, which are the same or overlap for n below 4.
        OS_CopyTwoWords(to, from, 0);
        OS_CopyTwoWords(to, from, n - 2);
        return;
    }
    // The first four words and the last four; above eight words, blocks of four from the start
    // before the last eight. A word copied twice gets the same value twice, since the stretches
    // copied from and to do not overlap each other.
    for (uintptr_t i = 0; i + 8 < n; i += 4) {
        OS_CopyTwoWords(to, from, i);
        OS_CopyTwoWords(to, from, i + 2);
    }
    if (n > 8) {
        OS_CopyTwoWords(to, from, n - 8);
        OS_CopyTwoWords(to, from, n - 6);
    } else {
        OS_CopyTwoWords(to, from, 0);
        OS_CopyTwoWords(to, from, 2);
    }
    OS_CopyTwoWords(to, from, n - 4);
    OS_CopyTwoWords(to, from, n - 2);
}
#endif

// The frames that a switch copies inline, of two to eight words (a task function that saves the
// registers a call preserves takes eight): the first two words and the last two, and for more
// than four also the two after the first two and the two before the last two. The pairs overlap
// for sizes between; a word copied twice gets the same value twice, since the stretches copied
// from and to do not overlap each other. Frames of other sizes, and the cases around them, go
// through calls, so that the common switch of small frames takes no register that a call
// preserves.
constexpr uintptr_t OS_SMALL_FRAME_MIN = 2 * sizeof(uintptr_t);
constexpr uintptr_t OS_SMALL_FRAME_MAX = 8 * sizeof(uintptr_t);

// True when a frame of size bytes is one of those.
__attribute__((always_inline)) inline bool OS_IsSmallFrame(uintptr_t size)
{
    return size - OS_SMALL_FRAME_MIN <= OS_SMALL_FRAME_MAX - OS_SMALL_FRAME_MIN;
}

#if !defined(COOPKERNEL_ASAN)
// Copies the two words that begin offset bytes (a multiple of a word) after from to as many
// bytes after to.
__attribute__((always_inline)) inline void
OS_CopyTwoWordsAt(volatile uintptr_t* to, const volatile uintptr_t* from, uintptr_t offset)
{
    const volatile char* f = reinterpret_cast<const volatile char*>(from) + offset;
    volatile char* t = reinterpret_cast<volatile char*>(to) + offset;
    const OS_WordPair pair = *reinterpret_cast<const volatile OS_WordPair*>(f);
    *reinterpret_cast<volatile OS_WordPair*>(t) = pair;
}

// Copies a frame of size bytes for which OS_IsSmallFrame holds.
__attribute__((always_inline)) inline void
OS_CopySmallFrame(volatile uintptr_t* to, const volatile uintptr_t* from, uintptr_t size)
{
    constexpr uintptr_t pair = 2 * sizeof(uintptr_t);
    OS_CopyTwoWordsAt(to, from, 0);
    OS_CopyTwoWordsAt(to, from, size - pair);
    if (size > 2 * pair) {
        OS_CopyTwoWordsAt(to, from, pair);
        OS_CopyTwoWordsAt(to, from, size - 2 * pair);
    }
}
#endif

// Writes the overflow line for the current task's frame of size bytes and raises
// ERR_FRAME_OVFL; its save area then holds no frame.
void OS_FrameOverflow(uintptr_t size);

// OS_SaveFrame for a frame of any size from low up, size bytes as it computed them: does
// nothing when no task call is recorded, and raises ERR_FRAME_OVFL for a frame larger than
// FRAME_ROOM.
void OS_SaveAnyFrame(uintptr_t low, uintptr_t size);

// Saves the current task's frame: the stack from low (the frame of the scheduler that its switch
// point called) up to the top recorded by OS_CallTask. A frame larger than FRAME_ROOM writes the
// overflow line and raises ERR_FRAME_OVFL. Does nothing when no task call is recorded. Inline,
// since it is a part of every switch. With no call recorded the top is 0 and the size computed
// wraps to 2^N minus low, which no stack address makes small, so that case takes the call too.
__attribute__((always_inline)) inline void OS_SaveFrame(uintptr_t low)
{
    constexpr uintptr_t word = sizeof(uintptr_t);
    low = (low + OS_PORT_CALL_BYTES) & ~(word - 1); // the task frame begins above the call
    const uintptr_t size = os_frame_top - low;
#if !defined(COOPKERNEL_ASAN)
    if (__builtin_expect(OS_IsSmallFrame(size), 1)) {
        TCB& t = *os_current;
        if (t.FrameSize != size)
            t.FrameSize = static_cast<uint16_t>(size); // read first, as mostly the same
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the stretch is known only by its addresses
        OS_CopySmallFrame(t.Frame, reinterpret_cast<const volatile uintptr_t*>(low), size);
        return;
    }
#endif
    OS_SaveAnyFrame(low, size);
}

// Bytes above a function's frame address that its frame may still hold (saved registers, the
// return address): code that restores a frame must lie this far below it.
constexpr uintptr_t OS_FRAME_SLACK = OS_PORT_FRAME_SLACK;

// Moves down the stack, a frame at a time, until its own frame lies wholly below low, then puts
// task tid's saved frame back at [low, os_frame_top) and jumps into its saved context. Called
// with above null; never returns.
[[noreturn]] void OS_DescendAndJump(uint8_t tid, uint8_t jumpMessage, uintptr_t low,
                                    const volatile char* above);

// Puts task tid's saved frame back in its place and jumps into its saved context with
// jumpMessage. Never returns; the jump goes outward, from below the frame it restored.
[[noreturn]] void OS_RestoreFrameAndJump(uint8_t tid, uint8_t jumpMessage);

// Where the port's slack is exact, the same in two steps that the caller inlines for a small
// frame: OS_RestoreFrame puts task tid's frame back from its record t, and the caller then jumps
// with OS_JUMP_TO_CONTEXT. The frames that run it, the caller's and any it is called from that
// still matter, must leave the room bytes below os_frame_top free and take no arguments on the
// stack; when the frame needs more room, or is not small, OS_RestoreFrame leaves it to
// OS_RestoreFrameAndJump, which restores and jumps itself from a frame that lies low enough.
#if OS_PORT_EXACT_SLACK && !defined(COOPKERNEL_ASAN)
#define OS_RESTORE_INLINE 1
__attribute__((always_inline)) inline void OS_RestoreFrame(const TCB& t, uint8_t tid,
                                                           uint8_t jumpMessage, uintptr_t room)
{
    const uintptr_t size = t.FrameSize;
    if (__builtin_expect(!OS_IsSmallFrame(size) || size > room, 0))
        OS_RestoreFrameAndJump(tid, jumpMessage);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the stretch is known only by its addresses
    OS_CopySmallFrame(reinterpret_cast<volatile uintptr_t*>(os_frame_top - size), t.Frame, size);
}
#else
#define OS_RESTORE_INLINE 0
#endif

// Forgets the recorded top when a run is over.
void OS_EndFrames(void);
