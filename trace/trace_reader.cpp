// SPDX-License-Identifier: MIT
// trace_reader.cpp - builds the model of a trace from its lines: the frame the host program
// writes around the runs, every kernel line, the state dumps and the application's lines,
// following the run and refusing the first line that disagrees with it.
#include "kernel_counts.h"
#include "trace_grammar.h"
#include "trace_lines.h"
#include "trace_model.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

namespace ctrace
{

namespace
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

bool Blank(std::string_view s)
{
    return TrimRight(s).empty();
}

bool StartsWith(std::string_view line, std::string_view prefix)
{
    return line.substr(0, prefix.size()) == prefix;
}

std::string Quote(std::string_view line)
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
std::string Printable(std::string_view text)
{
    std::string s(text);
    for (char& c : s)
        if (!std::isprint(static_cast<unsigned char>(c)))
            c = '?';
    return s;
}

std::string Letter(int value)
{
    if (value > 32 && value < 127)
        return std::string(1, static_cast<char>(value));
    return "#" + std::to_string(value);
}

enum class Where { Off, Task, Scheduler, Idle };

class Reader
{
  public:
    Reader(const LineSource& source, const RunSink& sink, bool describe)
        : source_(source), sink_(sink), describe_(describe)
    {
    }

    Trace Read()
    {
        try {
            ReadFile();
        } catch (const BadTrace& bad) {
            Fail(bad);
        } catch (const std::exception&) {
            // Not expected; but whatever goes wrong, the reader reports a line, not a crash.
            Fail(BadTrace{lineNo_, "unreadable line " + Quote(ring_[(ringPos_ + 3) % 4]), false});
        }
        trace_.nulTailAt = source_.NulTailAt();
        HandOver();
        return std::move(trace_);
    }

  private:
    // With a sink, the run read last goes to it, and out of the model, once it is whole: when
    // the next run begins, or reading ends.
    void HandOver()
    {
        if (!sink_ || trace_.runs.empty())
            return;
        sink_(trace_.runs.back(), trace_);
        trace_.runs.clear();
        run_ = nullptr;
    }

    LineSource source_;
    const RunSink& sink_;
    bool describe_; // the steps get their descriptions for people (Step::what)
    int runsRead_ = 0;
    // The last four lines that are not blank: a line read stays valid while three more are read.
    std::array<std::string, 4> ring_;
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
    std::string mustWhy_;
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
    void CheckHostEnd(std::string_view line)
    {
        // The text the three ending lines begin with, from the table: most lines fail on it.
        static const std::string_view opening = [] {
            std::string_view a = FormOf(Line::HOST_FATAL_SIGNAL).pattern;
            for (Line other : {Line::HOST_SIGNAL_STOP_TASK, Line::HOST_TRACE_LIMIT}) {
                std::string_view b = FormOf(other).pattern;
                std::size_t n = 0;
                while (n < a.size() && n < b.size() && a[n] == b[n])
                    ++n;
                a = a.substr(0, n);
            }
            return a.substr(0, a.find('%'));
        }();
        if (line.size() < opening.size() || line[1] != opening[1] ||
            line[opening.size() - 2] != opening[opening.size() - 2] || !StartsWith(line, opening))
            return;
        Fields f;
        Run::HostEnd end;
        end.line = lineNo_;
        if (Match(line, Line::HOST_FATAL_SIGNAL, &f))
            end.kind = Run::HostEnd::FatalSignal;
        else if (Match(line, Line::HOST_SIGNAL_STOP_TASK, &f))
            end.kind = Run::HostEnd::SecondStop;
        else if (Match(line, Line::HOST_TRACE_LIMIT, &f))
            end.kind = Run::HostEnd::TraceLimit;
        else
            return;
        end.value = f.n[0];
        end.task = f.n.size() > 1 ? static_cast<int>(f.n[1]) : -1;
        throw HostEnded{end};
    }

    // The next line that is not blank; false at the end of the text.
    bool Next(std::string_view& line)
    {
        kind_.reset();
        while (!ended_) {
            std::string& text = ring_[ringPos_];
            LineSource::Got got = source_.Get(text);
            if (got == LineSource::Got::End) {
                ended_ = true;
                break;
            }
            lineNo_ = static_cast<int>(++count_);
            if (got == LineSource::Got::TooLong)
                throw BadTrace{lineNo_,
                               "line " + std::to_string(lineNo_) + " is longer than " +
                                   std::to_string(kMaxLineBytes) +
                                   " bytes, more than any line of a trace",
                               false, true};
            if (count_ > kMaxLines)
                throw BadTrace{lineNo_,
                               "the input goes on beyond " + std::to_string(kMaxLines) +
                                   " lines, more than a trace holds",
                               false, true};
            if (!text.empty() && text.back() == '\r') // written on Windows
                text.pop_back();
            // An editor may put a byte-order mark before the first line, as it may end lines
            // with CR LF; both are read past alike.
            if (count_ == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0)
                text.erase(0, 3);
            if (Blank(text))
                continue; // the slot is used again
            ringPos_ = (ringPos_ + 1) % ring_.size();
            lastLine_ = lineNo_;
            line = text;
            if (inBody_)
                CheckHostEnd(line);
            return true;
        }
        lineNo_ = lastLine_;
        return false;
    }

    // After a line that does not read: whether only blank lines follow it, so that it is the
    // last line of the text.
    bool OnlyBlankFollows()
    {
        std::string text;
        while (count_ <= kMaxLines) {
            LineSource::Got got = source_.Get(text);
            ++count_;
            if (got == LineSource::Got::End)
                return true;
            if (got == LineSource::Got::TooLong || !Blank(text))
                return false;
        }
        return false;
    }

    // Matches line against the grammar's entry of kind; a line that matches but holds a number
    // out of its range or an overlong text is damage, and reading stops there.
    bool Match(std::string_view line, Line kind, Fields* f)
    {
        // The line being run is known by its kind already: it matches no other, and its fields
        // are the ones its classification captured.
        if (kind_ && *kind_ != kind)
            return false;
        std::string why;
        Verdict verdict;
        if (kind_ && line.data() == classifiedLine_) {
            verdict = CheckFields(kind, classified_, &why);
            if (verdict == Verdict::Match && f != nullptr)
                *f = classified_;
        } else {
            verdict = MatchLine(kind, line, f, &why);
        }
        if (verdict == Verdict::BadField)
            Garbled(line, why);
        return verdict == Verdict::Match;
    }

    // The fields of the line being run, which its classification captured; a number out of
    // its range or an overlong text is damage.
    const Fields& Taken(std::string_view line)
    {
        std::string why;
        if (CheckFields(*kind_, classified_, &why) == Verdict::BadField)
            Garbled(line, why);
        return classified_;
    }

    bool Is(std::string_view line, Line kind)
    {
        return Match(line, kind, nullptr);
    }

    // A buffer text is the 16 slots of the buffer, shorter only where a message 0 among the
    // index filled slots ends it.
    void BufferText(std::string_view line, int at, std::string_view text, int64_t index)
    {
        constexpr auto kSlots = static_cast<std::size_t>(kBufferSlots);
        if (text.size() > kSlots ||
            (text.size() < kSlots && static_cast<int64_t>(text.size()) >= index))
            Garbled(line,
                    "the buffer text " + Quote(text) + " is not the buffer's " +
                        std::to_string(kBufferSlots) + " slots",
                    at);
    }

    // Reading stops at line at (0: the line being read), which is line.
    [[noreturn]] void Garbled(std::string_view line, std::string_view expected, int at = 0)
    {
        throw BadTrace{at > 0 ? at : lineNo_,
                       "garbled line " + Quote(line) + ": " + std::string(expected), false};
    }

    [[noreturn]] void CutOff(std::string_view where)
    {
        std::string message = "the trace is cut off " + std::string(where);
        if (source_.NulTailAt() >= 0)
            message += " (NUL bytes from byte " + std::to_string(source_.NulTailAt()) +
                       " to the end: its program was killed while it wrote the file)";
        throw BadTrace{lastLine_, message, true};
    }

    void Fail(const BadTrace& bad)
    {
        std::string message = bad.message;
        int line = bad.line;
        // Every trace line begins with its newline, so a trace cut in the middle of a line ends
        // in a piece of one: a last line that does not read is taken as that.
        if (!bad.atEnd && !bad.limit && !ended_ && bad.line == lastLine_ && lastLine_ > 0 &&
            !trace_.footer && OnlyBlankFollows())
            message = "the trace is cut off in the middle of its last line " +
                      Quote(ring_[(ringPos_ + ring_.size() - 1) % ring_.size()]);
        if (run_ != nullptr && !run_->complete) {
            message += "; run " + std::to_string(run_->number) + " is incomplete";
            run_->lastLine = std::max(run_->firstLine, line - 1);
            run_->buffer = buffer_;
        }
        trace_.error = TraceError{line, message};
    }

