// SPDX-License-Identifier: MIT
// os_kernel.cpp - the kernel core: the records, reset, the run (OS_Execute), task resumption,
// the scheduler and its event dispatch.
#include "coopkernel.h"
#include "os_frame.h"

TCB Task[NUM_TASKS];
OSCB OS;
TCB* os_current = &Task[0];
const TaskFunction TaskC[NUM_TASKS] = {Task0, Task1, Task2, Task3};

// The kernel's side of the FRAME_ROOM and switch checks (coopkernel.h): here, since this member
// is in every program, so that an application compiled with another size or switch setting
// fails to link with both named.
extern const char COOPKERNEL_ROOM_OF_LIBRARY = 0;
extern const char COOPKERNEL_ROOM_OF_APPLICATION;
[[gnu::used]] static const char* const room_of_application = &COOPKERNEL_ROOM_OF_APPLICATION;
extern const char COOPKERNEL_SWITCH_OF_LIBRARY = 0;
extern const char COOPKERNEL_SWITCH_OF_APPLICATION;
[[gnu::used]] static const char* const switch_of_application = &COOPKERNEL_SWITCH_OF_APPLICATION;

bool os_running;

// A task's HasContext is true once it has saved its context at a switch point in this run. A
// task whose start-up call ended before its first switch point (an exception, a termination) has
// none, and a jump into its jbTask would land in no frame; whatever state a service gives it
// afterwards, such a task is never dispatched, counted as waiting or resumed, like a task left
// in TS_RUN.

bool OS_IsRunning(void)
{
    return os_running;
}

bool OS_PeekTaskContext(uint8_t tid)
{
    return tid < NUM_TASKS && Task[tid].HasContext;
}

// Forgets every saved context: the frames they point into end with the run.
static void ForgetContexts(void)
{
    for (uint8_t i = 0; i < NUM_TASKS; i++)
        Task[i].HasContext = false;
}

// Here rather than with the other reset operations: the scheduler clears the count on every
// pass, and in this file the call is inlined.
void OS_ClearNotifier(void)
{
    OS.NotifyCount = 0;
}

void OS_Init(void)
{
    OS.SysState = SYS_SCHEDULE;
    OS.ExceptionCode = ERR_VOID;
    OS.CurrentTask = 0;
    os_current = &Task[0];
    OS.JumpMessage = OSJ_VOID;
    OS.TaskToInit = NUM_TASKS;
    OS.CurrentRRTask = 255;
    OS.MessageBufIndex = 0;
    OS_ClearTick();
    OS_ClearNotifier();
    OS_ClearMessageBuffer();
    OS_ClearAllSemaphores();
}

// Makes task tid (0 to 3), whose record is t, the running task, to be resumed (or started) with
// jumpMessage, stored in OS.JumpMessage. With OS_Init, it is what moves OS.CurrentTask to
// another task, and it moves os_current with it.
static inline void SetCurrent(TCB& t, uint8_t tid, uint8_t jumpMessage)
{
    OS.CurrentTask = tid;
    os_current = &t;
    t.State = TS_RUN;
    OS.SysState = SYS_TASK;
    OS.JumpMessage = jumpMessage;
}

void OS_ReturnToExecute(uint8_t jumpMessage)
{
    if (!os_running)
        return;
    // OS_Execute reads OSJ_SYS_STARTUP as the direct return of its setjmp and would initialise
    // the kernel again in the middle of the run, so that message goes as an ordinary return.
    if (jumpMessage == OSJ_SYS_STARTUP)
        jumpMessage = OSJ_VOID;
    OS.JumpMessage = jumpMessage;
    OS_JUMP_TO_CONTEXT(OS.jbExecute, jumpMessage);
}

