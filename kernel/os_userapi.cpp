// SPDX-License-Identifier: MIT
// os_userapi.cpp - the kernel services for tasks and interrupt handlers: exceptions and
// termination, reset operations, task control and notification, tick and timers, counting
// semaphores and the message buffer.
#include "coopkernel.h"

// ---- Exceptions and termination ----------------------------------------------------------------

void OS_Exception(uint8_t code)
{
    OS.ExceptionCode = code;
    CP_ERR();
    OS_ReturnToExecute(OSJ_VOID);
}

void OS_ClearException(void)
{
    OS.ExceptionCode = ERR_VOID;
}

void OS_Terminate(void)
{
    OS_TraceLine<OS_LINE_TERMINATE>();
    OS_ReturnToExecute(OSJ_VOID);
}

// ---- Reset operations --------------------------------------------------------------------------

void OS_ClearTick(void)
{
    OS.TickCount = 0;
}

void OS_ClearMessageBuffer(void)
{
    for (uint8_t i = 0; i < MSGBUF_SIZE; i++)
        OS.MessageBuf[i] = MSG_FREE;
    OS.MessageBuf[MSGBUF_SIZE] = '\0';
    OS.MessageBufIndex = 0;
}

void OS_ClearAllSemaphores(void)
{
    for (uint8_t i = 0; i < NUM_SEMAPHORES; i++)
        OS.Semaphore[i] = 0;
}

// ---- Task control and notification -------------------------------------------------------------

// Raises ERR_BAD_ID for a task ID above 3; true when the ID may be used.
static bool CheckTaskId(uint8_t tid)
{
    if (tid < NUM_TASKS)
        return true;
    OS_Exception(ERR_BAD_ID);
    return false;
}

void OS_StopCurrentTask(void)
{
    Task[OS.CurrentTask].State = TS_STOP;
    OS_TraceLine<OS_LINE_STOP_CURRENT_TASK>(OS.CurrentTask);
}

void OS_StopTask(uint8_t tid)
{
    if (!CheckTaskId(tid))
        return;
    Task[tid].State = TS_STOP;
    OS_TraceLine<OS_LINE_STOP_TASK>(tid);
}

// Makes task tid ready in the given state and notifies; false for an ID that raised ERR_BAD_ID.
static bool StartInState(uint8_t tid, uint8_t state)
{
    if (!CheckTaskId(tid))
        return false;
    Task[tid].State = state;
    OS_NotifyEvent();
    return true;
}

void OS_StartTask(uint8_t tid)
{
    if (StartInState(tid, TS_RDY_HI))
        OS_TraceLine<OS_LINE_START_TASK>(tid);
}

void OS_StartBackgroundTask(uint8_t tid)
{
    if (StartInState(tid, TS_RDY))
        OS_TraceLine<OS_LINE_START_BACKGROUND_TASK>(tid);
}

// Adds one to NotifyCount. It stops at 255: a wrap to 0 would read as "nothing notified" and
// let the limit be passed unseen, and only the start-up slices, whose exceptions do not end
// the run, or callers outside a run count that far.
static void CountNotification(void)
{
    if (OS.NotifyCount < UINT8_MAX)
        OS.NotifyCount++;
}

void OS_NotifyEvent(void)
{
    CountNotification();
    if (OS.NotifyCount > NOTIFY_MAX)
        OS_Exception(ERR_EVENT_NOTIFY);
}

void OS_Notify_ISR(void)
{
    CountNotification();
    if (OS.NotifyCount <= NOTIFY_MAX)
        return;
    if (OS.SysState != SYS_OFF)
        OS_ReturnToExecute(OSJ_ISR_NOTIFY_OVFL);
    else
        OS.NotifyCount = NOTIFY_MAX + 1;
}

uint8_t OS_PeekNotifier(void)
{
    return OS.NotifyCount;
}

// ---- Tick and task timers ----------------------------------------------------------------------

void OS_TimerTick(void)
{
    OS.TickCount++;
    CP_TIMER();
    for (uint8_t i = 0; i < NUM_TASKS; i++) {
        if (Task[i].Timer != 0) {
            Task[i].Timer--;
            if (Task[i].Timer == 0)
                OS_TraceLine<OS_LINE_TIMER_EXPIRY>(i);
        }
    }
    OS_Notify_ISR();
}

void OS_SetTick(uint32_t ticks)
{
    OS.TickCount = ticks;
}

uint32_t OS_PeekTick(void)
{
    return OS.TickCount;
}

void OS_SetTimer(uint32_t ticks)
{
    Task[OS.CurrentTask].Timer = ticks;
    OS_TraceLine<OS_LINE_SET_TIMER>(OS.CurrentTask, ticks);
}

void OS_WaitTimer(uint32_t ticks)
{
    Task[OS.CurrentTask].State = TS_DELAY;
    Task[OS.CurrentTask].Timer = ticks;
    OS_TraceLine<OS_LINE_WAIT_TIMER>(OS.CurrentTask, ticks);
}

uint32_t OS_PeekTimer(void)
{
    return Task[OS.CurrentTask].Timer;
}

void OS_ClearTimer(void)
{
    Task[OS.CurrentTask].Timer = 0;
}

void OS_Halt(uint32_t ticks)
{
    OS_SetTimer(ticks);
    while (OS_PeekTimer() != 0) {
        OS_ClearNotifier();
        OnScheduleIdle();
    }
}

// Records the calling task's wait for event: untimed with ticks 0 (the Timer keeps its value),
// otherwise timed with the Timer set to ticks.
static void RecordWait(uint8_t event, uint32_t ticks, uint8_t untimed, uint8_t timed)
{
    TCB& t = Task[OS.CurrentTask];
    if (ticks != 0) {
        t.State = timed;
        t.Timer = ticks;
    } else {
        t.State = untimed;
    }
    t.Event = event;
}