    void ReadFile()
    {
        std::string_view line;
        if (!Next(line))
            throw BadTrace{1, "not a coopkernel trace: the file is empty", false};
        if (!Is(line, Line::FILE_START))
            throw BadTrace{lineNo_,
                           "not a coopkernel trace: it should begin with \" --- START OF FILE "
                           "---\", not " +
                               Quote(line),
                           false};
        if (!Next(line))
            CutOff("in its header");
        if (Trim(line).size() > kBuiltText)
            Garbled(line, "the build date and time are longer than " + std::to_string(kBuiltText) +
                              " characters");
        trace_.built = Printable(Trim(line));
        if (!Next(line))
            CutOff("in its header");
        if (!Is(line, Line::START_OS))
            Garbled(line, "expected \" Start OS ... \" after the build date");

        inBody_ = true;
        try {
            ReadBody();
        } catch (const HostEnded& ended) {
            // The program ended by the host's line: the footer follows it, and nothing more.
            inBody_ = false;
            if (run_ != nullptr && !run_->complete) {
                run_->hostEnd = ended.end;
                run_->lastLine = ended.end.line;
                run_->buffer = buffer_;
            }
            if (!Next(line))
                CutOff("after the line that ended its program: the line \" --- END OF FILE "
                       "---\" is missing");
            if (!Is(line, Line::FILE_END))
                Garbled(line, "expected \" --- END OF FILE ---\" after the line that ended the "
                              "program");
        }
        inBody_ = false;
        trace_.footer = true;
        if (Next(line))
            Garbled(line, "nothing may follow \" --- END OF FILE ---\"");
    }

    // The runs and the footer.
    void ReadBody()
    {
        std::string_view line;
        for (;;) {
            if (!Next(line)) {
                if (runsRead_ == 0)
                    CutOff("before its first run");
                CutOff("after run " + std::to_string(runsRead_) +
                       ": the line \" --- END OF FILE ---\" is missing");
            }
            if (Is(line, Line::FILE_END))
                break;
            if (!Is(line, Line::EXECUTE_ENTRY))
                Garbled(line, "expected the start of a run or \" --- END OF FILE ---\"");
            ReadRun();
        }
    }

    void ReadRun()
    {
        HandOver();
        trace_.runs.emplace_back();
        run_ = &trace_.runs.back();
        run_->number = ++runsRead_;
        trace_.runCount = static_cast<std::size_t>(runsRead_);
        run_->firstLine = lineNo_;
        // The kernel's current task as the run before left it (0 at program start), which the
        // run's first jump-message dump shows before the reset.
        carriedCurrent_ = runsRead_ == 1 ? 0 : current_;
        current_ = -1;
        where_ = Where::Off;
        idle_ = false;
        ticks_ = 0;
        buffer_.clear();
        unconfirmed_.reset();
        pendingTake_.reset();
        run_->carriedOver = states_;
        started_.fill(false);
        sems_.fill(0);
        semDump_.reset();
        messages_ = 0;
        slots_.clear();
        dumpDue_.reset();
        executeOver_ = false;
        terminateDue_ = false;
        must_.clear();
        prev_ = Line::EXECUTE_ENTRY; // read by the caller
        setjmpPrev_.reset();
        toStart_ = 0;
        expiries_.clear();
        AddStep(StepKind::Execute, -1, [&] { return std::string("OS_Execute entered"); });

        std::string_view line;
        Fields f;
        for (;;) {
            if (!Next(line))
                CutOff("inside run " + std::to_string(run_->number));
            if (Match(line, Line::ERROR_CODE, &f)) {
                if (semDump_)
                    SemDumpSeen(line, -1, false);
                CountsConfirmed(line);
                break;
            }
            if (dumpDue_ &&
                !StartsWith(
                    line,
                    TrimRight(FormOf(Line::MSGBUF_OPEN)
                                  .pattern.substr(0, FormOf(Line::MSGBUF_OPEN).pattern.find('%')))))
                Garbled(line, "the message " +
                                  std::string(dumpDue_ == Line::POST_MESSAGE ? "post" : "take") +
                                  " of line " + std::to_string(dueLine_) +
                                  " must be followed by its buffer dump");
            if (terminateDue_ && !Is(line, Line::TERMINATE))
                Garbled(line, "the host stopped the run, but OS_Terminate does not follow");
            terminateDue_ = false;
            std::optional<Line> kind = Classify(line, &classified_);
            if (!must_.empty()) {
                if (!kind || std::find(must_.begin(), must_.end(), *kind) == must_.end())
                    Garbled(line, mustWhy_);
                must_.clear();
            }
            if (!expiries_.empty() && kind != Line::TIMER_EXPIRY)
                MissingExpiry(line);
            // A line that is no kernel line is matched against none: it is an application's,
            // or damage, which RunLine tells apart.
            kind_ = kind ? kind : Line::NONE;
            classifiedLine_ = line.data();
            RunLine(line);
            prev_ = kind;
        }
        run_->errorCode = static_cast<int>(f.n[0]);
        CheckResult(line);
        if (!Next(line))
            CutOff("before the end of run " + std::to_string(run_->number));
        if (!Is(line, Line::TERMINATED))
            Garbled(line, "expected \" OS terminated ... quit: q \" after the error code");
        run_->complete = true;
        run_->lastLine = lineNo_;
        run_->buffer = buffer_;
    }

    // After setjmp's line and its jump message in OS_Execute: the first return starts the
    // kernel's reset; every later one comes from a jump, which only a start-up jump, OS_Terminate
    // and an exception write a line for (the interrupt side's overflow jumps, with a jump
    // message printed as OSJ_?, write none). Then the next task starts, or the run ends.
    void AfterSetjmp(std::string_view line, int jm)
    {
        if (jm == 0) {
            if (setjmpPrev_ != Line::EXECUTE_ENTRY)
                Garbled(line, "the kernel starts up again inside a run");
            Must({Line::INIT_ALL}, "the kernel's reset does not follow its start-up");
            return;
        }
        if (jm != -1 && setjmpPrev_ != Line::TASK_INIT_JUMP && setjmpPrev_ != Line::TERMINATE &&
            setjmpPrev_ != Line::CP_ERR)
            Garbled(line, "a return to OS_Execute that no jump line led to");
        if (toStart_ > 0)
            Must({Line::INITCALL_TASK}, "the next task's start does not follow");
        else if (jm == -1)
            Must({Line::CP_ERR}, "the interrupt side's overflow is not raised as an exception");
        else
            Must({Line::TERMINATE_OS}, "OS_Execute does not end the run");
    }

    [[noreturn]] void MissingExpiry(std::string_view line)
    {
        Garbled(line, "the tick's timer dump shows the timer of task " +
                          std::to_string(expiries_.front()) +
                          " at 1, but its expiry line does not follow");
    }

    // A number that disagrees with what the model predicts is damage.
    void Expect(std::string_view line, std::string_view what, int64_t expected, int64_t found)
    {
        if (expected != found)
            Garbled(line, std::string(what) + ": expected " + std::to_string(expected) +
                              ", found " + std::to_string(found));
    }

    // A count that a line shows (line, the line being read unless at names an earlier one that
    // one call of the kernel began writing at group, when appEpoch_ stood at epoch) against the
    // model's. silentOk: a service that writes no line can leave the value shown.
    void See(KernelCount& count, uint64_t& seen, std::string_view what, int64_t printed,
             std::string_view line, bool silentOk)
    {
        See(count, seen, what, printed, line, silentOk, lineNo_, group_, appEpoch_);
    }
    void See(KernelCount& count, uint64_t& seen, std::string_view what, int64_t printed,
             std::string_view line, bool silentOk, int at, int group, uint64_t epoch)
    {
        std::optional<CountRefusal> refused =
            count.Seen(printed, at, line, group, seen != epoch, silentOk);
        seen = epoch;
        if (refused)
            Refuse(line, at, what, *refused);
        SyncCounts();
    }

    // The kernel sets a count at a step it writes no line for: a reset or a scheduling pass.
    void SetCount(KernelCount& count, uint64_t& seen, std::string_view what, uint32_t value,
                  std::string_view line)
    {
        std::optional<CountRefusal> refused = count.Set(value);
        seen = appEpoch_;
        if (refused)
            Refuse(line, lineNo_, what, *refused);
        SyncCounts();
    }

