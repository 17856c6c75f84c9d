// SPDX-License-Identifier: MIT
// summary.cpp - the summary of a trace, as text and as JSON: per run its result, tick figures,
// resumptions, idle loop, messages and final task states.
#include "timebase.h"
#include "trace_views.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace ctrace
{

namespace
{

// The text of a summary as it grows: appended to in place, numbers written with to_chars, which
// a stream's formatting would cost several times over on a long trace.
struct Text {
    std::string s;
    Text& operator<<(std::string_view v)
    {
        s.append(v);
        return *this;
    }
    // A literal, whose length the compiler knows: no strlen for each of the many a run writes.
    template <std::size_t N> Text& operator<<(const char (&v)[N])
    {
        // N counts the literal's closing null, so one less is appended. The overload takes any
        // char array whole, so a buffer filled only in part, like the one in Ms, must be passed as
        // a string_view of its used length.
        s.append(v, N - 1);
        return *this;
    }
    Text& operator<<(const std::string& v)
    {
        s.append(v);
        return *this;
    }
    // A char is integral too and would come out as its number, 43 for '+', so single characters go
    // through put.
    template <typename N, typename = std::enable_if_t<std::is_integral_v<N>>> Text& operator<<(N v)
    {
        // A 64-bit value takes at most 20 characters, sign included, so to_chars has room for it
        // here and its error code needs no check. It writes no closing null; r.ptr marks the end.
        char digits[24];
        const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
        s.append(digits, r.ptr);
        return *this;
    }
    void put(char c)
    {
        s.push_back(c);
    }
    // v right-aligned in width characters, as printf's %Nd writes it.
    void Right(int v, std::size_t width)
    {
        char digits[24];
        const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
        const auto n = static_cast<std::size_t>(r.ptr - digits);
        // 42 in width 6 gets four blanks before it. A number as wide as the column or wider is
        // written whole, so it pushes the rest of the row to the right rather than lose digits.
        if (n < width)
            s.append(width - n, ' ');
        s.append(digits, r.ptr);
    }
};

// A number of milliseconds: whole, or to a tenth.
void Ms(Text& out, double ms)
{
    // Going to int64_t and back drops the fraction, so only a whole number compares equal: 100.0
    // is written as "100 ms", 105.5 as "105.5 ms".
    if (ms == static_cast<double>(static_cast<int64_t>(ms))) {
        out << static_cast<long long>(ms) << " ms";
        return;
    }
    char text[32];
    // Only doubles below 2^52 can have a fraction, so sign, 16 digits, point, tenth and unit come
    // to 22 characters at most and text is not cut short. A negative n, snprintf's sign of
    // failure, becomes an empty text.
    const int n = std::snprintf(text, sizeof text, "%.1f ms", ms);
    out << std::string_view(text, static_cast<std::size_t>(std::max(n, 0)));
}

// "by task 3" when one task did all, else the tasks in order of first appearance.
void ByTasks(Text& out, const std::vector<Message>& messages)
{
    // Messages by tasks 3, 1 and 3 give "by task 3, task 1". A negative task is one that is not
    // known and is written as "?". An empty list writes nothing, not even "by".
    std::vector<int> tasks;
    for (const Message& m : messages)
        if (std::find(tasks.begin(), tasks.end(), m.task) == tasks.end())
            tasks.push_back(m.task);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // The two literals differ in length, so the conditional yields a plain char pointer, which
        // would fit the string and the string_view overload equally well and not compile. The
        // explicit string_view settles it, here and at the other conditionals below.
        out << std::string_view(i == 0 ? "by " : ", ");
        if (tasks[i] >= 0)
            out << "task " << tasks[i];
        else
            out << "?";
    }
}

// "  name" padded to 17 characters: the start of a field, whose value the caller writes after
// it, and then the field's newline.
Text& Field(Text& out, std::string_view name)
{
    // The two leading blanks and these 15 make the 17 columns. "frame overflow" has 14 characters
    // and keeps one blank before its value; a name of 15 or more would run into it. An empty name
    // gives 17 blanks, which sets a line under the value of the field above.
    constexpr std::size_t kWidth = 15;
    out << "  " << name;
    if (name.size() < kWidth)
        out.s.append(kWidth - name.size(), ' ');
    return out;
}

// How late each tick came, as tick:+ms, ten to a line. Long runs list only the late ticks.
void LatePerTick(Text& out, const Run& run, const TickStats& stats)
{
    constexpr std::size_t kListAll = 30; // up to this many periods, every tick is listed
    constexpr std::size_t kMostLate = 50;
    // With at most 30 periods the limit of 50 items cannot be reached, so this form needs no count
    // of what was left out.
    bool all = stats.periods.size() <= kListAll;
    // Each item is "tick:+ms"; kept as the ticks and lateness, written ten to a line below.
    std::array<std::pair<int64_t, int64_t>, kMostLate> items;
    std::size_t listed = 0;
    std::size_t late = 0;
    // Period i is taken as the time from tick i to tick i + 1, so its lateness belongs to the
    // later tick. This needs at least one tick more than there are periods, or the index below
    // runs past the end of run.ticks.
    for (std::size_t i = 0; i < stats.periods.size(); ++i) {
        int64_t by = stats.periods[i] - kTickPeriodMs;
        // Counting goes on after the list is full, so that the line below can tell how many there
        // were: with 70 counted it adds "(the first 50 listed)".
        late += by != 0;
        if ((all || by != 0) && listed < kMostLate)
            items[listed++] = {run.ticks[i + 1].count, by};
    }
    std::string_view name = all ? "late per tick" : "late ticks";
    if (!all) {
        Field(out, name) << late << " of " << stats.periods.size() << " ticks came late"
                         << std::string_view(listed == 0 ? "" : ":");
        if (late > listed)
            out << " (the first " << listed << " listed)";
        out << "\n";
        // The count line has used up the name, so the rows of items below start with blanks only.
        // The same is done after each row.
        name = "";
    }
    // 23 items make rows of 10, 10 and 3. With nothing listed no row is written at all.
    for (std::size_t i = 0; i < listed; i += 10) {
        Field(out, name);
        for (std::size_t k = i; k < std::min(i + 10, listed); ++k) {
            if (k > i)
                out << ", ";
            out << items[k].first << ":";
            // A negative number brings its own sign from to_chars, so only zero and above need one
            // written: 12:+3, 13:+0, 14:-2.
            if (items[k].second >= 0)
                out.put('+');
            out << items[k].second;
        }
        out << "\n";
        name = "";
    }
}

// How the program ended in a run, in words.
void HostEndText(Text& out, const Run::HostEnd& end)
{
    switch (end.kind) {
    case Run::HostEnd::FatalSignal:
        out << "the program died by signal " << end.value << " in task " << end.task;
        break;
    case Run::HostEnd::SecondStop:
        out << "the program was stopped by a second signal " << end.value << " while task "
            << end.task << " held the run";
        break;
    case Run::HostEnd::TraceLimit:
        out << "the trace reached its limit of " << end.value << " bytes";
        break;
    }
    out << " (line " << end.line << ")";
}

// The same words as a string of their own, for the JSON summary, so that both forms describe the
// end of the program alike.
std::string HostEndText(const Run::HostEnd& end)
{
    Text text;
    HostEndText(text, end);
    // A member of a local variable is not moved by a plain return; without the move the text would
    // be copied.
    return std::move(text.s);
}

// Appends one run's block to out. Each Field call opens a line that the code after it must close
// with a newline. Result, ticks, steps, idle loop, messages and exceptions are written for each
// run, with "none", "unknown" or 0 where there is nothing; lines such as semaphores, app lines or
// terminations appear only when the run has some.
void RunSummary(Text& out, const Run& run)
{
    out << "\nRun " << run.number << ", lines " << run.firstLine << " to " << run.lastLine;
    // A run that the end of the program cut short is not called incomplete: its result line tells
    // how it ended.
    out << std::string_view(run.complete || run.hostEnd ? ""
                                                        : ": INCOMPLETE, the trace ends inside it")
        << "\n";

    Field(out, "result");
    // A result code printed in the trace comes first, then the way the program ended. Only a run
    // with neither is unknown.
    if (run.errorCode)
        out << *run.errorCode << " " << ExceptionName(*run.errorCode);
    else if (run.hostEnd)
        HostEndText(out << "none: ", *run.hostEnd);
    else
        out << "unknown (the run did not end in the trace)";
    out << "\n";

    std::size_t n = run.ticks.size();
    Field(out, "ticks");
    // front and back must not be called on an empty list, so a run without ticks is dealt with
    // first.
    if (n == 0) {
        out << "none";
    } else {
        int idle = 0, entry = 0, other = 0;
        // All three choices are int variables, so the conditional yields the variable itself and
        // the ++ raises the one picked. A source that is neither of the two named counts as other.
        for (const Tick& t : run.ticks)
            (t.source == TickSource::IdleLoop         ? idle
             : t.source == TickSource::SchedulerEntry ? entry
                                                      : other)++;
        out << n << " (TickCount " << run.ticks.front().count << " to " << run.ticks.back().count
            << "): " << idle << " in the idle loop, " << entry << " at scheduler entry";
        if (other > 0)
            out << ", " << other << " elsewhere";
    }
    out << "\n";
    TickStats stats = TickPeriods(run);
    // The minimum, median and maximum are used only when there is a period to take them from.
    if (!stats.periods.empty()) {
        Field(out, "tick period") << "min ";
        Ms(out, static_cast<double>(stats.min));
        out << ", median ";
        Ms(out, stats.median);
        out << ", max ";
        Ms(out, static_cast<double>(stats.max));
        out << " (" << stats.periods.size() << " periods)\n";
        // Taking the same constant from each period keeps their order, so the figures for lateness
        // follow from those of the periods. A shortest period 2 ms under kTickPeriodMs is written
        // as "min -2 ms".
        Field(out, "late") << "min ";
        Ms(out, static_cast<double>(stats.min - kTickPeriodMs));
        out << ", median ";
        Ms(out, stats.median - kTickPeriodMs);
        out << ", max ";
        Ms(out, static_cast<double>(stats.max - kTickPeriodMs));
        out << " after the " << kTickPeriodMs << " ms period\n";
        LatePerTick(out, run, stats);
    }
    // One tick alone marks no span of time, so the length needs two.
    if (n >= 2) {
        Field(out, "run length");
        Ms(out, static_cast<double>(run.ticks.back().clockMs - run.ticks.front().clockMs));
        out << " from tick " << run.ticks.front().count << " to tick " << run.ticks.back().count
            << " (the trace shows the clock only at ticks)\n";
    }
    Field(out, "steps") << run.steps.size() << " kernel steps\n";
    Field(out, "idle loop") << run.idleLoops << " loops, " << run.idleLines << " idle-loop lines\n";

    Field(out, "messages") << run.posts.size() << " posted";
    if (!run.posts.empty()) {
        out << " ";
        ByTasks(out, run.posts);
        out << ":";
        for (std::size_t i = 0; i < run.posts.size(); ++i)
            out << std::string_view(i == 0 ? " " : ", ") << MessageText(run.posts[i].value);
    }
    out << "\n";
    Field(out, "") << run.takes.size() << " taken";
    if (!run.takes.empty()) {
        out << ":";
        for (const Message& m : run.takes) {
            // m refers to the element in the list itself, so its address tells whether it is the
            // first. With a copy in the loop the addresses would never match. The exceptions below
            // are separated in the same way.
            out << std::string_view(&m == &run.takes.front() ? " " : "; ");
            if (m.value >= 0)
                out << MessageText(m.value);
            else
                out << "?";
            out << " by ";
            if (m.task >= 0)
                out << "task " << m.task;
            else
                out << "?";
            out << " at tick " << m.ticks;
        }
    }
    out << "\n";
    // An 'x' stands for a free slot, so the text before the first one is what is left:
    // "ABxxxxxxxxxxxxxx" gives "AB". Without an 'x', find returns npos and min brings that down to
    // the whole length.
    const std::string_view left =
        std::string_view(run.buffer).substr(0, std::min(run.buffer.find('x'), run.buffer.size()));
    // An empty buffer text writes no line, while one that starts with 'x' writes "0 left in the
    // buffer".
    if (!run.buffer.empty()) {
        Field(out, "") << left.size() << " left in the buffer";
        if (!left.empty())
            out << ": " << left;
        out << "\n";
    }
    if (run.removedWithoutLine > 0)
        Field(out, "") << run.removedWithoutLine << " removed without a line\n";
    if (!run.signals.empty()) {
        // The map puts the semaphores in rising order, whatever the order of the signals: signals
        // on 2, 0 and 2 give "3 signals: semaphore 0 x1, semaphore 2 x2".
        std::map<int, int> bySem;
        for (const Signal& s : run.signals)
            ++bySem[s.semaphore];
        Field(out, "semaphores") << run.signals.size() << " signals:";
        bool first = true;
        for (const auto& [sem, count] : bySem) {
            out << std::string_view(first ? " " : ", ") << "semaphore " << sem << " x" << count;
            first = false;
        }
        out << "\n";
    }
    if (!run.annotations.empty()) {
        std::array<int, kTasks + 1> byTask{}; // [0]: the interrupt side, then each task
        // The index is not checked, so a.task must lie between -1 and kTasks - 1. A line with task
        // -1 is counted under the interrupt side even if its flag is not set.
        for (const Annotation& a : run.annotations)
            ++byTask[a.interruptSide ? 0 : static_cast<std::size_t>(a.task + 1)];
        Field(out, "app lines") << run.annotations.size() << ":";
        bool first = true;
        for (std::size_t i = 0; i < byTask.size(); ++i) {
            if (byTask[i] == 0)
                continue;
            out << std::string_view(first ? " " : ", ");
            if (i == 0)
                out << "interrupt side";
            else
                out << "task " << i - 1;
            out << " " << byTask[i];
            first = false;
        }
        out << "\n";
    }
    if (run.hostSignal)
        Field(out, "stopped") << "by the host on signal " << *run.hostSignal << "\n";
    for (const FrameOverflow& o : run.frameOverflows)
        Field(out, "frame overflow") << "task " << o.task << " needs " << o.frame << " bytes, has "
                                     << o.room << " (line " << o.line << ")\n";
    Field(out, "exceptions");
    if (run.exceptions.empty())
        out << "none";
    for (const Exception& e : run.exceptions) {
        if (&e != &run.exceptions.front())
            out << "; ";
        out << e.name << " (";
        if (e.code < 0)
            out << "code unknown";
        else
            out << "code " << e.code;
        // The name comes with the exception, while ExceptionName looks one up by code. The second
        // is added only where the two differ, and not for an unknown code, which is negative.
        if (e.code >= 0 && ExceptionName(e.code) != e.name)
            out << " " << ExceptionName(e.code);
        out << ", raised by " << e.raisedBy << ", line " << e.line << ")";
    }
    out << "\n";
    for (const Termination& t : run.terminations) {
        Field(out, "termination") << "OS_Terminate by ";
        // A termination with no task is put down to the host when the run was stopped by a signal,
        // and to the interrupt side otherwise.
        if (t.task >= 0)
            out << "task " << t.task;
        else if (run.hostSignal)
            out << "the host, stopped by signal " << *run.hostSignal;
        else
            out << "the interrupt side";
        // t.step is used as an index without a check, so it must name a step of this same run.
        // RunJson relies on this too.
        out << " at tick " << run.steps[t.step].ticks << ", line " << t.line << "\n";
    }

    // Resumptions per task by kind, and where each task ended.
    out << "\n  resumed by     round-robin   timer  message  semaphore  started   final state\n";
    auto final = run.FinalStates();
    // Unknown must stay the last value of ReadyCause: it sizes the rows of count, and a value
    // added after it would index past their end.
    constexpr auto kCauses = static_cast<std::size_t>(ReadyCause::Unknown) + 1;
    std::array<std::array<int, kCauses>, kTasks> count{};
    // A resumption whose task is out of range is left out. One of unknown cause is counted but has
    // no column in this table; the JSON summary gives that number as "other".
    for (const Resumption& r : run.resumptions)
        if (r.task >= 0 && r.task < kTasks)
            ++count[static_cast<std::size_t>(r.task)][static_cast<std::size_t>(r.cause)];
    for (int task = 0; task < kTasks; ++task) {
        const auto& c = count[static_cast<std::size_t>(task)];
        auto of = [&](ReadyCause cause) { return c[static_cast<std::size_t>(cause)]; };
        // "  task %d        %11d  %6d  %7d  %9d  %7d   %s\n", the counts right-aligned.
        out << "  task " << task << "        ";
        out.Right(of(ReadyCause::RoundRobin), 11);
        out << "  ";
        out.Right(of(ReadyCause::Timer), 6);
        out << "  ";
        out.Right(of(ReadyCause::Message), 7);
        out << "  ";
        out.Right(of(ReadyCause::Semaphore), 9);
        out << "  ";
        out.Right(of(ReadyCause::Started), 7);
        out << "   " << StateName(final[task]) << "\n";
    }
}

} // namespace

