// SPDX-License-Identifier: MIT
// coopkernel.h - the one header of the kernel: limits, codes, the two kernel records, the
// switch point, every kernel function, and the contract an application must meet.
//
// Tasks have no stacks of their own. Each task function is entered once per run from one call
// site in OS_Execute, so every task frame lies at the same depth of the one stack; a task saves
// its context with setjmp at a switch point and the scheduler resumes it with longjmp (or with
// the compiler's pair, see The switch). At the switch point the kernel also copies the task's
// frame into the task's save area (TCB.Frame), and puts it back just before the longjmp that
// resumes the task, so automatic variables of trivially destructible types keep their values
// across OS_TASK_SWITCH. What is copied is the whole stretch of the stack from the task
// function's frame down to the switch point, so a switch point may lie in a function the task
// calls. Hence the rules for task bodies: nothing with a destructor lives in that stretch, and
// the stretch fits FRAME_ROOM. Resuming a task, and catching a resumed task whose function
// returns, depend on that one depth; the language does not guarantee them.
#pragma once

#include "os_lines.h"

// Only the C library's headers, so that a compiler without a C++ library (avr-gcc, a bare
// RISC-V toolchain) takes the kernel as it is with C++14; the checks of the trace lines' fields
// and the compile-time plans use the C++ library's and C++17, where they are at hand.
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#if __cplusplus >= 201703L
#define COOPKERNEL_CXX17 1
#include <tuple>
#include <type_traits>
#include <utility>
#endif

// ---- Limits ------------------------------------------------------------------------------------

constexpr uint8_t NUM_TASKS = 4;      // task IDs 0 to 3
constexpr uint8_t NUM_SEMAPHORES = 5; // semaphore IDs 0 to 4
constexpr uint8_t MSGBUF_SIZE = 16;   // slots in the message buffer
constexpr uint8_t NOTIFY_MAX = 24;    // notifications allowed between two clears of NotifyCount
constexpr char MSG_FREE = 'x';        // content of a free message slot
constexpr uint8_t SEM_MAX = 254;      // largest valid semaphore count; 255 is an overflow

// Bytes of stack a task may take from its task function down to a switch point: the size of
// each task's save area, set at build time as a decimal number. A stretch that does not fit
// raises ERR_FRAME_OVFL at that switch point.
#ifndef COOPKERNEL_FRAME_ROOM
#define COOPKERNEL_FRAME_ROOM 1024
#endif
static_assert(COOPKERNEL_FRAME_ROOM >= 16 && COOPKERNEL_FRAME_ROOM <= 65535,
              "COOPKERNEL_FRAME_ROOM must lie in 16..65535");
constexpr uint16_t FRAME_ROOM = COOPKERNEL_FRAME_ROOM;
static_assert(FRAME_ROOM % sizeof(uintptr_t) == 0, "the save area is copied in whole words");

// The size sets the layout of the task records, so an application must be compiled with the
// library's. Each side names its size in a symbol that the other side needs: the kernel defines
// coopkernel_frame_room_N_in_the_library and needs coopkernel_frame_room_N_in_the_application,
// which every source file of the application defines through this header. A mismatch fails to
// link, with one undefined symbol naming the application's size and one the library's. The
// switch setting (The switch, below) is checked alike, with coopkernel_switch_S_in_the_library
// and coopkernel_switch_S_in_the_application, S standard or builtin: it sets the layout of the
// task records too, and what a switch point saves and the scheduler resumes. (A link with
// --gc-sections may drop the checks along with the sections that hold them.)
#define COOPKERNEL_PASTE_(a, b, c) a##b##c
#define COOPKERNEL_PASTE(a, b, c) COOPKERNEL_PASTE_(a, b, c)
#define COOPKERNEL_ROOM_OF_LIBRARY                                                                 \
    COOPKERNEL_PASTE(coopkernel_frame_room_, COOPKERNEL_FRAME_ROOM, _in_the_library)
#define COOPKERNEL_ROOM_OF_APPLICATION                                                             \
    COOPKERNEL_PASTE(coopkernel_frame_room_, COOPKERNEL_FRAME_ROOM, _in_the_application)
