// os_debug.cpp - the trace: its one writing path, the code printers and the state dumps.
#include "coopkernel.h"

#include <cerrno>
#include <cstdarg>

FILE* fp;
bool (*OS_TraceFaultHook)(void);

// errno of the first failed write; once set, nothing more is written.
static int trace_errno;

void OS_Trace(const char* format, ...)
{
    if (fp == nullptr || trace_errno != 0)
        return;
    if (OS_TraceFaultHook != nullptr && OS_TraceFaultHook()) {
        trace_errno = EIO;
        return;
    }
    va_list args;
    va_start(args, format);
    errno = 0;
    int written = vfprintf(fp, format, args);
    va_end(args);
    if (written < 0)
        trace_errno = errno != 0 ? errno : EIO;
}

int OS_TraceError(void)
{
    return trace_errno;
}

void OS_TraceClearError(void)
{
    trace_errno = 0;
}

// ---- Code printers -----------------------------------------------------------------------------

static const char* ErrName(uint8_t code)
{
    switch (code) {
    case ERR_VOID:
        return " ERR_VOID ";
    case ERR_TASK_RETURN:
        return " ERR_TASK_RETURN ";
    case ERR_EVENT_NOTIFY:
        return " ERR_EVENT_NOTIFY ";
    case ERR_ALL_TASKS_BLOCKED:
        return " ERR_ALL_TASKS_BLOCKED ";
    case ERR_SEM_OVFL:
        return " ERR_SEM_OVFL ";
    case ERR_MSGBUF_OVFL:
        return " ERR_MSGBUF_OVFL ";
    case ERR_FRAME_OVFL:
        return " ERR_FRAME_OVFL ";
    default: // ERR_BAD_ID and the interrupt-side overflows have no printed name
        return " ERR_? ";
    }
}

static const char* OsjName(uint8_t jumpMessage)
{
    switch (jumpMessage) {
    case OSJ_SYS_STARTUP:
        return " OSJ_SYS_STARTUP ";
    case OSJ_VOID:
        return " OSJ_VOID ";
    case OSJ_ON_TMR:
        return " OSJ_ON_TMR ";
    default: // the interrupt-side overflow messages have no printed name
        return " OSJ_? ";
    }
}

void CP_ERR(void)
{
    OS_Trace("\n CP_ERR: cur[%d] OS_Exception(): OS.ExceptionCode=%s", OS.CurrentTask,
             ErrName(OS.ExceptionCode));
}

void CP_OSJ(void)
{
    OS_Trace("\n CP_OSJ: cur[%d] OS.JumpMessage=%s", OS.CurrentTask, OsjName(OS.JumpMessage));
}

// ---- State dumps -------------------------------------------------------------------------------

void CP_TIMER(void)
{
    OS_Trace("\n{ CP_TIMER: OS.TickCount= %d \n cur[%d] OS_TimerTick(): clk()= %d ",
             static_cast<int>(OS.TickCount), OS.CurrentTask, static_cast<int>(PORT_ClockMs()));
    OS_Trace("\n");
    for (uint8_t i = 0; i < NUM_TASKS; i++)
        OS_Trace(" T[%d].Timer= %d   ", i, static_cast<int>(Task[i].Timer));
    OS_Trace("\n} ");
}

void CP_SEM(void)
{
    OS_Trace("\n{ CP_SEM: \n cur[%d] SEMAPHORE STATUS: ", OS.CurrentTask);
    OS_Trace("\n");
    for (uint8_t i = 0; i < NUM_TASKS; i++)
        OS_Trace(" T[%d].Event= %d   ", i, Task[i].Event);
    OS_Trace("\n");
    for (uint8_t i = 0; i < NUM_SEMAPHORES; i++)
        OS_Trace(" OS.Semaphore[%d]= %d   ", i, OS.Semaphore[i]);
    OS_Trace("\n} ");
}

