// trace_reader.cpp - reads the text of a trace file into the model: the frame the host program
// writes around the runs, every kernel line, and the state dumps, following the task states
// from the service lines and correcting them from the dumps.
#include "trace_grammar.h"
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
    bool atEnd; // the trace ended where more was due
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

std::optional<uint8_t> StateFromName(std::string_view name)
{
    static const std::pair<std::string_view, uint8_t> names[] = {
        {"RUN", kRun},
        {"STOP", kStop},
        {"RDY", kRdy},
        {"RDY_HI", kRdyHi},
        {"RDY_ON_TMR", kRdyOnTmr},
        {"RDY_ON_SEM", kRdyOnSem},
        {"RDY_ON_MSG", kRdyOnMsg},
        {"WAIT", kWait},
        {"WAIT_SEM", kWaitSem},
        {"DELAY", kDelay},
        {"DELY_SEM", kDelySem},
        {"DELY_MSG", kDelyMsg},
        {"TS_?", kNotStarted},
    };
    for (const auto& [text, state] : names)
        if (name == text)
            return state;
    return std::nullopt;
}

int JumpMessageFromName(std::string_view name)
{
    name = Trim(name);
    for (int jm = 0; jm <= 4; ++jm)
        if (name == JumpMessageName(jm) && name != "OSJ_?")
            return jm;
    return -1;
}

enum class Where { Off, Task, Scheduler, Idle };

class Reader
{
  public:
    explicit Reader(std::string_view text)
    {
        std::size_t start = 0;
        for (;;) {
            std::size_t end = text.find('\n', start);
            std::string_view line =
                text.substr(start, end == std::string_view::npos ? end : end - start);
            if (!line.empty() && line.back() == '\r') // written on Windows
                line.remove_suffix(1);
            lines_.push_back(line);
            if (end == std::string_view::npos)
                break;
            start = end + 1;
        }
        lastLine_ = static_cast<int>(lines_.size());
        while (lastLine_ > 0 && Blank(lines_[lastLine_ - 1]))
            --lastLine_;
    }

    Trace Read()
    {
        try {
            ReadFile();
        } catch (const BadTrace& bad) {
            Fail(bad);
        } catch (const std::exception&) {
            // Not expected; but whatever goes wrong, the reader reports a line, not a crash.
            std::string_view line = lineNo_ > 0 ? lines_[lineNo_ - 1] : std::string_view();
            Fail(BadTrace{lineNo_, "unreadable line " + Quote(line), false});
        }
        return std::move(trace_);
    }

  private:
    std::vector<std::string_view> lines_;
    std::size_t next_ = 0; // index of the next line to read
    int lastLine_ = 0;     // number of the last line that is not blank
    int lineNo_ = 0;       // number of the line being read
    Trace trace_;
    Run* run_ = nullptr;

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
    std::array<int, kSemaphores> sems_{};    // semaphore counts as the trace last showed them
    std::array<int64_t, kTasks> events_{};   // each task's Event as the trace last showed it
    int messages_ = 0;                       // OS.MessageBufIndex as the trace last showed it
    // The filled slots of the buffer: each message's value and the post that put it there (-1
    // when the run did not post it), moved as the kernel moves them.
    std::vector<std::pair<int, int>> slots_;

    // The next line that is not blank; false at the end of the text.
    bool Next(std::string_view& line)
    {
        while (next_ < lines_.size()) {
            line = lines_[next_++];
            lineNo_ = static_cast<int>(next_);
            if (!Blank(line))
                return true;
        }
        lineNo_ = lastLine_;
        return false;
    }

    // Matches line against the grammar's entry of kind; a line that matches but holds a number
    // out of its range or an overlong text is damage, and reading stops there.
    bool Match(std::string_view line, Line kind, Fields* f)
    {
        std::string why;
        Verdict verdict = MatchLine(kind, line, f, &why);
        if (verdict == Verdict::BadField)
            Garbled(line, why);
        return verdict == Verdict::Match;
    }

    bool Is(std::string_view line, Line kind)
    {
        return Match(line, kind, nullptr);
    }