namespace
{

using nlohmann::ordered_json;

ordered_json Messages(const std::vector<Message>& messages)
{
    // The library turns a braced list made up of pairs that start with a string into an object, so
    // each message becomes one, and ordered_json keeps the keys as written here. Unknown values
    // and tasks stay negative numbers; only the text turns into "?".
    ordered_json list = ordered_json::array();
    for (const Message& m : messages)
        list.push_back({{"value", m.value},
                        {"text", m.value >= 0 ? MessageText(m.value) : std::string("?")},
                        {"task", m.task},
                        {"tick", m.ticks},
                        {"line", m.line}});
    return list;
}

// Gathers much the same figures as RunSummary, but with a fixed set of keys: where the text form
// leaves a line out, the key is still there with null, zero or an empty list or string. A reader
// of the JSON can thus rely on each key being present.
ordered_json RunJson(const Run& run)
{
    ordered_json r = {{"number", run.number},
                      {"first_line", run.firstLine},
                      {"last_line", run.lastLine},
                      {"complete", run.complete}};
    if (run.errorCode)
        r["result"] = {{"code", *run.errorCode}, {"name", ExceptionName(*run.errorCode)}};
    else
        r["result"] = nullptr;
    int idle = 0, entry = 0, other = 0;
    ordered_json clocks = ordered_json::array();
    for (const Tick& t : run.ticks) {
        (t.source == TickSource::IdleLoop         ? idle
         : t.source == TickSource::SchedulerEntry ? entry
                                                  : other)++;
        clocks.push_back(t.clockMs);
    }
    r["ticks"] = {{"count", run.ticks.size()},
                  {"in_idle_loop", idle},
                  {"at_scheduler_entry", entry},
                  {"elsewhere", other},
                  {"clock_ms", clocks}};
    TickStats stats = TickPeriods(run);
    if (stats.periods.empty()) {
        r["tick_period_ms"] = nullptr;
    } else {
        r["tick_period_ms"] = {{"min", stats.min},
                               {"median", stats.median},
                               {"max", stats.max},
                               {"periods", stats.periods}};
    }
    // A number and nullptr have no common type for the conditional, so both sides are made JSON
    // values first. The same holds for the other values below that may be null.
    r["tick_span_ms"] = run.ticks.size() >= 2
                            ? ordered_json(run.ticks.back().clockMs - run.ticks.front().clockMs)
                            : ordered_json(nullptr);
    r["steps"] = run.steps.size();
    r["idle_loops"] = run.idleLoops;
    r["idle_lines"] = run.idleLines;
    // Without an 'x' the npos from find makes substr take the whole text. An empty buffer text and
    // one with no message before its first 'x' both give "" here, though the text summary tells
    // them apart.
    std::string left = run.buffer.substr(0, run.buffer.find('x'));
    r["messages"] = {{"posted", Messages(run.posts)},
                     {"taken", Messages(run.takes)},
                     {"left", left},
                     {"removed_without_line", run.removedWithoutLine}};
    ordered_json signals = ordered_json::array();
    for (const Signal& s : run.signals)
        signals.push_back(
            {{"semaphore", s.semaphore}, {"count", s.count}, {"isr", s.fromIsr}, {"line", s.line}});
    r["signals"] = signals;
    ordered_json annotations = ordered_json::array();
    for (const Annotation& a : run.annotations)
        annotations.push_back({{"task", a.task},
                               {"interrupt_side", a.interruptSide},
                               {"tick", a.ticks},
                               {"line", a.line},
                               {"text", a.text}});
    r["application_lines"] = annotations;
    ordered_json exceptions = ordered_json::array();
    for (const Exception& e : run.exceptions)
        exceptions.push_back({{"name", e.name},
                              {"code", e.code >= 0 ? ordered_json(e.code) : ordered_json(nullptr)},
                              {"raised_by", e.raisedBy},
                              {"task", e.task},
                              {"line", e.line}});
    r["exceptions"] = exceptions;
    ordered_json terminations = ordered_json::array();
    for (const Termination& t : run.terminations)
        terminations.push_back(
            {{"task", t.task}, {"tick", run.steps[t.step].ticks}, {"line", t.line}});
    r["terminations"] = terminations;
    r["host_signal"] = run.hostSignal ? ordered_json(*run.hostSignal) : ordered_json(nullptr);
    r["program_end"] =
        run.hostEnd ? ordered_json(HostEndText(*run.hostEnd)) : ordered_json(nullptr);
    ordered_json overflows = ordered_json::array();
    for (const FrameOverflow& o : run.frameOverflows)
        overflows.push_back(
            {{"task", o.task}, {"frame", o.frame}, {"room", o.room}, {"line", o.line}});
    r["frame_overflows"] = overflows;
    ordered_json tasks = ordered_json::array();
    auto final = run.FinalStates();
    for (int task = 0; task < kTasks; ++task) {
        // Reading a cause that never occurred through [] adds it with 0, so each number below is
        // defined even for a task that was not resumed at all.
        std::map<ReadyCause, int> count;
        for (const Resumption& res : run.resumptions)
            if (res.task == task)
                ++count[res.cause];
        tasks.push_back({{"task", task},
                         {"resumed",
                          {{"round_robin", count[ReadyCause::RoundRobin]},
                           {"timer", count[ReadyCause::Timer]},
                           {"message", count[ReadyCause::Message]},
                           {"semaphore", count[ReadyCause::Semaphore]},
                           {"started", count[ReadyCause::Started]},
                           {"other", count[ReadyCause::Unknown]}}},
                         {"final_state", StateName(final[task])}});
    }
    r["tasks"] = tasks;
    return r;
}

} // namespace

