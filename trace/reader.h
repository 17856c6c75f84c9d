// SPDX-License-Identifier: MIT
// reader.h - the reader of a trace as its three parts share it: the state it keeps while it
// reads, and the declarations of the parts. trace_reader.cpp reads the file's framing and the
// runs' boundaries, kernel_model.cpp follows the kernel through each line and checks its numbers,
// dump_reader.cpp reads the state dumps. Only these three files include it.
#pragma once

#include "kernel_counts.h"
#include "trace_grammar.h"
#include "trace_lines.h"
#include "trace_model.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ctrace::reading
{

// The header's build date and time, as "Dec 23 2026    16:22:21", with room to spare.
constexpr std::size_t kBuiltText = 40;

// Reading stops with this at the first line that is not what a trace holds there.
struct BadTrace {
    int line;
    std::string message;
    bool atEnd;         // the trace ended where more was due
    bool limit = false; // the input passed a limit of the reader
};

// Whether s holds nothing but white space; most lines tell at their second byte.
inline bool Blank(std::string_view s)
{
    for (char c : s)
        if (c != ' ' && (c < '\t' || c > '\r'))
            return false;
    return true;
}

inline bool StartsWith(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

inline std::string Quote(std::string_view line)
{
    std::string s;
    for (char c : TrimRight(line).substr(0, 100))
        s += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    if (TrimRight(line).size() > 100)
        s += "...";
    return "\"" + s + "\"";
}

// A text taken from the trace, kept to printable ASCII as the kernel writes it: other bytes are
// damage, and would make the SVG and JSON outputs invalid.
inline std::string Printable(std::string_view text)
{
    std::string s(text);
    for (char& c : s)
        if (c < 0x20 || c > 0x7e) // what isprint takes in the C locale, without a call a byte
            c = '?';
    return s;
}

inline std::string Letter(int value)
{
    if (value > 32 && value < 127)
        return std::string(1, static_cast<char>(value));
    return "#" + std::to_string(value);
}

enum class Where { Off, Task, Scheduler, Idle };

class Reader
{
  public:
    Reader(LineSource& source, const RunSink& sink, bool describe)
        : source_(source), sink_(sink), describe_(describe)
    {
    }

    Trace Read();

  private:
    // With a sink, the run read last goes to it, and out of the model, once it is whole: when
    // the next run begins, or reading ends.
    void HandOver();

    // A run handed over lends its lists' room to the next, so that reading run by run does not
    // allocate each run's lists anew.
    template <typename T> static void Lend(std::vector<T>& to, std::vector<T>& from)
    {
        from.clear();
        to = std::move(from);
    }
    void Recycle(Run& run);

    LineSource& source_;
    const RunSink& sink_;
    std::optional<Run> spare_; // the run handed over last, whose lists the next one takes
    bool describe_;            // the steps get their descriptions for people (Step::what)
    int runsRead_ = 0;
    // The last four lines that are not blank, as the source hands them out: a line read stays
    // valid while three more are read, and far longer.
    std::array<std::string_view, 4> ring_;
    std::size_t ringPos_ = 0; // the slot the next line goes to
    bool ended_ = false;      // the source has no more lines
    std::size_t count_ = 0;   // lines read, blank ones too
    int lastLine_ = 0;        // number of the last line read that is not blank
    int lineNo_ = 0;          // number of the line being read
    Trace trace_;
    Run* run_ = nullptr;
    bool inBody_ = false; // past the header and before the footer

    // What the reader knows of the kernel while it reads a run.
    std::array<uint8_t, kTasks> states_{}; // kept across runs, as the kernel keeps them
    int current_ = -1;
    Where where_ = Where::Off;
    bool idle_ = false;
    int ticks_ = 0;
    std::string buffer_;
    std::optional<std::size_t> unconfirmed_; // resumption whose jump message no dump showed yet
    std::optional<std::size_t> pendingTake_; // take whose task the dispatch line will name
    std::array<bool, kTasks> started_{};     // tasks this run has started
    std::array<int, kSemaphores> sems_{};    // semaphore counts as the model has them
    std::array<int64_t, kTasks> events_{};   // each task's Event as the trace last showed it
    int messages_ = 0;                       // OS.MessageBufIndex as the trace last showed it
    // The filled slots of the buffer: each message's value and the post that put it there (-1
    // when the run did not post it), moved as the kernel moves them.
    std::vector<std::pair<int, int>> slots_;
    std::optional<Line> dumpDue_; // a post or take whose buffer dump must come next
    int dueLine_ = 0;             // the line of that post or take
    bool executeOver_ = false;    // OS_Execute wrote its last line
    bool terminateDue_ = false;   // the host stopped the run: OS_Terminate's line comes next
    // The kinds of line that must come next, and why; empty when any may.
    std::vector<Line> must_;
    std::string_view mustWhy_;       // a literal of the caller's: it lives as long as the program
    std::optional<Line> prev_;       // the kind of the line before, if it was a kernel line
    std::optional<Line> setjmpPrev_; // the kind of the line before the last setjmp line
    int toStart_ = 0;                // tasks the start-up has still to start
    int64_t idleCount_ = 0;          // NotifyCount of the last idle-loop line

    // The kernel's state as the lines before predict it, where the trace tells it; what no line
    // tells (a timer that a wait may or may not have set) is unknown until a dump shows it. The
    // task records outlive a run and start zero with the program.
    std::array<std::optional<uint32_t>, kTasks> timers_{{0u, 0u, 0u, 0u}};
    int jumpMessage_ = -1;   // OS.JumpMessage, -1 unknown
    int roundRobin_ = -1;    // OS.CurrentRRTask, -1 unknown
    int exceptionCode_ = -1; // OS.ExceptionCode, -1 unknown
    std::string dumpErr_;    // the exception name of the task dump being read
    int carriedCurrent_ = 0; // OS.CurrentTask as the run before left it, -1 unknown
    // The kind of the line being run, classified once; none while a line is not classified.
    std::optional<Line> kind_;
    Fields classified_;                    // what the classification of that line captured
    const char* classifiedLine_ = nullptr; // the text it was classified from
    std::vector<int> expiries_;            // tasks whose timer the last tick's dump showed at 1

    // The counts that services may change without a line, as the lines before predict them.
    KernelCount notify_{8};                          // OS.NotifyCount
    std::array<KernelCount, kSemaphores> semCounts_; // OS.Semaphore[]
    KernelCount tick_{32};                           // OS.TickCount
    // Counts up whenever application code may have run: at every line a task's code wrote or
    // came after, and after every tick, whose hook may run the application's OnTimerTick.
    uint64_t appEpoch_ = 0;
    // The value of appEpoch_ when each count was last shown or set by the kernel.
    uint64_t notifySeen_ = 0;
    uint64_t tickSeen_ = 0;
    std::array<uint64_t, kSemaphores> semSeen_{};
    int group_ = 0; // the first line of what one call of the kernel wrote: a line or a dump
    // A semaphore dump outside a task's dump and after no wait: a signal's, whose line follows
    // and tells which count rose; it is checked when the next line is known.
    struct SemDump {
        int line = 0;
        std::string text;
        std::array<int64_t, kSemaphores> counts{};
        int group = 0;
        uint64_t epoch = 0;
    };
    std::optional<SemDump> semDump_;
    bool inTaskJob_ = false; // reading the dumps inside a CP_TASK_JOB

    // A host line that ends the program, and with it the trace but for its footer.
    struct HostEnded {
        Run::HostEnd end;
    };

    // Throws HostEnded when line is a host's ending line; the header is read by then.
    void CheckHostEnd(std::string_view line);

    // The next line that is not blank; false at the end of the text.
    bool Next(std::string_view& line);

    // After a line that does not read: whether only blank lines follow it, so that it is the
    // last line of the text.
    bool OnlyBlankFollows();

    // Matches line against the grammar's entry of kind; a line that matches but holds a number
    // out of its range or an overlong text is damage, and reading stops there.
    bool Match(std::string_view line, Line kind, Fields* f);

    // The fields of the line being run, which its classification captured; a number out of
    // its range or an overlong text is damage.
    const Fields& Taken(std::string_view line);

    bool Is(std::string_view line, Line kind);

    // A buffer text is the 16 slots of the buffer, shorter only where a message 0 among the
    // index filled slots ends it.
    void BufferText(std::string_view line, int at, std::string_view text, int64_t index);

    // Reading stops at line at (0: the line being read), which is line.
    [[noreturn]] void Garbled(std::string_view line, std::string_view expected, int at = 0);

    [[noreturn]] void CutOff(std::string_view where);

    void Fail(const BadTrace& bad);

    void ReadFile();

    // The runs and the footer.
    void ReadBody();

    void ReadRun();

    // After setjmp's line and its jump message in OS_Execute: the first return starts the
    // kernel's reset; every later one comes from a jump, which only a start-up jump, OS_Terminate
    // and an exception write a line for (the interrupt side's overflow jumps, with a jump
    // message printed as OSJ_?, write none). Then the next task starts, or the run ends.
    void AfterSetjmp(std::string_view line, int jm);

    [[noreturn]] void MissingExpiry(std::string_view line);

    // A number that disagrees with what the model predicts is damage.
    void Expect(std::string_view line, std::string_view what, int64_t expected, int64_t found);

    // A count that a line shows (line, the line being read unless at names an earlier one that
    // one call of the kernel began writing at group, when appEpoch_ stood at epoch) against the
    // model's. silentOk: a service that writes no line can leave the value shown.
    void See(KernelCount& count, uint64_t& seen, std::string_view what, int64_t printed,
             std::string_view line, bool silentOk);
    void See(KernelCount& count, uint64_t& seen, std::string_view what, int64_t printed,
             std::string_view line, bool silentOk, int at, int group, uint64_t epoch);

    // The kernel sets a count at a step it writes no line for: a reset or a scheduling pass.
    void SetCount(KernelCount& count, uint64_t& seen, std::string_view what, uint32_t value,
                  std::string_view line);

    [[noreturn]] void Refuse(std::string_view line, int at, std::string_view what,
                             const CountRefusal& r);

    // At the end of a run: every count changed without a line must have been shown again.
    void CountsConfirmed(std::string_view line);

    static std::string_view SemName(int i);

    // The views' picture of the counts follows the model.
    void SyncCounts();

    // A semaphore dump that a signal wrote before its line, or one the application wrote: the
    // counts it shows against the model's, the signalled one raised by the signal first.
    void SemDumpSeen(std::string_view line, int signalled, bool fromIsr);

    // A 32-bit count as printed with %d, back to its bits.
    static uint32_t Bits(int64_t printed);

    // A timer a dump shows against the model's: the same, or 0 for the current task, whose
    // OS_ClearTimer writes no line; an unknown one is learnt. The dump's value is kept.
    void TimerShown(std::string_view line, int task, int64_t printed);

    // The kinds of line that must come next.
    void Must(std::initializer_list<Line> kinds, std::string_view why);

    // The result line must agree with how the run ended: OS_Execute returned, and the code is
    // that of the last exception printed, or 0 after an OS_Terminate.
    void CheckResult(std::string_view line);

    // The code of an exception and what raised it, from its name and the lines before it.
    void RaisedBy(Exception& e);

    std::string ExceptionFromName(std::string_view name, std::string_view line);

    void JumpFromName(std::string_view name, std::string_view line);

    // A cur[%d] field must name the task the kernel has as current; before the kernel's reset
    // in a run the reader does not know it yet.
    void Current(int64_t cur, std::string_view line);

    // Control must be where a line says it is.
    void At(std::string_view line, std::initializer_list<Where> places, std::string_view what);

    int TaskId(int64_t id, std::string_view line);

    // Adds a step; its description, what(), is made only for views that show it.
    template <typename Describe> Step& AddStep(StepKind kind, int task, Describe&& what)
    {
        // Made in place: a step made aside and moved in costs a copy of all its fields.
        Step& step = run_->steps.emplace_back();
        step.line = lineNo_;
        step.kind = kind;
        step.task = task;
        if (describe_)
            step.what = what();
        step.states = Shown();
        step.current = current_;
        step.ticks = ticks_;
        step.idle = idle_;
        step.interruptSide = where_ != Where::Task;
        step.semaphores = sems_;
        step.messages = messages_;
        run_->lastLine = lineNo_;
        return step;
    }

    // Keeps the last step's picture of the task states up to date after a change.
    void Restate();

    // The task states as the model shows them: a state carried over from the run before
    // counts as not started until this run starts the task, so no two tasks run at once.
    std::array<uint8_t, kTasks> Shown() const;

    std::string TaskName(int task);

    void Resume(int task, ResumeKind kind, std::string_view line);

    // Whether a task dump's state agrees with the one the lines before made: the same, or the
    // timed form of a wait whose line does not tell whether it has a timeout.
    static bool Agrees(uint8_t model, uint8_t dumped);

    // A dispatch readies a task that waits in one of the given states.
    void Waiting(int task, std::initializer_list<uint8_t> states, std::string_view line);

    template <typename Describe> void Dispatched(int task, uint8_t state, Describe&& what)
    {
        states_[task] = state;
        AddStep(StepKind::Dispatch, task, [&] { return TaskName(task) + " " + what(); });
    }

    void Took(int task, int value);

    // The message whose count in the buffer text fell from before to after, or -1.
    static int Removed(const std::string& before, const std::string& after);

    void RunLine(std::string_view line);

    // A line that application code wrote: kept as an annotation of the task running then, or
    // of the interrupt side.
    void Annotate(std::string_view line);

    // A dump outside any other: the task dump, the timer dump of a tick, or a dump that a
    // service writes after its line.
    void TopDump(std::string_view line);

    void ExpectClose(std::string_view dump);

    // Reads a dump whose first line is line, up to its closing line.
    void ReadDump(std::string_view line);

    // The kernel fields of a CP_PARAMS dump (tick count, system state, notify count, exception
    // code, current task, jump message, tasks to start, round-robin pointer, the semaphore of
    // the current task's event) against the model and the dumps before it in the same task dump.
    void CheckParams(std::string_view line, const Fields& p);

    // Reads lines that must match patterns, in order; returns their numbers, all in one.
    template <std::size_t N> Fields ReadLines(std::string_view dump, const Line (&kinds)[N])
    {
        Fields all;
        for (Line kind : kinds) {
            std::string_view l;
            Fields f;
            if (!Next(l))
                CutOff("inside a " + std::string(dump) + " dump");
            if (!Match(l, kind, &f))
                Garbled(l, "expected a line of a " + std::string(dump) + " dump");
            all.n.append(f.n);
        }
        return all;
    }

    // A buffer dump must agree with the messages the trace posted and took: it shows none that
    // the model does not hold (the services that clear messages write nothing, so it may show
    // fewer), it shows the message just posted on top, one fewer after a take, and free slots
    // as 'x'.
    void CheckBuffer(std::string_view line, int at, std::string_view text);

    // Removes the message a take removed from the slots, as the kernel does (the first from the
    // top that holds its value; the last message fills the hole), and links the take to its post.
    void Unslot(Message& take);

    // Brings the slots in line with the buffer a dump showed: the services that clear messages
    // write nothing, so a slot that differs holds a message of no known post.
    void Reslot();

    // The body of a task dump: its code printers and nested dumps up to its closing line.
    // Returns the jump message it shows, -1 if none has a name.
    int ReadDumpBody(std::string_view dump);
};

} // namespace ctrace::reading
