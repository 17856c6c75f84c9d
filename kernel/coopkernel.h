// SPDX-License-Identifier: MIT
// coopkernel.h - the one header of the kernel: limits, codes, the two kernel records, the
// switch point, every kernel function, and the contract an application must meet.
//
// Tasks have no stacks of their own. Each task function is entered once per run from one call
// site in OS_Execute, so every task frame lies at the same depth of the one stack; a task saves
// its context with setjmp at a switch point and the scheduler resumes it with longjmp. At the
// switch point the kernel also copies the task's frame into the task's save area (TCB.Frame),
// and puts it back just before the longjmp that resumes the task, so automatic variables of
// trivially destructible types keep their values across OS_TASK_SWITCH. Hence the rules for task
// bodies: the switch point is written in the task function itself (it is a macro for that
// reason), nothing with a destructor lives in a task frame, and a task frame fits FRAME_ROOM.
// Resuming a task, and catching a resumed task whose function returns, depend on that one depth;
// the language does not guarantee them.
#pragma once

// Only the C library's headers, so that a compiler without a C++ library (avr-gcc, a bare
// RISC-V toolchain) takes the kernel as it is; the kernel needs C++14.
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>

// ---- Limits ------------------------------------------------------------------------------------

constexpr uint8_t NUM_TASKS = 4;      // task IDs 0 to 3
constexpr uint8_t NUM_SEMAPHORES = 5; // semaphore IDs 0 to 4
constexpr uint8_t MSGBUF_SIZE = 16;   // slots in the message buffer
constexpr uint8_t NOTIFY_MAX = 24;    // notifications allowed between two clears of NotifyCount
constexpr char MSG_FREE = 'x';        // content of a free message slot
constexpr uint8_t SEM_MAX = 254;      // largest valid semaphore count; 255 is an overflow

// Bytes of stack a task's frame may take at a switch point: the size of each task's save area,
// set at build time. A frame that does not fit raises ERR_FRAME_OVFL at that switch point.
#ifndef COOPKERNEL_FRAME_ROOM
#define COOPKERNEL_FRAME_ROOM 1024
#endif
constexpr uint16_t FRAME_ROOM = COOPKERNEL_FRAME_ROOM;
static_assert(FRAME_ROOM % sizeof(uintptr_t) == 0, "the save area is copied in whole words");

// ---- Codes -------------------------------------------------------------------------------------

// Task states. Ranges carry meaning: above 9 waits for an event (10 to 12 without timeout, 13 and
// above with a timer); 5 to 8 is ready with event priority; exactly 4 is ready for round robin.
constexpr uint8_t TS_RUN = 1;          // running
constexpr uint8_t TS_STOP = 2;         // stopped until started again
constexpr uint8_t TS_RDY = 4;          // ready, served by round robin
constexpr uint8_t TS_RDY_HI = 5;       // ready with event priority (started)
constexpr uint8_t TS_RDY_ON_TMR = 6;   // ready because its timer ran out
constexpr uint8_t TS_RDY_ON_SEM = 7;   // ready because it took a semaphore
constexpr uint8_t TS_RDY_ON_MSG = 8;   // ready because it took its message
constexpr uint8_t TS_WAIT = 10;        // waiting for a message, no timeout
constexpr uint8_t TS_WAIT_SEM = 11;    // waiting for a semaphore, no timeout
constexpr uint8_t TS_DELAY = 13;       // waiting for its timer
constexpr uint8_t TS_DELY_SEM = 14;    // waiting for a semaphore with timeout
constexpr uint8_t TS_DELY_MSG = 15;    // waiting for a message with timeout
constexpr uint8_t TS_WAITING_MIN = 10; // lowest waiting state
constexpr uint8_t TS_TIMED_MIN = 13;   // lowest waiting state with a timer

