// SPDX-License-Identifier: MIT
// os_lines.h - the table of every line the kernel and the host program write to the trace, and
// the tables of the names the trace prints for exception codes, jump messages and task states.
// The kernel's writer, the viewer's grammar, the random-program checker and the trace format's
// documentation are all made from these tables, so a line that is not here cannot be written.
//
// The tables are preprocessor lists (X-macros) and nothing else, so that any C or C++ source
// can expand them: a user defines X and writes OS_LINES(X), and so on.
#ifndef COOPKERNEL_OS_LINES_H
#define COOPKERNEL_OS_LINES_H

// ---- Fields ------------------------------------------------------------------------------------
//
// Each line lists its fields as a string of letters, one per conversion of its format, in order.
// A letter fixes the field's type and width (what a writer is given and what a compact record
// of the line holds), its conversion in the format, and the values it may take.
// OS_FIELD_KINDS(X) calls X(LETTER, TYPE, BYTES, CONVERSION, VALUES) once per letter.
// clang-format off
#define OS_FIELD_KINDS(X) \
    X('t', uint8_t, 1, "%d", "task ID, 0 to 3") \
    X('m', uint8_t, 1, "%d", "semaphore ID, 0 to 4") \
    X('k', uint8_t, 1, "%d", "count of tasks (tasks to start, tasks waiting), 0 to 4") \
    X('b', uint8_t, 1, "%d", "8-bit value: a count, a code, a message value, an event, 0 to 255") \
    X('w', uint32_t, 4, "%d", "32-bit count (ticks, timers, the clock), printed as a signed 32-bit value") \
    X('s', int16_t, 2, "%d", "semaphore count, or -1 where the task's event is no semaphore ID") \
    X('z', uint32_t, 4, "%d", "size in bytes, below 2^31") \
    X('g', uint8_t, 1, "%d", "signal number, 1 to 64") \
    X('E', uint8_t, 1, "%s", "exception code, printed by its name (OS_ERR_NAMES)") \
    X('J', uint8_t, 1, "%s", "jump message, printed by its name (OS_OSJ_NAMES)") \
    X('S', uint8_t, 1, "%s", "task state, printed by its name (OS_TS_NAMES)") \
    X('B', char, 16, "%s", "the message buffer's text: its 16 slots, up to a NUL") \
    X('T', char, 24, "%s", "a text of the host (the build date or time), up to a NUL") \
    X('L', uint64_t, 8, "%d", "size limit in bytes, 1 to 2^63")
// clang-format on

// ---- Lines -------------------------------------------------------------------------------------
//
// OS_LINES(X) calls X(ID, NAME, FORMAT, FIELDS, MEANING) once per line, in the order of ID:
//   ID       the line's number, 1 to 255, stable: a new line takes the next free number, and 0
//            stands for a line the application writes itself;
//   NAME     the line's name; a writer names it OS_LINE_<NAME>;
//   FORMAT   its text as written: a newline, maybe a blank line, the line itself with its
//            conversions, and maybe the newline that a blank line after it begins with;
//   FIELDS   the letters of its fields, as above;
//   MEANING  what the line says, then what each field is, separated by "; ".
// Each line holds exactly one line of text that is not blank, so a reader that splits the trace
// at its newlines meets each line as one piece of text and knows it by its FORMAT.