#if defined(COOPKERNEL_SWITCH_BUILTIN)
#define COOPKERNEL_SWITCH_OF_LIBRARY coopkernel_switch_builtin_in_the_library
#define COOPKERNEL_SWITCH_OF_APPLICATION coopkernel_switch_builtin_in_the_application
#else
#define COOPKERNEL_SWITCH_OF_LIBRARY coopkernel_switch_standard_in_the_library
#define COOPKERNEL_SWITCH_OF_APPLICATION coopkernel_switch_standard_in_the_application
#endif
// The application's side of one check: its symbol, which refers to the library's. The arguments
// are names declared, which parentheses would not leave names.
// NOLINTBEGIN(bugprone-macro-parentheses)
#if __cplusplus >= 201703L
#define COOPKERNEL_APPLICATION_SIDE(library, application)                                          \
    extern const char library;                                                                     \
    [[gnu::used]] inline const char* const application = &library;
#else
// C++14 has no inline variables: a weak definition, which every source file may hold alike.
#define COOPKERNEL_APPLICATION_SIDE(library, application)                                          \
    extern const char library;                                                                     \
    extern __attribute__((weak, used)) const char* const application = &library;
#endif
// NOLINTEND(bugprone-macro-parentheses)
#if !defined(COOPKERNEL_LIBRARY_SOURCE)
COOPKERNEL_APPLICATION_SIDE(COOPKERNEL_ROOM_OF_LIBRARY, COOPKERNEL_ROOM_OF_APPLICATION)
COOPKERNEL_APPLICATION_SIDE(COOPKERNEL_SWITCH_OF_LIBRARY, COOPKERNEL_SWITCH_OF_APPLICATION)
#endif

// ---- The switch --------------------------------------------------------------------------------

// What saves a context and resumes it, chosen at build time (COOPKERNEL_SWITCH). The default is
// the C library's setjmp and longjmp. With COOPKERNEL_SWITCH_BUILTIN it is the compiler's
// __builtin_setjmp and __builtin_longjmp (GCC and Clang): the context is the frame pointer, the
// stack pointer and the resume address, since the compiler itself keeps every other register of
// the saving function in its frame, and there is no signal mask or unwinding to pay for. The
// builtin jump always makes the save return 1, so in both settings the jump message travels in
// OS.JumpMessage, stored before every jump, and the save's result is only compared with 0.
#if defined(COOPKERNEL_SWITCH_BUILTIN)
using OS_Context = void* [5]; // the size the compiler's pair requires
#define OS_SAVE_CONTEXT(context) __builtin_setjmp(context)
#else
using OS_Context = jmp_buf;
#define OS_SAVE_CONTEXT(context) setjmp(context)
#endif

// ---- Codes -------------------------------------------------------------------------------------

// The task states, exception codes and jump messages, with the names the trace prints for them,
// are listed in os_lines.h; each becomes a constant here (TS_RUN, ERR_BAD_ID, OSJ_ON_TMR, ...).
#define OS_CODE_CONSTANT_(code, constant, printed, meaning) constexpr uint8_t constant = code;
OS_TS_NAMES(OS_CODE_CONSTANT_)
OS_ERR_NAMES(OS_CODE_CONSTANT_)
OS_OSJ_NAMES(OS_CODE_CONSTANT_)
#undef OS_CODE_CONSTANT_

// Ranges of task states carry meaning: above 9 waits for an event (10 to 12 without timeout, 13
// and above with a timer); 5 to 8 is ready with event priority; exactly 4 is ready for round
// robin.
constexpr uint8_t TS_WAITING_MIN = 10; // lowest waiting state
constexpr uint8_t TS_TIMED_MIN = 13;   // lowest waiting state with a timer

// System states.
constexpr uint8_t SYS_OFF = 0;      // kernel not running; interrupt-side overflows saturate
constexpr uint8_t SYS_SCHEDULE = 2; // the scheduler runs
constexpr uint8_t SYS_IDLE = 3;     // the scheduler's idle loop runs
constexpr uint8_t SYS_TASK = 4;     // a task runs

// ---- The two kernel records --------------------------------------------------------------------

// Task control block, one per task ID.
struct TCB {
    OS_Context jbTask;  // context saved at the task's last switch point
    uint8_t State;      // task state code (TS_)
    uint32_t Timer;     // tick down-counter; the timeout of a timed wait
    uint8_t Event;      // awaited semaphore ID or message value
    bool HasContext;    // jbTask holds a context saved at a switch point in this run
    uint16_t FrameSize; // bytes of the frame saved at the last switch point; 0 when none
    uintptr_t Frame[FRAME_ROOM / sizeof(uintptr_t)]; // the task's frame as it left it
};