// Exception codes: the result of a run, left in OS.ExceptionCode.
constexpr uint8_t ERR_VOID = 0;              // no exception
constexpr uint8_t ERR_BAD_ID = 2;            // task ID above 3 or semaphore ID above 4
constexpr uint8_t ERR_TASK_RETURN = 3;       // a task function returned
constexpr uint8_t ERR_EVENT_NOTIFY = 4;      // OS_NotifyEvent passed the notify limit
constexpr uint8_t ERR_ALL_TASKS_BLOCKED = 5; // nothing to resume and nothing waiting
constexpr uint8_t ERR_SEM_OVFL = 6;          // OS_SignalSem brought a count to 255
constexpr uint8_t ERR_MSGBUF_OVFL = 7;       // a message was posted to a full buffer
constexpr uint8_t ERR_ISR_NOTIFY_OVFL = 8;   // OS_Notify_ISR overflowed while the kernel ran
constexpr uint8_t ERR_ISR_SEM_OVFL = 9;      // OS_SignalSem_ISR overflowed while the kernel ran
constexpr uint8_t ERR_FRAME_OVFL = 10;       // a task frame did not fit its save area

// Jump messages: why control arrived at a saved context.
constexpr uint8_t OSJ_SYS_STARTUP = 0;     // setjmp returned directly (context just saved)
constexpr uint8_t OSJ_VOID = 1;            // ordinary resumption or return to OS_Execute
constexpr uint8_t OSJ_ISR_NOTIFY_OVFL = 2; // OS_Notify_ISR overflow while the kernel runs
constexpr uint8_t OSJ_ISR_SEM_OVFL = 3;    // OS_SignalSem_ISR overflow while the kernel runs
constexpr uint8_t OSJ_ON_TMR = 4;          // the task was resumed because its timer ran out

// System states.
constexpr uint8_t SYS_OFF = 0;      // kernel not running; interrupt-side overflows saturate
constexpr uint8_t SYS_SCHEDULE = 2; // the scheduler runs
constexpr uint8_t SYS_IDLE = 3;     // the scheduler's idle loop runs
constexpr uint8_t SYS_TASK = 4;     // a task runs

// ---- The two kernel records --------------------------------------------------------------------

// Task control block, one per task ID.
struct TCB {
    jmp_buf jbTask;     // context saved at the task's last switch point
    uint8_t State;      // task state code (TS_)
    uint32_t Timer;     // tick down-counter; the timeout of a timed wait
    uint8_t Event;      // awaited semaphore ID or message value
    uint16_t FrameSize; // bytes of the frame saved at the last switch point; 0 when none
    uintptr_t Frame[FRAME_ROOM / sizeof(uintptr_t)]; // the task's frame as it left it
};

// Kernel control block, the single instance OS.
struct OSCB {
    uint8_t SysState;                  // system state code (SYS_)
    jmp_buf jbExecute;                 // OS_Execute's context, the base of a run
    uint32_t TickCount;                // ticks since the run began
    uint8_t NotifyCount;               // events notified since the scheduler last cleared it
    uint8_t ExceptionCode;             // code of the last kernel exception; 0 when none
    uint8_t CurrentTask;               // ID of the task that runs or is being started
    uint8_t JumpMessage;               // jump message with which control last arrived
    uint8_t TaskToInit;                // tasks still to be started in this run
    uint8_t CurrentRRTask;             // round-robin pointer; 255 after reset
    uint8_t Semaphore[NUM_SEMAPHORES]; // semaphore counts by ID
    char MessageBuf[MSGBUF_SIZE + 1];  // message slots, free ones 'x', then a NUL
    uint8_t MessageBufIndex;           // messages held, in slots 0 to MessageBufIndex-1
};

// Jumps cross frames without running destructors, so nothing the kernel keeps may need one.
// The compilers' own trait, since the kernel includes no C++ library header.
#if defined(__clang__)
#define OS_TRIVIALLY_DESTRUCTIBLE(T) __is_trivially_destructible(T)
#else
#define OS_TRIVIALLY_DESTRUCTIBLE(T) __has_trivial_destructor(T)
#endif
static_assert(OS_TRIVIALLY_DESTRUCTIBLE(TCB) && OS_TRIVIALLY_DESTRUCTIBLE(OSCB),
              "the kernel records need no destructor");

using TaskFunction = void (*)(void);

extern TCB Task[NUM_TASKS];                 // task records, zero at program start
extern OSCB OS;                             // kernel record, zero at program start
extern const TaskFunction TaskC[NUM_TASKS]; // task entry functions by ID: Task0 to Task3
extern FILE* fp;                            // trace stream; opened and closed by the host

