// SPDX-License-Identifier: MIT
// trace_grammar.cpp - the table of every line a coopkernel trace holds, and the matching of a
// line against its entry with the range checks of its numbers and texts.
#include "trace_grammar.h"

#include <array>
#include <cctype>
#include <limits>

namespace ctrace
{

namespace
{

// The kernel's buffer text is 16 characters; a task state name or a code name is far shorter.
constexpr std::size_t kBufferText = 16;
constexpr std::size_t kName = 24;

// clang-format off
const LineForm kGrammar[] = {
    {Line::FileStart, " --- START OF FILE ---", "", 0},
    {Line::StartOs, " Start OS ... ", "", 0},
    {Line::ErrorCode, " OS Error Code = %d", "b", 0},
    {Line::Terminated, " OS terminated ... quit: q ", "", 0},
    {Line::FileEnd, " --- END OF FILE ---", "", 0},
    {Line::HostSignalStop, " >> ON_HOST_SIGNAL_STOP: signal= %d ", "g", 0},
    {Line::HostSignalStopTask, " >> ON_HOST_SIGNAL_STOP: signal= %d  |  cur[%d] ", "gt", 0},
    {Line::HostFatalSignal, " >> ON_HOST_FATAL_SIGNAL: signal= %d  |  cur[%d] ", "gt", 0},
    {Line::HostTraceLimit, " >> ON_HOST_TRACE_LIMIT: bytes= %d ", "l", 0},

    {Line::ExecuteEntry, " ON_EXECUTE_ENTRY: OS_Execute() ", "", 0},
    {Line::SetjmpEntry, " ON_EXECUTE_SETJMP_ENTRY: setjmp() ", "", 0},
    {Line::InitAll, " ON_EXECUTE_INIT_ALL: OS.TaskToInit= %d ", "k", 0},
    {Line::InitCallTask, " >> ON_EXECUTE_INITCALL_TASK_FN: > TaskFunction()  |  cur[%d]  |  OS.TaskToInit= %d ", "tk", 0},
    {Line::TerminateOs, " >> ON_EXECUTE_TERMINATE_OS: >> ", "", 0},

    {Line::ScheduleEntry, " == ON_SCHEDULE_ENTRY: cur[%d]  |  OS.NotifyCount= %d ", "tb", 0},
    {Line::TaskInitJump, " >> ON_SCHEDULE_TASK_INIT_JUMP: longjmp to OS.jbExecute cur[%d] ", "t", 0},
    {Line::ResumeEventPrio, " >> ON_SCHEDULE_*EVENT*_PRIO_MODE_RESUME: tid i= %d ", "t", 0},
    {Line::ResumeRoundRobin, " >> ON_SCHEDULE_*RR_NEW*_RESUME: curRR[%d] ", "t", 0},
    {Line::NoTaskResume, " ON_SCHEDULE_NO_TASK_RESUME: bWaitingTaskCount= %d ", "k", 0},
    {Line::IdleEntry, "{  IDLE-LOOP ENTRY ", "", 0},
    {Line::IdleLoop, " ON_SCHEDULE_IDLE_LOOP: OS.NotifyCount= %d ", "b", 0},
    {Line::IdleExit, "}  ON_SCHEDULE_IDLE_LOOP_EXIT: scheduler-loop ", "", 0},
    {Line::DispatchSemSignaled, " ON_EVENT_DISPATCH_SEM_SIGNALED: Semaphore= %d  |  READY-HIGH= [%d] ", "bt", 0},
    {Line::DispatchMsgFound, " ON_EVENT_DISPATCH_MSG_FOUND: Msg found= %d  |  READY-HIGH= [%d] ", "bt", 0},
    {Line::DispatchSemTimed, " ON_EVENT_DISPATCH_SEM_TIMED: Semaphore= %d  |  READY-HIGH= [%d] ", "bt", 0},
    {Line::DispatchMsgTimed, " ON_EVENT_DISPATCH_MSG_TIMED: Msg found= %d  |  READY-HIGH= [%d] ", "bt", 0},
    {Line::DispatchTimerExp, " ON_EVENT_DISPATCH_TIMER_EXP: T[%d] expired  |  READY-HIGH= [%d] ", "tt", 0},

    {Line::Terminate, " # ON_OS_TERMINATE: ", "", 0},
    {Line::StopCurrentTask, " # ON_OS_STOP_CURRENT_TASK: cur[%d] ", "t", 0},
    {Line::StopTask, " # ON_OS_STOP_TASK: tid= %d ", "t", 0},
    {Line::StartTask, " # ON_OS_START_TASK: tid= %d ", "t", 0},
    {Line::StartBackgroundTask, " # ON_OS_START_BACKGROUND_TASK: tid= %d ", "t", 0},
    {Line::TimerExpiry, " #  -->  ON_OS_TIMERTICK_TIMER_EXP: T[%d] ", "t", 0},
    {Line::SetTimer, " # ON_OS_SET_TIMER: cur[%d]  |  Ticks= %d ", "tw", 0},
    {Line::WaitTimer, " # ON_OS_WAIT_TIMER: cur[%d]  |  Ticks= %d ", "tw", 0},
    {Line::SignalSem, " #  -->  ON_OS_SIGNAL_SEM: OS.Semaphore[%d]= %d ", "mb", 0},
    {Line::SignalIsrSem, " #  -->  ON_OS_SIGNAL_ISR_SEM: OS.Semaphore[%d]= %d ", "mb", 0},
    {Line::WaitSem, " # ON_OS_WAIT_SEM: cur[%d] OS_WaitSem() SemID= %d ", "tm", 0},
    {Line::PostMessage, " #  -->  ON_OS_POST_MESSAGE_SUCCESS: Msg= %d ", "b", 0},
    {Line::WaitMessage, " # ON_OS_WAIT_MESSAGE: cur[%d]  |  Msg= %d ", "tb", 0},
    {Line::GetEmpty, " !!!! ON_OS_GET_BUFMESSAGE_EMPTY: Buf empty. ", "", 0},
    {Line::GetSuccess, " ON_OS_GET_BUFMESSAGE_SUCCESS: Message found and removed from Buf. ", "", 0},
    {Line::GetNoMessage, " !!!! ON_OS_GET_BUFMESSAGE_NOMSG: Not found this Message Msg= %d ", "b", 0},
    {Line::PeekMessage, " # ON_OS_PEEK_MESSAGE: cur[%d]  |  Msg= %d ", "tb", 0},
    {Line::FrameOverflow, " #  -->  ON_OS_FRAME_OVFL: cur[%d]  |  frame= %d  |  room= %d ", "tzz", 0},

    {Line::CodeErr, " CP_ERR: cur[%d] OS_Exception(): OS.ExceptionCode=%s", "t", kName},
    {Line::CodeOsj, " CP_OSJ: cur[%d] OS.JumpMessage=%s", "t", kName},

    {Line::TaskJobOpen, "{ CP_TASK_JOB: cur[%d]  |  Task[cur].Timer= %d ", "tw", 0},
    {Line::TimerOpen, "{ CP_TIMER: OS.TickCount= %d ", "w", 0},
    {Line::TimerClock, " cur[%d] OS_TimerTick(): clk()= %d ", "tw", 0},
    {Line::TimerTimers, " T[0].Timer= %d    T[1].Timer= %d    T[2].Timer= %d    T[3].Timer= %d   ", "wwww", 0},
    {Line::SemOpen, "{ CP_SEM: ", "", 0},
    {Line::SemCurrent, " cur[%d] SEMAPHORE STATUS: ", "t", 0},
    {Line::SemEvents, " T[0].Event= %d    T[1].Event= %d    T[2].Event= %d    T[3].Event= %d   ", "bbbb", 0},
    {Line::SemCounts, " OS.Semaphore[0]= %d    OS.Semaphore[1]= %d    OS.Semaphore[2]= %d    OS.Semaphore[3]= %d    OS.Semaphore[4]= %d   ", "bbbbb", 0},
    {Line::MsgBufOpen, "{ CP_MSGBUF:  [ %s ]  ", "", kBufferText},
    {Line::MsgBufStatus, " MESSAGE-BUF-STATUS: OS.MessageBufIndex= %d  |  Buf: %s  |  cur[%d] ", "bt", kBufferText},
    {Line::MsgBufEmpty, " MSGBUF-EMPTY ", "", 0},
    {Line::MsgBufFull, " MSGBUF-FULL ", "", 0},
    {Line::MsgBufFatal, " ## MSGBUF-FATAL-ERROR: array-index outside of array, OS.MessageBufIndex= %d", "b", 0},
    {Line::TcbOpen, "{ CP_TCB: ", "", 0},
    {Line::TcbTimers, " [0] T %d E %d [1] T %d E %d [2] T %d E %d [3] T %d E %d", "wbwbwbwb", 0},
    {Line::TcbStates, " [0]%s    [1]%s    [2]%s    [3]%s   ", "", kName},
    {Line::ParamsOpen, "{ CP_PARAMS: ", "", 0},
    {Line::ParamsTickCount, " OS.TickCount        = %d ", "w", 0},
    {Line::ParamsSysState, " OS.SysState         = %d ", "b", 0},
    {Line::ParamsNotifyCount, " OS.NotifyCount      = %d ", "b", 0},
    {Line::ParamsExceptionCode, " OS.ExceptionCode    = %d ", "b", 0},
    {Line::ParamsCurrentTask, " OS.CurrentTask      = %d ", "t", 0},
    {Line::ParamsJumpMessage, " OS.JumpMessage      = %d ", "b", 0},
    {Line::ParamsTaskToInit, " OS.TaskToInit       = %d ", "k", 0},
    {Line::ParamsCurrentRRTask, " OS.CurrentRRTask    = %d ", "b", 0},
    {Line::ParamsSemaphore, " OS.Semaphore[Task[OS.CurrentTask].Event]= %d ", "s", 0},
    {Line::ParamsMessageBuf, " OS.MessageBuf[]     = %s", "", kBufferText},
    {Line::ParamsMessageBufIndex, " OS.MessageBufIndex  = %d ", "b", 0},
    {Line::DumpClose, "} ", "", 0},
};
// clang-format on

constexpr std::size_t kMaxDigits = 12; // more than any 32-bit value needs, less than overflows

} // namespace

std::span<const LineForm> Grammar()
{
    return kGrammar;
}

const LineForm& FormOf(Line kind)
{
    return kGrammar[static_cast<std::size_t>(kind)];
}

Range RangeOf(char letter)
{
    constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
    switch (letter) {
    case 't':
        return {0, 3, "task ID"};
    case 'm':
        return {0, 4, "semaphore ID"};
    case 'k':
        return {0, 4, "count of tasks"};
    case 'b':
        return {0, 255, "8-bit value"};
    case 's':
        return {-1, 255, "semaphore count"};
    case 'g':
        return {1, 64, "signal number"};
    case 'z':
        return {0, kIntMax, "size"};
    case 'l':
        return {1, std::numeric_limits<int64_t>::max(), "trace size limit"};
    default: // 'w'
        return {kIntMin, kIntMax, "32-bit count"};
    }
}

std::string_view TrimRight(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::string_view Trim(std::string_view s)
{
    s = TrimRight(s);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    return s;
}

bool MatchPattern(std::string_view line, std::string_view pattern, Fields* out)
{
    line = TrimRight(line);
    pattern = TrimRight(pattern);
    Fields fields;
    while (!pattern.empty()) {
        if (pattern.size() >= 2 && pattern[0] == '%' && pattern[1] == 'd') {
            pattern.remove_prefix(2);
            std::size_t i = 0;
            bool negative = i < line.size() && line[i] == '-';
            if (negative)
                ++i;
            std::size_t digits = i;
            int64_t value = 0;
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
                if (i - digits < kMaxDigits) // a longer number fails below; its value must not
                    value = value * 10 + (line[i] - '0'); // overflow meanwhile
                ++i;
            }
            if (i == digits || i - digits > kMaxDigits)
                return false;
            fields.n.push_back(negative ? -value : value);
            line.remove_prefix(i);
        } else if (pattern.size() >= 2 && pattern[0] == '%' && pattern[1] == 's') {
            pattern.remove_prefix(2);
            std::string_view literal = pattern.substr(0, pattern.find('%'));
            std::size_t end = literal.empty() ? line.size() : line.find(literal);
            if (end == std::string_view::npos)
                return false;
            fields.s.push_back(line.substr(0, end));
            line.remove_prefix(end);
        } else {
            std::size_t len = std::min(pattern.find('%'), pattern.size());
            if (len == 0)
                len = 1; // a lone '%' matches itself
            if (line.substr(0, len) != pattern.substr(0, len))
                return false;
            line.remove_prefix(len);
            pattern.remove_prefix(len);
        }
    }
    if (!line.empty())
        return false;
    if (out != nullptr)
        *out = std::move(fields);
    return true;
}

Verdict MatchLine(Line kind, std::string_view line, Fields* out, std::string* why)
{
    const LineForm& form = FormOf(kind);
    Fields fields;
    if (!MatchPattern(line, form.pattern, &fields))
        return Verdict::NoMatch;
    for (std::size_t i = 0; i < fields.n.size() && i < form.numbers.size(); ++i) {
        Range r = RangeOf(form.numbers[i]);
        if (fields.n[i] < r.min || fields.n[i] > r.max) {
            if (why != nullptr)
                *why = std::string(r.name) + " " + std::to_string(fields.n[i]) + " is not " +
                       std::to_string(r.min) + " to " + std::to_string(r.max);
            return Verdict::BadField;
        }
    }
    for (std::size_t i = 0; i < fields.s.size(); ++i) {
        std::string_view text = fields.s[i];
        if (text.size() > form.maxText) {
            if (why != nullptr)
                *why = "text " + std::to_string(i + 1) + " is " + std::to_string(text.size()) +
                       " characters long, more than " + std::to_string(form.maxText);
            return Verdict::BadField;
        }
    }
    if (out != nullptr)
        *out = std::move(fields);
    return Verdict::Match;
}

namespace
{

struct Name {
    int code;
    std::string_view name;
};

const Name kExceptionNames[] = {
    {0, "ERR_VOID"},         {3, "ERR_TASK_RETURN"},
    {4, "ERR_EVENT_NOTIFY"}, {5, "ERR_ALL_TASKS_BLOCKED"},
    {6, "ERR_SEM_OVFL"},     {7, "ERR_MSGBUF_OVFL"},
    {10, "ERR_FRAME_OVFL"},  {11, "ERR_EXECUTE_IN_RUN"},
};

const Name kJumpMessageNames[] = {
    {0, "OSJ_SYS_STARTUP"},
    {1, "OSJ_VOID"},
    {4, "OSJ_ON_TMR"},
    {-1, "OSJ_?"},
};

const Name kStateNames[] = {
    {1, "RUN"},        {2, "STOP"},       {4, "RDY"},   {5, "RDY_HI"},    {6, "RDY_ON_TMR"},
    {7, "RDY_ON_SEM"}, {8, "RDY_ON_MSG"}, {10, "WAIT"}, {11, "WAIT_SEM"}, {13, "DELAY"},
    {14, "DELY_SEM"},  {15, "DELY_MSG"},  {0, "TS_?"},
};

template <std::size_t N> std::optional<int> CodeOf(const Name (&names)[N], std::string_view name)
{
    name = Trim(name);
    for (const Name& n : names)
        if (n.name == name)
            return n.code;
    return std::nullopt;
}

} // namespace

std::string_view PrintedExceptionName(int code)
{
    for (const Name& n : kExceptionNames)
        if (n.code == code)
            return n.name;
    return "ERR_?";
}

bool IsExceptionName(std::string_view name)
{
    return CodeOf(kExceptionNames, name).has_value() || Trim(name) == "ERR_?";
}

std::optional<int> JumpMessageCode(std::string_view name)
{
    return CodeOf(kJumpMessageNames, name);
}

std::optional<uint8_t> StateCode(std::string_view name)
{
    std::optional<int> code = CodeOf(kStateNames, name);
    if (!code)
        return std::nullopt;
    return static_cast<uint8_t>(*code);
}

std::optional<Line> Classify(std::string_view line)
{
    for (const LineForm& form : kGrammar)
        if (MatchPattern(line, form.pattern, nullptr))
            return form.kind;
    return std::nullopt;
}

bool KernelMarked(std::string_view line)
{
    static const std::string_view markers[] = {
        "#",   ">>",  "!!!!",     "==", "{",    "}",           "ON_",    "CP_", "OS ",
        "OS.", "---", "Start OS", "T[", "cur[", "MESSAGE-BUF", "MSGBUF", "[",
    };
    line = Trim(line);
    for (std::string_view marker : markers)
        if (line.substr(0, marker.size()) == marker)
            return true;
    return false;
}

} // namespace ctrace
