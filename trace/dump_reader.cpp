// SPDX-License-Identifier: MIT
// dump_reader.cpp - the reader's part for the state dumps: the task dump with its code printers
// and nested dumps, the tick's timer dump, and the semaphore, buffer, task-record and parameter
// dumps, each read line by line up to its closing line and checked against the model.
#include "reader.h"

namespace ctrace::reading
{

// Checks a printed buffer text against the message index. A text longer than the buffer is
// refused. A shorter one passes only if it ends below the index, where a message 0 among the held
// ones cut the print off: "AB" passes with index 3, since slot 2 may hold the 0, but not with
// index 2.
void Reader::BufferText(std::string_view line, int at, std::string_view text, int64_t index)
{
    constexpr auto kSlots = static_cast<std::size_t>(kBufferSlots);
    if (text.size() > kSlots ||
        (text.size() < kSlots && static_cast<int64_t>(text.size()) >= index))
        Garbled(line,
                "the buffer text " + Quote(text) + " is not the buffer's " +
                    std::to_string(kBufferSlots) + " slots",
                at);
}

// Takes a dump that stands by itself in the trace. A task's dump and a tick's dump become steps of
// the run; every other kind goes to ReadDump, which only checks and updates the model.
void Reader::TopDump(std::string_view line)
{
    Fields f;
    if (Match(line, Line::TASK_JOB_OPEN, &f)) {
        At(line, {Where::Task}, "a task's dump while no task runs");
        Current(f.n[0], line);
        int task = TaskId(f.n[0], line);
        TimerShown(line, task, f.n[1]);
        AddStep(StepKind::TaskWork, task, [&] { return std::string(TaskName(task) + " step"); });
        int jm = ReadDumpBody("CP_TASK_JOB");
        // The task's dump names the jump message that the task resumed with, so it settles a
        // resumption still waiting for it, provided the same task resumed. A negative jm means the
        // printed name has no code, and the resumption then stays as it was.
        if (unconfirmed_ && run_->resumptions[*unconfirmed_].task == task && jm >= 0) {
            run_->resumptions[*unconfirmed_].jumpMessage = jm;
            if (describe_) {
                std::string& what = run_->steps[run_->resumptions[*unconfirmed_].step].what;
                // rfind gives npos when the text has no " with " yet. The min turns that into the
                // text's size, so nothing is erased, where erase(npos) would throw.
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
        // The model counts the tick before the comparison, because the dump already shows the
        // raised count.
        tick_.Add(1);
        See(tick_, tickSeen_, "OS.TickCount", f.n[0], line, true);
        // The tick notifies an event; at the scheduler's entry after start-up the pass
        // that follows clears it again.
        if (!(where_ == Where::Scheduler && toStart_ == 0))
            notify_.Add(1);
        // Line and step are noted before more lines are read: lineNo_ moves on with the dump, and
        // the step count here is the one before the tick's own step.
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
        // The dump shows the timers as they were before the countdown. A timer at 3 is checked as
        // 3 and leaves the model at 2; one at 1 reaches 0 with this tick and so is listed in
        // expiries_; one at 0 stays 0.
        expiries_.clear();
        for (int i = 0; i < kTasks; ++i) {
            tick.timersBefore[i] = f.n[i];
            if (f.n[i] == 1)
                expiries_.push_back(i);
            // Must come before the decrement, as it compares the printed value with the model. The
            // dereference below also needs timers_[i] to hold a value by then.
            TimerShown(l, i, f.n[i]);
            if (*timers_[i] != 0)
                *timers_[i] -= 1; // the tick counts every timer that is not 0 down
        }
        ExpectClose("CP_TIMER");
        ++appEpoch_; // the tick's hook may run the application's OnTimerTick
        AddStep(StepKind::Tick, -1,
                [&] { return std::string("tick " + std::to_string(tick.count)); });
        // The reader has reached the closing line by now, so the step is pointed back at the line
        // that opened the dump.
        run_->steps.back().line = tick.line;
        run_->ticks.push_back(tick);
        return;
    }
    ReadDump(line);
    Restate();
}

void Reader::ExpectClose(std::string_view dump)
{
    std::string_view l;
    if (!Next(l))
        CutOff("inside a " + std::string(dump) + " dump");
    if (!Is(l, Line::DUMP_CLOSE))
        Garbled(l, "expected the closing \"} \" of the " + std::string(dump) + " dump");
}

// Reads one dump whose opening line is already in hand, up to and including its closing line. It
// serves both TopDump and the dumps nested in a task's dump. The code after each Garbled or CutOff
// counts on those calls not returning.
void Reader::ReadDump(std::string_view line)
{
    Fields f;
    if (Is(line, Line::TCB_OPEN)) {
        std::string_view l;
        if (!Next(l))
            CutOff("inside a CP_TCB dump");
        if (!Match(l, Line::TCB_TIMERS, &f))
            Garbled(l, "expected the timers and events of a CP_TCB dump");
        for (int i = 0; i < kTasks; ++i) {
            // Timer and event alternate on the line, so task 2 has its timer in n[4] and its event
            // in n[5].
            const auto at = 2 * static_cast<std::size_t>(i);
            TimerShown(l, i, f.n[at]);
            if (events_[i] != f.n[at + 1])
                Expect(l, "the event of task " + std::to_string(i), events_[i], f.n[at + 1]);
        }
        if (!Next(l))
            CutOff("inside a CP_TCB dump");
        if (!Match(l, Line::TCB_STATES, &f))
            Garbled(l, "expected the task states of a CP_TCB dump");
        // All names are decoded before any state is compared, so an unknown name is reported
        // before states_ changes.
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
            // The model takes over the dumped state even after agreement, so later checks start
            // from what the kernel printed.
            states_[i] = dumped[i];
        }
        ExpectClose("CP_TCB");
        return;
    }
    if (Is(line, Line::SEM_OPEN)) {
        const Line body[] = {Line::SEM_CURRENT, Line::SEM_EVENTS, Line::SEM_COUNTS};
        // The numbers of all three lines end up in one list: the current task in n[0], the events
        // from n[1] on, and the semaphore counts from n[kTasks + 1] on.
        Fields counts = ReadLines("CP_SEM", body);
        // The line read last sits just before ringPos_. Adding the size first keeps the unsigned
        // subtraction from going below zero: position 0 in a ring of 8 gives 7.
        const std::string_view countsLine = ring_[(ringPos_ + ring_.size() - 1) % ring_.size()];
        Current(counts.n[0], line);
        for (int i = 0; i < kTasks; ++i)
            if (events_[i] != counts.n[1 + i])
                Expect(line, "the event of task " + std::to_string(i), events_[i], counts.n[1 + i]);
        // The counts line is copied into a string, because a view into the ring would change once
        // its slot is reused.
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
        // The old text is kept because a take whose value is still unknown is found by comparing
        // the buffer before and after it.
        std::string before = buffer_;
        buffer_ = Printable(f.s[0]);
        std::string_view text = f.s[0];
        // The text can only be judged once the index on the next line is known. Its line and
        // number are kept so that a mismatch is still reported where the text stands.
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
        // Has to run before dumpDue_ is reset and before the slots change, since it compares the
        // new text with the slots from before this dump and depends on which line made the dump
        // due.
        CheckBuffer(textLine, textAt, text);
        dumpDue_.reset();
        // The taken message leaves its slot before Reslot runs; otherwise Reslot would count it
        // among the messages removed without a line. If the take has no task yet, pendingTake_
        // stays set for the dispatch line.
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
            Line::PARAMS_TICK_COUNT,     Line::PARAMS_SYS_STATE,       Line::PARAMS_NOTIFY_COUNT,
            Line::PARAMS_EXCEPTION_CODE, Line::PARAMS_CURRENT_TASK,    Line::PARAMS_JUMP_MESSAGE,
            Line::PARAMS_TASK_TO_INIT,   Line::PARAMS_CURRENT_RR_TASK, Line::PARAMS_SEMAPHORE,
        };
        // Each line of the body adds one number, in the order listed above, so CheckParams finds
        // the tick count in n[0] and the semaphore in n[8]. Reordering the list would shift its
        // indices.
        Fields params = ReadLines("CP_PARAMS", body);
        Current(params.n[4], line);
        CheckParams(line, params);
        std::string_view l;
        if (!Next(l))
            CutOff("inside a CP_PARAMS dump");
        // Read by its fixed opening: a buffer that holds the message 0 prints no text at all.
        std::string_view opening = FormOf(Line::PARAMS_MESSAGE_BUF).pattern;
        opening = opening.substr(0, opening.find('%'));
        // With no text the line may end without the blank that closes the opening, so that blank
        // is not demanded. The min below then keeps substr within the line and yields an empty
        // text.
        if (!StartsWith(l, TrimRight(opening)))
            Garbled(l, "expected the buffer line of a CP_PARAMS dump");
        std::string_view text = l.substr(std::min(l.size(), opening.size()));
        std::string_view textLine = l;
        int textAt = lineNo_;
        const Line tail[] = {Line::PARAMS_MESSAGE_BUF_INDEX};
        messages_ = static_cast<int>(ReadLines("CP_PARAMS", tail).n[0]);
        BufferText(textLine, textAt, text, messages_);
        // Neither slots_ nor dumpDue_ changes here. In a task's dump the buffer dump comes first
        // and has already aligned the slots, so this text has to show the same messages.
        CheckBuffer(textLine, textAt, text);
        buffer_ = Printable(text);
        run_->buffer = buffer_;
        ExpectClose("CP_PARAMS");
        return;
    }
    Garbled(line, "not a dump the kernel writes");
}

// Compares the printed parameters with the model. Negative values of exceptionCode_, jumpMessage_
// and roundRobin_ mean not known yet, and those checks are skipped. n[4], the current task, is
// missing here because ReadDump has already passed it to Current.
void Reader::CheckParams(std::string_view line, const Fields& p)
{
    See(tick_, tickSeen_, "OS.TickCount", p.n[0], line, true);
    See(notify_, notifySeen_, "OS.NotifyCount", p.n[2], line, p.n[2] <= 25);
    if (where_ == Where::Task)
        Expect(line, "OS.SysState in a task", 4, p.n[1]);
    // OS_ClearException writes no line: 0 is always possible.
    if (exceptionCode_ >= 0 && p.n[3] != 0)
        Expect(line, "OS.ExceptionCode", exceptionCode_, p.n[3]);
    exceptionCode_ = static_cast<int>(p.n[3]);
    // dumpErr_ is filled only while a task's dump is being read, so a parameter dump on its own
    // skips this cross-check.
    if (!dumpErr_.empty() && PrintedExceptionName(static_cast<int>(p.n[3])) != dumpErr_)
        Garbled(line, "OS.ExceptionCode " + std::to_string(p.n[3]) + " prints as " +
                          std::string(PrintedExceptionName(static_cast<int>(p.n[3]))) +
                          ", but the dump's CP_ERR shows " + dumpErr_);
    if (jumpMessage_ >= 0)
        Expect(line, "OS.JumpMessage", jumpMessage_, p.n[5]);
    Expect(line, "OS.TaskToInit", toStart_, p.n[6]);
    if (roundRobin_ >= 0)
        Expect(line, "OS.CurrentRRTask", roundRobin_, p.n[7]);
    // The expected semaphore is looked up through the current task's event. With no current task,
    // or an event outside 0 to kSemaphores - 1, the dump must show -1.
    const int64_t event = current_ >= 0 ? events_[current_] : -1;
    Expect(line, "the semaphore of the current task's event",
           event >= 0 && event < kSemaphores ? sems_[event] : -1, p.n[8]);
}

// Compares the shown messages with slots_ as a multiset, so their order does not matter, and then
// checks the free slots and the effect of the post or take that made the dump due.
void Reader::CheckBuffer(std::string_view line, int at, std::string_view text)
{
    std::size_t filled = std::min<std::size_t>(static_cast<std::size_t>(messages_),
                                               std::min<std::size_t>(text.size(), kBufferSlots));
    std::array<int, 256> held{};
    for (const auto& slot : slots_)
        if (slot.first >= 0)
            ++held[static_cast<std::size_t>(slot.first)];
    // Each shown message uses up one held message of its value. With A, A and B held, a text
    // showing A and B leaves one A over, which the next check refuses unless a take is due. A text
    // showing only B passes, as both A are gone together.
    for (std::size_t i = 0; i < filled; ++i)
        if (--held[static_cast<unsigned char>(text[i])] < 0)
            Garbled(line,
                    "the buffer shows a message " + Letter(static_cast<unsigned char>(text[i])) +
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
                    "slot " + std::to_string(i) + " is beyond the " + std::to_string(messages_) +
                        " messages but holds a message",
                    at);
    // A post must appear in the highest filled slot: with index 3 and C posted, text[2] has to be
    // C. A posted 0 cannot be seen, because it ends the printed text, so only the index is checked
    // then. The test on filled also keeps text[filled - 1] in range.
    if (dumpDue_ == Line::POST_MESSAGE) {
        int posted = run_->posts.back().value;
        if (messages_ < 1 ||
            (posted != 0 && (filled < static_cast<std::size_t>(messages_) ||
                             static_cast<unsigned char>(text[filled - 1]) != posted)))
            Garbled(line,
                    "the buffer does not show the message " + Letter(posted) + " posted on line " +
                        std::to_string(dueLine_) + " on top",
                    at);
    }
    // slots_ still has the size from before the take, so with 3 slots an index of 2 passes and 3
    // does not.
    if (dumpDue_ == Line::GET_SUCCESS && static_cast<std::size_t>(messages_) >= slots_.size())
        Garbled(line,
                "the buffer does not show one message fewer after the take on line " +
                    std::to_string(dueLine_),
                at);
}

// Links a take to the post its message came from and frees the slot. Among equal values the
// highest slot wins. The last slot moves into the gap: taking B from A, B, C, D leaves A, D, C. If
// no slot matches, take.post and the slots stay unchanged.
void Reader::Unslot(Message& take)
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

// Brings slots_ in line with the buffer just shown. Surplus slots count as messages removed
// without a line. A slot whose value matches keeps its post; any other takes the shown value with
// post -1, meaning unknown. A position past the end of the text reads as message 0.
void Reader::Reslot()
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

// Reads a task's dump after its opening line, with the parts in one fixed order, and returns the
// code of the printed jump message, or -1 if the name has none.
int Reader::ReadDumpBody(std::string_view dump)
{
    Fields f;
    std::string_view l;
    auto next = [&](Line kind) {
        if (!Next(l))
            CutOff("inside a " + std::string(dump) + " dump");
        if (!Match(l, kind, &f))
            Garbled(l, "expected " + Quote(FormOf(kind).pattern) + " in a " + std::string(dump) +
                           " dump");
    };
    // Set for the nested dumps: it makes ReadDump treat the semaphore counts as current rather
    // than as those written before a signal's line.
    inTaskJob_ = true;
    next(Line::CP_ERR);
    Current(f.n[0], l);
    // Kept until the nested parameter dump, whose exception code must print as this same name, and
    // cleared at the end so that it does not reach later dumps.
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

} // namespace ctrace::reading