// Kernel control block, the single instance OS.
struct OSCB {
    uint8_t SysState;                  // system state code (SYS_)
    OS_Context jbExecute;              // OS_Execute's context, the base of a run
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
// The compilers' own trait, since the kernel needs no C++ library header.
#if defined(__clang__)
#define OS_TRIVIALLY_DESTRUCTIBLE(T) __is_trivially_destructible(T)
#else
#define OS_TRIVIALLY_DESTRUCTIBLE(T) __has_trivial_destructor(T)
#endif
static_assert(OS_TRIVIALLY_DESTRUCTIBLE(TCB) && OS_TRIVIALLY_DESTRUCTIBLE(OSCB),
              "the kernel records need no destructor");

// The kernel is a static library, linked into the one program or shared library that uses it,
// which exports none of the kernel's variables: they are hidden, so that position-independent
// code reaches them directly and not through a table of addresses (which Clang does by default
// in a program). Elsewhere the attribute would change nothing and is left out.
#if defined(__PIC__) && defined(__ELF__)
#define OS_MODULE_LOCAL __attribute__((visibility("hidden")))
#else
#define OS_MODULE_LOCAL
#endif

using TaskFunction = void (*)(void);

extern OS_MODULE_LOCAL TCB Task[NUM_TASKS]; // task records, zero at program start
extern OS_MODULE_LOCAL OSCB OS;             // kernel record, zero at program start
extern const TaskFunction TaskC[NUM_TASKS]; // task entry functions by ID: Task0 to Task3
extern OS_MODULE_LOCAL FILE* fp;            // trace stream; opened and closed by the host

// &Task[OS.CurrentTask], kept by the kernel wherever it sets OS.CurrentTask, so that a switch
// reaches the current task's record without computing its place; &Task[0] at program start.
extern OS_MODULE_LOCAL TCB* os_current;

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
// with OS.JumpMessage telling why (OSJ_ON_TMR after a timeout, OSJ_VOID otherwise). The save's
// result is only compared with a constant, as C requires of setjmp; the jumping side stores the
// jump message in OS.JumpMessage before it jumps.
#define OS_TASK_SWITCH                                                                             \
    do {                                                                                           \
        if (OS_SAVE_CONTEXT(os_current->jbTask) == OSJ_SYS_STARTUP) {                              \
            OS.JumpMessage = OSJ_SYS_STARTUP;                                                      \
            OS_Schedule();                                                                         \
            OS_SWITCH_POINT_RETURNED();                                                            \
        } else {                                                                                   \
            OS_SWITCH_POINT_RESUMED();                                                             \
            OS_FRAME_RESUMED();                                                                    \
        }                                                                                          \
    } while (0)

// With the compiler's pair, the scheduler's return outside a run goes on through the switch
// point's own context, as a resumption does. The compiler treats the code after its save as
// one with the code after the scheduler's call: were that call to return into the same code,
// it could keep a value there that it had already advanced for the way on after the call, and
// the resumed task would advance it again. With the call never returning, the only way on is
// the resumption, which finds every value as the save left it.
//
// Nor does the compiler know that other tasks ran before its save returned the second time, as
// it knows of a call: it may keep a value read before the switch point, of a static variable or
// a kernel record, and use it after the resumption, which a task that ran meanwhile has changed.
// The resumed switch point therefore tells it that all memory may have changed, by an empty
// statement that says so.
#if defined(COOPKERNEL_SWITCH_BUILTIN)
#define OS_SWITCH_POINT_RETURNED() OS_ResumeOwnContext()
#define OS_SWITCH_POINT_RESUMED() __asm__ __volatile__("" ::: "memory")
#else
#define OS_SWITCH_POINT_RETURNED() ((void)0)
#define OS_SWITCH_POINT_RESUMED() ((void)0)
#endif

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

// With the builtin switch: jumps into the context that the current task's switch point has just
// saved, which goes on after the switch point; called by the switch point when the scheduler
// returned (outside a run). Never returns.
#if defined(COOPKERNEL_SWITCH_BUILTIN)
[[noreturn]] void OS_ResumeOwnContext(void);
#endif

// ---- Kernel core -------------------------------------------------------------------------------

// Runs the kernel once: resets it, starts tasks 3, 2, 1, 0, schedules them, and returns when a
// task terminates the kernel or an exception ends the run. The result is OS.ExceptionCode.
// Called from inside a run (a task or a hook), it writes nothing of its own and raises
// ERR_EXECUTE_IN_RUN, which ends the run in progress (during its start-up, the next task starts).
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

// The one writing path of the trace. The kernel and the host write only the lines of the table
// in os_lines.h, each by its ID with OS_TraceLine<OS_LINE_...>(fields...); OS_Trace is for the
// application's own lines, printf-style, the same bytes as fprintf. The kernel composes fixed
// text, %d, %s and %% itself and leaves any other conversion of an application's format to
// vfprintf. Nothing is written while fp is null or after a write has failed, so a failed trace
// is always an exact prefix of the full one.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void OS_Trace(const char* format, ...);
// Writes line id of the table with its fields in order: numbers as int (a 'w' or 'z' field as a
// uint32_t), names as their codes, texts as const char*. An id that is not in the table writes
// nothing. OS_TraceLine checks the fields when it is compiled; this is what it calls.
void OS_TraceById(unsigned id, ...);
// Hands the trace lines the kernel holds to fp. A run's lines are held in a buffer of the kernel
// and handed over when the next line may not fit and when the run ends; outside a run every line
// goes at once.
void OS_TraceFlush(void);
// Lends the kernel the buffer it composes its lines in from now on: bytes of room at buffer,
// with no line in it yet; nullptr (or 0 bytes) gives it back its own buffer. The owner of fp
// calls it where the lines composed before have been handed on (from the stream's own write,
// which every OS_TraceFlush reaches), for instance to let the kernel compose straight into a
// mapping of the trace file. A line that does not fit the room lent goes to fp by itself, so
// the owner may lend as little room as it has (at a size limit, say).
void OS_TraceSetBuffer(char* buffer, size_t bytes);
// Bytes of whole lines composed in the kernel's buffer and not yet handed to fp, which lie at
// the buffer's start, stored in *at unless at is null. Safe to call from a signal handler.
size_t OS_TracePending(const char** at);
// errno of the first failed trace write since the last clear; 0 when none failed.
int OS_TraceError(void);
void OS_TraceClearError(void);
// Test seam: when set, called before every trace write; a true result makes that write fail.
// While it is set every line is handed to fp at once, so the hook sees fp as the lines before
// left it.
extern OS_MODULE_LOCAL bool (*OS_TraceFaultHook)(void);

// ---- The table of lines, for the writers ------------------------------------------------------

#define OS_LINE_FORMAT_(id, name, format, fields, meaning) format,
#define OS_LINE_FIELDS_(id, name, format, fields, meaning) fields,
// Formats and fields by ID; entry 0 stands for no line.
constexpr const char* OS_LINE_FORMATS[] = {"", OS_LINES(OS_LINE_FORMAT_)};
constexpr const char* OS_LINE_FIELD_LISTS[] = {"", OS_LINES(OS_LINE_FIELDS_)};
#undef OS_LINE_FORMAT_
#undef OS_LINE_FIELDS_
// The IDs run from 1 without a gap, so that they index these tables.
#define OS_LINE_POSITION_(id, name, format, fields, meaning) OS_LINE_AT_##name,
enum OS_LinePosition_ { OS_LINE_AT_NONE_, OS_LINES(OS_LINE_POSITION_) };
#undef OS_LINE_POSITION_
#define OS_LINE_IN_ORDER_(id, name, format, fields, meaning)                                       \
    static_assert(int{OS_LINE_##name} == int{OS_LINE_AT_##name}, "line " #name " is out of "       \
                                                                 "order");
OS_LINES(OS_LINE_IN_ORDER_)
#undef OS_LINE_IN_ORDER_
static_assert(sizeof OS_LINE_FORMATS / sizeof OS_LINE_FORMATS[0] == OS_LINE_LAST + 1,
              "OS_LINE_LAST is the highest ID");

constexpr const char* OS_LineFormat(uint8_t id)
{
    return id <= OS_LINE_LAST ? OS_LINE_FORMATS[id] : "";
}

constexpr const char* OS_LineFields(uint8_t id)
{
    return id <= OS_LINE_LAST ? OS_LINE_FIELD_LISTS[id] : "";
}

// The names the trace prints for codes, from the tables of os_lines.h.
struct OS_CodeName {
    uint8_t code;
    const char* printed;
};
#define OS_CODE_NAME_(code, constant, printed, meaning) {code, printed},
constexpr OS_CodeName OS_ERR_PRINTED[] = {OS_ERR_NAMES(OS_CODE_NAME_)};
constexpr OS_CodeName OS_OSJ_PRINTED[] = {OS_OSJ_NAMES(OS_CODE_NAME_)};
constexpr OS_CodeName OS_TS_PRINTED[] = {OS_TS_NAMES(OS_CODE_NAME_)};
#undef OS_CODE_NAME_

// The name of code in a table of n names, unknown for a code it does not list.
constexpr const char* OS_PrintedName(const OS_CodeName* names, size_t n, uint8_t code,
                                     const char* unknown)
{
    for (size_t i = 0; i < n; i++)
        if (names[i].code == code)
            return names[i].printed;
    return unknown;
}
constexpr const char* OS_ErrName(uint8_t code)
{
    return OS_PrintedName(OS_ERR_PRINTED, sizeof OS_ERR_PRINTED / sizeof OS_ERR_PRINTED[0], code,
                          OS_ERR_UNKNOWN);
}
constexpr const char* OS_OsjName(uint8_t code)
{
    return OS_PrintedName(OS_OSJ_PRINTED, sizeof OS_OSJ_PRINTED / sizeof OS_OSJ_PRINTED[0], code,
                          OS_OSJ_UNKNOWN);
}
constexpr const char* OS_StateName(uint8_t code)
{
    return OS_PrintedName(OS_TS_PRINTED, sizeof OS_TS_PRINTED / sizeof OS_TS_PRINTED[0], code,
                          OS_TS_UNKNOWN);
}

// The name a name field ('E', 'J' or 'S') prints for code.
constexpr const char* OS_FieldName(char field, uint8_t code)
{
    return field == 'E' ? OS_ErrName(code) : field == 'J' ? OS_OsjName(code) : OS_StateName(code);
}

// The most bytes a text field ('B' or 'T') writes, and how many it writes of s: up to its NUL.
constexpr size_t OS_FieldTextMost(char field)
{
    return field == 'B' ? MSGBUF_SIZE : 24;
}
constexpr size_t OS_FieldTextLength(char field, const char* s)
{
    size_t n = 0;
    while (n < OS_FieldTextMost(field) && s[n] != '\0')
        n++;
    return n;
}

// The longest text of a name of the list that field names.
constexpr size_t OS_LongestName(char field)
{
    size_t most = 0;
    for (unsigned code = 0; code < 256; code++) {
        size_t n = 0;
        for (const char* s = OS_FieldName(field, static_cast<uint8_t>(code)); *s != '\0'; s++)
            n++;
        most = n > most ? n : most;
    }
    return most;
}

// The most bytes a field of the letter writes: a number 11 (an int's sign and ten digits).
constexpr size_t OS_FieldMost(char field)
{
    return field == 'B' || field == 'T'                   ? OS_FieldTextMost(field)
           : field == 'E' || field == 'J' || field == 'S' ? OS_LongestName(field)
                                                          : 11;
}

// The number of fields of line id.
constexpr size_t OS_LineFieldCount(uint8_t id)
{
    size_t n = 0;
    for (const char* f = OS_LineFields(id); *f != '\0'; f++)
        n++;
    return n;
}

#if defined(COOPKERNEL_CXX17)
// True when an argument of type A can be the field of the letter: a text a const char*, a 'w'
// or 'z' field an integer of at most 32 bits, every other field an integer of at most 16 bits or
// an int.
template <class A> constexpr bool OS_FieldTakes(char field)
{
    return field == 'B' || field == 'T'
               ? std::is_convertible<A, const char*>::value
               : std::is_integral<A>::value &&
                     (sizeof(A) <= 2 || (sizeof(A) == 4 && (field == 'w' || field == 'z' ||
                                                            std::is_signed<A>::value)));
}

// True when each of Args can be the field of the letter at its place in fields.
template <class... Args> struct OS_FieldsTake {
    static constexpr bool At(const char*)
    {
        return true;
    }
};
template <class A, class... Rest> struct OS_FieldsTake<A, Rest...> {
    static constexpr bool At(const char* fields)
    {
        return OS_FieldTakes<A>(*fields) && OS_FieldsTake<Rest...>::At(fields + 1);
    }
};

// True when the arguments Args are the fields of line Id, one for each in order.
template <uint8_t Id, class... Args> constexpr bool OS_LineArgumentsFit()
{
    const char* fields = OS_LineFields(Id);
    size_t n = 0;
    while (fields[n] != '\0')
        n++;
    if (Id == OS_LINE_NONE || Id > OS_LINE_LAST || n != sizeof...(Args))
        return false;
    return OS_FieldsTake<Args...>::At(fields);
}

// A run of lines written together, Ids in order, with all their fields one after the other:
// where the fields of its k-th line begin.
template <uint8_t... Ids> struct OS_LineRun {
    static constexpr uint8_t id[sizeof...(Ids)] = {Ids...};
    static constexpr size_t Offset(size_t k)
    {
        size_t n = 0;
        for (size_t i = 0; i < k; i++)
            n += OS_LineFieldCount(id[i]);
        return n;
    }
};

// True when the Offset-th and following elements of the tuple Values are the fields of line Id.
template <uint8_t Id, size_t Offset, class Values, size_t... I>
constexpr bool OS_SliceFits(std::index_sequence<I...>)
{
    return OS_LineArgumentsFit<Id, std::tuple_element_t<Offset + I, Values>...>();
}

// True when Args are the fields of the lines Ids, one after the other.
template <class Values, uint8_t... Ids, size_t... K>
constexpr bool OS_LineRunFits(std::index_sequence<K...>)
{
    using Run = OS_LineRun<Ids...>;
    return Run::Offset(sizeof...(Ids)) == std::tuple_size<Values>::value &&
           (OS_SliceFits<Run::id[K], Run::Offset(K), Values>(
                std::make_index_sequence<OS_LineFieldCount(Run::id[K])>()) &&
            ...);
}

// Writes line Id by OS_TraceById with its fields, the Offset-th and following elements of values.
template <uint8_t Id, size_t Offset, class Values, size_t... I>
inline void OS_TraceSliceById(const Values& values, std::index_sequence<I...>)
{
    OS_TraceById(Id, std::get<Offset + I>(values)...);
}

// Writes the lines Ids one by one by OS_TraceById, each with its fields from values.
template <uint8_t... Ids, class Values, size_t... K>
inline void OS_TraceEachById(const Values& values, std::index_sequence<K...>)
{
    using Run = OS_LineRun<Ids...>;
    (OS_TraceSliceById<Run::id[K], Run::Offset(K)>(
         values, std::make_index_sequence<OS_LineFieldCount(Run::id[K])>()),
     ...);
}

#endif

#if defined(COOPKERNEL_KERNEL_SOURCE) || defined(COOPKERNEL_TRACE_PLANS)
// The trace buffer as the kernel's own writers fill it (os_debug.cpp): its own array, or a window
// that the stream's owner lends it (OS_TraceSetBuffer). The lines composed and not yet handed to
// fp, only ever whole lines, lie from os_trace_buf up to os_trace_at; the buffer ends at
// os_trace_end. A call site composes a line straight into it while the line's longest text fits
// below os_trace_fast_end, which is os_trace_end while a run is on and no write has failed, and
// os_trace_buf otherwise, so that below it no line ever fits; every other line takes the
// general path, which also moves os_trace_fast_end on when a run begins.
extern OS_MODULE_LOCAL char* os_trace_buf;
extern OS_MODULE_LOCAL char* os_trace_at;
extern OS_MODULE_LOCAL char* os_trace_end;
// errno of the first failed write; then nothing is written
extern OS_MODULE_LOCAL int os_trace_errno;
// True while OS.jbExecute holds a live context: a run is on (os_kernel.cpp).
extern OS_MODULE_LOCAL bool os_running;
#if defined(COOPKERNEL_TRACE_PLANS) || defined(COOPKERNEL_TRACE_INLINE_RECORDS)
extern OS_MODULE_LOCAL char* os_trace_fast_end;
// Sets os_trace_fast_end from the state of the run and of the writes.
void OS_TraceSetFastEnd(void);
#else
// Without plans or inline records no call site has a fast way, and there is no end to set.
inline void OS_TraceSetFastEnd(void) {}
#endif
#endif

// Writes lines ids[0] to ids[count - 1] in order, as that many calls of OS_TraceById would, with
// all their fields one after the other: what OS_TraceLines calls where its lines are not planned.
// Each field is passed as the type that the writer reads for its letter, whatever the width of
// int: an int for a number or a name's code, a uint32_t for a 'w' or 'z' field, a const char*
// for a text.
void OS_TraceRunById(const uint8_t* ids, unsigned count, ...);

// The kernel's own sources write their lines through plans their compiler makes, unless the
// kernel is built without them (smaller, for a board): then every line is written from its
// format in the table as it goes.
#if defined(COOPKERNEL_TRACE_PLANS)
#include "os_trace.h"
#else
template <size_t... I> struct OS_Indices {
};
template <size_t N, size_t... I> struct OS_IndicesUpTo : OS_IndicesUpTo<N - 1, N - 1, I...> {
};
template <size_t... I> struct OS_IndicesUpTo<0, I...> {
    using type = OS_Indices<I...>;
};

template <char F> struct OS_FieldArg {
    using type = int;
};
template <> struct OS_FieldArg<'w'> {
    using type = uint32_t;
};
template <> struct OS_FieldArg<'z'> {
    using type = uint32_t;
};
template <> struct OS_FieldArg<'B'> {
    using type = const char*;
};
template <> struct OS_FieldArg<'T'> {
    using type = const char*;
};

// The letter of field k of the lines Ids, their fields one after the other; 0 past the last.
template <uint8_t... Ids> constexpr char OS_RunField(size_t k)
{
    const uint8_t ids[] = {Ids...};
    for (uint8_t id : ids) {
        const size_t n = OS_LineFieldCount(id);
        if (k < n)
            return OS_LineFields(id)[k];
        k -= n;
    }
    return '\0';
}

// The fields of the lines Ids together.
template <uint8_t... Ids> constexpr size_t OS_RunFieldCount(void)
{
    const uint8_t ids[] = {Ids...};
    size_t n = 0;
    for (uint8_t id : ids)
        // cppcheck-suppress useStlAlgorithm ; the kernel uses no C++ library
        n += OS_LineFieldCount(id);
    return n;
}

// True when every line of Ids is in the table.
template <uint8_t... Ids> constexpr bool OS_RunInTable(void)
{
    const uint8_t ids[] = {Ids...};
    for (uint8_t id : ids)
        // cppcheck-suppress useStlAlgorithm ; the kernel uses no C++ library
        if (id == OS_LINE_NONE || id > OS_LINE_LAST)
            return false;
    return true;
}

template <uint8_t... Ids, class... Args, size_t... I>
inline void OS_TraceRunAs(OS_Indices<I...>, Args... args)
{
    static const uint8_t ids[] = {Ids...};
    OS_TraceRunById(ids, sizeof...(Ids),
                    static_cast<typename OS_FieldArg<OS_RunField<Ids...>(I)>::type>(args)...);
}

#if defined(COOPKERNEL_TRACE_INLINE_RECORDS) && defined(COOPKERNEL_KERNEL_SOURCE)
// The compact writer's own lines, made in the kernel's sources straight into the trace buffer
// (os_debug.cpp) where the line has no text field, the buffer has room, no write has failed and
// no fault hook watches: its ID and each field's bytes, lowest first. Anything else goes by
// OS_TraceById, which writes the same record.
extern OS_MODULE_LOCAL FILE* os_compact_stream; // the stream whose magic has been written

template <size_t N> struct OS_FieldBytes {
};

// The bytes of a field of the letter in a record; 0 for a text, whose length varies.
constexpr size_t OS_RecordBytes(char field)
{
    return field == 'B' || field == 'T'   ? 0
           : field == 'w' || field == 'z' ? 4
           : field == 's'                 ? 2
                                          : 1;
}

// True when no field of line id is a text.
constexpr bool OS_RecordFixed(uint8_t id)
{
    for (const char* f = OS_LineFields(id); *f != '\0'; f++)
        if (OS_RecordBytes(*f) == 0)
            return false;
    return true;
}

__attribute__((always_inline)) inline char* OS_PutField(char* at, uint32_t v, OS_FieldBytes<1>)
{
    at[0] = static_cast<char>(v & 0xFF);
    return at + 1;
}
__attribute__((always_inline)) inline char* OS_PutField(char* at, uint32_t v, OS_FieldBytes<2>)
{
    at[0] = static_cast<char>(v & 0xFF);
    at[1] = static_cast<char>((v >> 8) & 0xFF);
    return at + 2;
}
__attribute__((always_inline)) inline char* OS_PutField(char* at, uint32_t v, OS_FieldBytes<4>)
{
    at[0] = static_cast<char>(v & 0xFF);
    at[1] = static_cast<char>((v >> 8) & 0xFF);
    at[2] = static_cast<char>((v >> 16) & 0xFF);
    at[3] = static_cast<char>((v >> 24) & 0xFF);
    return at + 4;
}

void OS_TraceFlush(void);

template <uint8_t Id, bool Fixed> struct OS_CompactSite {
    template <class... Args, size_t... I>
    __attribute__((always_inline)) static inline bool Write(OS_Indices<I...>, Args...)
    {
        return false;
    }
};

template <uint8_t Id> struct OS_CompactSite<Id, true> {
    template <class... Args, size_t... I>
    __attribute__((always_inline)) static inline bool Write(OS_Indices<I...>, Args... args)
    {
        constexpr ptrdiff_t most = 1 + 4 * sizeof...(Args);
        // Outside a run, after a failed write and under a fault hook, the general path writes it.
        if (fp != os_compact_stream || OS_TraceFaultHook != nullptr ||
            os_trace_fast_end - os_trace_at < most)
            return false;
        char* at = os_trace_at;
        *at++ = static_cast<char>(Id);
        const int each[] = {
            0, (at = OS_PutField(
                    at,
                    static_cast<uint32_t>(
                        static_cast<typename OS_FieldArg<OS_RunField<Id>(I)>::type>(args)),
                    OS_FieldBytes<OS_RecordBytes(OS_RunField<Id>(I))>()),
                0)...};
        (void)each;
        __atomic_signal_fence(__ATOMIC_RELEASE); // a signal handler finds the bytes before the end
        os_trace_at = at;
        return true;
    }
};
#endif

template <uint8_t Id, class... Args, size_t... I>
inline void OS_TraceLineAs(OS_Indices<I...> indices, Args... args)
{
#if defined(COOPKERNEL_TRACE_INLINE_RECORDS) && defined(COOPKERNEL_KERNEL_SOURCE)
    if (fp == nullptr)
        return; // nothing to write, once the arguments have been evaluated as in any call
    if (OS_CompactSite<Id, OS_RecordFixed(Id)>::Write(indices, args...))
        return;
#else
    (void)indices;
#endif
    OS_TraceById(Id, static_cast<typename OS_FieldArg<OS_RunField<Id>(I)>::type>(args)...);
}

// Writes line Id with its fields; a wrong number of fields, or a text for a number, does not
// compile (and, with the C++ library, neither does a number wider than its field).
template <uint8_t Id, class... Args> inline void OS_TraceLine(Args... args)
{
    static_assert(OS_RunInTable<Id>() && OS_RunFieldCount<Id>() == sizeof...(Args),
                  "the line's fields are not these arguments");
#if defined(COOPKERNEL_CXX17)
    static_assert(OS_LineArgumentsFit<Id, Args...>(), "the line's fields are not these arguments");
#endif
    OS_TraceLineAs<Id>(typename OS_IndicesUpTo<sizeof...(Args)>::type(), args...);
}

// Writes the lines Ids in order, as many calls of OS_TraceLine would, with all their fields one
// after the other.
template <uint8_t... Ids, class... Args> inline void OS_TraceLines(Args... args)
{
    static_assert(OS_RunInTable<Ids...>() && OS_RunFieldCount<Ids...>() == sizeof...(Args),
                  "the lines' fields are not these arguments");
#if defined(COOPKERNEL_CXX17)
    static_assert(
        OS_LineRunFits<std::tuple<Args...>, Ids...>(std::make_index_sequence<sizeof...(Ids)>()),
        "the lines' fields are not these arguments");
#endif
    OS_TraceRunAs<Ids...>(typename OS_IndicesUpTo<sizeof...(Args)>::type(), args...);
}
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