// clang-format off
#define OS_LINES(X) \
    /* The host program: the frame around the runs. */ \
    X(1, FILE_START, "\n --- START OF FILE ---", "", \
      "the trace begins") \
    X(2, BUILD, "\n %s    %s", "TT", \
      "the program's build; build date; build time") \
    X(3, START_OS, "\n Start OS ... \n", "", \
      "the header ends; the runs follow") \
    X(4, ERROR_CODE, "\n\n OS Error Code = %d", "b", \
      "a run has ended; its exception code") \
    X(5, TERMINATED, "\n\n OS terminated ... quit: q \n", "", \
      "the run is complete") \
    X(6, FILE_END, "\n\n --- END OF FILE ---", "", \
      "the trace ends; nothing follows") \
    X(7, HOST_SIGNAL_STOP, "\n >> ON_HOST_SIGNAL_STOP: signal= %d ", "g", \
      "a signal stopped the run, at a scheduler hook; OS_Terminate follows; the signal") \
    /* OS_Execute. */ \
    X(8, EXECUTE_ENTRY, "\n ON_EXECUTE_ENTRY: OS_Execute() \n", "", \
      "a run begins") \
    X(9, SETJMP_ENTRY, "\n ON_EXECUTE_SETJMP_ENTRY: setjmp() ", "", \
      "control is in OS_Execute after its setjmp; a CP_OSJ line follows") \
    X(10, INIT_ALL, "\n ON_EXECUTE_INIT_ALL: OS.TaskToInit= %d ", "k", \
      "the kernel is reset; TaskToInit, 4") \
    X(11, INITCALL_TASK, "\n >> ON_EXECUTE_INITCALL_TASK_FN: > TaskFunction()  |  cur[%d]  |  OS.TaskToInit= %d ", "tk", \
      "a task function is called; the task, CurrentTask; TaskToInit, equal to it") \
    X(12, TERMINATE_OS, "\n >> ON_EXECUTE_TERMINATE_OS: >> ", "", \
      "OS_Execute ends the run") \
    /* The scheduler. */ \
    X(13, SCHEDULE_ENTRY, "\n\n == ON_SCHEDULE_ENTRY: cur[%d]  |  OS.NotifyCount= %d ", "tb", \
      "the scheduler is entered; CurrentTask; NotifyCount") \
    X(14, TASK_INIT_JUMP, "\n >> ON_SCHEDULE_TASK_INIT_JUMP: longjmp to OS.jbExecute cur[%d] ", "t", \
      "start-up goes back to OS_Execute; CurrentTask") \
    X(15, RESUME_EVENT_PRIO, "\n >> ON_SCHEDULE_*EVENT*_PRIO_MODE_RESUME: tid i= %d ", "t", \
      "a task ready with event priority is resumed; the task") \
    X(16, RESUME_RR, "\n >> ON_SCHEDULE_*RR_NEW*_RESUME: curRR[%d] ", "t", \
      "a task is resumed by round robin; the task, CurrentRRTask") \
    X(17, NO_TASK_RESUME, "\n ON_SCHEDULE_NO_TASK_RESUME: bWaitingTaskCount= %d \n", "k", \
      "the pass resumed nothing; the tasks waiting") \
    X(18, IDLE_ENTRY, "\n{  IDLE-LOOP ENTRY ", "", \
      "the idle loop begins") \
    X(19, IDLE_LOOP, "\n ON_SCHEDULE_IDLE_LOOP: OS.NotifyCount= %d ", "b", \
      "the idle hook returned; NotifyCount") \
    X(20, IDLE_EXIT, "\n}  ON_SCHEDULE_IDLE_LOOP_EXIT: scheduler-loop ", "", \
      "the idle loop ends; a new pass begins") \
    X(21, DISPATCH_SEM_SIGNALED, "\n ON_EVENT_DISPATCH_SEM_SIGNALED: Semaphore= %d  |  READY-HIGH= [%d] ", "bt", \
      "an untimed semaphore wait took its semaphore; the count left; the task") \
    X(22, DISPATCH_MSG_FOUND, "\n ON_EVENT_DISPATCH_MSG_FOUND: Msg found= %d  |  READY-HIGH= [%d] ", "bt", \
      "an untimed message wait took its message; the message; the task") \
    X(23, DISPATCH_SEM_TIMED, "\n ON_EVENT_DISPATCH_SEM_TIMED: Semaphore= %d  |  READY-HIGH= [%d] ", "bt", \
      "a timed semaphore wait took its semaphore; the count left; the task") \
    X(24, DISPATCH_MSG_TIMED, "\n ON_EVENT_DISPATCH_MSG_TIMED: Msg found= %d  |  READY-HIGH= [%d] ", "bt", \
      "a timed message wait took its message; the message; the task") \
    X(25, DISPATCH_TIMER_EXP, "\n ON_EVENT_DISPATCH_TIMER_EXP: T[%d] expired  |  READY-HIGH= [%d] ", "tt", \
      "a timed wait ran out; the task; the task again") \
    /* The services and the events they cause. */ \
    X(26, TERMINATE, "\n # ON_OS_TERMINATE: \n ", "", \
      "OS_Terminate ends the run") \
    X(27, STOP_CURRENT_TASK, "\n # ON_OS_STOP_CURRENT_TASK: cur[%d] ", "t", \
      "OS_StopCurrentTask; CurrentTask") \
    X(28, STOP_TASK, "\n # ON_OS_STOP_TASK: tid= %d ", "t", \
      "OS_StopTask; the task stopped") \
    X(29, START_TASK, "\n # ON_OS_START_TASK: tid= %d ", "t", \
      "OS_StartTask; the task made ready with event priority") \
    X(30, START_BACKGROUND_TASK, "\n # ON_OS_START_BACKGROUND_TASK: tid= %d ", "t", \
      "OS_StartBackgroundTask; the task made ready for round robin") \
    X(31, TIMER_EXPIRY, "\n #  -->  ON_OS_TIMERTICK_TIMER_EXP: T[%d] ", "t", \
      "a tick brought a task's timer to 0; the task") \
    X(32, SET_TIMER, "\n # ON_OS_SET_TIMER: cur[%d]  |  Ticks= %d ", "tw", \
      "OS_SetTimer, also by OS_Halt; CurrentTask; the ticks") \
    X(33, WAIT_TIMER, "\n # ON_OS_WAIT_TIMER: cur[%d]  |  Ticks= %d ", "tw", \
      "OS_WaitTimer; CurrentTask; the ticks") \
    X(34, SIGNAL_SEM, "\n #  -->  ON_OS_SIGNAL_SEM: OS.Semaphore[%d]= %d ", "mb", \
      "OS_SignalSem; the semaphore; its new count") \
    X(35, SIGNAL_ISR_SEM, "\n #  -->  ON_OS_SIGNAL_ISR_SEM: OS.Semaphore[%d]= %d ", "mb", \
      "OS_SignalSem_ISR; the semaphore; its count") \
    X(36, WAIT_SEM, "\n # ON_OS_WAIT_SEM: cur[%d] OS_WaitSem() SemID= %d ", "tm", \
      "OS_WaitSem; CurrentTask; the semaphore") \
    X(37, POST_MESSAGE, "\n #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= %d ", "b", \
      "OS_PostMessage stored a message; the message") \
    X(38, WAIT_MESSAGE, "\n # ON_OS_WAIT_MESSAGE: cur[%d]  |  Msg= %d ", "tb", \
      "OS_WaitMessage; CurrentTask; the message") \
    X(39, GET_EMPTY, "\n !!!! ON_OS_GET_BUFMESSAGE_EMPTY: Buf empty. ", "", \
      "OS_GetMessage found the buffer empty") \
    X(40, GET_SUCCESS, "\n ON_OS_GET_BUFMESSAGE_SUCCESS: Message found and removed from Buf. ", "", \
      "OS_GetMessage removed a message; a CP_MSGBUF dump follows") \
    X(41, GET_NOMSG, "\n !!!! ON_OS_GET_BUFMESSAGE_NOMSG: Not found this Message Msg= %d ", "b", \
      "OS_GetMessage did not find the message; the message") \
    X(42, PEEK_MESSAGE, "\n # ON_OS_PEEK_MESSAGE: cur[%d]  |  Msg= %d ", "tb", \
      "OS_PeekMessage on a buffer not empty; CurrentTask; the message") \
    X(43, FRAME_OVFL, "\n #  -->  ON_OS_FRAME_OVFL: cur[%d]  |  frame= %d  |  room= %d ", "tzz", \
      "a task frame did not fit its save area; a CP_ERR line with ERR_FRAME_OVFL follows; CurrentTask; the frame's bytes; the save area's bytes") \
    /* The code printers. */ \
    X(44, CP_ERR, "\n CP_ERR: cur[%d] OS_Exception(): OS.ExceptionCode= %s ", "tE", \
      "CP_ERR: an exception raised, or the first line of a task dump after its opening; CurrentTask; ExceptionCode") \
    X(45, CP_OSJ, "\n CP_OSJ: cur[%d] OS.JumpMessage= %s ", "tJ", \
      "CP_OSJ; CurrentTask; JumpMessage") \
    /* The dumps: each opens with a line that begins "{ CP_" and closes with DUMP_CLOSE. */ \
    X(46, TASK_JOB_OPEN, "\n\n{ CP_TASK_JOB: cur[%d]  |  Task[cur].Timer= %d ", "tw", \
      "CP_TASK_JOB opens: CP_ERR, CP_OSJ, the dumps CP_TCB, CP_SEM, CP_MSGBUF, CP_PARAMS and its close follow; CurrentTask; the task's Timer") \
    X(47, TIMER_OPEN, "\n{ CP_TIMER: OS.TickCount= %d ", "w", \
      "CP_TIMER opens, on a tick; TickCount, the tick counted") \
    X(48, TIMER_CLOCK, "\n cur[%d] OS_TimerTick(): clk()= %d ", "tw", \
      "CP_TIMER; CurrentTask; the millisecond clock") \
    X(49, TIMER_TIMERS, "\n T[0].Timer= %d    T[1].Timer= %d    T[2].Timer= %d    T[3].Timer= %d   ", "wwww", \
      "CP_TIMER; the Timer of tasks 0 to 3, before the tick counts them down") \
    X(50, SEM_OPEN, "\n{ CP_SEM: ", "", \
      "CP_SEM opens") \
    X(51, SEM_CURRENT, "\n cur[%d] SEMAPHORE STATUS: ", "t", \
      "CP_SEM; CurrentTask") \
    X(52, SEM_EVENTS, "\n T[0].Event= %d    T[1].Event= %d    T[2].Event= %d    T[3].Event= %d   ", "bbbb", \
      "CP_SEM; the Event of tasks 0 to 3") \
    X(53, SEM_COUNTS, "\n OS.Semaphore[0]= %d    OS.Semaphore[1]= %d    OS.Semaphore[2]= %d    OS.Semaphore[3]= %d    OS.Semaphore[4]= %d   ", "bbbbb", \
      "CP_SEM; the counts of semaphores 0 to 4") \
    X(54, MSGBUF_OPEN, "\n{ CP_MSGBUF:  [ %s ]  ", "B", \
      "CP_MSGBUF opens; the buffer text") \
    X(55, MSGBUF_STATUS, "\n MESSAGE-BUF-STATUS: OS.MessageBufIndex= %d  |  Buf: %s  |  cur[%d] ", "bBt", \
      "CP_MSGBUF; MessageBufIndex; the buffer text; CurrentTask") \
    X(56, MSGBUF_EMPTY, "\n MSGBUF-EMPTY ", "", \
      "CP_MSGBUF: the buffer is empty") \
    X(57, MSGBUF_FULL, "\n MSGBUF-FULL ", "", \
      "CP_MSGBUF: the buffer is full") \
    X(58, MSGBUF_FATAL, "\n ## MSGBUF-FATAL-ERROR: array-index outside of array, OS.MessageBufIndex= %d", "b", \
      "CP_MSGBUF: the index is past the buffer; MessageBufIndex") \
    X(59, TCB_OPEN, "\n{ CP_TCB: ", "", \
      "CP_TCB opens") \
    X(60, TCB_TIMERS, "\n [0] T %d E %d [1] T %d E %d [2] T %d E %d [3] T %d E %d", "wbwbwbwb", \
      "CP_TCB; the Timer and Event of tasks 0 to 3") \
    X(61, TCB_STATES, "\n [0]%s    [1]%s    [2]%s    [3]%s   ", "SSSS", \
      "CP_TCB; the State of tasks 0 to 3") \
    X(62, PARAMS_OPEN, "\n{ CP_PARAMS: ", "", \
      "CP_PARAMS opens") \
    X(63, PARAMS_TICK_COUNT, "\n OS.TickCount        = %d ", "w", \
      "CP_PARAMS; TickCount") \
    X(64, PARAMS_SYS_STATE, "\n OS.SysState         = %d ", "b", \
      "CP_PARAMS; SysState") \
    X(65, PARAMS_NOTIFY_COUNT, "\n OS.NotifyCount      = %d ", "b", \
      "CP_PARAMS; NotifyCount") \
    X(66, PARAMS_EXCEPTION_CODE, "\n OS.ExceptionCode    = %d ", "b", \
      "CP_PARAMS; ExceptionCode") \
    X(67, PARAMS_CURRENT_TASK, "\n OS.CurrentTask      = %d ", "t", \
      "CP_PARAMS; CurrentTask") \
    X(68, PARAMS_JUMP_MESSAGE, "\n OS.JumpMessage      = %d ", "b", \
      "CP_PARAMS; JumpMessage") \
    X(69, PARAMS_TASK_TO_INIT, "\n OS.TaskToInit       = %d ", "k", \
      "CP_PARAMS; TaskToInit") \
    X(70, PARAMS_CURRENT_RR_TASK, "\n OS.CurrentRRTask    = %d ", "b", \
      "CP_PARAMS; CurrentRRTask") \
    X(71, PARAMS_SEMAPHORE, "\n OS.Semaphore[Task[OS.CurrentTask].Event]= %d ", "s", \
      "CP_PARAMS; the count of the semaphore the current task's Event names, -1 when it names none") \
    X(72, PARAMS_MESSAGE_BUF, "\n OS.MessageBuf[]     = %s", "B", \
      "CP_PARAMS; the buffer text") \
    X(73, PARAMS_MESSAGE_BUF_INDEX, "\n OS.MessageBufIndex  = %d ", "b", \
      "CP_PARAMS; MessageBufIndex") \
    X(74, DUMP_CLOSE, "\n} ", "", \
      "a dump closes") \
    /* The host program: what ends it in the middle of a run, before the footer. */ \
    X(75, HOST_SIGNAL_STOP_TASK, "\n >> ON_HOST_SIGNAL_STOP: signal= %d  |  cur[%d] ", "gt", \
      "a second stop signal ended the program in a run; the footer follows; the signal; CurrentTask") \
    X(76, HOST_FATAL_SIGNAL, "\n >> ON_HOST_FATAL_SIGNAL: signal= %d  |  cur[%d] ", "gt", \
      "a fatal signal ended the program; the footer follows; the signal; CurrentTask") \
    X(77, HOST_TRACE_LIMIT, "\n >> ON_HOST_TRACE_LIMIT: bytes= %d ", "L", \
      "the trace reached its size limit, COOPKERNEL_TRACE_LIMIT; the footer follows; the limit in bytes")