// One run. Its frame is the base of the run: every task function is called from the one call
// below, so all task frames share one depth directly above this frame, and every way back to
// the top level is a longjmp outward to OS.jbExecute, which discards whatever lies above. This
// function keeps no automatic variables, since their values would be indeterminate after such
// a jump; all state lives in OS and Task.
void OS_Execute(void)
{
    // A second run would save its context over the one in progress, whose jumps would then land
    // in a frame that is gone.
    if (os_running) {
        OS_Exception(ERR_EXECUTE_IN_RUN);
        return; // never reached: in a run the exception jumps to the run's own OS_Execute
    }
    OS.SysState = SYS_OFF;
    OS_TraceLine<OS_LINE_EXECUTE_ENTRY>();

    // A later longjmp here has already stored its jump message in OS.JumpMessage.
    if (OS_SAVE_CONTEXT(OS.jbExecute) == OSJ_SYS_STARTUP) {
        OS.JumpMessage = OSJ_SYS_STARTUP;
        os_running = true;
    }
    OS_TraceLine<OS_LINE_SETJMP_ENTRY>();
    CP_OSJ();

    if (OS.JumpMessage == OSJ_SYS_STARTUP) {
        OS_Init();
        OS_TraceLine<OS_LINE_INIT_ALL>(OS.TaskToInit);
    }

    if (OS.TaskToInit != 0) {
        OS.TaskToInit--;
        SetCurrent(Task[OS.TaskToInit], OS.TaskToInit, OSJ_VOID);
        os_current->HasContext = false;
        OS_TraceLine<OS_LINE_INITCALL_TASK>(OS.CurrentTask, OS.TaskToInit);
        OS_CallTask(OS.CurrentTask);
        OS_Exception(ERR_TASK_RETURN); // a resumed task that returns comes back here too
    }

    if (OS.JumpMessage == OSJ_ISR_NOTIFY_OVFL)
        OS_Exception(ERR_ISR_NOTIFY_OVFL);
    if (OS.JumpMessage == OSJ_ISR_SEM_OVFL)
        OS_Exception(ERR_ISR_SEM_OVFL);

    OS_TraceLine<OS_LINE_TERMINATE_OS>();
    OS.SysState = SYS_OFF;
    os_running = false;
    ForgetContexts();
    OS_EndFrames();
    OS_TraceFlush(); // the whole run has reached fp when OS_Execute returns
}

// The same with the jump message that task tid's state calls for, which it returns.
static inline uint8_t MakeCurrent(uint8_t tid)
{
    const uint8_t jumpMessage = Task[tid].State == TS_RDY_ON_TMR ? OSJ_ON_TMR : OSJ_VOID;
    SetCurrent(Task[tid], tid, jumpMessage);
    return jumpMessage;
}

// Task tid's frame is put back first, from below it, and the jump then goes outward, since
// everything running then lies below that frame. That it lands in a live frame of task tid, and
// that a task function returning afterwards returns into OS_Execute's call (ERR_TASK_RETURN),
// rests on this kernel's design, not on the language: every task frame lies at one depth
// directly above OS_Execute's frame and is restored byte for byte before the jump, while to C++
// a longjmp into a function that has since been left, as task tid's was at its switch point, is
// undefined behaviour.
#if defined(COOPKERNEL_SWITCH_BUILTIN)
// Outside a run OS.JumpMessage is left as the switch point set it, OSJ_SYS_STARTUP, as after the
// scheduler's return with the standard switch.
void OS_ResumeOwnContext(void)
{
    OS_JUMP_TO_CONTEXT(os_current->jbTask, OSJ_SYS_STARTUP);
}
#endif

void OS_ResumeTask(uint8_t tid)
{
    if (tid >= NUM_TASKS) {
        OS_Exception(ERR_BAD_ID);
        return; // only outside a run
    }
    if (!os_running)
        return; // every saved context belongs to a run that has ended
    OS_RestoreFrameAndJump(tid, MakeCurrent(tid));
}

static bool IsWaiting(uint8_t state)
{
    return state >= TS_WAITING_MIN;
}

static bool IsReadyHigh(uint8_t state)
{
    return state >= TS_RDY_HI && state <= TS_RDY_ON_MSG;
}

// True when a task with a saved context is in a state from TS_RDY_HI up, ready with event
// priority or waiting: only then has the event pass anything to do.
static inline bool AnyEventWork(void)
{
    bool any = false;
    for (uint8_t i = 0; i < NUM_TASKS; i++)
        any |= Task[i].HasContext & (Task[i].State >= TS_RDY_HI);
    return any;
}

