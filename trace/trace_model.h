// SPDX-License-Identifier: MIT
// trace_model.h - the model of a coopkernel trace file: its runs, and in each run the kernel
// steps in trace order with the task states after each, the ticks, resumptions, messages,
// semaphore signals, exceptions and terminations; plus the reader that builds it from the text.
#pragma once

#include "os_lines.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ctrace
{

class InputBlocks; // trace_lines.h

constexpr int kTasks = 4;
constexpr int kTickPeriodMs = 20; // the tick period the kernel program is built for
constexpr int kSemaphores = 5;    // counting semaphores of the kernel
constexpr int kBufferSlots = 16;  // slots of the message buffer

// The kernel's codes as its tables (os_lines.h) number them: k_TS_RUN is TS_RUN, k_ERR_BAD_ID
// is ERR_BAD_ID, and so on.
#define CTRACE_CODE_(code, constant, printed, meaning) constexpr int k_##constant = code;
OS_TS_NAMES(CTRACE_CODE_)
OS_ERR_NAMES(CTRACE_CODE_)
OS_OSJ_NAMES(CTRACE_CODE_)
#undef CTRACE_CODE_
// 0 stands for a state the trace shows as "TS_?", which in practice is a task not started yet.
enum TaskState : uint8_t {
    kNotStarted = 0,
    kRun = k_TS_RUN,
    kStop = k_TS_STOP,
    kRdy = k_TS_RDY,
    kRdyHi = k_TS_RDY_HI,
    kRdyOnTmr = k_TS_RDY_ON_TMR,
    kRdyOnSem = k_TS_RDY_ON_SEM,
    kRdyOnMsg = k_TS_RDY_ON_MSG,
    kWait = k_TS_WAIT,
    kWaitSem = k_TS_WAIT_SEM,
    kDelay = k_TS_DELAY,
    kDelySem = k_TS_DELY_SEM,
    kDelyMsg = k_TS_DELY_MSG,
};

// What the timeline colours a state by.
enum class StateClass { NotStarted, Running, Ready, TimerWait, EventWait, Stopped };

StateClass ClassOf(uint8_t state);
std::string_view ClassName(StateClass c); // "running", "ready", ... as used in the pictures
// The words for a state class in tooltips and event names: "running", "waiting on its timer".
std::string_view ClassTitle(StateClass c);
std::string_view StateName(uint8_t state); // "RUN", "DELY_MSG", ... or "TS_?"
std::string_view ExceptionName(int code);  // "ERR_VOID", "ERR_BAD_ID", ... or "ERR_?"
std::string_view JumpMessageName(int jm);  // "OSJ_VOID", "OSJ_ON_TMR", ... or "OSJ_?"

enum class StepKind {
    Execute,       // OS_Execute's lines: entry, setjmp, initialisation, termination of the run
    TaskStart,     // a task function entered by the start-up
    TaskWork,      // a task's own state dump
    Service,       // a service call: wait, stop, start, set timer, peek
    Schedule,      // scheduler entry, init jump, "no task resumed"
    Resume,        // a task resumed by event priority or round robin
    Dispatch,      // a waiting task readied by the event dispatch
    IdleEntry,     // the idle loop begins
    IdleLines,     // consecutive idle-loop lines, kept as one step
    IdleExit,      // the idle loop ends
    Tick,          // OS_TimerTick with its timer dump
    TimerExpiry,   // a task timer that reached 0 in a tick
    Post,          // a message posted
    Take,          // a message removed from the buffer
    BufferMiss,    // a message lookup that found nothing
    Signal,        // a semaphore signalled
    Exception,     // a kernel exception raised
    Terminate,     // OS_Terminate called
    Annotation,    // a line the application wrote between kernel lines
    HostStop,      // the host ended the run on a signal (">> ON_HOST_SIGNAL_STOP")
    FrameOverflow, // a task's frame did not fit its save area (before ERR_FRAME_OVFL)
};

// One kernel step: a line of the trace (or, for idle loops, a run of identical lines).
struct Step {
    // Provided, so that a step made in place (the reader makes one for most lines) is set up
    // field by field, not first cleared whole as a value-initialised one would be.
    Step() {}      // NOLINT(modernize-use-equals-default)
    int line = 0;  // line number in the file, 1-based
    int lines = 1; // number of trace lines the step stands for (idle lines)
    StepKind kind = StepKind::Execute;
    int task = -1;                        // task the step concerns, -1 for none
    std::string what;                     // short description for people
    std::array<uint8_t, kTasks> states{}; // task states after the step
    int current = -1;                     // OS.CurrentTask after the step, -1 while unknown
    int ticks = 0;                        // ticks counted in the run up to this step
    bool idle = false;                    // inside the scheduler's idle loop
    bool interruptSide = false; // written outside any task: from a hook, in the scheduler or
                                // idle loop, or in OS_Execute
    std::array<int, kSemaphores> semaphores{}; // semaphore counts after the step
    int messages = 0; // messages the buffer holds after the step (OS.MessageBufIndex)
};

enum class TickSource { SchedulerEntry, IdleLoop, Task, Kernel };

struct Tick {
    std::size_t step = 0;
    int line = 0;
    int count = 0;       // OS.TickCount after the tick
    int64_t clockMs = 0; // the millisecond clock the timer dump shows
    int current = -1;    // task that had entered the scheduler
    TickSource source = TickSource::IdleLoop;
    std::array<int64_t, kTasks> timersBefore{};
};

enum class ResumeKind { EventPriority, RoundRobin };
enum class ReadyCause { RoundRobin, Started, Timer, Semaphore, Message, Unknown };

struct Resumption {
    std::size_t step = 0;
    int line = 0;
    int task = 0;
    ResumeKind kind = ResumeKind::RoundRobin;
    ReadyCause cause = ReadyCause::RoundRobin;
    int jumpMessage = 1; // OSJ_ON_TMR (4) after a timeout, else OSJ_VOID (1); the task's dump
                         // confirms it where it follows
    int ticks = 0;       // ticks of the run before the resumption
};

// A message posted (task: the poster) or taken (task: the task that got it, -1 if unknown).
struct Message {
    std::size_t step = 0;
    int line = 0;
    int task = -1;
    int value = 0; // -1 when the trace does not tell
    int ticks = 0;
    int post = -1; // of a take: index in Run::posts of the post whose message it removed (of
                   // equal messages the kernel takes the highest slot's), -1 if none did
};

struct Signal {
    std::size_t step = 0;
    int line = 0;
    int semaphore = 0;
    int count = 0;
    bool fromIsr = false;
};

struct Exception {
    std::size_t step = 0;
    int line = 0;
    int task = -1;
    std::string name; // as printed: "ERR_?" for codes without a printed name
    // The code, -1 where the trace does not tell it: a printed name tells it, and "ERR_?" is
    // ERR_BAD_ID where a task or a hook raised it and the run's result where it ended the run.
    int code = -1;
    std::string raisedBy; // the service or part of the kernel that raised it, as far as known
};

struct Termination {
    std::size_t step = 0;
    int line = 0;
    int task = -1;
};

// A line that application code wrote through the trace between kernel lines.
struct Annotation {
    std::size_t step = 0;       // its step in Run::steps (kind Annotation)
    int line = 0;               // line number in the file
    int task = -1;              // task running then, -1 on the interrupt side
    bool interruptSide = false; // written from a hook, or while the scheduler or idle loop ran
    int ticks = 0;              // ticks of the run before it
    std::string text;           // the line without its leading and trailing blanks
};

// The kernel's report that a task's frame did not fit the room saved for it.
struct FrameOverflow {
    std::size_t step = 0;
    int line = 0;
    int task = 0;
    int64_t frame = 0; // bytes the frame needs
    int64_t room = 0;  // bytes of the task's save area
};

struct Run {
    int number = 0;               // 1-based
    int firstLine = 0;            // the OS_Execute entry line
    int lastLine = 0;             // the last line read for the run
    bool complete = false;        // the host's result lines were read
    std::optional<int> errorCode; // from " OS Error Code = %d"
    std::vector<Step> steps;
    std::vector<Tick> ticks;
    std::vector<Resumption> resumptions;
    std::vector<Message> posts;
    std::vector<Message> takes;
    std::vector<Signal> signals;
    std::vector<Exception> exceptions;
    std::vector<Termination> terminations;
    std::vector<Annotation> annotations; // application lines, in trace order
    std::vector<FrameOverflow> frameOverflows;
    std::optional<int> hostSignal; // the signal on which the host ended the run, if it did
    // How the program ended in this run, its trace ended by a line of the host and the footer:
    // a fatal signal, a second stop signal, or the trace's size limit.
    struct HostEnd {
        enum Kind { FatalSignal, SecondStop, TraceLimit } kind = FatalSignal;
        int64_t value = 0; // the signal's number, or the limit in bytes
        int task = -1;     // the task current then (-1 for the limit)
        int line = 0;
    };
    std::optional<HostEnd> hostEnd;
    // Task states the run inherited from the one before; a task counts as not started in the
    // model until this run starts it, whatever its record still holds.
    std::array<uint8_t, kTasks> carriedOver{};
    int idleLoops = 0;
    int idleLines = 0;
    std::string buffer; // the message buffer text as the last dump of the run showed it
    // Messages removed without a line (OS_ClearMessage, OS_ClearMessageBuffer), as the buffer
    // dumps show them gone.
    int removedWithoutLine = 0;

    std::array<uint8_t, kTasks> FinalStates() const;
};

struct TraceError {
    int line = 0;
    std::string message;
};

struct Trace {
    std::string built; // build date and time from the header
    // Where NUL bytes begin that run to the end of the file, as a program killed with its trace
    // file open leaves after its last line; -1 when there are none.
    int64_t nulTailAt = -1;
    std::vector<Run> runs;
    std::size_t runCount = 0; // the runs read, also those handed to a sink
    bool footer = false;
    std::optional<TraceError> error; // set when the text is not a whole, readable trace
};

// Takes each run as soon as it is read whole (or, the last, as far as it was read), with the
// trace as far as it is read (its header: built), so that a view can make its part of it; the
// run is dropped from the model afterwards.
using RunSink = std::function<void(const Run& run, const Trace& frame)>;

// Reads the text of a trace file. Never throws for bad input: reading stops at the first line
// that is not what a trace holds there, or at a cut-off end, and error says where and why; the
// runs read so far stay in the model, the last of them marked incomplete if it was not finished.
// With a sink, each run goes to it instead, in order, and runs stays empty. describe false
// leaves every Step::what empty, for views that do not show it.
Trace ReadTrace(std::string_view text, const RunSink& sink = nullptr, bool describe = true);
// The same for a stream or a file, read in blocks: memory grows with the model, not with the
// text, and with a sink with one run only. A line longer than kMaxLineBytes or more than
// kMaxLines lines end reading with an error. A read that fails ends the input, and
// InputBlocks::Error says so.
Trace ReadTrace(std::istream& in, const RunSink& sink = nullptr, bool describe = true);
Trace ReadTrace(InputBlocks& input, const RunSink& sink = nullptr, bool describe = true);

// Tick periods from the clock values of consecutive ticks of one run, in ms (one fewer than the
// ticks), and lateness: how much longer than the 20 ms tick period each period was.
struct TickStats {
    std::vector<int64_t> periods; // in tick order: periods[0] is from the first tick to the second
    int64_t min = 0, max = 0;
    double median = 0;
};
TickStats TickPeriods(const Run& run);

// A stretch of consecutive idle steps, steps [first, end), with the idle-loop lines it holds.
struct IdleSpan {
    std::size_t first = 0;
    std::size_t end = 0;
    int lines = 0;
};
std::vector<IdleSpan> IdleSpans(const Run& run);

} // namespace ctrace