// ---- What the application supplies -------------------------------------------------------------

// The four task entry functions. A task function takes no arguments and never returns; its body
// is an endless sequence of work, service calls and switch points.
void Task0(void);
void Task1(void);
void Task2(void);
void Task3(void);

// Called once on each entry of the scheduler and on every turn of its idle loop; this is where
// the platform delivers its timer interrupt (OS_TimerTick).
void OnScheduleEntry(void);
void OnScheduleIdle(void);

// Milliseconds of elapsed (not processor) time since program start, counting up and wrapping
// modulo 2^32. The timer dump prints it; the emulated timer interrupt runs on it.
uint32_t PORT_ClockMs(void);

// ---- The switch point --------------------------------------------------------------------------

// Saves the calling task's context and enters the scheduler, which saves the task's frame; when
// the task is resumed, its frame is back in place and execution goes on after the switch point
// with OS.JumpMessage telling why (OSJ_ON_TMR after a timeout, OSJ_VOID otherwise). The setjmp
// result is only compared with a constant, as C requires; the jumping side stores the jump message
// in OS.JumpMessage before it jumps.
#define OS_TASK_SWITCH                                                                             \
    do {                                                                                           \
        if (setjmp(Task[OS.CurrentTask].jbTask) == OSJ_SYS_STARTUP) {                              \
            OS.JumpMessage = OSJ_SYS_STARTUP;                                                      \
            OS_Schedule();                                                                         \
        } else {                                                                                   \
            OS_FRAME_RESUMED();                                                                    \
        }                                                                                          \
    } while (0)

// Under AddressSanitizer a resumed task gives the sanitizer back its view of the task's frame
// (the poisoned red zones around its locals), which the longjmp that resumed it had cleared.
#if defined(__SANITIZE_ADDRESS__)
#define COOPKERNEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define COOPKERNEL_ASAN 1
#endif
#endif
#if defined(COOPKERNEL_ASAN)
#define OS_FRAME_RESUMED() OS_FrameResumed()
#else
#define OS_FRAME_RESUMED() ((void)0)
#endif

// ---- Task frames -------------------------------------------------------------------------------

// Bytes of task tid's frame (0 to 3, not validated) saved at its last switch point in this run,
// 0 before its first; what a switch copies out and what resuming the task copies back in.
uint16_t OS_PeekFrameSize(uint8_t tid);

// Called by the switch point of the resumed task when the kernel is built with AddressSanitizer:
// puts back the sanitizer's shadow of the task's frame as it was at the task's switch point.
// Does nothing in other builds.
void OS_FrameResumed(void);

// ---- Kernel core -------------------------------------------------------------------------------

// Runs the kernel once: resets it, starts tasks 3, 2, 1, 0, schedules them, and returns when a
// task terminates the kernel or an exception ends the run. The result is OS.ExceptionCode.
// Must not be called from inside a run.
void OS_Init(void);
void OS_Execute(void);

// Returns control to OS_Execute with a jump message; returns only when no run is in progress,
// so that no jump ever goes through a context that is not live. OSJ_SYS_STARTUP is sent as
// OSJ_VOID, so it cannot make OS_Execute initialise the kernel again in the middle of a run.
void OS_ReturnToExecute(uint8_t jumpMessage);

// True from OS_Execute's saving of its context until it returns.
bool OS_IsRunning(void);

// The scheduler: called by the switch point only; within a run it never returns. Entered while
// no run is in progress (a switch point outside OS_Execute), it returns at once and changes
// nothing. Otherwise it first saves the calling task's frame, and raises ERR_FRAME_OVFL if the
// frame exceeds FRAME_ROOM.
void OS_Schedule(void);

// Continues task tid after its last switch point; within a run it never returns. A task ID
// above 3 raises ERR_BAD_ID. Outside a run it jumps nowhere and returns, since every saved
// context belongs to a run that has ended. The jump relies on every task frame lying at one
// depth above OS_Execute (see the note at the top), not on a guarantee of the language.
void OS_ResumeTask(uint8_t tid);