struct SummaryWriter::Parts {
    bool json = false;
    // Counts on when DropBody empties the text, since the commas between runs, the closing bracket
    // and the number in the first line depend on all runs added so far.
    std::size_t runs = 0;
    // The runs written since the last DropBody, without the document's head and tail, which Finish
    // makes.
    Text text;
};

namespace
{

// The summary's first line.
std::string Head(std::string_view fileName, std::size_t runs, std::string_view built)
{
    std::string head = "coopkernel trace " + std::string(fileName) + ": " + std::to_string(runs) +
                       (runs == 1 ? " run" : " runs");
    if (!built.empty())
        head += ", program built " + std::string(built);
    return head + "\n";
}

// A value of the JSON summary as it stands depth levels deep in the document, which is indented
// by one blank per level: its lines after the first indented by depth blanks more. A newline
// in the text of a value is written as \n, so each newline is one between two lines. Texts
// from a damaged trace may not be UTF-8: such bytes are replaced rather than fail.
void Nested(Text& out, const ordered_json& value, std::size_t depth)
{
    const std::string text = value.dump(1, ' ', false, ordered_json::error_handler_t::replace);
    std::size_t from = 0;
    // Each piece copied ends with its newline, and the blanks go in before the next one. At depth
    // 2 a member indented by one blank ends up with three, and the closing brace with two. The
    // first line gets none, as the caller has already written what stands before it.
    for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        out.s.append(text, from, nl + 1 - from);
        out.s.append(depth, ' ');
        from = nl + 1;
    }
    out.s.append(text, from, std::string::npos);
}

} // namespace