    [[noreturn]] void Refuse(std::string_view line, int at, std::string_view what,
                             const CountRefusal& r)
    {
        std::string message = std::string(what) + ": expected " + std::to_string(r.expected) +
                              ", found " + std::to_string(r.found);
        if (r.unconfirmed)
            message += ", a value that no later line shows";
        if (r.line > 0 && r.line != at)
            throw BadTrace{r.line, "garbled line " + Quote(r.text) + ": " + message, false};
        throw BadTrace{at, "garbled line " + Quote(line) + ": " + message, false};
    }

    // At the end of a run: every count changed without a line must have been shown again.
    void CountsConfirmed(std::string_view line)
    {
        std::optional<CountRefusal> refused = notify_.Unconfirmed();
        if (refused)
            Refuse(line, lineNo_, "OS.NotifyCount", *refused);
        refused = tick_.Unconfirmed();
        if (refused)
            Refuse(line, lineNo_, "OS.TickCount", *refused);
        for (int i = 0; i < kSemaphores; ++i) {
            refused = semCounts_[i].Unconfirmed();
            if (refused)
                Refuse(line, lineNo_, SemName(i), *refused);
        }
    }

    static std::string_view SemName(int i)
    {
        static const std::array<std::string, kSemaphores> names = [] {
            std::array<std::string, kSemaphores> n;
            for (int k = 0; k < kSemaphores; ++k)
                n[k] = "OS.Semaphore[" + std::to_string(k) + "]";
            return n;
        }();
        return names[i];
    }

    // The views' picture of the counts follows the model.
    void SyncCounts()
    {
        for (int i = 0; i < kSemaphores; ++i)
            sems_[i] = static_cast<int>(semCounts_[i].Value());
        ticks_ = static_cast<int>(tick_.Printed());
    }

    // A semaphore dump that a signal wrote before its line, or one the application wrote: the
    // counts it shows against the model's, the signalled one raised by the signal first.
    void SemDumpSeen(std::string_view line, int signalled, bool fromIsr)
    {
        SemDump d = std::move(*semDump_);
        semDump_.reset();
        if (signalled >= 0) {
            // The count that rose by one is the signalled one; where none did, a service that
            // writes no line set it before the signal.
            auto raised = [&](int i) {
                const int64_t before = semCounts_[i].Value();
                return d.counts[i] == (fromIsr && before == 255 ? 255 : before + 1);
            };
            if (!raised(signalled))
                for (int i = 0; i < kSemaphores; ++i)
                    if (raised(i))
                        Garbled(line, "the semaphore dump before it shows semaphore " +
                                          std::to_string(i) + " signalled, not " +
                                          std::to_string(signalled));
            KernelCount& c = semCounts_[signalled];
            if (!(fromIsr && c.Value() == 255)) // the interrupt side saturates at 255
                c.Add(1);
        }
        for (int i = 0; i < kSemaphores; ++i)
            See(semCounts_[i], semSeen_[i], SemName(i), d.counts[i], d.text,
                d.counts[i] <= (i == signalled ? 255 : 254), d.line, d.group, d.epoch);
        if (!run_->steps.empty())
            Restate(); // the step the dump came after shows the counts it showed
    }

    // A 32-bit count as printed with %d, back to its bits.
    static uint32_t Bits(int64_t printed)
    {
        return static_cast<uint32_t>(static_cast<int32_t>(printed));
    }

    // A timer a dump shows against the model's: the same, or 0 for the current task, whose
    // OS_ClearTimer writes no line; an unknown one is learnt. The dump's value is kept.
    void TimerShown(std::string_view line, int task, int64_t printed)
    {
        const uint32_t shown = Bits(printed);
        if (timers_[task] && *timers_[task] != shown && !(shown == 0 && task == current_))
            Expect(line, "the timer of task " + std::to_string(task),
                   static_cast<int32_t>(*timers_[task]), printed);
        timers_[task] = shown;
    }

    // The kinds of line that must come next.
    void Must(std::initializer_list<Line> kinds, std::string why)
    {
        must_.assign(kinds);
        mustWhy_ = std::move(why);
    }

    // The result line must agree with how the run ended: OS_Execute returned, and the code is
    // that of the last exception printed, or 0 after an OS_Terminate.
    void CheckResult(std::string_view line)
    {
        if (!executeOver_)
            Garbled(line, "the result of a run that OS_Execute did not end");
        int code = *run_->errorCode;
        std::string_view name = PrintedExceptionName(code);
        if (code == 0 && run_->terminations.empty() &&
            (run_->exceptions.empty() || run_->exceptions.back().name != "ERR_VOID"))
            Garbled(line, "code 0, but the run shows no OS_Terminate");
        if (code != 0 && (run_->exceptions.empty() || run_->exceptions.back().name != name))
            Garbled(line, "code " + std::to_string(code) + ", but the run's last exception is " +
                              (run_->exceptions.empty() ? std::string("none")
                                                        : run_->exceptions.back().name));
        // The result tells the code of the exception that ended the run.
        if (code != 0 && !run_->exceptions.empty()) {
            Exception& last = run_->exceptions.back();
            last.code = code;
            if (code == k_ERR_ISR_NOTIFY_OVFL)
                last.raisedBy = "OS_Execute, after OS_Notify_ISR overflowed";
            else if (code == k_ERR_ISR_SEM_OVFL)
                last.raisedBy = "OS_Execute, after OS_SignalSem_ISR overflowed";
        }
    }

    // The code of an exception and what raised it, from its name and the lines before it.
    void RaisedBy(Exception& e)
    {
        const std::string task = "task " + std::to_string(e.task);
        const bool inTask = where_ == Where::Task;
        if (e.name != PrintedExceptionName(-1)) {
            for (int code = 0; code < 256; ++code)
                if (PrintedExceptionName(code) == e.name) {
                    e.code = code;
                    break;
                }
        }
        switch (e.code) {
        case k_ERR_VOID:
            e.raisedBy = "OS_Exception called with code 0";
            return;
        case k_ERR_TASK_RETURN:
            e.raisedBy = "OS_Execute: the function of " + task + " returned";
            return;
        case k_ERR_EVENT_NOTIFY:
            e.raisedBy = prev_ == Line::SIGNAL_SEM ? "OS_SignalSem of " + task
                         : prev_ == Line::DUMP_CLOSE
                             ? "OS_PostMessage of " + task
                             : "OS_StartTask or OS_StartBackgroundTask of " + task;
            return;
        case k_ERR_ALL_TASKS_BLOCKED:
            e.raisedBy = "the scheduler: no task to resume and none waiting";
            return;
        case k_ERR_SEM_OVFL:
            e.raisedBy = "OS_SignalSem of " + task;
            return;
        case k_ERR_MSGBUF_OVFL:
            e.raisedBy = "OS_PostMessage of " + task + " into a full buffer";
            return;
        case k_ERR_FRAME_OVFL:
            e.raisedBy = "the switch point of " + task;
            return;
        default:
            break;
        }
        // "ERR_?": after an interrupt-side overflow's jump OS_Execute raises it (code 8 or 9,
        // which the run's result tells); otherwise a service was given a bad ID.
        if (prev_ == Line::CP_OSJ && where_ == Where::Off) {
            e.raisedBy = "OS_Execute, after an interrupt-side overflow";
        } else {
            e.code = k_ERR_BAD_ID;
            e.raisedBy = inTask ? "a service call of " + task +
                                      " with a task ID above 3 or a semaphore ID above 4"
                                : "OS_SignalSem_ISR in a hook, with a semaphore ID above 4";
        }
    }

    std::string ExceptionFromName(std::string_view name, std::string_view line)
    {
        name = Trim(name);
        if (!IsExceptionName(name))
            Garbled(line, "no exception is printed as " + Quote(name));
        return std::string(name);
    }

    void JumpFromName(std::string_view name, std::string_view line)
    {
        if (!JumpMessageCode(name))
            Garbled(line, "no jump message is printed as " + Quote(Trim(name)));
    }

    // A cur[%d] field must name the task the kernel has as current; before the kernel's reset
    // in a run the reader does not know it yet.
    void Current(int64_t cur, std::string_view line)
    {
        int task = TaskId(cur, line);
        if (current_ >= 0 && task != current_)
            Garbled(line, "cur[" + std::to_string(task) + "], but task " +
                              std::to_string(current_) + " is the current task");
    }

    // Control must be where a line says it is.
    void At(std::string_view line, std::initializer_list<Where> places, std::string_view what)
    {
        for (Where w : places)
            if (where_ == w)
                return;
        Garbled(line, std::string(what));
    }