// Event dispatch for a waiting task (state above 9): takes its semaphore or message, or notes
// its timeout, and makes it ready with event priority. Changes nothing if its event has not come.
// A task ID above 3 raises ERR_BAD_ID and changes nothing.
void OS_SetTaskReadyOnEvent(uint8_t tid);

// True when task tid has saved its context at a switch point in the run in progress; false for
// every task once the run has ended, and for IDs above 3.
bool OS_PeekTaskContext(uint8_t tid);

// ---- Exceptions and termination ----------------------------------------------------------------

// Records code, dumps it and ends the run (or, during start-up, goes on with the next task).
// Outside a run it records the code, dumps it and returns, and the caller goes on: a service
// refused for a bad ID, a full buffer or a semaphore at 255 changes nothing more, while one whose
// notification passed the limit has made its change and finishes (OS_StartTask still writes its
// start line after the exception dump).
void OS_Exception(uint8_t code);
void OS_ClearException(void);
// Ends the run with ExceptionCode as it stands. Outside a run it writes its line and returns.
void OS_Terminate(void);

// ---- Reset operations (no trace, no notification) ----------------------------------------------

void OS_ClearTick(void);
void OS_ClearNotifier(void);
void OS_ClearMessageBuffer(void);
void OS_ClearAllSemaphores(void);

// ---- Task control and notification -------------------------------------------------------------

// Stop and start overwrite the target's state whatever it was; a started task abandons its wait.
// IDs above 3 raise ERR_BAD_ID and change nothing.
void OS_StopCurrentTask(void);
void OS_StopTask(uint8_t tid);
void OS_StartTask(uint8_t tid);           // ready with event priority; notifies
void OS_StartBackgroundTask(uint8_t tid); // ready for round robin; notifies
// Counts one event; the 25th and every later one since the last clear raise ERR_EVENT_NOTIFY
// (task context). The count goes on past 25 (during start-up, where such an exception does not
// end the run) and stops at 255, so that the 8-bit counter cannot wrap to 0.
void OS_NotifyEvent(void);
// Counts one event from interrupt context, stopping at 255 like OS_NotifyEvent; past 24 it jumps
// to OS_Execute with OSJ_ISR_NOTIFY_OVFL while the kernel runs, and sets NotifyCount to 25 while
// it does not.
void OS_Notify_ISR(void);
uint8_t OS_PeekNotifier(void);

// ---- Tick and task timers ----------------------------------------------------------------------

// One tick (interrupt context): counts TickCount up, every non-zero Timer down, notifies.
void OS_TimerTick(void);
void OS_SetTick(uint32_t ticks);
uint32_t OS_PeekTick(void);
// The calling task is always Task[OS.CurrentTask].
void OS_SetTimer(uint32_t ticks);
void OS_WaitTimer(uint32_t ticks); // waits from the next switch point; 0 is resumed at once
uint32_t OS_PeekTimer(void);
void OS_ClearTimer(void);
// Busy-waits in the calling task, without switching, until its Timer, set to ticks, reaches 0.
// Each turn of the wait clears the notifier and then calls the application's idle hook
// (OnScheduleIdle), the same hook through which the scheduler's idle loop receives ticks, so a
// halt of n ticks returns once n ticks have arrived. The whole kernel waits with the task.
void OS_Halt(uint32_t ticks);

// ---- Counting semaphores -----------------------------------------------------------------------

// IDs above 4 raise ERR_BAD_ID before anything is touched. A task takes a semaphore only by
// waiting on it: the scheduler's dispatch decrements the count.
void OS_InitSem(uint8_t sid, uint8_t count); // counts above 253 are stored as 254
void OS_ClearSem(uint8_t sid);
// Counts up (task context); reaching 255, or a count already saturated at 255, raises
// ERR_SEM_OVFL and the count stays 255. Notifies.
void OS_SignalSem(uint8_t sid);
// Counts up (interrupt context); reaching 255, or a count already at 255, jumps to OS_Execute
// with OSJ_ISR_SEM_OVFL while the kernel runs, and saturates at 255 while it does not.
void OS_SignalSem_ISR(uint8_t sid);
void OS_WaitSem(uint8_t sid, uint32_t ticks); // ticks 0: no timeout
uint8_t OS_PeekSem(uint8_t sid);
uint8_t OS_TestSemOvfl(uint8_t sid); // signals left before overflow: (254 - count) mod 256