// False when every task's state lies below TS_RDY_HI, and so AnyEventWork is false too, whatever
// the contexts. A branch for each task, taken as unlikely: most passes of a busy task set find
// every task running or ready for round robin, and four compares with a branch each take fewer
// instructions than joining the four states for one.
static inline bool MayHaveEventWork(void)
{
    for (uint8_t i = 0; i < NUM_TASKS; i++)
        if (__builtin_expect(Task[i].State >= TS_RDY_HI, 0))
            return true;
    return false;
}

// The task at which the round-robin pointer rr starts its next turn: the one after rr (255 after
// reset wraps to 0; NUM_TASKS itself, or any larger value of a damaged record, goes to 0).
static inline uint8_t RoundRobinStart(uint8_t rr)
{
    rr = static_cast<uint8_t>(rr + 1);
    return rr >= NUM_TASKS ? 0 : rr;
}

// The scheduler's passes after its entry: dispatches the events of the waiting tasks, picks the
// first task ready with event priority or else the next one ready for round robin, and idles
// while there is none. Returns the task to resume, or NUM_TASKS when the scheduler is to return
// (outside a run, after an exception).
static inline uint8_t NextTask(bool eventWork)
{
    for (;;) {
        uint8_t bWaitingTaskCount = 0;
        OS_ClearNotifier();

        if (eventWork) {
            for (uint8_t i = 0; i < NUM_TASKS; i++) {
                if (!Task[i].HasContext)
                    continue; // cannot run, so it takes no event and counts as no waiting task
                if (IsWaiting(Task[i].State)) {
                    OS_SetTaskReadyOnEvent(i);
                    if (IsWaiting(Task[i].State))
                        bWaitingTaskCount++;
                }
                if (IsReadyHigh(Task[i].State)) {
                    OS_TraceLine<OS_LINE_RESUME_EVENT_PRIO>(i);
                    return i;
                }
            }
        }

        // The round-robin pointer moves on from where it stands (255 after reset wraps to 0),
        // one task a step, and is left where the pass stopped.
        uint8_t rr = OS.CurrentRRTask;
        for (uint8_t n = 0; n < NUM_TASKS; n++) {
            rr = RoundRobinStart(rr);
            if (Task[rr].State == TS_RDY && Task[rr].HasContext) {
                OS.CurrentRRTask = rr;
                OS_TraceLine<OS_LINE_RESUME_RR>(OS.CurrentRRTask);
                return rr;
            }
        }
        OS.CurrentRRTask = rr;

        OS_TraceLine<OS_LINE_NO_TASK_RESUME>(bWaitingTaskCount);
        if (bWaitingTaskCount == 0) {
            OS_Exception(ERR_ALL_TASKS_BLOCKED);
            return NUM_TASKS; // only outside a run
        }

        OS.SysState = SYS_IDLE;
        OS_TraceLine<OS_LINE_IDLE_ENTRY>();
        while (OS.NotifyCount == 0) {
            OnScheduleIdle();
            OS_TraceLine<OS_LINE_IDLE_LOOP>(OS.NotifyCount);
        }
        OS.SysState = SYS_SCHEDULE;
        OS_TraceLine<OS_LINE_IDLE_EXIT>();
        eventWork = AnyEventWork();
    }
}

// Every pass of the scheduler but the common one, after its entry (the frame saved, the entry
// line written, the hook called, the current task's state put back): the start-up's jump back to
// OS_Execute, the event pass and the round robin, the idle loop. Resumes the task it finds and
// returns only outside a run (after an exception). Not inlined, so that the common pass in
// SchedulePass needs none of the registers that this part takes; its frame takes the place of
// SchedulePass's or lies below it, and OS_RestoreFrameAndJump descends further when the frame it
// puts back reaches it.
__attribute__((noinline)) static void ScheduleRest(bool mayHaveEventWork)
{
    if (OS.TaskToInit != 0) {
        OS_TraceLine<OS_LINE_TASK_INIT_JUMP>(OS.CurrentTask);
        OS_ReturnToExecute(OSJ_VOID);
        return; // only outside a run
    }
    const uint8_t tid = NextTask(mayHaveEventWork && AnyEventWork());
    if (tid >= NUM_TASKS)
        return; // only outside a run
    OS_RestoreFrameAndJump(tid, MakeCurrent(tid));
}