    int TaskId(int64_t id, std::string_view line)
    {
        if (id < 0 || id >= kTasks)
            Garbled(line, "task ID " + std::to_string(id) + " is not 0 to 3");
        return static_cast<int>(id);
    }

    // Adds a step; its description, what(), is made only for views that show it.
    template <typename Describe> Step& AddStep(StepKind kind, int task, Describe&& what)
    {
        Step step;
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
        run_->steps.push_back(std::move(step));
        run_->lastLine = lineNo_;
        return run_->steps.back();
    }

    // Keeps the last step's picture of the task states up to date after a change.
    void Restate()
    {
        Step& step = run_->steps.back();
        step.states = Shown();
        step.current = current_;
        step.semaphores = sems_;
        step.messages = messages_;
    }

    // The task states as the model shows them: a state carried over from the run before
    // counts as not started until this run starts the task, so no two tasks run at once.
    std::array<uint8_t, kTasks> Shown() const
    {
        std::array<uint8_t, kTasks> shown = states_;
        for (int i = 0; i < kTasks; ++i)
            if (!started_[i])
                shown[i] = kNotStarted;
        return shown;
    }

    std::string TaskName(int task)
    {
        return "task " + std::to_string(task);
    }

    void Resume(int task, ResumeKind kind, std::string_view line)
    {
        At(line, {Where::Scheduler}, "a task resumed outside the scheduler's pass");
        uint8_t state = Shown()[task];
        bool resumable =
            kind == ResumeKind::RoundRobin ? state == kRdy : state >= kRdyHi && state <= kRdyOnMsg;
        if (!resumable)
            Garbled(line, "task " + std::to_string(task) + " is " + std::string(StateName(state)) +
                              ", not one the " +
                              (kind == ResumeKind::RoundRobin ? "round robin" : "event priority") +
                              " resumes");
        // The pass serves the lowest task ready with event priority, and the round robin the
        // first ready task after its pointer.
        const std::array<uint8_t, kTasks> shown = Shown();
        if (kind == ResumeKind::EventPriority) {
            for (int i = 0; i < task; ++i)
                if (shown[i] >= kRdyHi && shown[i] <= kRdyOnMsg)
                    Expect(line, "the task resumed by event priority", i, task);
        } else if (roundRobin_ >= -1) {
            const int from = roundRobin_ < 0 || roundRobin_ >= kTasks ? -1 : roundRobin_;
            for (int k = 1; k <= kTasks; ++k) {
                const int i = (from + k + kTasks) % kTasks;
                if (shown[i] == kRdy) {
                    if (roundRobin_ != -1 || i == task)
                        Expect(line, "the task resumed by round robin", i, task);
                    break;
                }
            }
            roundRobin_ = task;
        }
        Resumption r;
        r.task = task;
        r.kind = kind;
        r.ticks = ticks_;
        r.line = lineNo_;
        uint8_t before = states_[task];
        r.jumpMessage = before == kRdyOnTmr ? 4 : 1;
        switch (before) {
        case kRdy:
            r.cause = ReadyCause::RoundRobin;
            break;
        case kRdyHi:
            r.cause = ReadyCause::Started;
            break;
        case kRdyOnTmr:
            r.cause = ReadyCause::Timer;
            break;
        case kRdyOnSem:
            r.cause = ReadyCause::Semaphore;
            break;
        case kRdyOnMsg:
            r.cause = ReadyCause::Message;
            break;
        default:
            r.cause = ReadyCause::Unknown;
        }
        states_[task] = kRun;
        current_ = task;
        jumpMessage_ = r.jumpMessage;
        r.step = run_->steps.size();
        // The scheduler's step, before the task runs.
        AddStep(StepKind::Resume, task, [&] {
            return TaskName(task) + " resumed by " +
                   (kind == ResumeKind::EventPriority ? "event priority" : "round robin") +
                   " with " + std::string(JumpMessageName(r.jumpMessage));
        });
        where_ = Where::Task;
        run_->resumptions.push_back(r);
        unconfirmed_ = run_->resumptions.size() - 1;
    }

    // Whether a task dump's state agrees with the one the lines before made: the same, or the
    // timed form of a wait whose line does not tell whether it has a timeout.
    static bool Agrees(uint8_t model, uint8_t dumped)
    {
        return model == dumped || (model == kWait && dumped == kDelyMsg) ||
               (model == kWaitSem && dumped == kDelySem);
    }

    // A dispatch readies a task that waits in one of the given states.
    void Waiting(int task, std::initializer_list<uint8_t> states, std::string_view line)
    {
        At(line, {Where::Scheduler}, "a dispatch outside the scheduler's pass");
        uint8_t state = Shown()[task];
        for (uint8_t s : states)
            if (state == s)
                return;
        Garbled(line, "task " + std::to_string(task) + " is " + std::string(StateName(state)) +
                          ", not waiting for this event");
    }

    template <typename Describe> void Dispatched(int task, uint8_t state, Describe&& what)
    {
        states_[task] = state;
        AddStep(StepKind::Dispatch, task, [&] { return TaskName(task) + " " + what(); });
    }

    void Took(int task, int value)
    {
        if (pendingTake_) {
            Message& take = run_->takes[*pendingTake_];
            take.task = task;
            take.value = value;
            Step& step = run_->steps[take.step];
            step.task = task;
            if (describe_)
                step.what = TaskName(task) + " takes message " + Letter(value);
            pendingTake_.reset();
        }
    }

    // The message whose count in the buffer text fell from before to after, or -1.
    static int Removed(const std::string& before, const std::string& after)
    {
        for (unsigned char c : before)
            if (c != 'x' && std::count(before.begin(), before.end(), c) >
                                std::count(after.begin(), after.end(), c))
                return c;
        return -1;
    }