    // A buffer text is the 16 slots of the buffer, shorter only where a message 0 among the
    // index filled slots ends it.
    void BufferText(std::string_view line, std::string_view text, int64_t index)
    {
        constexpr auto kSlots = static_cast<std::size_t>(kBufferSlots);
        if (text.size() > kSlots ||
            (text.size() < kSlots && static_cast<int64_t>(text.size()) >= index))
            Garbled(line, "the buffer text " + Quote(text) + " is not the buffer's " +
                              std::to_string(kBufferSlots) + " slots");
    }

    [[noreturn]] void Garbled(std::string_view line, std::string_view expected)
    {
        throw BadTrace{lineNo_, "garbled line " + Quote(line) + ": " + std::string(expected),
                       false};
    }

    [[noreturn]] void CutOff(std::string_view where)
    {
        throw BadTrace{lastLine_, "the trace is cut off " + std::string(where), true};
    }

    void Fail(const BadTrace& bad)
    {
        std::string message = bad.message;
        int line = bad.line;
        // Every trace line begins with its newline, so a trace cut in the middle of a line ends
        // in a piece of one: a last line that does not read is taken as that.
        if (!bad.atEnd && bad.line == lastLine_ && lastLine_ > 0 && !trace_.footer)
            message = "the trace is cut off in the middle of its last line " +
                      Quote(lines_[lastLine_ - 1]);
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
        if (!Is(line, Line::FileStart))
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
        if (!Is(line, Line::StartOs))
            Garbled(line, "expected \" Start OS ... \" after the build date");

        for (;;) {
            if (!Next(line)) {
                if (trace_.runs.empty())
                    CutOff("before its first run");
                CutOff("after run " + std::to_string(trace_.runs.size()) +
                       ": the line \" --- END OF FILE ---\" is missing");
            }
            if (Is(line, Line::FileEnd))
                break;
            if (!Is(line, Line::ExecuteEntry))
                Garbled(line, "expected the start of a run or \" --- END OF FILE ---\"");
            ReadRun();
        }
        trace_.footer = true;
        if (Next(line))
            Garbled(line, "nothing may follow \" --- END OF FILE ---\"");
    }

    void ReadRun()
    {
        trace_.runs.emplace_back();
        run_ = &trace_.runs.back();
        run_->number = static_cast<int>(trace_.runs.size());
        run_->firstLine = lineNo_;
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
        messages_ = 0;
        slots_.clear();
        AddStep(StepKind::Execute, -1, "OS_Execute entered");

        std::string_view line;
        Fields f;
        for (;;) {
            if (!Next(line))
                CutOff("inside run " + std::to_string(run_->number));
            if (Match(line, Line::ErrorCode, &f))
                break;
            RunLine(line);
        }
        run_->errorCode = static_cast<int>(f.n[0]);
        if (!Next(line))
            CutOff("before the end of run " + std::to_string(run_->number));
        if (!Is(line, Line::Terminated))
            Garbled(line, "expected \" OS terminated ... quit: q \" after the error code");
        run_->complete = true;
        run_->lastLine = lineNo_;
        run_->buffer = buffer_;
    }

    int TaskId(int64_t id, std::string_view line)
    {
        if (id < 0 || id >= kTasks)
            Garbled(line, "task ID " + std::to_string(id) + " is not 0 to 3");
        return static_cast<int>(id);
    }

