// SPDX-License-Identifier: MIT
// kernel_model.cpp - the reader's model of the kernel: what each kernel line does to the task
// states, timers, events, counts, the buffer, the tick, the jump message, the tasks still to
// start and the round-robin pointer, and the checks of every number against what it predicts.
#include "reader.h"

namespace ctrace::reading
{

// Reports the first timer still queued in expiries_, so the queue must not be empty here. RunLine
// calls it when an expiry line names another task than the one at the front.
void Reader::MissingExpiry(std::string_view line)
{
    Garbled(line, "the tick's timer dump shows the timer of task " +
                      std::to_string(expiries_.front()) +
                      " at 1, but its expiry line does not follow");
}

// Passes quietly when the two numbers agree; otherwise the line is reported as garbled with both
// values, in the form "what: expected 2, found 3".
void Reader::Expect(std::string_view line, std::string_view what, int64_t expected, int64_t found)
{
    if (expected != found)
        Garbled(line, std::string(what) + ": expected " + std::to_string(expected) + ", found " +
                          std::to_string(found));
}

// Short form for a count that the line being read shows itself: it supplies the current line
// number, group and application epoch. SemDumpSeen needs the long form, because its dump was read
// earlier than the line now at hand.
void Reader::See(KernelCount& count, uint64_t& seen, std::string_view what, int64_t printed,
                 std::string_view line, bool silentOk)
{
    See(count, seen, what, printed, line, silentOk, lineNo_, group_, appEpoch_);
}

// Compares a printed count with its prediction. Application code counts as having run since the
// last showing when the epoch stored in seen differs from the given one; without that, or when
// silentOk is false, any difference is refused at once.
void Reader::See(KernelCount& count, uint64_t& seen, std::string_view what, int64_t printed,
                 std::string_view line, bool silentOk, int at, int group, uint64_t epoch)
{
    std::optional<CountRefusal> refused =
        count.Seen(printed, at, line, group, seen != epoch, silentOk);
    // Stored after the comparison above has used the old epoch. A second showing in the same epoch
    // must then match exactly, since no application code ran in between to change the count
    // silently.
    seen = epoch;
    if (refused)
        Refuse(line, at, what, *refused);
    SyncCounts();
}

// For the steps where the kernel itself writes the count. Set hands back a silent change that one
// line showed and no later line confirmed, and that is refused here. Recording the epoch means
// that a line in the same epoch must show exactly the new value.
void Reader::SetCount(KernelCount& count, uint64_t& seen, std::string_view what, uint32_t value,
                      std::string_view line)
{
    std::optional<CountRefusal> refused = count.Set(value);
    seen = appEpoch_;
    if (refused)
        Refuse(line, lineNo_, what, *refused);
    SyncCounts();
}

// Turns a refusal into the BadTrace that ends the reading; it does not return. The message has the
// same wording as that of Expect.
void Reader::Refuse(std::string_view line, int at, std::string_view what, const CountRefusal& r)
{
    std::string message = std::string(what) + ": expected " + std::to_string(r.expected) +
                          ", found " + std::to_string(r.found);
    if (r.unconfirmed)
        message += ", a value that no later line shows";
    if (r.line > 0 && r.line != at)
        throw BadTrace{r.line, "garbled line " + Quote(r.text) + ": " + message, false};
    throw BadTrace{at, "garbled line " + Quote(line) + ": " + message, false};
}

// Asks each count in turn for a silent change that is still waiting for a second line. The first
// one found throws, so at most one is reported: OS.NotifyCount before OS.TickCount before the
// semaphores in index order.
void Reader::CountsConfirmed(std::string_view line)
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

std::string_view Reader::SemName(int i)
{
    // The names are built once and live as long as the program, which is what keeps the returned
    // string_view valid. The index is not checked, so it must lie between 0 and kSemaphores - 1.
    static const std::array<std::string, kSemaphores> names = [] {
        std::array<std::string, kSemaphores> n;
        for (int k = 0; k < kSemaphores; ++k)
            n[k] = "OS.Semaphore[" + std::to_string(k) + "]";
        return n;
    }();
    return names[i];
}

// Copies the predicted semaphore and tick counts to the plain members that steps and messages are
// made from. See and SetCount end with it, but KernelCount::Add does not, so sems_ and ticks_ are
// stale after an Add until the next of those calls.
void Reader::SyncCounts()
{
    for (int i = 0; i < kSemaphores; ++i)
        sems_[i] = static_cast<int>(semCounts_[i].Value());
    ticks_ = static_cast<int>(tick_.Printed());
}

// Checks a semaphore dump that was held back until the next line told whether a signal wrote it.
// The argument signalled is the semaphore of that signal, or -1 when another kind of line
// followed. A dump must be held when this is called.
void Reader::SemDumpSeen(std::string_view line, int signalled, bool fromIsr)
{
    // Taken out and cleared first, so that the same dump cannot be checked a second time by a
    // later line.
    SemDump d = std::move(*semDump_);
    semDump_.reset();
    if (signalled >= 0) {
        // The count that rose by one is the signalled one; where none did, a service that
        // writes no line set it before the signal.
        auto raised = [&](int i) {
            // A dump written by a signal already holds the raised count: a prediction of 2 must
            // show as 3. On the interrupt side a count at 255 stays there, so 255 shown again also
            // passes as raised.
            const int64_t before = semCounts_[i].Value();
            return d.counts[i] == (fromIsr && before == 255 ? 255 : before + 1);
        };
        // With predictions 0 and 2 for semaphores 0 and 1, a dump of 0 and 3 followed by a signal
        // of semaphore 0 is refused, because the rise is on semaphore 1. If no semaphore rose by
        // one, the comparison below decides.
        if (!raised(signalled))
            for (int i = 0; i < kSemaphores; ++i)
                if (raised(i))
                    Garbled(line, "the semaphore dump before it shows semaphore " +
                                      std::to_string(i) + " signalled, not " +
                                      std::to_string(signalled));
        // The prediction is raised before the comparison with the dump, which was written after
        // the count went up. Comparing first would make an ordinary signal look like a silent
        // change.
        KernelCount& c = semCounts_[signalled];
        if (!(fromIsr && c.Value() == 255)) // the interrupt side saturates at 255
            c.Add(1);
    }
    // A silent service leaves a count up to 254; a signal may have saturated its own at 255.
    std::array<int64_t, kSemaphores> most{};
    most.fill(254);
    if (signalled >= 0)
        most[static_cast<std::size_t>(signalled)] = 255;
    // The line number, group and epoch are those stored with the dump, not those of the line now
    // being read, so an error points at the dump and application code that ran after it does not
    // excuse a difference.
    for (int i = 0; i < kSemaphores; ++i)
        See(semCounts_[i], semSeen_[i], SemName(i), d.counts[i], d.text, d.counts[i] <= most[i],
            d.line, d.group, d.epoch);
    if (!run_->steps.empty())
        Restate(); // the step the dump came after shows the counts it showed
}

// Brings a printed signed number to its 32-bit pattern: -1 becomes 0xFFFFFFFF. Timers are kept in
// this form, and TimerShown casts back to signed for its message.
uint32_t Reader::Bits(int64_t printed)
{
    return static_cast<uint32_t>(static_cast<int32_t>(printed));
}

// Takes over a shown timer value after comparing it with the predicted one. An empty entry means
// that the value is not known, as after a wait that may or may not have a timeout, and then the
// shown value is accepted. A 0 shown for the current task is accepted too.
void Reader::TimerShown(std::string_view line, int task, int64_t printed)
{
    const uint32_t shown = Bits(printed);
    if (timers_[task] && *timers_[task] != shown && !(shown == 0 && task == current_))
        Expect(line, "the timer of task " + std::to_string(task),
               static_cast<int32_t>(*timers_[task]), printed);
    timers_[task] = shown;
}

// Works out the code and the likely origin of an exception from its printed name, the line before
// it (prev_) and the place the kernel is in (where_). The task and the name of e must be set
// before the call.
void Reader::RaisedBy(Exception& e)
{
    const std::string task = "task " + std::to_string(e.task);
    const bool inTask = where_ == Where::Task;
    // The name printed for a code outside the known range is shared by many codes, so a search
    // would yield an arbitrary one; it is left to the end of the method. For other names the
    // lowest code that prints so is taken.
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
        // Several services raise this code, and the line just before tells them apart: a signal
        // line, the closing line of a dump for a posted message, or neither of them for a task
        // start.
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

std::string Reader::ExceptionFromName(std::string_view name, std::string_view line)
{
    name = Trim(name);
    if (!IsExceptionName(name))
        Garbled(line, "no exception is printed as " + Quote(name));
    return std::string(name);
}

// Checks the name and stores nothing. CP_OSJ calls it first because it then dereferences the
// result of JumpMessageCode, which is empty for an unknown name.
void Reader::JumpFromName(std::string_view name, std::string_view line)
{
    if (!JumpMessageCode(name))
        Garbled(line, "no jump message is printed as " + Quote(Trim(name)));
}

// While current_ is negative the running task is not known, and any valid ID is accepted; the
// caller decides whether to adopt it, as SCHEDULE_ENTRY does.
void Reader::Current(int64_t cur, std::string_view line)
{
    int task = TaskId(cur, line);
    if (current_ >= 0 && task != current_)
        Garbled(line, "cur[" + std::to_string(task) + "], but task " + std::to_string(current_) +
                          " is the current task");
}

// Passes if the kernel is in one of the listed places; otherwise the line is garbled, with what as
// the reason.
void Reader::At(std::string_view line, std::initializer_list<Where> places, std::string_view what)
{
    for (Where w : places)
        if (where_ == w)
            return;
    Garbled(line, std::string(what));
}

// The range check comes before the narrowing to int, and the result is used to index the arrays
// per task, so an ID from the trace should pass through here first.
int Reader::TaskId(int64_t id, std::string_view line)
{
    if (id < 0 || id >= kTasks)
        Garbled(line, "task ID " + std::to_string(id) + " is not 0 to 3");
    return static_cast<int>(id);
}

// Overwrites the snapshot in the last step with the present model, for facts that come to light
// after the step was added. There must be at least one step.
void Reader::Restate()
{
    Step& step = run_->steps.back();
    step.states = Shown();
    step.current = current_;
    step.semaphores = sems_;
    step.messages = messages_;
}

// The states as a dump would show them: a task that start-up has not reached yet is kNotStarted,
// whatever states_ already holds for it. Checks of the scheduler's choices use this view, so such
// a task is not counted as ready.
std::array<uint8_t, kTasks> Reader::Shown() const
{
    std::array<uint8_t, kTasks> shown = states_;
    for (int i = 0; i < kTasks; ++i)
        if (!started_[i])
            shown[i] = kNotStarted;
    return shown;
}

std::string Reader::TaskName(int task)
{
    return "task " + std::to_string(task);
}

// Checks that the scheduler was allowed to pick this task, then moves the model into the task. The
// checks come first because they need the state and the round-robin pointer as they were before
// the choice.
void Reader::Resume(int task, ResumeKind kind, std::string_view line)
{
    At(line, {Where::Scheduler}, "a task resumed outside the scheduler's pass");
    uint8_t state = Shown()[task];
    // Round robin resumes a task in kRdy; event priority takes the range from kRdyHi to kRdyOnMsg,
    // so the ready states must stay numbered next to each other.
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
        // The pointer is the task that round robin resumed last. After 1 the search goes 2, 3, 0,
        // 1. The 255 set by the reset lies outside the tasks and becomes -1 here, so the search
        // starts at (-1 + 1 + 4) % 4 = 0.
        const int from = roundRobin_ < 0 || roundRobin_ >= kTasks ? -1 : roundRobin_;
        for (int k = 1; k <= kTasks; ++k) {
            const int i = (from + k + kTasks) % kTasks;
            if (shown[i] == kRdy) {
                // A pointer of exactly -1 means that its position is not known, so a different
                // choice is no error then. The assignment below makes the pointer known for the
                // next pass.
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
    // The state before the resumption decides both the expected jump message and, in the switch,
    // the cause. It has to be read before states_ is set to kRun below.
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
    // The index of the step that AddStep is about to append, hence taken before the call. The same
    // pattern is used for takes, posts, signals and exceptions.
    r.step = run_->steps.size();
    // The scheduler's step, before the task runs.
    AddStep(StepKind::Resume, task, [&] {
        return TaskName(task) + " resumed by " +
               (kind == ResumeKind::EventPriority ? "event priority" : "round robin") + " with " +
               std::string(JumpMessageName(r.jumpMessage));
    });
    // Set after AddStep, so that the step still belongs to the scheduler; from the next line on,
    // the application epoch advances.
    where_ = Where::Task;
    run_->resumptions.push_back(r);
    // Kept as an index, since a pointer into the vector would dangle once a later push_back moves
    // its elements. The start of a task at start-up clears it.
    unconfirmed_ = run_->resumptions.size() - 1;
}

// The line of a wait does not say whether there is a timeout, so the model holds the plain wait
// state and a dump may show the timed one. It does not work the other way round: a model in
// kDelyMsg does not agree with a dumped kWait.
bool Reader::Agrees(uint8_t model, uint8_t dumped)
{
    return model == dumped || (model == kWait && dumped == kDelyMsg) ||
           (model == kWaitSem && dumped == kDelySem);
}

// The state is checked before the dispatch changes it, and a task that is not started yet fails,
// because Shown masks its state.
void Reader::Waiting(int task, std::initializer_list<uint8_t> states, std::string_view line)
{
    At(line, {Where::Scheduler}, "a dispatch outside the scheduler's pass");
    uint8_t state = Shown()[task];
    for (uint8_t s : states)
        if (state == s)
            return;
    Garbled(line, "task " + std::to_string(task) + " is " + std::string(StateName(state)) +
                      ", not waiting for this event");
}

// Completes the message take that GET_SUCCESS recorded without a value, in both the take and its
// step. Without an open take it does nothing, and clearing pendingTake_ keeps a second call from
// overwriting the result.
void Reader::Took(int task, int value)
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

// Finds a message that left the buffer by comparing how often each letter occurs, so duplicates
// work: "aab" to "abx" gives 'a', as 2 is more than 1. An 'x' is skipped, the order plays no part,
// and -1 means that nothing was removed.
int Reader::Removed(const std::string& before, const std::string& after)
{
    for (unsigned char c : before)
        if (c != 'x' &&
            std::count(before.begin(), before.end(), c) > std::count(after.begin(), after.end(), c))
            return c;
    return -1;
}

// Applies one classified line to the model. Most cases check the line against the present state,
// then change the state, then add a step that records the result. The order within a case matters,
// as later checks read what earlier statements set.
void Reader::RunLine(std::string_view line)
{
    // The fields of the line, as its classification captured them; Taken checks their ranges.
    const Fields& f = classified_;
    group_ = lineNo_;
    // A dump that no signal follows is settled before the line itself changes any state. The two
    // signal lines are left out because their case passes on which semaphore was raised.
    if (semDump_ && kind_ != Line::SIGNAL_SEM && kind_ != Line::SIGNAL_ISR_SEM)
        SemDumpSeen(line, -1, false);
    // Advanced before the switch, so that the count shown by this very line may already differ
    // through a silent service. In the scheduler and the idle loop the epoch stands still, and
    // there a count must match its prediction.
    if (where_ == Where::Task)
        ++appEpoch_; // the task's code ran up to this line
    if (!line.empty() && line[0] == '{' && StartsWith(line, "{ CP_")) {
        TopDump(line);
        return;
    }
    switch (*kind_) {
    case Line::IDLE_LOOP: {
        Taken(line);
        At(line, {Where::Idle}, "an idle-loop line outside the idle loop");
        idleCount_ = f.n[0];
        See(notify_, notifySeen_, "OS.NotifyCount", f.n[0], line, f.n[0] <= 25);
        // An idle-loop line that shows a notified event must be the last one: the next line has to
        // be the exit, which in turn requires this count to be other than 0.
        if (idleCount_ != 0)
            Must({Line::IDLE_EXIT}, "an event was notified, but the idle loop does not end");
        ++run_->idleLines;
        // Idle-loop lines in a row share one step with a counter, so three of them read "3
        // idle-loop lines" instead of filling the run with equal steps.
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
        Taken(line);
        At(line, {Where::Task}, "the scheduler entered while no task runs");
        Current(f.n[0], line);
        int cur = TaskId(f.n[0], line);
        current_ = cur;
        // Compared before the clear below, because the line shows the count as it was when the
        // scheduler was entered.
        See(notify_, notifySeen_, "OS.NotifyCount", f.n[1], line, f.n[1] <= 25);
        // Once start-up is over, the pass that follows clears the count; a tick at the
        // scheduler's entry comes before that and is not counted.
        if (toStart_ == 0)
            SetCount(notify_, notifySeen_, "OS.NotifyCount", 0, line);
        where_ = Where::Scheduler;
        // A wait or stop line may already have given the task another state, and that one must
        // survive; kRun means that no such line came.
        if (states_[cur] == kRun)
            states_[cur] = kRdy; // a task that passes a switch point without waiting
        jumpMessage_ = 0;        // the switch point's setjmp returned directly
        AddStep(StepKind::Schedule, cur,
                [&] { return std::string("scheduler entered from " + TaskName(cur)); });
        return;
    }
    case Line::RESUME_EVENT_PRIO: {
        Taken(line);
        Resume(TaskId(f.n[0], line), ResumeKind::EventPriority, line);
        return;
    }
    case Line::RESUME_RR: {
        Taken(line);
        Resume(TaskId(f.n[0], line), ResumeKind::RoundRobin, line);
        return;
    }
    case Line::DISPATCH_TIMER_EXP: {
        Taken(line);
        int task = TaskId(f.n[1], line);
        if (f.n[0] != f.n[1])
            Garbled(line, "the expired timer and the readied task differ");
        // The plain waits are allowed beside the timed ones, because the model may still hold
        // kWait or kWaitSem for a task whose timeout no dump has shown yet.
        Waiting(task, {kDelay, kDelySem, kDelyMsg, kWait, kWaitSem}, line);
        Dispatched(task, kRdyOnTmr, [&] { return std::string("ready: its timer ran out"); });
        return;
    }
    case Line::DISPATCH_MSG_TIMED:
    case Line::DISPATCH_MSG_FOUND: {
        Taken(line);
        int task = TaskId(f.n[1], line);
        int msg = static_cast<int>(f.n[0]);
        Waiting(task, {kWait, kDelyMsg}, line);
        // The buffer lookup that found the message comes before its dispatch and leaves the open
        // take that Took completes below.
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
        Taken(line);
        int task = TaskId(f.n[1], line);
        Waiting(task, {kWaitSem, kDelySem}, line);
        // If the awaited semaphore is not known, its index is outside this range; the count is
        // then not checked, but the task is still made ready.
        if (events_[task] >= 0 && events_[task] < kSemaphores) {
            const int sem = static_cast<int>(events_[task]);
            // A count of 0 can be taken from only if a silent service raised it first. When it was
            // already shown in this epoch no application code has run since, so the dispatch is
            // impossible.
            if (semCounts_[sem].Value() == 0 && semSeen_[sem] == appEpoch_)
                Garbled(line, "task " + std::to_string(task) + " takes semaphore " +
                                  std::to_string(sem) + ", whose count is 0");
            semCounts_[sem].Add(-1);
            // The line shows the count after the take, hence the Add of -1 before it. The limit
            // follows from the 254 that a silent service can leave: one taken from it gives 253.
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
        Taken(line);
        // In the scheduler's pass only the dispatch of a message wait looks messages up.
        if (where_ == Where::Scheduler) {
            bool waited = false;
            for (int i = 0; i < kTasks; ++i)
                waited |= (Shown()[i] == kWait || Shown()[i] == kDelyMsg) && events_[i] == f.n[0];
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
        // The take is recorded with value -1, and with task -1 outside a task, until Took fills
        // them in. Its index is kept in pendingTake_ for that.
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
        Taken(line);
        Message post;
        post.step = run_->steps.size();
        post.line = lineNo_;
        post.task = current_;
        post.value = static_cast<int>(f.n[0]);
        post.ticks = ticks_;
        dumpDue_ = Line::POST_MESSAGE;
        dueLine_ = lineNo_;
        // Pairs the value with the index that the post is about to get, so this must stay ahead of
        // the push_back into posts.
        slots_.emplace_back(post.value, static_cast<int>(run_->posts.size()));
        notify_.Add(1);
        run_->posts.push_back(post);
        AddStep(StepKind::Post, current_,
                [&] { return std::string(TaskName(current_) + " posts " + Letter(post.value)); });
        return;
    }
    case Line::TIMER_EXPIRY: {
        Taken(line);
        int task = TaskId(f.n[0], line);
        // The expiries announced by the tick's timer dump are used up from the front, one for each
        // expiry line. The empty check must come first, since front() on an empty queue is
        // undefined.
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
        Taken(line);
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
        Taken(line);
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
        Taken(line);
        Current(f.n[0], line);
        int task = TaskId(f.n[0], line);
        states_[task] = kWaitSem; // or DELY_SEM: the next task dump tells
        events_[task] = f.n[1];
        timers_[task].reset(); // set only by a wait with a timeout
        AddStep(StepKind::Service, task, [&] {
            return std::string(TaskName(task) + " waits for semaphore " + std::to_string(f.n[1]));
        });
        return;
    }
    case Line::STOP_TASK:
    case Line::STOP_CURRENT_TASK: {
        Taken(line);
        // Both stop lines share this case, and the text tells them apart: the one for the current
        // task must name the running task, while the other may stop any task.
        if (line.find("CURRENT") != std::string_view::npos)
            Current(f.n[0], line);
        int task = TaskId(f.n[0], line);
        states_[task] = kStop;
        AddStep(StepKind::Service, task, [&] { return std::string(TaskName(task) + " stopped"); });
        return;
    }
    case Line::START_TASK: {
        Taken(line);
        int task = TaskId(f.n[0], line);
        // A foreground start makes the task ready with event priority, whereas
        // START_BACKGROUND_TASK uses kRdy and leaves it to the round robin. Both raise the notify
        // count by one.
        states_[task] = kRdyHi;
        notify_.Add(1);
        AddStep(StepKind::Service, task,
                [&] { return std::string(TaskName(task) + " started (event priority)"); });
        return;
    }
    case Line::START_BACKGROUND_TASK: {
        Taken(line);
        int task = TaskId(f.n[0], line);
        states_[task] = kRdy;
        notify_.Add(1);
        AddStep(StepKind::Service, task,
                [&] { return std::string(TaskName(task) + " started (round robin)"); });
        return;
    }
    case Line::SET_TIMER: {
        Taken(line);
        Current(f.n[0], line);
        int task = TaskId(f.n[0], line);
        timers_[task] = Bits(f.n[1]);
        AddStep(StepKind::Service, task, [&] {
            return std::string(TaskName(task) + " sets its timer to " + std::to_string(f.n[1]));
        });
        return;
    }
    case Line::PEEK_MESSAGE: {
        Taken(line);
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
        Taken(line);
        Signal s;
        s.step = run_->steps.size();
        s.line = lineNo_;
        s.semaphore = static_cast<int>(f.n[0]);
        s.count = static_cast<int>(f.n[1]);
        s.fromIsr = line.find("_ISR_") != std::string_view::npos;
        if (!semDump_)
            Garbled(line, "the signal's semaphore dump does not come before it");
        // Settles the dump with the signalled semaphore known, which also refreshes sems_; the
        // comparison below would otherwise use the count from before the signal.
        SemDumpSeen(line, s.semaphore, s.fromIsr);
        notify_.Add(1);
        // The signal writes its semaphore dump first: the count must be the one it showed.
        if (s.count != sems_[s.semaphore])
            Garbled(line, "semaphore " + std::to_string(s.semaphore) + " at " +
                              std::to_string(s.count) + ", but its dump showed " +
                              std::to_string(sems_[s.semaphore]));
        run_->signals.push_back(s);
        AddStep(StepKind::Signal, where_ == Where::Task ? current_ : -1, [&] {
            return std::string("semaphore " + std::to_string(s.semaphore) + " signalled, count " +
                               std::to_string(s.count));
        });
        return;
    }
    case Line::CP_ERR: {
        Taken(line);
        Exception e;
        e.step = run_->steps.size();
        e.line = lineNo_;
        Current(f.n[0], line);
        Must({Line::SETJMP_ENTRY}, "the exception does not return to OS_Execute");
        e.task = TaskId(f.n[0], line);
        e.name = ExceptionFromName(f.s[0], line);
        // Needs the task and the name set above, and reads prev_, which still stands for the line
        // before the exception.
        RaisedBy(e);
        exceptionCode_ = e.code;
        run_->exceptions.push_back(e);
        AddStep(StepKind::Exception, e.task, [&] { return std::string("exception " + e.name); });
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
        Taken(line);
        At(line, {Where::Off}, "a task started while the kernel is not in OS_Execute");
        int task = TaskId(f.n[0], line);
        if (task != f.n[1])
            Garbled(line, "task " + std::to_string(task) + " started with " +
                              std::to_string(f.n[1]) + " tasks still to start");
        // Tasks start in descending order: the reset sets toStart_ to 4, so task 3 comes first,
        // then 2, 1 and 0. At 0 the start-up is over, and from then on a scheduler entry clears
        // the notify count.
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
        Taken(line);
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
        Taken(line);
        At(line, {Where::Scheduler}, "a scheduling pass outside the scheduler");
        int waiting = 0;
        // Counts on the numbering of the states: each shown state from kWait upwards is taken as
        // waiting. A state added to the enumeration has to respect that order.
        for (uint8_t state : Shown())
            waiting += state >= kWait;
        Expect(line, "tasks waiting", waiting, f.n[0]);
        for (int i = 0; i < kTasks; ++i)
            if (Shown()[i] >= kRdy && Shown()[i] <= kRdyOnMsg)
                Garbled(line, "the pass resumed nothing, but task " + std::to_string(i) + " is " +
                                  std::string(StateName(Shown()[i])));
        // The number of waiting tasks decides what has to follow: with 0 nothing could ever wake
        // the kernel and an exception is due, otherwise the idle loop begins.
        if (f.n[0] == 0)
            Must({Line::CP_ERR}, "no task waits, but no exception follows");
        else
            Must({Line::IDLE_ENTRY}, "the idle loop does not follow a pass that resumed nothing");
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
        // Clears the count that the last idle-loop line showed. The scheduler's next pass thus
        // starts from 0.
        SetCount(notify_, notifySeen_, "OS.NotifyCount", 0, line); // the next pass begins
        AddStep(StepKind::IdleExit, -1, [&] { return std::string("idle loop left"); });
        idle_ = false;
        where_ = Where::Scheduler;
        // The step was added while idle_ was still true, so its flag is cleared by hand to show
        // the state after the exit.
        run_->steps.back().idle = false;
        return;
    }
    case Line::SETJMP_ENTRY: {
        // Saved because prev_ moves on with each line: when the jump message is read and
        // AfterSetjmp runs, it no longer tells what led back to OS_Execute.
        setjmpPrev_ = prev_;
        Must({Line::CP_OSJ}, "setjmp's line is not followed by the jump message");
        where_ = Where::Off;
        AddStep(StepKind::Execute, -1, [&] { return std::string("back in OS_Execute"); });
        return;
    }
    case Line::CP_OSJ: {
        Taken(line);
        Current(f.n[0], line);
        JumpFromName(f.s[0], line);
        // The jump message changes the model only on arrival in OS_Execute. Elsewhere the line is
        // checked, and its name is added to the text of the last step.
        if (where_ == Where::Off) {
            // Message 0 is the direct return of setjmp at the start of a run, so the current task
            // is still the one the previous run left, if that is known.
            if (*JumpMessageCode(f.s[0]) == 0 && carriedCurrent_ >= 0)
                Expect(line, "OS.CurrentTask as the run before left it", carriedCurrent_, f.n[0]);
            jumpMessage_ = *JumpMessageCode(f.s[0]);
            AfterSetjmp(line, *JumpMessageCode(f.s[0]));
        }
        if (describe_)
            run_->steps.back().what += " with " + std::string(Trim(f.s[0]));
        return;
    }
    case Line::INIT_ALL: {
        Taken(line);
        At(line, {Where::Off}, "the kernel reset outside OS_Execute");
        if (f.n[0] != kTasks)
            Garbled(line, "the reset leaves " + std::to_string(f.n[0]) + " tasks to start, not 4");
        // Sets up what the following start-up lines are checked against. The SetCount calls below
        // also refuse a silent change that no second line had confirmed before the reset wiped it.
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
        Taken(line);
        At(line, {Where::Scheduler, Where::Idle},
           "the host stops a run outside the scheduler's hooks");
        // Remembers that the host has asked for the end of the run; the signal number is kept with
        // the run.
        terminateDue_ = true;
        run_->hostSignal = static_cast<int>(f.n[0]);
        AddStep(StepKind::HostStop, -1, [&] {
            return std::string("host stops the run on signal " + std::to_string(f.n[0]));
        });
        return;
    }
    case Line::FRAME_OVFL: {
        Taken(line);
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
    // Text that carries the kernel's marks but fits no known line is damage. Other text is taken
    // as output of the application or its hooks and kept as an annotation.
    if (KernelMarked(line))
        Garbled(line, "not a line the kernel writes");
    Annotate(line);
}

// Keeps a line that the kernel did not write, with the place it came from. Outside a running task
// it is credited to the interrupt side and gets task -1.
void Reader::Annotate(std::string_view line)
{
    Annotation a;
    a.line = lineNo_;
    a.interruptSide = where_ != Where::Task;
    a.task = a.interruptSide ? -1 : current_;
    a.ticks = ticks_;
    a.text = Printable(Trim(line));
    a.step = run_->steps.size();
    AddStep(StepKind::Annotation, a.task, [&] {
        return std::string((a.interruptSide ? std::string("interrupt side") : TaskName(a.task)) +
                           ": " + a.text);
    });
    // Moved last, because the description built in AddStep still reads a.text.
    run_->annotations.push_back(std::move(a));
}

} // namespace ctrace::reading