    void RunLine(std::string_view line)
    {
        Fields f;
        group_ = lineNo_;
        if (semDump_ && kind_ != Line::SIGNAL_SEM && kind_ != Line::SIGNAL_ISR_SEM)
            SemDumpSeen(line, -1, false);
        if (where_ == Where::Task)
            ++appEpoch_; // the task's code ran up to this line
        if (!line.empty() && line[0] == '{' && StartsWith(line, "{ CP_")) {
            TopDump(line);
            return;
        }
        switch (*kind_) {
        case Line::IDLE_LOOP: {
            f = Taken(line);
            At(line, {Where::Idle}, "an idle-loop line outside the idle loop");
            idleCount_ = f.n[0];
            See(notify_, notifySeen_, "OS.NotifyCount", f.n[0], line, f.n[0] <= 25);
            if (idleCount_ != 0)
                Must({Line::IDLE_EXIT}, "an event was notified, but the idle loop does not end");
            ++run_->idleLines;
            Step& last = run_->steps.back();
            if (last.kind == StepKind::IdleLines) {
                ++last.lines;
                if (describe_)
                    last.what = std::to_string(last.lines) + " idle-loop lines";
            } else {
                AddStep(StepKind::IdleLines, -1, [&] { return std::string("1 idle-loop line"); });
            }
            return;
        }
        case Line::SCHEDULE_ENTRY: {
            f = Taken(line);
            At(line, {Where::Task}, "the scheduler entered while no task runs");
            Current(f.n[0], line);
            int cur = TaskId(f.n[0], line);
            current_ = cur;
            See(notify_, notifySeen_, "OS.NotifyCount", f.n[1], line, f.n[1] <= 25);
            // Once start-up is over, the pass that follows clears the count; a tick at the
            // scheduler's entry comes before that and is not counted.
            if (toStart_ == 0)
                SetCount(notify_, notifySeen_, "OS.NotifyCount", 0, line);
            where_ = Where::Scheduler;
            if (states_[cur] == kRun)
                states_[cur] = kRdy; // a task that passes a switch point without waiting
            jumpMessage_ = 0;        // the switch point's setjmp returned directly
            AddStep(StepKind::Schedule, cur,
                    [&] { return std::string("scheduler entered from " + TaskName(cur)); });
            return;
        }
        case Line::RESUME_EVENT_PRIO: {
            f = Taken(line);
            Resume(TaskId(f.n[0], line), ResumeKind::EventPriority, line);
            return;
        }
        case Line::RESUME_RR: {
            f = Taken(line);
            Resume(TaskId(f.n[0], line), ResumeKind::RoundRobin, line);
            return;
        }
        case Line::DISPATCH_TIMER_EXP: {
            f = Taken(line);
            int task = TaskId(f.n[1], line);
            if (f.n[0] != f.n[1])
                Garbled(line, "the expired timer and the readied task differ");
            Waiting(task, {kDelay, kDelySem, kDelyMsg, kWait, kWaitSem}, line);
            Dispatched(task, kRdyOnTmr, [&] { return std::string("ready: its timer ran out"); });
            return;
        }
        case Line::DISPATCH_MSG_TIMED:
        case Line::DISPATCH_MSG_FOUND: {
            f = Taken(line);
            int task = TaskId(f.n[1], line);
            int msg = static_cast<int>(f.n[0]);
            Waiting(task, {kWait, kDelyMsg}, line);
            if (!pendingTake_)
                Garbled(line, "a message dispatched that no lookup found");
            if (events_[task] != msg)
                Garbled(line, "task " + std::to_string(task) + " waits for message " +
                                  std::to_string(events_[task]) + ", not " + std::to_string(msg));
            Took(task, msg);
            if (Is(line, Line::DISPATCH_MSG_TIMED))
                timers_[task] = 0u;
            Dispatched(task, kRdyOnMsg,
                       [&] { return std::string("ready: took message " + Letter(msg)); });
            return;
        }
        case Line::DISPATCH_SEM_TIMED:
        case Line::DISPATCH_SEM_SIGNALED: {
            f = Taken(line);
            int task = TaskId(f.n[1], line);
            Waiting(task, {kWaitSem, kDelySem}, line);
            if (events_[task] >= 0 && events_[task] < kSemaphores) {
                const int sem = static_cast<int>(events_[task]);
                if (semCounts_[sem].Value() == 0 && semSeen_[sem] == appEpoch_)
                    Garbled(line, "task " + std::to_string(task) + " takes semaphore " +
                                      std::to_string(sem) + ", whose count is 0");
                semCounts_[sem].Add(-1);
                See(semCounts_[sem], semSeen_[sem], SemName(sem), f.n[0], line, f.n[0] <= 253);
            }
            if (Is(line, Line::DISPATCH_SEM_TIMED))
                timers_[task] = 0u;
            Dispatched(task, kRdyOnSem, [&] { return std::string("ready: took its semaphore"); });
            return;
        }
        case Line::GET_EMPTY: {
            AddStep(StepKind::BufferMiss, -1,
                    [&] { return std::string("message lookup: buffer empty"); });
            return;
        }
        case Line::GET_NOMSG: {
            f = Taken(line);
            // In the scheduler's pass only the dispatch of a message wait looks messages up.
            if (where_ == Where::Scheduler) {
                bool waited = false;
                for (int i = 0; i < kTasks; ++i)
                    waited |=
                        (Shown()[i] == kWait || Shown()[i] == kDelyMsg) && events_[i] == f.n[0];
                if (!waited)
                    Garbled(line, "no task waits for message " + std::to_string(f.n[0]));
            }
            AddStep(StepKind::BufferMiss, -1, [&] {
                return std::string("message lookup: no " + Letter(static_cast<int>(f.n[0])));
            });
            return;
        }
        case Line::GET_SUCCESS: {
            Message take;
            take.step = run_->steps.size();
            take.line = lineNo_;
            take.ticks = ticks_;
            take.task = where_ == Where::Task ? current_ : -1;
            take.value = -1;
            dumpDue_ = Line::GET_SUCCESS;
            dueLine_ = lineNo_;
            run_->takes.push_back(take);
            pendingTake_ = run_->takes.size() - 1;
            AddStep(StepKind::Take, take.task, [&] {
                return std::string(
                    (take.task >= 0 ? TaskName(take.task) + " takes" : std::string("took")) +
                    " a message");
            });
            return;
        }
        case Line::POST_MESSAGE: {
            f = Taken(line);
            Message post;
            post.step = run_->steps.size();
            post.line = lineNo_;
            post.task = current_;
            post.value = static_cast<int>(f.n[0]);
            post.ticks = ticks_;
            dumpDue_ = Line::POST_MESSAGE;
            dueLine_ = lineNo_;
            slots_.emplace_back(post.value, static_cast<int>(run_->posts.size()));
            notify_.Add(1);
            run_->posts.push_back(post);
            AddStep(StepKind::Post, current_, [&] {
                return std::string(TaskName(current_) + " posts " + Letter(post.value));
            });
            return;
        }
        case Line::TIMER_EXPIRY: {
            f = Taken(line);
            int task = TaskId(f.n[0], line);
            if (expiries_.empty())
                Garbled(line, "the timer of task " + std::to_string(task) +
                                  " expires, but the tick's dump did not show it at 1");
            if (expiries_.front() != task)
                MissingExpiry(line);
            expiries_.erase(expiries_.begin());
            AddStep(StepKind::TimerExpiry, task,
                    [&] { return std::string("timer of " + TaskName(task) + " reached 0"); });
            return;
        }
        case Line::WAIT_TIMER: {
            f = Taken(line);
            Current(f.n[0], line);
            int task = TaskId(f.n[0], line);
            states_[task] = kDelay;
            timers_[task] = Bits(f.n[1]);
            AddStep(StepKind::Service, task, [&] {
                return std::string(TaskName(task) + " waits " + std::to_string(f.n[1]) + " ticks");
            });
            return;
        }
        case Line::WAIT_MESSAGE: {
            f = Taken(line);
            Current(f.n[0], line);
            int task = TaskId(f.n[0], line);
            states_[task] = kWait; // or DELY_MSG: the next task dump tells
            events_[task] = f.n[1];
            timers_[task].reset(); // set only by a wait with a timeout
            AddStep(StepKind::Service, task, [&] {
                return std::string(TaskName(task) + " waits for message " +
                                   Letter(static_cast<int>(f.n[1])));
            });
            return;
        }
        case Line::WAIT_SEM: {
            f = Taken(line);
            Current(f.n[0], line);
            int task = TaskId(f.n[0], line);
            states_[task] = kWaitSem; // or DELY_SEM: the next task dump tells
            events_[task] = f.n[1];
            timers_[task].reset(); // set only by a wait with a timeout
            AddStep(StepKind::Service, task, [&] {
                return std::string(TaskName(task) + " waits for semaphore " +
                                   std::to_string(f.n[1]));
            });
            return;
        }
        case Line::STOP_TASK:
        case Line::STOP_CURRENT_TASK: {
            f = Taken(line);
            if (line.find("CURRENT") != std::string_view::npos)
                Current(f.n[0], line);
            int task = TaskId(f.n[0], line);
            states_[task] = kStop;
            AddStep(StepKind::Service, task,
                    [&] { return std::string(TaskName(task) + " stopped"); });
            return;
        }
        case Line::START_TASK: {
            f = Taken(line);
            int task = TaskId(f.n[0], line);
            states_[task] = kRdyHi;
            notify_.Add(1);
            AddStep(StepKind::Service, task,
                    [&] { return std::string(TaskName(task) + " started (event priority)"); });
            return;
        }
        case Line::START_BACKGROUND_TASK: {
            f = Taken(line);
            int task = TaskId(f.n[0], line);
            states_[task] = kRdy;
            notify_.Add(1);
            AddStep(StepKind::Service, task,
                    [&] { return std::string(TaskName(task) + " started (round robin)"); });
            return;
        }
        case Line::SET_TIMER: {
            f = Taken(line);
            Current(f.n[0], line);
            int task = TaskId(f.n[0], line);
            timers_[task] = Bits(f.n[1]);
            AddStep(StepKind::Service, task, [&] {
                return std::string(TaskName(task) + " sets its timer to " + std::to_string(f.n[1]));
            });
            return;
        }
        case Line::PEEK_MESSAGE: {
            f = Taken(line);
            Current(f.n[0], line);
            int task = TaskId(f.n[0], line);
            AddStep(StepKind::Service, task, [&] {
                return std::string(TaskName(task) + " counts messages " +
                                   Letter(static_cast<int>(f.n[1])));
            });
            return;
        }
        case Line::SIGNAL_SEM:
        case Line::SIGNAL_ISR_SEM: {
            f = Taken(line);
            Signal s;
            s.step = run_->steps.size();
            s.line = lineNo_;
            s.semaphore = static_cast<int>(f.n[0]);
            s.count = static_cast<int>(f.n[1]);
            s.fromIsr = line.find("_ISR_") != std::string_view::npos;
            if (!semDump_)
                Garbled(line, "the signal's semaphore dump does not come before it");
            SemDumpSeen(line, s.semaphore, s.fromIsr);
            notify_.Add(1);
            // The signal writes its semaphore dump first: the count must be the one it showed.
            if (s.count != sems_[s.semaphore])
                Garbled(line, "semaphore " + std::to_string(s.semaphore) + " at " +
                                  std::to_string(s.count) + ", but its dump showed " +
                                  std::to_string(sems_[s.semaphore]));
            run_->signals.push_back(s);
            AddStep(StepKind::Signal, where_ == Where::Task ? current_ : -1, [&] {
                return std::string("semaphore " + std::to_string(s.semaphore) +
                                   " signalled, count " + std::to_string(s.count));
            });
            return;
        }
        case Line::CP_ERR: {
            f = Taken(line);
            Exception e;
            e.step = run_->steps.size();
            e.line = lineNo_;
            Current(f.n[0], line);
            Must({Line::SETJMP_ENTRY}, "the exception does not return to OS_Execute");
            e.task = TaskId(f.n[0], line);
            e.name = ExceptionFromName(f.s[0], line);
            RaisedBy(e);
            exceptionCode_ = e.code;
            run_->exceptions.push_back(e);
            AddStep(StepKind::Exception, e.task,
                    [&] { return std::string("exception " + e.name); });
            return;
        }
        case Line::TERMINATE: {
            Must({Line::SETJMP_ENTRY}, "OS_Terminate does not return to OS_Execute");
            Termination t{run_->steps.size(), lineNo_, where_ == Where::Task ? current_ : -1};
            run_->terminations.push_back(t);
            AddStep(StepKind::Terminate, t.task, [&] { return std::string("OS_Terminate"); });
            return;
        }
        case Line::INITCALL_TASK: {
            f = Taken(line);
            At(line, {Where::Off}, "a task started while the kernel is not in OS_Execute");
            int task = TaskId(f.n[0], line);
            if (task != f.n[1])
                Garbled(line, "task " + std::to_string(task) + " started with " +
                                  std::to_string(f.n[1]) + " tasks still to start");
            if (task != toStart_ - 1)
                Garbled(line, "task " + std::to_string(task) + " started, but " +
                                  (toStart_ > 0 ? "task " + std::to_string(toStart_ - 1)
                                                : std::string("no task")) +
                                  " is the next to start");
            --toStart_;
            states_[task] = kRun;
            started_[task] = true;
            jumpMessage_ = 1;
            current_ = task;
            where_ = Where::Task;
            unconfirmed_.reset();
            AddStep(StepKind::TaskStart, task,
                    [&] { return std::string(TaskName(task) + " function entered (start-up)"); });
            return;
        }
        case Line::TASK_INIT_JUMP: {
            f = Taken(line);
            At(line, {Where::Scheduler}, "a start-up jump outside the scheduler");
            if (toStart_ == 0)
                Garbled(line, "a start-up jump after the start-up");
            Must({Line::SETJMP_ENTRY}, "the start-up jump does not arrive in OS_Execute");
            Current(f.n[0], line);
            AddStep(StepKind::Schedule, TaskId(f.n[0], line),
                    [&] { return std::string("start-up: back to OS_Execute"); });
            return;
        }
        case Line::NO_TASK_RESUME: {
            f = Taken(line);
            At(line, {Where::Scheduler}, "a scheduling pass outside the scheduler");
            int waiting = 0;
            for (uint8_t state : Shown())
                waiting += state >= kWait;
            Expect(line, "tasks waiting", waiting, f.n[0]);
            for (int i = 0; i < kTasks; ++i)
                if (Shown()[i] >= kRdy && Shown()[i] <= kRdyOnMsg)
                    Garbled(line, "the pass resumed nothing, but task " + std::to_string(i) +
                                      " is " + std::string(StateName(Shown()[i])));
            if (f.n[0] == 0)
                Must({Line::CP_ERR}, "no task waits, but no exception follows");
            else
                Must({Line::IDLE_ENTRY},
                     "the idle loop does not follow a pass that resumed nothing");
            AddStep(StepKind::Schedule, -1, [&] {
                return std::string("no task to resume, " + std::to_string(f.n[0]) + " waiting");
            });
            return;
        }
        case Line::IDLE_ENTRY: {
            At(line, {Where::Scheduler}, "the idle loop entered outside the scheduler");
            if (prev_ != Line::NO_TASK_RESUME)
                Garbled(line, "the idle loop entered after a pass that did not end");
            idleCount_ = 0;
            idle_ = true;
            where_ = Where::Idle;
            ++run_->idleLoops;
            AddStep(StepKind::IdleEntry, -1, [&] { return std::string("idle loop entered"); });
            return;
        }
        case Line::IDLE_EXIT: {
            At(line, {Where::Idle}, "the idle loop left while not in it");
            if (prev_ != Line::IDLE_LOOP || idleCount_ == 0)
                Garbled(line, "the idle loop left before an idle-loop line saw an event");
            SetCount(notify_, notifySeen_, "OS.NotifyCount", 0, line); // the next pass begins
            AddStep(StepKind::IdleExit, -1, [&] { return std::string("idle loop left"); });
            idle_ = false;
            where_ = Where::Scheduler;
            run_->steps.back().idle = false;
            return;
        }
        case Line::SETJMP_ENTRY: {
            setjmpPrev_ = prev_;
            Must({Line::CP_OSJ}, "setjmp's line is not followed by the jump message");
            where_ = Where::Off;
            AddStep(StepKind::Execute, -1, [&] { return std::string("back in OS_Execute"); });
            return;
        }
        case Line::CP_OSJ: {
            f = Taken(line);
            Current(f.n[0], line);
            JumpFromName(f.s[0], line);
            if (where_ == Where::Off) {
                if (*JumpMessageCode(f.s[0]) == 0 && carriedCurrent_ >= 0)
                    Expect(line, "OS.CurrentTask as the run before left it", carriedCurrent_,
                           f.n[0]);
                jumpMessage_ = *JumpMessageCode(f.s[0]);
                AfterSetjmp(line, *JumpMessageCode(f.s[0]));
            }
            if (describe_)
                run_->steps.back().what += " with " + std::string(Trim(f.s[0]));
            return;
        }
        case Line::INIT_ALL: {
            f = Taken(line);
            At(line, {Where::Off}, "the kernel reset outside OS_Execute");
            if (f.n[0] != kTasks)
                Garbled(line,
                        "the reset leaves " + std::to_string(f.n[0]) + " tasks to start, not 4");
            current_ = 0; // the reset makes task 0 current
            toStart_ = kTasks;
            jumpMessage_ = 1; // OS_Init: OSJ_VOID, no exception, the round robin before task 0
            exceptionCode_ = 0;
            roundRobin_ = 255;
            SetCount(notify_, notifySeen_, "OS.NotifyCount", 0, line);
            SetCount(tick_, tickSeen_, "OS.TickCount", 0, line);
            for (int i = 0; i < kSemaphores; ++i)
                SetCount(semCounts_[i], semSeen_[i], SemName(i), 0, line);
            Must({Line::INITCALL_TASK}, "the reset is not followed by the start of task 3");
            AddStep(StepKind::Execute, -1,
                    [&] { return std::string("kernel reset, 4 tasks to start"); });
            return;
        }
        case Line::TERMINATE_OS: {
            At(line, {Where::Off}, "OS_Execute ends the run from outside its own frame");
            executeOver_ = true;
            where_ = Where::Off;
            AddStep(StepKind::Execute, -1, [&] { return std::string("run over"); });
            return;
        }
        case Line::HOST_SIGNAL_STOP: {
            f = Taken(line);
            At(line, {Where::Scheduler, Where::Idle},
               "the host stops a run outside the scheduler's hooks");
            terminateDue_ = true;
            run_->hostSignal = static_cast<int>(f.n[0]);
            AddStep(StepKind::HostStop, -1, [&] {
                return std::string("host stops the run on signal " + std::to_string(f.n[0]));
            });
            return;
        }
        case Line::FRAME_OVFL: {
            f = Taken(line);
            Current(f.n[0], line);
            FrameOverflow o{run_->steps.size(), lineNo_, TaskId(f.n[0], line), f.n[1], f.n[2]};
            run_->frameOverflows.push_back(o);
            AddStep(StepKind::FrameOverflow, o.task, [&] {
                return std::string(TaskName(o.task) + " frame of " + std::to_string(o.frame) +
                                   " bytes does not fit " + std::to_string(o.room));
            });
            return;
        }
        default:
            break;
        }
        if (KernelMarked(line))
            Garbled(line, "not a line the kernel writes");
        Annotate(line);
    }