// Stores the four fields of OS that lie side by side from CurrentTask to CurrentRRTask, as one
// word where the processor has one: a switch stores more than it reads, and a processor stores
// fewer words at a time than it reads. Writing through the bytes of OS is defined, as OS is
// trivially copyable; the fields' places are checked below.
static inline void StoreCurrentToRoundRobin(uint8_t currentTask, uint8_t jumpMessage,
                                            uint8_t taskToInit, uint8_t currentRRTask)
{
    // The word is built in the processor's byte order, since a compiler splits a copy of four
    // separate bytes again.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    const uint32_t word = uint32_t{currentTask} << 24 | uint32_t{jumpMessage} << 16 |
                          uint32_t{taskToInit} << 8 | currentRRTask;
#else
    const uint32_t word = currentTask | uint32_t{jumpMessage} << 8 | uint32_t{taskToInit} << 16 |
                          uint32_t{currentRRTask} << 24;
#endif
    __builtin_memcpy(reinterpret_cast<unsigned char*>(&OS) + offsetof(OSCB, CurrentTask), &word,
                     sizeof word);
}
static_assert(__is_trivially_copyable(OSCB), "OS may be written through its bytes");
static_assert(offsetof(OSCB, JumpMessage) == offsetof(OSCB, CurrentTask) + 1 &&
                  offsetof(OSCB, TaskToInit) == offsetof(OSCB, CurrentTask) + 2 &&
                  offsetof(OSCB, CurrentRRTask) == offsetof(OSCB, CurrentTask) + 3,
              "the four fields lie side by side");

// The scheduler after its entry (the frame saved, the entry line written, the hook called), with
// Traced telling whether fp was set once the hook had returned: the common pass below runs no
// code of another that could set it, and writes its one line only when it was. The common pass,
// with no task ready with event priority or waiting, no task left to start and the task after
// the round-robin pointer ready for round robin, resumes that task at once, and puts its frame
// back from this frame when it fits above it (inlined restore), so that no further call is made;
// every other pass goes on in ScheduleRest, which comes to the same task in those cases. A
// function of its own, so that nothing of the entry lives across the hook's call in a register
// that a call preserves, which the entry would then save; and two of them, so that the untraced
// one holds no call after which a value is used. The traced one reads the task back from the
// round-robin pointer after its line, which the trace's writer does not change, so that no
// value lives across the writer's calls either.
template <bool Traced> __attribute__((noinline)) static void SchedulePass(void)
{
    // Read before the current task's state is written below, which it does not depend on (TS_RUN
    // and TS_RDY are both below TS_RDY_HI): a read of a state just written through an index
    // known late waits for that write, or is undone when the processor guessed past it.
    const bool mayHaveEventWork = MayHaveEventWork();
    TCB& current = *os_current;
    if (current.State == TS_RUN)
        current.State = TS_RDY;

    // The next task is taken by a branch on its state rather than computed from the states, so
    // that the processor, which learns that branch, goes on with that task before the states are
    // read. The way is marked as the likely one, since the compiler otherwise took it for a rare
    // one and copied the text of its trace line with a string instruction, which is slow to
    // start, where it copies it with a few wide moves.
    const uint8_t rr = RoundRobinStart(OS.CurrentRRTask);
    if (__builtin_expect(OS.TaskToInit == 0 && !mayHaveEventWork && Task[rr].State == TS_RDY &&
                             Task[rr].HasContext,
                         1)) {
        if (OS.NotifyCount != 0)
            OS_ClearNotifier(); // written only when it changes, as in OS_Schedule
        OS.CurrentRRTask = rr;
        if (Traced)
            OS_TraceLine<OS_LINE_RESUME_RR>(rr);
        const uint8_t tid = Traced ? OS.CurrentRRTask : rr;
        TCB* nextRecord = &Task[tid];
        // An empty statement that takes the address and gives it back, opaque to the compilers,
        // so that they keep it in a register rather than computing it again for each use below.
        __asm__("" : "+r"(nextRecord));
        TCB& next = *nextRecord;
        SetCurrent(next, tid, OSJ_VOID); // the message of a task resumed from TS_RDY
        StoreCurrentToRoundRobin(tid, OSJ_VOID, 0, tid); // the same, and the 0 found above
#if OS_RESTORE_INLINE
        // This frame leaves the current task's frame free, which the switch point that called
        // the scheduler lies in: OS_Schedule's frame, in whose place this one runs, was below it.
        OS_RestoreFrame(next, tid, OSJ_VOID, current.FrameSize);
        OS_JUMP_TO_CONTEXT(next.jbTask, OSJ_VOID);
#else
        OS_RestoreFrameAndJump(tid, OSJ_VOID);
#endif
    }
    ScheduleRest(mayHaveEventWork);
}

