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
#include <ostream>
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
        s.append(v, N - 1);
        return *this;
    }
    Text& operator<<(const std::string& v)
    {
        s.append(v);
        return *this;
    }
    template <typename N, typename = std::enable_if_t<std::is_integral_v<N>>> Text& operator<<(N v)
    {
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
        if (n < width)
            s.append(width - n, ' ');
        s.append(digits, r.ptr);
    }
};

std::string Ms(double ms)
{
    char text[32];
    if (ms == static_cast<double>(static_cast<int64_t>(ms))) {
        const std::to_chars_result r =
            std::to_chars(text, text + sizeof text, static_cast<long long>(ms));
        return std::string(text, r.ptr) + " ms";
    }
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

// "by task 3" when one task did all, else the tasks in order of first appearance.
std::string ByTasks(const std::vector<Message>& messages)
{
    std::vector<int> tasks;
    for (const Message& m : messages)
        if (std::find(tasks.begin(), tasks.end(), m.task) == tasks.end())
            tasks.push_back(m.task);
    std::string text;
    for (int t : tasks)
        text += (text.empty() ? "" : ", ") + (t >= 0 ? "task " + std::to_string(t) : "?");
    return text.empty() ? text : "by " + text;
}

// "  name" padded to 17 characters, then the value.
void Field(Text& out, std::string_view name, const std::string& value)
{
    constexpr std::size_t kWidth = 15;
    out << "  " << name;
    for (std::size_t i = name.size(); i < kWidth; ++i)
        out.put(' ');
    out << value << "\n";
}

// How late each tick came, as tick:+ms, ten to a line. Long runs list only the late ticks.
void LatePerTick(Text& out, const Run& run, const TickStats& stats)
{
    constexpr std::size_t kListAll = 30; // up to this many periods, every tick is listed
    constexpr std::size_t kMostLate = 50;
    bool all = stats.periods.size() <= kListAll;
    // Each item is "tick:+ms"; kept as the ticks and lateness, written once per line below.
    std::vector<std::pair<int64_t, int64_t>> items;
    std::size_t late = 0;
    for (std::size_t i = 0; i < stats.periods.size(); ++i) {
        int64_t by = stats.periods[i] - kTickPeriodMs;
        late += by != 0;
        if ((all || by != 0) && items.size() < kMostLate)
            items.emplace_back(run.ticks[i + 1].count, by);
    }
    std::string name = all ? "late per tick" : "late ticks";
    if (!all) {
        std::string head = std::to_string(late) + " of " + std::to_string(stats.periods.size()) +
                           " ticks came late" + (items.empty() ? "" : ":");
        if (late > items.size())
            head += " (the first " + std::to_string(items.size()) + " listed)";
        Field(out, name, head);
        name.clear();
    }
    Text line;
    for (std::size_t i = 0; i < items.size(); i += 10) {
        line.s.clear();
        for (std::size_t k = i; k < std::min(i + 10, items.size()); ++k) {
            if (k > i)
                line << ", ";
            line << items[k].first << ":";
            if (items[k].second >= 0)
                line.put('+');
            line << items[k].second;
        }
        Field(out, name, line.s);
        name.clear();
    }
}

// How the program ended in a run, in words.
std::string HostEndText(const Run::HostEnd& end)
{
    std::string line = " (line " + std::to_string(end.line) + ")";
    switch (end.kind) {
    case Run::HostEnd::FatalSignal:
        return "the program died by signal " + std::to_string(end.value) + " in task " +
               std::to_string(end.task) + line;
    case Run::HostEnd::SecondStop:
        return "the program was stopped by a second signal " + std::to_string(end.value) +
               " while task " + std::to_string(end.task) + " held the run" + line;
    case Run::HostEnd::TraceLimit:
        break;
    }
    return "the trace reached its limit of " + std::to_string(end.value) + " bytes" + line;
}

void RunSummary(Text& out, const Run& run)
{
    out << "\nRun " << run.number << ", lines " << run.firstLine << " to " << run.lastLine;
    out << std::string_view(run.complete || run.hostEnd ? ""
                                                        : ": INCOMPLETE, the trace ends inside it")
        << "\n";

    if (run.errorCode)
        Field(out, "result",
              std::to_string(*run.errorCode) + " " + std::string(ExceptionName(*run.errorCode)));
    else if (run.hostEnd)
        Field(out, "result", "none: " + HostEndText(*run.hostEnd));
    else
        Field(out, "result", "unknown (the run did not end in the trace)");

    std::size_t n = run.ticks.size();
    if (n == 0) {
        Field(out, "ticks", "none");
    } else {
        int idle = 0, entry = 0, other = 0;
        for (const Tick& t : run.ticks)
            (t.source == TickSource::IdleLoop         ? idle
             : t.source == TickSource::SchedulerEntry ? entry
                                                      : other)++;
        std::string where = std::to_string(idle) + " in the idle loop, " + std::to_string(entry) +
                            " at scheduler entry";
        if (other > 0)
            where += ", " + std::to_string(other) + " elsewhere";
        Field(out, "ticks",
              std::to_string(n) + " (TickCount " + std::to_string(run.ticks.front().count) +
                  " to " + std::to_string(run.ticks.back().count) + "): " + where);
    }
    TickStats stats = TickPeriods(run);
    if (!stats.periods.empty()) {
        Field(out, "tick period",
              "min " + Ms(static_cast<double>(stats.min)) + ", median " + Ms(stats.median) +
                  ", max " + Ms(static_cast<double>(stats.max)) + " (" +
                  std::to_string(stats.periods.size()) + " periods)");
        Field(out, "late",
              "min " + Ms(static_cast<double>(stats.min - kTickPeriodMs)) + ", median " +
                  Ms(stats.median - kTickPeriodMs) + ", max " +
                  Ms(static_cast<double>(stats.max - kTickPeriodMs)) + " after the " +
                  std::to_string(kTickPeriodMs) + " ms period");
        LatePerTick(out, run, stats);
    }
    if (n >= 2)
        Field(out, "run length",
              Ms(static_cast<double>(run.ticks.back().clockMs - run.ticks.front().clockMs)) +
                  " from tick " + std::to_string(run.ticks.front().count) + " to tick " +
                  std::to_string(run.ticks.back().count) +
                  " (the trace shows the clock only at ticks)");
    Field(out, "steps", std::to_string(run.steps.size()) + " kernel steps");
    Field(out, "idle loop",
          std::to_string(run.idleLoops) + " loops, " + std::to_string(run.idleLines) +
              " idle-loop lines");

    std::string posted = std::to_string(run.posts.size()) + " posted";
    if (!run.posts.empty()) {
        posted += " " + ByTasks(run.posts) + ":";
        for (std::size_t i = 0; i < run.posts.size(); ++i)
            posted += (i == 0 ? " " : ", ") + MessageText(run.posts[i].value);
    }
    Field(out, "messages", posted);
    Text taken;
    taken << run.takes.size() << " taken";
    if (!run.takes.empty()) {
        taken << ":";
        for (const Message& m : run.takes) {
            taken << std::string_view(&m == &run.takes.front() ? " " : "; ");
            if (m.value >= 0)
                taken << MessageText(m.value);
            else
                taken << "?";
            taken << " by ";
            if (m.task >= 0)
                taken << "task " << m.task;
            else
                taken << "?";
            taken << " at tick " << m.ticks;
        }
    }
    Field(out, "", taken.s);
    std::string left = run.buffer.substr(0, run.buffer.find('x'));
    if (!run.buffer.empty())
        Field(out, "",
              std::to_string(left.size()) + " left in the buffer" +
                  (left.empty() ? "" : ": " + left));
    if (run.removedWithoutLine > 0)
        Field(out, "", std::to_string(run.removedWithoutLine) + " removed without a line");
    if (!run.signals.empty()) {
        std::map<int, int> bySem;
        for (const Signal& s : run.signals)
            ++bySem[s.semaphore];
        std::string text = std::to_string(run.signals.size()) + " signals:";
        for (const auto& [sem, count] : bySem)
            text += std::string(text.back() == ':' ? " " : ", ") + "semaphore " +
                    std::to_string(sem) + " x" + std::to_string(count);
        Field(out, "semaphores", text);
    }
    if (!run.annotations.empty()) {
        std::map<int, int> byTask; // -1: the interrupt side
        for (const Annotation& a : run.annotations)
            ++byTask[a.interruptSide ? -1 : a.task];
        std::string text = std::to_string(run.annotations.size()) + ":";
        for (const auto& [task, count] : byTask)
            text += std::string(text.back() == ':' ? " " : ", ") +
                    (task < 0 ? "interrupt side" : "task " + std::to_string(task)) + " " +
                    std::to_string(count);
        Field(out, "app lines", text);
    }
    if (run.hostSignal)
        Field(out, "stopped", "by the host on signal " + std::to_string(*run.hostSignal));
    for (const FrameOverflow& o : run.frameOverflows)
        Field(out, "frame overflow",
              "task " + std::to_string(o.task) + " needs " + std::to_string(o.frame) +
                  " bytes, has " + std::to_string(o.room) + " (line " + std::to_string(o.line) +
                  ")");
    std::string exceptions = run.exceptions.empty() ? "none" : "";
    for (const Exception& e : run.exceptions) {
        std::string code = e.code < 0 ? "code unknown" : "code " + std::to_string(e.code);
        if (e.code >= 0 && ExceptionName(e.code) != e.name)
            code += " " + std::string(ExceptionName(e.code));
        exceptions += (exceptions.empty() ? "" : "; ") + e.name + " (" + code + ", raised by " +
                      e.raisedBy + ", line " + std::to_string(e.line) + ")";
    }
    Field(out, "exceptions", exceptions);
    for (const Termination& t : run.terminations) {
        std::string by = t.task >= 0 ? "task " + std::to_string(t.task)
                         : run.hostSignal
                             ? "the host, stopped by signal " + std::to_string(*run.hostSignal)
                             : "the interrupt side";
        Field(out, "termination",
              "OS_Terminate by " + by + " at tick " + std::to_string(run.steps[t.step].ticks) +
                  ", line " + std::to_string(t.line));
    }

    // Resumptions per task by kind, and where each task ended.
    out << "\n  resumed by     round-robin   timer  message  semaphore  started   final state\n";
    auto final = run.FinalStates();
    constexpr auto kCauses = static_cast<std::size_t>(ReadyCause::Unknown) + 1;
    std::array<std::array<int, kCauses>, kTasks> count{};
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
    ordered_json list = ordered_json::array();
    for (const Message& m : messages)
        list.push_back({{"value", m.value},
                        {"text", m.value >= 0 ? MessageText(m.value) : std::string("?")},
                        {"task", m.task},
                        {"tick", m.ticks},
                        {"line", m.line}});
    return list;
}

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
    r["tick_span_ms"] = run.ticks.size() >= 2
                            ? ordered_json(run.ticks.back().clockMs - run.ticks.front().clockMs)
                            : ordered_json(nullptr);
    r["steps"] = run.steps.size();
    r["idle_loops"] = run.idleLoops;
    r["idle_lines"] = run.idleLines;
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
    std::size_t runs = 0;
    Text text;
    ordered_json array = ordered_json::array();
    std::ostream* out = nullptr; // where the text goes once spilled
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

// Spilled text goes out in blocks of about this size.
constexpr std::size_t kSpillBlock = 64 << 10;

} // namespace