// clang-format on

// The highest ID in use.
#define OS_LINE_LAST 77

// ---- Names -------------------------------------------------------------------------------------
//
// Each list calls X(CODE, CONSTANT, PRINTED, MEANING): the code, the kernel's constant for it,
// the name the trace prints for it, and what it means. A code missing from a list prints as the
// list's unknown name.

// Exception codes, printed by CP_ERR. Codes 1 and above 11 are not assigned.
#define OS_ERR_UNKNOWN "ERR_?"
// clang-format off
#define OS_ERR_NAMES(X) \
    X(0, ERR_VOID, "ERR_VOID", "no exception") \
    X(2, ERR_BAD_ID, "ERR_?", "task ID above 3 or semaphore ID above 4") \
    X(3, ERR_TASK_RETURN, "ERR_TASK_RETURN", "a task function returned") \
    X(4, ERR_EVENT_NOTIFY, "ERR_EVENT_NOTIFY", "OS_NotifyEvent passed the notify limit") \
    X(5, ERR_ALL_TASKS_BLOCKED, "ERR_ALL_TASKS_BLOCKED", "nothing to resume and nothing waiting") \
    X(6, ERR_SEM_OVFL, "ERR_SEM_OVFL", "OS_SignalSem brought a count to 255") \
    X(7, ERR_MSGBUF_OVFL, "ERR_MSGBUF_OVFL", "a message was posted to a full buffer") \
    X(8, ERR_ISR_NOTIFY_OVFL, "ERR_?", "OS_Notify_ISR overflowed while the kernel ran") \
    X(9, ERR_ISR_SEM_OVFL, "ERR_?", "OS_SignalSem_ISR overflowed while the kernel ran") \
    X(10, ERR_FRAME_OVFL, "ERR_FRAME_OVFL", "a task frame did not fit its save area") \
    X(11, ERR_EXECUTE_IN_RUN, "ERR_EXECUTE_IN_RUN", "OS_Execute was called while a run was on")