// ---- Message buffer ----------------------------------------------------------------------------

// Removal moves the last message into the hole, so the buffer is neither queue nor stack.
void OS_PostMessage(uint8_t msg);                 // full buffer: ERR_MSGBUF_OVFL. Notifies.
void OS_WaitMessage(uint8_t msg, uint32_t ticks); // ticks 0: no timeout
uint8_t OS_GetMessage(uint8_t msg);   // removes the highest msg; returns msg, or 0 if none
uint8_t OS_PeekMessage(uint8_t msg);  // how many msg the buffer holds
uint8_t OS_ClearMessage(uint8_t msg); // removes every msg; returns how many
uint8_t OS_GetMessageCount(void);
uint8_t OS_GetMailboxSpace(void);

// ---- Trace -------------------------------------------------------------------------------------

// The one writing path of the trace: printf-style output to fp, the same bytes as fprintf. The
// kernel composes fixed text, %d, %ld, %s and %% itself and leaves any other conversion to
// vfprintf (a kernel built with COOPKERNEL_TRACE_NO_VFPRINTF writes the rest of such a format
// as it stands).
// Writes nothing while fp is null or after a write has failed, so a failed trace is always an
// exact prefix of the full one.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void OS_Trace(const char* format, ...);
// Hands the trace lines the kernel holds to fp. A run's lines are held in a buffer of the kernel
// and handed over when the next line may not fit and when the run ends; outside a run every line
// goes at once.
void OS_TraceFlush(void);
// errno of the first failed trace write since the last clear; 0 when none failed.
int OS_TraceError(void);
void OS_TraceClearError(void);
// Test seam: when set, called before every trace write; a true result makes that write fail.
// While it is set every line is handed to fp at once, so the hook sees fp as the lines before
// left it.
extern bool (*OS_TraceFaultHook)(void);

// A 32-bit count (ticks, timers, the clock) as the trace writes it, with %ld: as a signed 32-bit
// value, the same on a machine whose int has 16 bits. The two's complement is taken by hand,
// since converting an unsigned value above INT32_MAX to a signed type is not defined before
// C++20.
inline long OS_TraceCount(uint32_t count)
{
    return count <= 0x7FFFFFFFul ? static_cast<long>(count) : -static_cast<long>(~count) - 1;
}

// The kernel's own sources write their lines through plans their compiler makes, unless the
// kernel is built without them (smaller, for a board): then OS_Trace reads every format. On AVR,
// whose constants would otherwise be copied to its small RAM, the kernel's own formats stay in
// flash and go to OS_TraceFlash, which reads them from there.
#if defined(COOPKERNEL_TRACE_PLANS)
#include "os_trace.h"
#elif defined(__AVR__) && defined(COOPKERNEL_KERNEL_SOURCE)
#include <avr/pgmspace.h>
void OS_TraceFlash(const char* format, ...);
// Never defined or called: a call in an unevaluated operand checks the arguments against the
// format, as a call of OS_Trace would.
__attribute__((format(printf, 1, 2))) int OS_TraceFormatCheck(const char* format, ...);
// The format, a string literal, is passed once more and not used, so that only its copy in flash
// is kept.
template <class... Args>
__attribute__((always_inline)) inline void OS_TraceFlashSite(const char* flashFormat, const char*,
                                                             Args... args)
{
    OS_TraceFlash(flashFormat, args...);
}
#define OS_TRACE_FORMAT_(format, ...) format
#define OS_Trace(...)                                                                              \
    do {                                                                                           \
        (void)sizeof(OS_TraceFormatCheck(__VA_ARGS__));                                            \
        OS_TraceFlashSite(PSTR(OS_TRACE_FORMAT_(__VA_ARGS__, "")), __VA_ARGS__);                   \
    } while (0)
#endif

// Code printers and state dumps; they read the state and change nothing.
void CP_ERR(void);
void CP_OSJ(void);
void CP_TIMER(void);
void CP_SEM(void);
void CP_MSGBUF(void);
void CP_TCB(void);
void CP_PARAMS(void);
void CP_TASK_JOB(void);