// The scheduler's entry line. Out of line, so that the entry keeps no value across its calls.
__attribute__((noinline)) static void TraceScheduleEntry(void)
{
    OS_TraceLine<OS_LINE_SCHEDULE_ENTRY>(OS.CurrentTask, OS.NotifyCount);
}

// Not inlined, so that its frame address lies below the frame of the task whose switch point
// called it: the frame is saved from there up.
__attribute__((noinline)) void OS_Schedule(void)
{
    if (!os_running)
        return; // a switch point outside a run: nothing to schedule and no context to resume
    OS_SaveFrame(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    // Entered from its switch point, just saved. Each store here is a part of every switch, and
    // a processor stores fewer words at a time than it reads, so a value that is mostly there
    // already is read first and written only when it differs.
    TCB& current = *os_current;
    if (!current.HasContext)
        current.HasContext = true;
    OS.SysState = SYS_SCHEDULE;
    if (fp != nullptr)
        TraceScheduleEntry();
    OnScheduleEntry();
#if OS_RESTORE_INLINE
    if (fp != nullptr)
        SchedulePass<true>();
    else
        SchedulePass<false>();
#else
    // One copy where the restore is out of line (the boards), smaller: its line does nothing
    // while fp is null.
    SchedulePass<true>();
#endif
}

// Takes one semaphore count for t if there is one.
static bool TakeSemaphore(const TCB& t)
{
    if (t.Event >= NUM_SEMAPHORES || OS.Semaphore[t.Event] == 0)
        return false;
    OS.Semaphore[t.Event]--;
    return true;
}

void OS_SetTaskReadyOnEvent(uint8_t tid)
{
    if (tid >= NUM_TASKS) {
        OS_Exception(ERR_BAD_ID);
        return; // only outside a run
    }
    TCB& t = Task[tid];

    if (t.State < TS_TIMED_MIN) {
        if (t.State == TS_WAIT_SEM) {
            if (TakeSemaphore(t)) {
                t.State = TS_RDY_ON_SEM;
                OS_TraceLine<OS_LINE_DISPATCH_SEM_SIGNALED>(OS.Semaphore[t.Event], tid);
            }
        } else if (OS_GetMessage(t.Event) != 0) {
            t.State = TS_RDY_ON_MSG;
            OS_TraceLine<OS_LINE_DISPATCH_MSG_FOUND>(t.Event, tid);
        }
        return;
    }

    if (t.State == TS_DELY_SEM && TakeSemaphore(t)) {
        t.Timer = 0;
        t.State = TS_RDY_ON_SEM;
        OS_TraceLine<OS_LINE_DISPATCH_SEM_TIMED>(OS.Semaphore[t.Event], tid);
    } else if (t.State == TS_DELY_MSG && OS_GetMessage(t.Event) != 0) {
        t.Timer = 0;
        t.State = TS_RDY_ON_MSG;
        OS_TraceLine<OS_LINE_DISPATCH_MSG_TIMED>(t.Event, tid);
    } else if (t.Timer == 0) {
        t.State = TS_RDY_ON_TMR;
        OS_TraceLine<OS_LINE_DISPATCH_TIMER_EXP>(tid, tid);
    }
}