SummaryWriter::SummaryWriter(bool json) : parts_(std::make_unique<Parts>())
{
    parts_->json = json;
}

// Stands here, after Parts is defined, because the unique_ptr must know the whole type to delete
// it.
SummaryWriter::~SummaryWriter() = default;

void SummaryWriter::Add(const Run& run)
{
    // Raised before anything is written, so the first run sees 1. In JSON each later run writes
    // the comma before itself, so the text never ends in a comma that Finish would have to remove.
    // Runs appear in the order they are added.
    ++parts_->runs;
    if (!parts_->json) {
        RunSummary(parts_->text, run);
        return;
    }
    // The runs' array, two levels deep: {"runs": [RUN, RUN]}.
    parts_->text << std::string_view(parts_->runs == 1 ? "\n  " : ",\n  ");
    Nested(parts_->text, RunJson(run), 2);
}

std::size_t SummaryWriter::Held() const
{
    // A caller that writes the summary piece by piece can watch this size to choose when to take
    // the body and drop it.
    return parts_->text.s.size();
}

std::string_view SummaryWriter::Body() const
{
    // The view points into the writer's own text, so it must be used or copied before the next Add
    // or DropBody.
    return parts_->text.s;
}

void SummaryWriter::DropBody()
{
    parts_->text.s.clear();
}