    Step& AddStep(StepKind kind, int task, std::string what)
    {
        Step step;
        step.line = lineNo_;
        step.kind = kind;
        step.task = task;
        step.what = std::move(what);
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

    void Resume(int task, ResumeKind kind)
    {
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
        std::string what = TaskName(task) + " resumed by " +
                           (kind == ResumeKind::EventPriority ? "event priority" : "round robin") +
                           " with " + std::string(JumpMessageName(r.jumpMessage));
        r.step = run_->steps.size();
        AddStep(StepKind::Resume, task, what); // the scheduler's step, before the task runs
        where_ = Where::Task;
        run_->resumptions.push_back(r);
        unconfirmed_ = run_->resumptions.size() - 1;
    }

    void Dispatched(int task, uint8_t state, std::string what)
    {
        states_[task] = state;
        AddStep(StepKind::Dispatch, task, TaskName(task) + " " + what);
    }

    void Took(int task, int value)
    {
        if (pendingTake_) {
            Message& take = run_->takes[*pendingTake_];
            take.task = task;
            take.value = value;
            Step& step = run_->steps[take.step];
            step.task = task;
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
        if (Match(line, Line::IdleLoop, &f)) {
            ++run_->idleLines;
            Step& last = run_->steps.back();
            if (last.kind == StepKind::IdleLines) {
                ++last.lines;
                last.what = std::to_string(last.lines) + " idle-loop lines";
            } else {
                AddStep(StepKind::IdleLines, -1, "1 idle-loop line");
            }
            return;
        }
        if (StartsWith(line, "{ CP_")) {
            TopDump(line);
            return;
        }
        if (Match(line, Line::ScheduleEntry, &f)) {
            int cur = TaskId(f.n[0], line);
            current_ = cur;
            where_ = Where::Scheduler;
            if (states_[cur] == kRun)
                states_[cur] = kRdy; // a task that passes a switch point without waiting
            AddStep(StepKind::Schedule, cur, "scheduler entered from " + TaskName(cur));
            return;
        }
        if (Match(line, Line::ResumeEventPrio, &f)) {
            Resume(TaskId(f.n[0], line), ResumeKind::EventPriority);
            return;
        }
        if (Match(line, Line::ResumeRoundRobin, &f)) {
            Resume(TaskId(f.n[0], line), ResumeKind::RoundRobin);
            return;
        }
        if (Match(line, Line::DispatchTimerExp, &f)) {
            Dispatched(TaskId(f.n[1], line), kRdyOnTmr, "ready: its timer ran out");
            return;
        }
        if (Match(line, Line::DispatchMsgTimed, &f) || Match(line, Line::DispatchMsgFound, &f)) {
            int task = TaskId(f.n[1], line);
            int msg = static_cast<int>(f.n[0]);
            Took(task, msg);
            Dispatched(task, kRdyOnMsg, "ready: took message " + Letter(msg));
            return;
        }
        if (Match(line, Line::DispatchSemTimed, &f) || Match(line, Line::DispatchSemSignaled, &f)) {
            int task = TaskId(f.n[1], line);
            if (events_[task] >= 0 && events_[task] < kSemaphores)
                sems_[events_[task]] = static_cast<int>(f.n[0]);
            Dispatched(task, kRdyOnSem, "ready: took its semaphore");
            return;
        }
        if (Is(line, Line::GetEmpty)) {
            AddStep(StepKind::BufferMiss, -1, "message lookup: buffer empty");
            return;
        }
        if (Match(line, Line::GetNoMessage, &f)) {
            AddStep(StepKind::BufferMiss, -1,
                    "message lookup: no " + Letter(static_cast<int>(f.n[0])));
            return;
        }
        if (Is(line, Line::GetSuccess)) {
            Message take;
            take.step = run_->steps.size();
            take.line = lineNo_;
            take.ticks = ticks_;
            take.task = where_ == Where::Task ? current_ : -1;
            take.value = -1;
            run_->takes.push_back(take);
            pendingTake_ = run_->takes.size() - 1;
            AddStep(StepKind::Take, take.task,
                    (take.task >= 0 ? TaskName(take.task) + " takes" : std::string("took")) +
                        " a message");
            return;
        }
        if (Match(line, Line::PostMessage, &f)) {
            Message post;
            post.step = run_->steps.size();
            post.line = lineNo_;
            post.task = current_;
            post.value = static_cast<int>(f.n[0]);
            post.ticks = ticks_;
            slots_.emplace_back(post.value, static_cast<int>(run_->posts.size()));
            run_->posts.push_back(post);
            AddStep(StepKind::Post, current_, TaskName(current_) + " posts " + Letter(post.value));
            return;
        }
        if (Match(line, Line::TimerExpiry, &f)) {
            int task = TaskId(f.n[0], line);
            AddStep(StepKind::TimerExpiry, task, "timer of " + TaskName(task) + " reached 0");
            return;
        }
        if (Match(line, Line::WaitTimer, &f)) {
            int task = TaskId(f.n[0], line);
            states_[task] = kDelay;
            AddStep(StepKind::Service, task,
                    TaskName(task) + " waits " + std::to_string(f.n[1]) + " ticks");
            return;
        }
        if (Match(line, Line::WaitMessage, &f)) {
            int task = TaskId(f.n[0], line);
            states_[task] = kWait; // or DELY_MSG: the next task dump tells
            events_[task] = f.n[1];
            AddStep(StepKind::Service, task,
                    TaskName(task) + " waits for message " + Letter(static_cast<int>(f.n[1])));
            return;
        }
        if (Match(line, Line::WaitSem, &f)) {
            int task = TaskId(f.n[0], line);
            states_[task] = kWaitSem; // or DELY_SEM: the next task dump tells
            events_[task] = f.n[1];
            AddStep(StepKind::Service, task,
                    TaskName(task) + " waits for semaphore " + std::to_string(f.n[1]));
            return;
        }
        if (Match(line, Line::StopTask, &f) || Match(line, Line::StopCurrentTask, &f)) {
            int task = TaskId(f.n[0], line);
            states_[task] = kStop;
            AddStep(StepKind::Service, task, TaskName(task) + " stopped");
            return;
        }
        if (Match(line, Line::StartTask, &f)) {
            int task = TaskId(f.n[0], line);
            states_[task] = kRdyHi;
            AddStep(StepKind::Service, task, TaskName(task) + " started (event priority)");
            return;
        }
        if (Match(line, Line::StartBackgroundTask, &f)) {
            int task = TaskId(f.n[0], line);
            states_[task] = kRdy;
            AddStep(StepKind::Service, task, TaskName(task) + " started (round robin)");
            return;
        }
        if (Match(line, Line::SetTimer, &f)) {
            int task = TaskId(f.n[0], line);
            AddStep(StepKind::Service, task,
                    TaskName(task) + " sets its timer to " + std::to_string(f.n[1]));
            return;
        }
        if (Match(line, Line::PeekMessage, &f)) {
            int task = TaskId(f.n[0], line);
            AddStep(StepKind::Service, task,
                    TaskName(task) + " counts messages " + Letter(static_cast<int>(f.n[1])));
            return;
        }
        if (Match(line, Line::SignalSem, &f) || Match(line, Line::SignalIsrSem, &f)) {
            Signal s;
            s.step = run_->steps.size();
            s.line = lineNo_;
            s.semaphore = static_cast<int>(f.n[0]);
            s.count = static_cast<int>(f.n[1]);
            s.fromIsr = line.find("_ISR_") != std::string_view::npos;
            if (s.semaphore >= 0 && s.semaphore < kSemaphores)
                sems_[s.semaphore] = s.count;
            run_->signals.push_back(s);
            AddStep(StepKind::Signal, where_ == Where::Task ? current_ : -1,
                    "semaphore " + std::to_string(s.semaphore) + " signalled, count " +
                        std::to_string(s.count));
            return;
        }
        if (Match(line, Line::CodeErr, &f)) {
            Exception e;
            e.step = run_->steps.size();
            e.line = lineNo_;
            e.task = TaskId(f.n[0], line);
            std::string_view name = f.s[0];
            while (!name.empty() && name.front() == ' ')
                name.remove_prefix(1);
            e.name = Printable(name);
            run_->exceptions.push_back(e);
            AddStep(StepKind::Exception, e.task, "exception " + e.name);
            return;
        }
        if (Is(line, Line::Terminate)) {
            Termination t{run_->steps.size(), lineNo_, where_ == Where::Task ? current_ : -1};
            run_->terminations.push_back(t);
            AddStep(StepKind::Terminate, t.task, "OS_Terminate");
            return;
        }
        if (Match(line, Line::InitCallTask, &f)) {
            int task = TaskId(f.n[0], line);
            states_[task] = kRun;
            started_[task] = true;
            current_ = task;
            where_ = Where::Task;
            unconfirmed_.reset();
            AddStep(StepKind::TaskStart, task, TaskName(task) + " function entered (start-up)");
            return;
        }
        if (Match(line, Line::TaskInitJump, &f)) {
            AddStep(StepKind::Schedule, TaskId(f.n[0], line), "start-up: back to OS_Execute");
            return;
        }
        if (Match(line, Line::NoTaskResume, &f)) {
            AddStep(StepKind::Schedule, -1,
                    "no task to resume, " + std::to_string(f.n[0]) + " waiting");
            return;
        }
        if (Is(line, Line::IdleEntry)) {
            idle_ = true;
            where_ = Where::Idle;
            ++run_->idleLoops;
            AddStep(StepKind::IdleEntry, -1, "idle loop entered");
            return;
        }
        if (Is(line, Line::IdleExit)) {
            AddStep(StepKind::IdleExit, -1, "idle loop left");
            idle_ = false;
            where_ = Where::Scheduler;
            run_->steps.back().idle = false;
            return;
        }
        if (Is(line, Line::SetjmpEntry)) {
            where_ = Where::Off;
            AddStep(StepKind::Execute, -1, "back in OS_Execute");
            return;
        }
        if (Match(line, Line::CodeOsj, &f)) {
            TaskId(f.n[0], line);
            run_->steps.back().what += " with " + std::string(Trim(f.s[0]));
            return;
        }
        if (Match(line, Line::InitAll, &f)) {
            AddStep(StepKind::Execute, -1, "kernel reset, 4 tasks to start");
            return;
        }
        if (Is(line, Line::TerminateOs)) {
            where_ = Where::Off;
            AddStep(StepKind::Execute, -1, "run over");
            return;
        }
        if (Match(line, Line::HostSignalStop, &f)) {
            run_->hostSignal = static_cast<int>(f.n[0]);
            AddStep(StepKind::HostStop, -1,
                    "host stops the run on signal " + std::to_string(f.n[0]));
            return;
        }
        if (Match(line, Line::FrameOverflow, &f)) {
            FrameOverflow o{run_->steps.size(), lineNo_, TaskId(f.n[0], line), f.n[1], f.n[2]};
            run_->frameOverflows.push_back(o);
            AddStep(StepKind::FrameOverflow, o.task,
                    TaskName(o.task) + " frame of " + std::to_string(o.frame) +
                        " bytes does not fit " + std::to_string(o.room));
            return;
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
        AddStep(StepKind::Annotation, a.task,
                (a.interruptSide ? std::string("interrupt side") : TaskName(a.task)) + ": " +
                    a.text);
        run_->annotations.push_back(std::move(a));
    }

    // A dump outside any other: the task dump, the timer dump of a tick, or a dump that a
    // service writes after its line.
    void TopDump(std::string_view line)
    {
        Fields f;
        if (Match(line, Line::TaskJobOpen, &f)) {
            int task = TaskId(f.n[0], line);
            AddStep(StepKind::TaskWork, task, TaskName(task) + " step");
            int jm = ReadDumpBody("CP_TASK_JOB");
            if (unconfirmed_ && run_->resumptions[*unconfirmed_].task == task && jm >= 0) {
                run_->resumptions[*unconfirmed_].jumpMessage = jm;
                std::string& what = run_->steps[run_->resumptions[*unconfirmed_].step].what;
                what = what.substr(0, what.rfind(" with ")) + " with " +
                       std::string(JumpMessageName(jm));
            }
            unconfirmed_.reset();
            Restate();
            return;
        }
        if (Match(line, Line::TimerOpen, &f)) {
            Tick tick;
            tick.count = static_cast<int>(f.n[0]);
            tick.line = lineNo_;
            tick.step = run_->steps.size();
            tick.source = where_ == Where::Idle        ? TickSource::IdleLoop
                          : where_ == Where::Scheduler ? TickSource::SchedulerEntry
                          : where_ == Where::Task      ? TickSource::Task
                                                       : TickSource::Kernel;
            std::string_view l;
            if (!Next(l))
                CutOff("inside a CP_TIMER dump");
            if (!Match(l, Line::TimerClock, &f))
                Garbled(l, "expected the clock line of a CP_TIMER dump");
            tick.current = TaskId(f.n[0], l);
            tick.clockMs = f.n[1];
            if (!Next(l))
                CutOff("inside a CP_TIMER dump");
            if (!Match(l, Line::TimerTimers, &f))
                Garbled(l, "expected the timers of a CP_TIMER dump");
            for (int i = 0; i < kTasks; ++i)
                tick.timersBefore[i] = f.n[i];
            ExpectClose("CP_TIMER");
            ticks_ = tick.count;
            AddStep(StepKind::Tick, -1, "tick " + std::to_string(tick.count));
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
        if (!Is(l, Line::DumpClose))
            Garbled(l, "expected the closing \"} \" of the " + std::string(dump) + " dump");
    }

    // Reads a dump whose first line is line, up to its closing line.
    void ReadDump(std::string_view line)
    {
        Fields f;
        if (Is(line, Line::TcbOpen)) {
            std::string_view l;
            if (!Next(l))
                CutOff("inside a CP_TCB dump");
            if (!Match(l, Line::TcbTimers, &f))
                Garbled(l, "expected the timers and events of a CP_TCB dump");
            for (int i = 0; i < kTasks; ++i)
                events_[i] = f.n[2 * i + 1];
            if (!Next(l))
                CutOff("inside a CP_TCB dump");
            if (!Match(l, Line::TcbStates, &f))
                Garbled(l, "expected the task states of a CP_TCB dump");
            for (int i = 0; i < kTasks; ++i) {
                auto state = StateFromName(f.s[i]);
                if (!state)
                    Garbled(l, "unknown task state " + Quote(f.s[i]));
                states_[i] = *state;
            }
            ExpectClose("CP_TCB");
            return;
        }
        if (Is(line, Line::SemOpen)) {
            const Line body[] = {Line::SemCurrent, Line::SemEvents, Line::SemCounts};
            Fields counts = ReadLines("CP_SEM", body);
            for (int i = 0; i < kSemaphores; ++i)
                sems_[i] = static_cast<int>(counts.n[kTasks + 1 + i]);
            ExpectClose("CP_SEM");
            return;
        }
        if (Match(line, Line::MsgBufOpen, &f)) {
            std::string before = buffer_;
            buffer_ = Printable(f.s[0]);
            std::string_view l;
            if (!Next(l))
                CutOff("inside a CP_MSGBUF dump");
            std::string_view text = f.s[0];
            std::string_view textLine = line;
            if (!Match(l, Line::MsgBufStatus, &f))
                Garbled(l, "expected the status line of a CP_MSGBUF dump");
            messages_ = static_cast<int>(f.n[0]);
            BufferText(textLine, text, messages_);
            if (f.s[0] != text)
                Garbled(l, "the buffer text " + Quote(f.s[0]) + " differs from " + Quote(text) +
                               " above it");
            for (;;) {
                if (!Next(l))
                    CutOff("inside a CP_MSGBUF dump");
                if (Is(l, Line::DumpClose))
                    break;
                if (!Is(l, Line::MsgBufEmpty) && !Is(l, Line::MsgBufFull) &&
                    !Match(l, Line::MsgBufFatal, nullptr))
                    Garbled(l, "expected the end of a CP_MSGBUF dump");
            }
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
        if (Is(line, Line::ParamsOpen)) {
            const Line body[] = {
                Line::ParamsTickCount,     Line::ParamsSysState,      Line::ParamsNotifyCount,
                Line::ParamsExceptionCode, Line::ParamsCurrentTask,   Line::ParamsJumpMessage,
                Line::ParamsTaskToInit,    Line::ParamsCurrentRRTask, Line::ParamsSemaphore,
            };
            ReadLines("CP_PARAMS", body);
            std::string_view l;
            if (!Next(l))
                CutOff("inside a CP_PARAMS dump");
            // Read by its fixed opening: a buffer that holds the message 0 prints no text at all.
            std::string_view opening = Spec(Line::ParamsMessageBuf).pattern;
            opening = opening.substr(0, opening.find('%'));
            if (!StartsWith(l, TrimRight(opening)))
                Garbled(l, "expected the buffer line of a CP_PARAMS dump");
            std::string_view text = l.substr(std::min(l.size(), opening.size()));
            std::string_view textLine = l;
            const Line tail[] = {Line::ParamsMessageBufIndex};
            messages_ = static_cast<int>(ReadLines("CP_PARAMS", tail).n[0]);
            BufferText(textLine, text, messages_);
            buffer_ = Printable(text);
            run_->buffer = buffer_;
            ExpectClose("CP_PARAMS");
            return;
        }
        Garbled(line, "not a dump the kernel writes");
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
            all.n.insert(all.n.end(), f.n.begin(), f.n.end());
        }
        return all;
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
        int jm = -1;
        Fields f;
        for (;;) {
            std::string_view l;
            if (!Next(l))
                CutOff("inside a " + std::string(dump) + " dump");
            if (Is(l, Line::DumpClose))
                return jm;
            if (Match(l, Line::CodeOsj, &f))
                jm = JumpMessageFromName(f.s[0]);
            else if (Match(l, Line::CodeErr, &f))
                continue;
            else if (StartsWith(l, "{ CP_"))
                ReadDump(l);
            else
                Garbled(l, "expected a line of a " + std::string(dump) + " dump");
        }
    }
};

} // namespace

Trace ReadTrace(std::string_view text)
{
    return Reader(text).Read();
}

} // namespace ctrace
