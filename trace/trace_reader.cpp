// SPDX-License-Identifier: MIT
// trace_reader.cpp - builds the model of a trace from its lines: the frame the host program
// writes around the runs, the runs' boundaries, and the reading of each line once by its kind;
// what a line does to the kernel is kernel_model.cpp's, the dumps are dump_reader.cpp's.
#include "reader.h"

#include <exception>

namespace ctrace
{

namespace reading
{

Trace Reader::Read()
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

void Reader::HandOver()
{
    if (!sink_ || trace_.runs.empty())
        return;
    sink_(trace_.runs.back(), trace_);
    spare_ = std::move(trace_.runs.back());
    trace_.runs.clear();
    run_ = nullptr;
}

void Reader::Recycle(Run& run)
{
    if (!spare_)
        return;
    Lend(run.steps, spare_->steps);
    Lend(run.ticks, spare_->ticks);
    Lend(run.resumptions, spare_->resumptions);
    Lend(run.posts, spare_->posts);
    Lend(run.takes, spare_->takes);
    Lend(run.signals, spare_->signals);
    Lend(run.exceptions, spare_->exceptions);
    Lend(run.terminations, spare_->terminations);
    Lend(run.annotations, spare_->annotations);
    Lend(run.frameOverflows, spare_->frameOverflows);
    spare_.reset();
}

void Reader::CheckHostEnd(std::string_view line)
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

bool Reader::Next(std::string_view& line)
{
    kind_.reset();
    while (!ended_) {
        // The line that Quick hands back stays in registers; the one Get writes, rarely, is
        // copied to it.
        std::string_view text = source_.Quick();
        LineSource::Got got = LineSource::Got::Line;
        if (text.data() == nullptr) {
            std::string_view rest;
            got = source_.Get(rest);
            text = rest;
        }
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
            text.remove_suffix(1);
        // An editor may put a byte-order mark before the first line, as it may end lines
        // with CR LF; both are read past alike.
        if (count_ == 1 && text.substr(0, 3) == "\xEF\xBB\xBF")
            text.remove_prefix(3);
        if (Blank(text))
            continue;
        ring_[ringPos_] = text;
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

bool Reader::OnlyBlankFollows()
{
    std::string_view text;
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

bool Reader::Match(std::string_view line, Line kind, Fields* f)
{
    // The line being run is known by its kind already: it matches no other, and its fields
    // are the ones its classification captured.
    if (kind_ && *kind_ != kind)
        return false;
    std::string why;
    Verdict verdict = Verdict::NoMatch;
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

const Fields& Reader::Taken(std::string_view line)
{
    std::string why;
    if (CheckFields(*kind_, classified_, &why) == Verdict::BadField)
        Garbled(line, why);
    return classified_;
}

bool Reader::Is(std::string_view line, Line kind)
{
    return Match(line, kind, nullptr);
}

void Reader::Garbled(std::string_view line, std::string_view expected, int at)
{
    throw BadTrace{at > 0 ? at : lineNo_,
                   "garbled line " + Quote(line) + ": " + std::string(expected), false};
}

void Reader::CutOff(std::string_view where)
{
    std::string message = "the trace is cut off " + std::string(where);
    if (source_.NulTailAt() >= 0)
        message += " (NUL bytes from byte " + std::to_string(source_.NulTailAt()) +
                   " to the end: its program was killed while it wrote the file)";
    throw BadTrace{lastLine_, message, true};
}

void Reader::Fail(const BadTrace& bad)
{
    std::string message = bad.message;
    int line = bad.line;
    // The last line, kept before the blank lines after it are read past.
    const std::string last(ring_[(ringPos_ + ring_.size() - 1) % ring_.size()]);
    // Every trace line begins with its newline, so a trace cut in the middle of a line ends
    // in a piece of one: a last line that does not read is taken as that.
    if (!bad.atEnd && !bad.limit && !ended_ && bad.line == lastLine_ && lastLine_ > 0 &&
        !trace_.footer && OnlyBlankFollows())
        message = "the trace is cut off in the middle of its last line " + Quote(last);
    if (run_ != nullptr && !run_->complete) {
        message += "; run " + std::to_string(run_->number) + " is incomplete";
        run_->lastLine = std::max(run_->firstLine, line - 1);
        run_->buffer = buffer_;
    }
    trace_.error = TraceError{line, message};
}

void Reader::ReadFile()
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

void Reader::ReadBody()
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

void Reader::ReadRun()
{
    HandOver();
    trace_.runs.emplace_back();
    run_ = &trace_.runs.back();
    Recycle(*run_);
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
        // Each line is classified once; what follows dispatches on its kind. A line that is no
        // kernel line is matched against none: it is an application's, or damage, which
        // RunLine tells apart.
        std::optional<Line> kind = Classify(line, &classified_);
        kind_ = kind ? kind : Line::NONE;
        classifiedLine_ = line.data();
        if (Match(line, Line::ERROR_CODE, &f)) {
            if (semDump_)
                SemDumpSeen(line, -1, false);
            CountsConfirmed(line);
            break;
        }
        if (dumpDue_ &&
            !StartsWith(line, TrimRight(FormOf(Line::MSGBUF_OPEN)
                                            .pattern.substr(
                                                0, FormOf(Line::MSGBUF_OPEN).pattern.find('%')))))
            Garbled(line, "the message " +
                              std::string(dumpDue_ == Line::POST_MESSAGE ? "post" : "take") +
                              " of line " + std::to_string(dueLine_) +
                              " must be followed by its buffer dump");
        if (terminateDue_ && !Is(line, Line::TERMINATE))
            Garbled(line, "the host stopped the run, but OS_Terminate does not follow");
        terminateDue_ = false;
        if (!must_.empty()) {
            if (!kind || std::find(must_.begin(), must_.end(), *kind) == must_.end())
                Garbled(line, mustWhy_);
            must_.clear();
        }
        if (!expiries_.empty() && kind != Line::TIMER_EXPIRY)
            MissingExpiry(line);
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

void Reader::AfterSetjmp(std::string_view line, int jm)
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

void Reader::Must(std::initializer_list<Line> kinds, std::string_view why)
{
    must_.assign(kinds);
    mustWhy_ = why;
}

void Reader::CheckResult(std::string_view line)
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

} // namespace reading

using reading::Reader;

Trace ReadTrace(InputBlocks& input, const RunSink& sink, bool describe)
{
    LineSource lines(input);
    return Reader(lines, sink, describe).Read();
}

Trace ReadTrace(std::string_view text, const RunSink& sink, bool describe)
{
    InputBlocks input(text);
    return ReadTrace(input, sink, describe);
}

Trace ReadTrace(std::istream& in, const RunSink& sink, bool describe)
{
    InputBlocks input(in);
    return ReadTrace(input, sink, describe);
}

} // namespace ctrace