void CP_MSGBUF(void)
{
    OS_Trace(
        "\n{ CP_MSGBUF:  [ %s ]  \n MESSAGE-BUF-STATUS: OS.MessageBufIndex= %d  |  Buf: %s  |  "
        "cur[%d] ",
        OS.MessageBuf, OS.MessageBufIndex, OS.MessageBuf, OS.CurrentTask);
    if (OS.MessageBufIndex == 0)
        OS_Trace("\n MSGBUF-EMPTY ");
    if (OS.MessageBufIndex == MSGBUF_SIZE)
        OS_Trace("\n MSGBUF-FULL ");
    if (OS.MessageBufIndex > MSGBUF_SIZE)
        OS_Trace("\n ## MSGBUF-FATAL-ERROR: array-index outside of array, OS.MessageBufIndex= %d",
                 OS.MessageBufIndex);
    OS_Trace("\n} ");
}

// Name of a task state in the TCB dump.
static const char* StateName(uint8_t state)
{
    switch (state) {
    case TS_RUN:
        return "RUN";
    case TS_STOP:
        return "STOP";
    case TS_RDY:
        return "RDY";
    case TS_RDY_HI:
        return "RDY_HI";
    case TS_RDY_ON_TMR:
        return "RDY_ON_TMR";
    case TS_RDY_ON_SEM:
        return "RDY_ON_SEM";
    case TS_RDY_ON_MSG:
        return "RDY_ON_MSG";
    case TS_WAIT:
        return "WAIT";
    case TS_WAIT_SEM:
        return "WAIT_SEM";
    case TS_DELAY:
        return "DELAY";
    case TS_DELY_SEM:
        return "DELY_SEM";
    case TS_DELY_MSG:
        return "DELY_MSG";
    default: // 0 (never started) and the unassigned codes
        return "TS_?";
    }
}

void CP_TCB(void)
{
    OS_Trace("\n{ CP_TCB: \n");
    for (uint8_t i = 0; i < NUM_TASKS; i++) {
        OS_Trace(" [%d]", i);
        OS_Trace(" T %d", static_cast<int>(Task[i].Timer));
        OS_Trace(" E %d", Task[i].Event);
    }
    OS_Trace("\n");
    for (uint8_t i = 0; i < NUM_TASKS; i++)
        OS_Trace(" [%d]%s   ", i, StateName(Task[i].State));
    OS_Trace("\n} ");
}

void CP_PARAMS(void)
{
    // Event holds a message value after a message wait; only a semaphore ID is looked up.
    uint8_t event = Task[OS.CurrentTask].Event;
    int semaphore = event < NUM_SEMAPHORES ? OS.Semaphore[event] : -1;

    OS_Trace("\n{ CP_PARAMS: \n OS.TickCount        = %d ", static_cast<int>(OS.TickCount));
    OS_Trace("\n OS.SysState         = %d ", OS.SysState);
    OS_Trace("\n OS.NotifyCount      = %d ", OS.NotifyCount);
    OS_Trace("\n OS.ExceptionCode    = %d ", OS.ExceptionCode);
    OS_Trace("\n OS.CurrentTask      = %d ", OS.CurrentTask);
    OS_Trace("\n OS.JumpMessage      = %d ", OS.JumpMessage);
    OS_Trace("\n OS.TaskToInit       = %d ", OS.TaskToInit);
    OS_Trace("\n OS.CurrentRRTask    = %d ", OS.CurrentRRTask);
    OS_Trace("\n OS.Semaphore[Task[OS.CurrentTask].Event]= %d ", semaphore);
    OS_Trace("\n OS.MessageBuf[]     = %s", OS.MessageBuf);
    OS_Trace("\n OS.MessageBufIndex  = %d ", OS.MessageBufIndex);
    OS_Trace("\n} ");
}

void CP_TASK_JOB(void)
{
    OS_Trace("\n\n{ CP_TASK_JOB: cur[%d]  |  Task[cur].Timer= %d ", OS.CurrentTask,
             static_cast<int>(Task[OS.CurrentTask].Timer));
    CP_ERR();
    CP_OSJ();
    CP_TCB();
    CP_SEM();
    CP_MSGBUF();
    CP_PARAMS();
    OS_Trace("\n} ");
}