    // A line that application code wrote: kept as an annotation of the task running then, or
    // of the interrupt side.
    void Annotate(std::string_view line)
    {
        Annotation a;
        a.line = lineNo_;
        a.interruptSide = where_ != Where::Task;
        a.task = a.interruptSide ? -1 : current_;
        a.ticks = ticks_;
        a.text = Printable(Trim(line));
        a.step = run_->steps.size();
        AddStep(StepKind::Annotation, a.task, [&] {
            return std::string(
                (a.interruptSide ? std::string("interrupt side") : TaskName(a.task)) + ": " +
                a.text);
        });
        run_->annotations.push_back(std::move(a));
    }

    // A dump outside any other: the task dump, the timer dump of a tick, or a dump that a
    // service writes after its line.
    void TopDump(std::string_view line)
    {
        Fields f;
        if (Match(line, Line::TASK_JOB_OPEN, &f)) {
            At(line, {Where::Task}, "a task's dump while no task runs");
            Current(f.n[0], line);
            int task = TaskId(f.n[0], line);
            TimerShown(line, task, f.n[1]);
            AddStep(StepKind::TaskWork, task,
                    [&] { return std::string(TaskName(task) + " step"); });
            int jm = ReadDumpBody("CP_TASK_JOB");
            if (unconfirmed_ && run_->resumptions[*unconfirmed_].task == task && jm >= 0) {
                run_->resumptions[*unconfirmed_].jumpMessage = jm;
                if (describe_) {
                    std::string& what = run_->steps[run_->resumptions[*unconfirmed_].step].what;
                    what.erase(std::min(what.rfind(" with "), what.size()));
                    what += " with " + std::string(JumpMessageName(jm));
                }
            }
            unconfirmed_.reset();
            Restate();
            return;
        }
        if (Match(line, Line::TIMER_OPEN, &f)) {
            Tick tick;
            tick.count = static_cast<int>(f.n[0]);
            tick_.Add(1);
            See(tick_, tickSeen_, "OS.TickCount", f.n[0], line, true);
            // The tick notifies an event; at the scheduler's entry after start-up the pass
            // that follows clears it again.
            if (!(where_ == Where::Scheduler && toStart_ == 0))
                notify_.Add(1);
            tick.line = lineNo_;
            tick.step = run_->steps.size();
            tick.source = where_ == Where::Idle        ? TickSource::IdleLoop
                          : where_ == Where::Scheduler ? TickSource::SchedulerEntry
                          : where_ == Where::Task      ? TickSource::Task
                                                       : TickSource::Kernel;
            std::string_view l;
            if (!Next(l))
                CutOff("inside a CP_TIMER dump");
            if (!Match(l, Line::TIMER_CLOCK, &f))
                Garbled(l, "expected the clock line of a CP_TIMER dump");
            Current(f.n[0], l);
            tick.current = TaskId(f.n[0], l);
            tick.clockMs = f.n[1];
            if (!Next(l))
                CutOff("inside a CP_TIMER dump");
            if (!Match(l, Line::TIMER_TIMERS, &f))
                Garbled(l, "expected the timers of a CP_TIMER dump");
            expiries_.clear();
            for (int i = 0; i < kTasks; ++i) {
                tick.timersBefore[i] = f.n[i];
                if (f.n[i] == 1)
                    expiries_.push_back(i);
                TimerShown(l, i, f.n[i]);
                if (*timers_[i] != 0)
                    *timers_[i] -= 1; // the tick counts every timer that is not 0 down
            }
            ExpectClose("CP_TIMER");
            ++appEpoch_; // the tick's hook may run the application's OnTimerTick
            AddStep(StepKind::Tick, -1,
                    [&] { return std::string("tick " + std::to_string(tick.count)); });
            run_->steps.back().line = tick.line;
            run_->ticks.push_back(tick);
            return;
        }
        ReadDump(line);
        Restate();
    }