// Returns what goes before and after the bodies, not the bodies themselves: the whole is head,
// each body in order, then tail. It must come after the last Add, because the number of runs goes
// into the text form's head and decides the JSON form's tail. The runs are counted by the writer,
// so trace.runs may be empty.
SummaryWriter::Ends SummaryWriter::Finish(const Trace& trace, std::string_view fileName)
{
    if (!parts_->json)
        return {Head(fileName, parts_->runs, trace.built), ""};
    // {"file", "built", "footer", "runs", and "error" when there is one}, as one document
    // written with an indent of one blank per level.
    Text head;
    head << "{\n \"file\": ";
    Nested(head, ordered_json(std::string(fileName)), 1);
    head << ",\n \"built\": ";
    Nested(head, ordered_json(trace.built), 1);
    head << ",\n \"footer\": " << std::string_view(trace.footer ? "true" : "false")
         << ",\n \"runs\": [";
    Text tail;
    // With runs the bracket goes on a line of its own, one level deep; without any it closes at
    // once, giving "[]".
    tail << std::string_view(parts_->runs > 0 ? "\n ]" : "]");
    if (trace.error) {
        tail << ",\n \"error\": ";
        const ordered_json error = {{"line", trace.error->line}, {"message", trace.error->message}};
        Nested(tail, error, 1);
    }
    tail << "\n}\n";
    return {std::move(head.s), std::move(tail.s)};
}

// The whole summary of a trace held in memory, in text or JSON.
static std::string SummaryOf(const Trace& trace, std::string_view fileName, bool json)
{
    // Uses the same writer as a run-by-run summary, so both ways give the same text. Nothing is
    // dropped in between, so Body holds all runs when the three parts are joined, at the cost of a
    // copy of the whole.
    SummaryWriter writer(json);
    for (const Run& run : trace.runs)
        writer.Add(run);
    SummaryWriter::Ends ends = writer.Finish(trace, fileName);
    return ends.head + std::string(writer.Body()) + ends.tail;
}

std::string SummaryText(const Trace& trace, std::string_view fileName)
{
    return SummaryOf(trace, fileName, false);
}

std::string SummaryJson(const Trace& trace, std::string_view fileName)
{
    return SummaryOf(trace, fileName, true);
}

} // namespace ctrace