// ---- Counting semaphores -----------------------------------------------------------------------

// Raises ERR_BAD_ID for a semaphore ID above 4; true when the ID may be used.
static bool CheckSemId(uint8_t sid)
{
    if (sid < NUM_SEMAPHORES)
        return true;
    OS_Exception(ERR_BAD_ID);
    return false;
}

void OS_InitSem(uint8_t sid, uint8_t count)
{
    if (!CheckSemId(sid))
        return;
    OS.Semaphore[sid] = count > SEM_MAX ? SEM_MAX : count;
}

void OS_ClearSem(uint8_t sid)
{
    if (!CheckSemId(sid))
        return;
    OS.Semaphore[sid] = 0;
}

void OS_SignalSem(uint8_t sid)
{
    if (!CheckSemId(sid))
        return;
    // A count saturated at 255 stays there: wrapping to 0 would lose every pending signal.
    if (OS.Semaphore[sid] > SEM_MAX || ++OS.Semaphore[sid] > SEM_MAX) {
        OS_Exception(ERR_SEM_OVFL);
        return;
    }
    CP_SEM();
    OS_TraceLine<OS_LINE_SIGNAL_SEM>(sid, OS.Semaphore[sid]);
    OS_NotifyEvent();
}

void OS_SignalSem_ISR(uint8_t sid)
{
    if (!CheckSemId(sid))
        return;
    // A count saturated at 255 stays there: wrapping to 0 would lose every pending signal.
    if (OS.Semaphore[sid] > SEM_MAX || ++OS.Semaphore[sid] > SEM_MAX) {
        if (OS.SysState != SYS_OFF)
            OS_ReturnToExecute(OSJ_ISR_SEM_OVFL);
    }
    CP_SEM();
    OS_TraceLine<OS_LINE_SIGNAL_ISR_SEM>(sid, OS.Semaphore[sid]);
    OS_Notify_ISR();
}

void OS_WaitSem(uint8_t sid, uint32_t ticks)
{
    if (!CheckSemId(sid))
        return;
    RecordWait(sid, ticks, TS_WAIT_SEM, TS_DELY_SEM);
    OS_TraceLine<OS_LINE_WAIT_SEM>(OS.CurrentTask, sid);
    CP_SEM();
}

uint8_t OS_PeekSem(uint8_t sid)
{
    if (!CheckSemId(sid))
        return 0;
    return OS.Semaphore[sid];
}

uint8_t OS_TestSemOvfl(uint8_t sid)
{
    if (!CheckSemId(sid))
        return 0;
    return static_cast<uint8_t>(SEM_MAX - OS.Semaphore[sid]);
}

// ---- Message buffer ----------------------------------------------------------------------------

// Removes the message in slot i by moving the last message into the hole.
static void RemoveMessage(uint8_t i)
{
    uint8_t last = OS.MessageBufIndex - 1;
    OS.MessageBuf[i] = OS.MessageBuf[last];
    OS.MessageBuf[last] = MSG_FREE;
    OS.MessageBufIndex = last;
}

void OS_PostMessage(uint8_t msg)
{
    if (OS.MessageBufIndex >= MSGBUF_SIZE) {
        OS_Exception(ERR_MSGBUF_OVFL);
        return;
    }
    OS.MessageBuf[OS.MessageBufIndex] = static_cast<char>(msg);
    OS.MessageBufIndex++;
    OS_TraceLine<OS_LINE_POST_MESSAGE>(msg);
    CP_MSGBUF();
    OS_NotifyEvent();
}

void OS_WaitMessage(uint8_t msg, uint32_t ticks)
{
    RecordWait(msg, ticks, TS_WAIT, TS_DELY_MSG);
    OS_TraceLine<OS_LINE_WAIT_MESSAGE>(OS.CurrentTask, msg);
}

static bool SlotHolds(uint8_t i, uint8_t msg)
{
    return static_cast<uint8_t>(OS.MessageBuf[i]) == msg;
}

uint8_t OS_GetMessage(uint8_t msg)
{
    if (OS.MessageBufIndex == 0) {
        OS_TraceLine<OS_LINE_GET_EMPTY>();
        return 0;
    }
    for (uint8_t i = OS.MessageBufIndex; i-- > 0;) {
        if (SlotHolds(i, msg)) {
            RemoveMessage(i);
            OS_TraceLine<OS_LINE_GET_SUCCESS>();
            CP_MSGBUF();
            return msg;
        }
    }
    OS_TraceLine<OS_LINE_GET_NOMSG>(msg);
    return 0;
}

uint8_t OS_PeekMessage(uint8_t msg)
{
    if (OS.MessageBufIndex == 0)
        return 0;
    uint8_t count = 0;
    for (uint8_t i = OS.MessageBufIndex; i-- > 0;) {
        if (SlotHolds(i, msg))
            count++;
    }
    OS_TraceLine<OS_LINE_PEEK_MESSAGE>(OS.CurrentTask, msg);
    return count;
}

uint8_t OS_ClearMessage(uint8_t msg)
{
    uint8_t removed = 0;
    // Top down: the message moved into a hole comes from a slot already looked at.
    for (uint8_t i = OS.MessageBufIndex; i-- > 0;) {
        if (SlotHolds(i, msg)) {
            RemoveMessage(i);
            removed++;
        }
    }
    return removed;
}

uint8_t OS_GetMessageCount(void)
{
    return OS.MessageBufIndex;
}

uint8_t OS_GetMailboxSpace(void)
{
    return MSGBUF_SIZE - OS.MessageBufIndex;
}