    void ExpectClose(std::string_view dump)
    {
        std::string_view l;
        if (!Next(l))
            CutOff("inside a " + std::string(dump) + " dump");
        if (!Is(l, Line::DUMP_CLOSE))
            Garbled(l, "expected the closing \"} \" of the " + std::string(dump) + " dump");
    }

    // Reads a dump whose first line is line, up to its closing line.
    void ReadDump(std::string_view line)
    {
        Fields f;
        if (Is(line, Line::TCB_OPEN)) {
            std::string_view l;
            if (!Next(l))
                CutOff("inside a CP_TCB dump");
            if (!Match(l, Line::TCB_TIMERS, &f))
                Garbled(l, "expected the timers and events of a CP_TCB dump");
            for (int i = 0; i < kTasks; ++i) {
                const auto at = 2 * static_cast<std::size_t>(i);
                TimerShown(l, i, f.n[at]);
                if (events_[i] != f.n[at + 1])
                    Expect(l, "the event of task " + std::to_string(i), events_[i], f.n[at + 1]);
            }
            if (!Next(l))
                CutOff("inside a CP_TCB dump");
            if (!Match(l, Line::TCB_STATES, &f))
                Garbled(l, "expected the task states of a CP_TCB dump");
            std::array<uint8_t, kTasks> dumped{};
            for (int i = 0; i < kTasks; ++i) {
                auto state = StateCode(f.s[i]);
                if (!state)
                    Garbled(l, "unknown task state " + Quote(f.s[i]));
                dumped[i] = *state;
            }
            for (int i = 0; i < kTasks; ++i) {
                if (!Agrees(states_[i], dumped[i]))
                    Garbled(l, "task " + std::to_string(i) + " is " +
                                   std::string(StateName(dumped[i])) + ", but the trace made it " +
                                   std::string(StateName(states_[i])));
                states_[i] = dumped[i];
            }
            ExpectClose("CP_TCB");
            return;
        }
        if (Is(line, Line::SEM_OPEN)) {
            const Line body[] = {Line::SEM_CURRENT, Line::SEM_EVENTS, Line::SEM_COUNTS};
            Fields counts = ReadLines("CP_SEM", body);
            const std::string_view countsLine = ring_[(ringPos_ + ring_.size() - 1) % ring_.size()];
            Current(counts.n[0], line);
            for (int i = 0; i < kTasks; ++i)
                if (events_[i] != counts.n[1 + i])
                    Expect(line, "the event of task " + std::to_string(i), events_[i],
                           counts.n[1 + i]);
            SemDump d{lineNo_, std::string(countsLine), {}, group_, appEpoch_};
            for (int i = 0; i < kSemaphores; ++i)
                d.counts[i] = counts.n[kTasks + 1 + i];
            // A task's dump and a wait's dump show the counts as they are; any other is a
            // signal's, written before the signal's line raised a count.
            semDump_ = std::move(d);
            if (inTaskJob_ || prev_ == Line::WAIT_SEM)
                SemDumpSeen(line, -1, false);
            ExpectClose("CP_SEM");
            return;
        }
        if (Match(line, Line::MSGBUF_OPEN, &f)) {
            std::string before = buffer_;
            buffer_ = Printable(f.s[0]);
            std::string_view text = f.s[0];
            std::string_view textLine = line;
            int textAt = lineNo_;
            std::string_view l;
            if (!Next(l))
                CutOff("inside a CP_MSGBUF dump");
            if (!Match(l, Line::MSGBUF_STATUS, &f))
                Garbled(l, "expected the status line of a CP_MSGBUF dump");
            messages_ = static_cast<int>(f.n[0]);
            Current(f.n[1], l);
            BufferText(textLine, textAt, text, messages_);
            if (f.s[0] != text)
                Garbled(l, "the buffer text " + Quote(f.s[0]) + " differs from " + Quote(text) +
                               " above it");
            // Then the line that the index calls for, and only that one.
            Line due = messages_ == 0              ? Line::MSGBUF_EMPTY
                       : messages_ == kBufferSlots ? Line::MSGBUF_FULL
                       : messages_ > kBufferSlots  ? Line::MSGBUF_FATAL
                                                   : Line::DUMP_CLOSE;
            if (due != Line::DUMP_CLOSE) {
                if (!Next(l))
                    CutOff("inside a CP_MSGBUF dump");
                if (!Match(l, due, &f) || (due == Line::MSGBUF_FATAL && f.n[0] != messages_))
                    Garbled(l, "expected " + Quote(FormOf(due).pattern) + " for " +
                                   std::to_string(messages_) + " messages");
            }
            ExpectClose("CP_MSGBUF");
            CheckBuffer(textLine, textAt, text);
            dumpDue_.reset();
            if (pendingTake_ && run_->takes[*pendingTake_].value < 0) {
                Message& take = run_->takes[*pendingTake_];
                take.value = Removed(before, buffer_);
                Unslot(take);
                if (take.task >= 0) { // a task's own OS_GetMessage: no dispatch line follows
                    run_->steps[take.step].what =
                        TaskName(take.task) + " takes message " + Letter(take.value);
                    pendingTake_.reset();
                }
            }
            Reslot();
            run_->buffer = buffer_;
            return;
        }
        if (Is(line, Line::PARAMS_OPEN)) {
            const Line body[] = {
                Line::PARAMS_TICK_COUNT,   Line::PARAMS_SYS_STATE,
                Line::PARAMS_NOTIFY_COUNT, Line::PARAMS_EXCEPTION_CODE,
                Line::PARAMS_CURRENT_TASK, Line::PARAMS_JUMP_MESSAGE,
                Line::PARAMS_TASK_TO_INIT, Line::PARAMS_CURRENT_RR_TASK,
                Line::PARAMS_SEMAPHORE,
            };
            Fields params = ReadLines("CP_PARAMS", body);
            Current(params.n[4], line);
            CheckParams(line, params);
            std::string_view l;
            if (!Next(l))
                CutOff("inside a CP_PARAMS dump");
            // Read by its fixed opening: a buffer that holds the message 0 prints no text at all.
            std::string_view opening = FormOf(Line::PARAMS_MESSAGE_BUF).pattern;
            opening = opening.substr(0, opening.find('%'));
            if (!StartsWith(l, TrimRight(opening)))
                Garbled(l, "expected the buffer line of a CP_PARAMS dump");
            std::string_view text = l.substr(std::min(l.size(), opening.size()));
            std::string_view textLine = l;
            int textAt = lineNo_;
            const Line tail[] = {Line::PARAMS_MESSAGE_BUF_INDEX};
            messages_ = static_cast<int>(ReadLines("CP_PARAMS", tail).n[0]);
            BufferText(textLine, textAt, text, messages_);
            CheckBuffer(textLine, textAt, text);
            buffer_ = Printable(text);
            run_->buffer = buffer_;
            ExpectClose("CP_PARAMS");
            return;
        }
        Garbled(line, "not a dump the kernel writes");
    }