// clang-format on

// Jump messages, printed by CP_OSJ.
#define OS_OSJ_UNKNOWN "OSJ_?"
// clang-format off
#define OS_OSJ_NAMES(X) \
    X(0, OSJ_SYS_STARTUP, "OSJ_SYS_STARTUP", "setjmp returned directly (context just saved)") \
    X(1, OSJ_VOID, "OSJ_VOID", "ordinary resumption or return to OS_Execute") \
    X(2, OSJ_ISR_NOTIFY_OVFL, "OSJ_?", "OS_Notify_ISR overflow while the kernel runs") \
    X(3, OSJ_ISR_SEM_OVFL, "OSJ_?", "OS_SignalSem_ISR overflow while the kernel runs") \
    X(4, OSJ_ON_TMR, "OSJ_ON_TMR", "the task was resumed because its timer ran out")
// clang-format on

// Task states, printed by CP_TCB. 0 is a task never started; 3, 9 and 12 are not assigned.
#define OS_TS_UNKNOWN "TS_?"
// clang-format off
#define OS_TS_NAMES(X) \
    X(1, TS_RUN, "RUN", "running") \
    X(2, TS_STOP, "STOP", "stopped until started again") \
    X(4, TS_RDY, "RDY", "ready, served by round robin") \
    X(5, TS_RDY_HI, "RDY_HI", "ready with event priority (started)") \
    X(6, TS_RDY_ON_TMR, "RDY_ON_TMR", "ready because its timer ran out") \
    X(7, TS_RDY_ON_SEM, "RDY_ON_SEM", "ready because it took a semaphore") \
    X(8, TS_RDY_ON_MSG, "RDY_ON_MSG", "ready because it took its message") \
    X(10, TS_WAIT, "WAIT", "waiting for a message, no timeout") \
    X(11, TS_WAIT_SEM, "WAIT_SEM", "waiting for a semaphore, no timeout") \
    X(13, TS_DELAY, "DELAY", "waiting for its timer") \
    X(14, TS_DELY_SEM, "DELY_SEM", "waiting for a semaphore with timeout") \
    X(15, TS_DELY_MSG, "DELY_MSG", "waiting for a message with timeout")
// clang-format on

// The line IDs as constants: OS_LINE_FILE_START is 1, and so on.
#define OS_LINE_ID_(id, name, format, fields, meaning) OS_LINE_##name = id,
enum OS_LineId { OS_LINE_NONE = 0, OS_LINES(OS_LINE_ID_) };
#undef OS_LINE_ID_

#endif