SummaryWriter::SummaryWriter(bool json) : parts_(std::make_unique<Parts>())
{
    parts_->json = json;
}

SummaryWriter::~SummaryWriter() = default;

void SummaryWriter::Add(const Run& run)
{
    ++parts_->runs;
    if (parts_->json)
        parts_->array.push_back(RunJson(run));
    else
        RunSummary(parts_->text, run);
    if (parts_->out != nullptr && parts_->text.s.size() >= kSpillBlock) {
        parts_->out->write(parts_->text.s.data(),
                           static_cast<std::streamsize>(parts_->text.s.size()));
        parts_->text.s.clear();
    }
}

void SummaryWriter::Spill(std::ostream& out, std::size_t runs, std::string_view fileName,
                          std::string_view programBuilt)
{
    parts_->out = &out;
    out << Head(fileName, runs, programBuilt);
    out.write(parts_->text.s.data(), static_cast<std::streamsize>(parts_->text.s.size()));
    parts_->text.s.clear();
}

std::size_t SummaryWriter::Held() const
{
    return parts_->text.s.size();
}

bool SummaryWriter::Spilled() const
{
    return parts_->out != nullptr;
}

std::string SummaryWriter::Finish(const Trace& trace, std::string_view fileName)
{
    if (!parts_->json) {
        if (parts_->out != nullptr)
            return std::move(parts_->text.s);
        return Head(fileName, parts_->runs, trace.built) + parts_->text.s;
    }
    ordered_json doc = {{"file", fileName},
                        {"built", trace.built},
                        {"footer", trace.footer},
                        {"runs", std::move(parts_->array)}};
    if (trace.error)
        doc["error"] = {{"line", trace.error->line}, {"message", trace.error->message}};
    // Texts from a damaged trace may not be UTF-8: replace such bytes rather than fail.
    return doc.dump(1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string SummaryText(const Trace& trace, std::string_view fileName)
{
    SummaryWriter writer(false);
    for (const Run& run : trace.runs)
        writer.Add(run);
    return writer.Finish(trace, fileName);
}

std::string SummaryJson(const Trace& trace, std::string_view fileName)
{
    SummaryWriter writer(true);
    for (const Run& run : trace.runs)
        writer.Add(run);
    return writer.Finish(trace, fileName);
}

} // namespace ctrace