    // The kernel fields of a CP_PARAMS dump (tick count, system state, notify count, exception
    // code, current task, jump message, tasks to start, round-robin pointer, the semaphore of
    // the current task's event) against the model and the dumps before it in the same task dump.
    void CheckParams(std::string_view line, const Fields& p)
    {
        See(tick_, tickSeen_, "OS.TickCount", p.n[0], line, true);
        See(notify_, notifySeen_, "OS.NotifyCount", p.n[2], line, p.n[2] <= 25);
        if (where_ == Where::Task)
            Expect(line, "OS.SysState in a task", 4, p.n[1]);
        // OS_ClearException writes no line: 0 is always possible.
        if (exceptionCode_ >= 0 && p.n[3] != 0)
            Expect(line, "OS.ExceptionCode", exceptionCode_, p.n[3]);
        exceptionCode_ = static_cast<int>(p.n[3]);
        if (!dumpErr_.empty() && PrintedExceptionName(static_cast<int>(p.n[3])) != dumpErr_)
            Garbled(line, "OS.ExceptionCode " + std::to_string(p.n[3]) + " prints as " +
                              std::string(PrintedExceptionName(static_cast<int>(p.n[3]))) +
                              ", but the dump's CP_ERR shows " + dumpErr_);
        if (jumpMessage_ >= 0)
            Expect(line, "OS.JumpMessage", jumpMessage_, p.n[5]);
        Expect(line, "OS.TaskToInit", toStart_, p.n[6]);
        if (roundRobin_ >= 0)
            Expect(line, "OS.CurrentRRTask", roundRobin_, p.n[7]);
        const int64_t event = current_ >= 0 ? events_[current_] : -1;
        Expect(line, "the semaphore of the current task's event",
               event >= 0 && event < kSemaphores ? sems_[event] : -1, p.n[8]);
    }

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
    void CheckBuffer(std::string_view line, int at, std::string_view text)
    {
        std::size_t filled = std::min<std::size_t>(
            static_cast<std::size_t>(messages_), std::min<std::size_t>(text.size(), kBufferSlots));
        std::array<int, 256> held{};
        for (const auto& slot : slots_)
            if (slot.first >= 0)
                ++held[static_cast<std::size_t>(slot.first)];
        for (std::size_t i = 0; i < filled; ++i)
            if (--held[static_cast<unsigned char>(text[i])] < 0)
                Garbled(line,
                        "the buffer shows a message " +
                            Letter(static_cast<unsigned char>(text[i])) +
                            " that the trace did not post",
                        at);
        // Without a line only OS_ClearMessage, which removes every message of its value, and
        // OS_ClearMessageBuffer remove messages: a value is shown as often as it is held, or not.
        if (dumpDue_ != Line::GET_SUCCESS)
            for (std::size_t i = 0; i < filled; ++i)
                if (held[static_cast<unsigned char>(text[i])] != 0)
                    Garbled(line,
                            "the buffer shows fewer messages " +
                                Letter(static_cast<unsigned char>(text[i])) +
                                " than the trace posted, but not none",
                            at);
        for (std::size_t i = filled; i < text.size(); ++i)
            if (text[i] != 'x')
                Garbled(line,
                        "slot " + std::to_string(i) + " is beyond the " +
                            std::to_string(messages_) + " messages but holds a message",
                        at);
        if (dumpDue_ == Line::POST_MESSAGE) {
            int posted = run_->posts.back().value;
            if (messages_ < 1 ||
                (posted != 0 && (filled < static_cast<std::size_t>(messages_) ||
                                 static_cast<unsigned char>(text[filled - 1]) != posted)))
                Garbled(line,
                        "the buffer does not show the message " + Letter(posted) +
                            " posted on line " + std::to_string(dueLine_) + " on top",
                        at);
        }
        if (dumpDue_ == Line::GET_SUCCESS && static_cast<std::size_t>(messages_) >= slots_.size())
            Garbled(line,
                    "the buffer does not show one message fewer after the take on line " +
                        std::to_string(dueLine_),
                    at);
    }

    // Removes the message a take removed from the slots, as the kernel does (the first from the
    // top that holds its value; the last message fills the hole), and links the take to its post.
    void Unslot(Message& take)
    {
        for (std::size_t i = slots_.size(); i-- > 0;) {
            if (slots_[i].first != take.value)
                continue;
            take.post = slots_[i].second;
            slots_[i] = slots_.back();
            slots_.pop_back();
            return;
        }
    }

    // Brings the slots in line with the buffer a dump showed: the services that clear messages
    // write nothing, so a slot that differs holds a message of no known post.
    void Reslot()
    {
        std::size_t filled = static_cast<std::size_t>(std::clamp(messages_, 0, kBufferSlots));
        if (slots_.size() > filled)
            run_->removedWithoutLine += static_cast<int>(slots_.size() - filled);
        slots_.resize(filled, {-1, -1});
        for (std::size_t i = 0; i < filled; ++i) {
            int shown = i < buffer_.size() ? static_cast<unsigned char>(buffer_[i]) : 0;
            if (slots_[i].first != shown)
                slots_[i] = {shown, -1};
        }
    }

    // The body of a task dump: its code printers and nested dumps up to its closing line.
    // Returns the jump message it shows, -1 if none has a name.
    int ReadDumpBody(std::string_view dump)
    {
        Fields f;
        std::string_view l;
        auto next = [&](Line kind) {
            if (!Next(l))
                CutOff("inside a " + std::string(dump) + " dump");
            if (!Match(l, kind, &f))
                Garbled(l, "expected " + Quote(FormOf(kind).pattern) + " in a " +
                               std::string(dump) + " dump");
        };
        inTaskJob_ = true;
        next(Line::CP_ERR);
        Current(f.n[0], l);
        dumpErr_ = ExceptionFromName(f.s[0], l);
        next(Line::CP_OSJ);
        Current(f.n[0], l);
        JumpFromName(f.s[0], l);
        int jm = JumpMessageCode(f.s[0]).value_or(-1);
        if (jumpMessage_ >= 0 && std::string_view(JumpMessageName(jumpMessage_)) != Trim(f.s[0]))
            Garbled(l, "the jump message: expected " + std::string(JumpMessageName(jumpMessage_)) +
                           ", found " + std::string(Trim(f.s[0])));
        for (Line open : {Line::TCB_OPEN, Line::SEM_OPEN, Line::MSGBUF_OPEN, Line::PARAMS_OPEN}) {
            next(open);
            ReadDump(l);
        }
        next(Line::DUMP_CLOSE);
        inTaskJob_ = false;
        dumpErr_.clear();
        return jm;
    }
};

} // namespace

Trace ReadTrace(std::string_view text, const RunSink& sink, bool describe)
{
    return Reader(LineSource(text), sink, describe).Read();
}

Trace ReadTrace(std::istream& in, const RunSink& sink, bool describe)
{
    return Reader(LineSource(in), sink, describe).Read();
}

} // namespace ctrace
