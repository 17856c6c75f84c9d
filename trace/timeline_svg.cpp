// SPDX-License-Identifier: MIT
// timeline_svg.cpp - the SVG timeline: per run one picture with a lane per task, coloured by
// state class along the time model's milliseconds (or the kernel steps), a millisecond scale,
// the ticks marked and numbered, a lane for the interrupt side, and markers for posts, takes,
// signals, application lines, exceptions and termination; a legend on top that wraps to the
// picture's width.
#include "timebase.h"
#include "trace_views.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace ctrace
{

namespace
{

constexpr double kLabelWidth = 92;   // left column with the lane names
constexpr double kRightMargin = 150; // room for the last markers' labels
constexpr double kPlotTarget = 1400; // width a run is spread over
constexpr double kMaxStep = 8;       // widest a step gets on the step axis, for short runs
constexpr double kMinStep = 0.6;     // narrowest a kernel step is drawn on the time axis
constexpr double kLaneHeight = 26;
constexpr double kIsrHeight = 14;   // the interrupt side's lane
constexpr double kLaneGap = 18;     // above each lane: room for marker labels
constexpr double kMinLabelGap = 26; // least room between two tick numbers
constexpr double kMinScaleGap = 64; // least room between two labels of the millisecond scale
constexpr double kDenseTicks = 6;   // ticks closer than this get a short mark, not a line
constexpr double kCharWidth = 6.2;  // about the width of a character of 11 px text
constexpr int kIsrLane = kTasks;    // lane index of the interrupt side

std::string Esc(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control characters are not allowed in XML 1.0; show them as '?'.
            out += (static_cast<unsigned char>(c) < 0x20 && c != '\t') ? '?' : c;
        }
    }
    return out;
}

std::string Num(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    std::string s = text;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    return s;
}

const char kStyle[] = R"(
  text { font-family: "DejaVu Sans", Arial, sans-serif; font-size: 11px; fill: #222; }
  .title { font-size: 15px; font-weight: bold; }
  .run-title { font-size: 13px; font-weight: bold; }
  .incomplete { fill: #c0392b; }
  .note { font-size: 10px; fill: #666; }
  .lane-name { font-size: 12px; font-weight: bold; }
  .lane-bg { fill: #fafafa; stroke: #ccc; stroke-width: 0.5; }
  .running { fill: #2e9e44; }
  .ready { fill: #f2c94c; }
  .timer-wait { fill: #8ec0ee; }
  .event-wait { fill: #b58be0; }
  .stopped { fill: #b8b8b8; }
  .not-started { fill: #ffffff; stroke: #ddd; stroke-width: 0.5; }
  .idle { fill: #ececec; }
  .tick { stroke: #555; stroke-width: 1; stroke-dasharray: 3 2; }
  .tick-short { stroke: #555; stroke-width: 1; }
  .tick-label { font-size: 10px; text-anchor: middle; fill: #333; }
  .post { fill: #d35400; }
  .take { fill: #1f6fb2; }
  .exception { fill: #c0392b; }
  .signal { fill: #8e44ad; }
  .timer { fill: #2471a3; }
  .annotation { fill: #16a085; }
  .isr-bg { fill: #f4f0ea; stroke: #ccc; stroke-width: 0.5; }
  .axis { stroke: #333; stroke-width: 1; }
  .axis-label { font-size: 10px; text-anchor: middle; fill: #333; }
  .terminate { fill: #111; }
  .marker-label { font-size: 10px; }
  .resume-label { font-size: 9px; fill: #1d6b2c; }
  .resume-label.inside { fill: #ffffff; font-weight: bold; }
  .run-end { stroke: #111; stroke-width: 1.5; }
)";

// Where the parts of a run's picture go: a horizontal position for every step boundary, and the
// rows of the lanes.
// A plain record: its helpers only compute positions from the fields.
// NOLINTBEGIN(misc-non-private-member-variables-in-classes)
struct Layout {
    Axis axis = Axis::Time;
    std::vector<double> x;  // steps.size() + 1 boundaries, in px
    std::vector<double> at; // the same boundaries in the time model's microseconds
    double tickLabelY = 36; // baseline of the tick numbers
    double lanesTop = 48;   // top of the first lane's label room
    double LaneTop(int lane) const
    {
        return lanesTop + kLaneGap + lane * (kLaneHeight + kLaneGap);
    }
    double LaneHeight(int lane) const
    {
        return lane == kIsrLane ? kIsrHeight : kLaneHeight;
    }
    double LanesBottom() const
    {
        return LaneTop(kIsrLane) + kIsrHeight;
    }
    double Height() const
    {
        return LanesBottom() + 64;
    }
    double X(std::size_t step) const
    {
        return x[step];
    }
    double Mid(std::size_t step) const
    {
        return (x[step] + x[step + 1 < x.size() ? step + 1 : step]) / 2;
    }
    double End() const
    {
        return x.back();
    }
    // The position of a moment in microseconds, within the step that holds it.
    double XAt(double us) const
    {
        auto it = std::upper_bound(at.begin(), at.end(), us);
        if (it == at.begin())
            return x.front();
        if (it == at.end())
            return x.back();
        std::size_t j = static_cast<std::size_t>(it - at.begin()) - 1;
        double d = at[j + 1] - at[j];
        return d > 0 ? x[j] + (x[j + 1] - x[j]) * (us - at[j]) / d : x[j];
    }
};
// NOLINTEND(misc-non-private-member-variables-in-classes)

// Time axis: each step at least kMinStep wide (less when the run has very many steps), the rest
// of the width shared by the steps' times. Step axis: one width for every step.
Layout LayoutOf(const Run& run, const RunTime& time, Axis axis)
{
    Layout at;
    at.axis = axis;
    at.at = time.at;
    std::size_t n = run.steps.size();
    at.x.assign(n + 1, kLabelWidth);
    double steps = static_cast<double>(std::max<std::size_t>(n, 1));
    if (axis == Axis::Steps) {
        double w = std::min(kMaxStep, kPlotTarget / steps);
        for (std::size_t i = 1; i <= n; ++i)
            at.x[i] = at.x[i - 1] + w;
        return at;
    }
    double least = std::min(kMinStep, 0.3 * kPlotTarget / steps);
    double span = time.End() - time.Start();
    double scale = span > 0 ? (kPlotTarget - least * steps) / span : 0;
    for (std::size_t i = 1; i <= n; ++i)
        at.x[i] = at.x[i - 1] + least + (time.at[i] - time.at[i - 1]) * scale;
    return at;
}

std::string ResumptionText(const Resumption& r)
{
    std::string why;
    switch (r.cause) {
    case ReadyCause::RoundRobin:
        why = "round robin";
        break;
    case ReadyCause::Started:
        why = "event priority: started";
        break;
    case ReadyCause::Timer:
        why = "event priority: timer ran out";
        break;
    case ReadyCause::Semaphore:
        why = "event priority: took semaphore";
        break;
    case ReadyCause::Message:
        why = "event priority: took message";
        break;
    case ReadyCause::Unknown:
        why = "event priority";
        break;
    }
    return "resumed by " + why + ", " + std::string(JumpMessageName(r.jumpMessage));
}

std::string Ms(double us)
{
    return Num(us / 1000.0) + " ms";
}

// The lane of one task: background, name, and one rectangle per stretch of one state class.
void Lane(std::ostream& out, const Run& run, const std::vector<StepView>& view, const Layout& at,
          int task)
{
    double y = at.LaneTop(task);
    out << "<g class=\"lane\" data-task=\"" << task << "\">\n";
    out << "<rect class=\"lane-bg\" x=\"" << Num(kLabelWidth) << "\" y=\"" << Num(y)
        << "\" width=\"" << Num(at.End() - kLabelWidth) << "\" height=\"" << Num(kLaneHeight)
        << "\"/>\n";
    out << "<text class=\"lane-name\" x=\"8\" y=\"" << Num(y + kLaneHeight / 2 + 4) << "\">task "
        << task << "</text>\n";
    std::size_t begin = 0;
    while (begin < run.steps.size()) {
        StateClass c = ClassIn(view[begin], task);
        std::size_t end = begin + 1;
        while (end < run.steps.size() && ClassIn(view[end], task) == c)
            ++end;
        if (c != StateClass::NotStarted) {
            std::vector<std::string_view> names;
            for (std::size_t i = begin; i < end && names.size() < 4; ++i) {
                std::string_view name = StateName(view[i].states[task]);
                if (std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
            }
            std::string title =
                "task " + std::to_string(task) + ": " + std::string(ClassTitle(c)) + " (";
            for (std::size_t i = 0; i < names.size(); ++i)
                title += (i ? ", " : "") + std::string(names[i]);
            title += "), " + Ms(at.at[begin]) + " to " + Ms(at.at[end]) + ", ticks " +
                     std::to_string(run.steps[begin].ticks) + " to " +
                     std::to_string(run.steps[end - 1].ticks) + ", trace lines " +
                     std::to_string(run.steps[begin].line) + " to " +
                     std::to_string(run.steps[end - 1].line);
            out << "<rect class=\"state " << ClassName(c) << "\" x=\"" << Num(at.X(begin))
                << "\" y=\"" << Num(y) << "\" width=\"" << Num(at.X(end) - at.X(begin))
                << "\" height=\"" << Num(kLaneHeight) << "\"><title>" << Esc(title)
                << "</title></rect>\n";
        }
        begin = end;
    }
    out << "</g>\n";
}

// The interrupt side's lane: its background and name; its events are markers.
void IsrLane(std::ostream& out, const Layout& at)
{
    double y = at.LaneTop(kIsrLane);
    out << "<g class=\"lane isr\">\n<rect class=\"isr-bg\" x=\"" << Num(kLabelWidth) << "\" y=\""
        << Num(y) << "\" width=\"" << Num(at.End() - kLabelWidth) << "\" height=\""
        << Num(kIsrHeight) << "\"/>\n<text class=\"note\" x=\"8\" y=\"" << Num(y + 11)
        << "\">interrupt side</text>\n</g>\n";
}

// The ticks: a dashed line across the lanes for each, numbered above as room allows; where they
// stand closer than a few pixels, the unnumbered ones get only a short mark on the axis.
void Ticks(std::ostream& out, const Run& run, const Layout& at)
{
    if (run.ticks.empty())
        return;
    double span = at.End() - kLabelWidth;
    double spacing = span / static_cast<double>(run.ticks.size());
    int every = 1;
    for (int k : {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000}) {
        every = k;
        if (spacing * k >= kMinLabelGap)
            break;
    }
    bool dense = spacing < kDenseTicks;
    double lastLabel = -1e9;
    out << "<g class=\"ticks\">\n";
    out << "<text class=\"note\" x=\"8\" y=\"" << Num(at.tickLabelY) << "\">tick</text>\n";
    for (const Tick& tick : run.ticks) {
        double x = at.X(tick.step);
        std::string title = "tick " + std::to_string(tick.count) + " at " +
                            std::to_string(tick.clockMs) + " ms, trace line " +
                            std::to_string(tick.line);
        // Numbered at round counts, and only where the number before leaves room.
        bool labelled = tick.count % every == 0 && x - lastLabel >= kMinLabelGap;
        if (labelled)
            lastLabel = x;
        bool mark = dense && !labelled;
        double top = mark ? at.LanesBottom() : at.tickLabelY + 3;
        double bottom = mark ? at.LanesBottom() + 5 : at.LanesBottom() + 2;
        out << "<line class=\"" << (mark ? "tick tick-short" : "tick") << "\" x1=\"" << Num(x)
            << "\" y1=\"" << Num(top) << "\" x2=\"" << Num(x) << "\" y2=\"" << Num(bottom)
            << "\"><title>" << Esc(title) << "</title></line>\n";
        if (labelled)
            out << "<text class=\"tick-label\" x=\"" << Num(x) << "\" y=\"" << Num(at.tickLabelY)
                << "\">" << tick.count << "</text>\n";
    }
    out << "</g>\n";
}

// The millisecond scale under the lanes (time axis only): round values of the program's clock.
void Scale(std::ostream& out, const Layout& at)
{
    if (at.axis != Axis::Time || at.at.size() < 2)
        return;
    double y = at.LanesBottom() + 8;
    double from = at.at.front(), to = at.at.back();
    double ms = (to - from) / 1000.0;
    double perMs = ms > 0 ? (at.End() - kLabelWidth) / ms : 0;
    double every = 0;
    for (double k :
         {0.001, 0.002, 0.005, 0.01,  0.02,  0.05,  0.1,    0.2,    0.5,    1.0,     2.0,    5.0,
          10.0,  20.0,  50.0,  100.0, 200.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0, 60000.0}) {
        every = k;
        if (perMs * k >= kMinScaleGap)
            break;
    }
    out << "<g class=\"scale\">\n<line class=\"axis\" x1=\"" << Num(kLabelWidth) << "\" y1=\""
        << Num(y) << "\" x2=\"" << Num(at.End()) << "\" y2=\"" << Num(y) << "\"/>\n";
    out << "<text class=\"note\" x=\"8\" y=\"" << Num(y + 12) << "\">clock, ms</text>\n";
    if (perMs > 0) {
        double lastX = -1e9;
        for (auto k = static_cast<int64_t>(std::ceil(from / 1000.0 / every));
             static_cast<double>(k) * every * 1000.0 <= to; ++k) {
            double v = static_cast<double>(k) * every;
            double x = at.XAt(v * 1000.0);
            if (x - lastX < kMinScaleGap * 0.75)
                continue;
            lastX = x;
            out << "<line class=\"axis\" x1=\"" << Num(x) << "\" y1=\"" << Num(y) << "\" x2=\""
                << Num(x) << "\" y2=\"" << Num(y + 4) << "\"/><text class=\"axis-label\" x=\""
                << Num(x) << "\" y=\"" << Num(y + 14) << "\">" << Num(v) << "</text>\n";
        }
    }
    out << "</g>\n";
}

// A marker on a lane with its label.
struct Marker {
    std::size_t step;
    int lane;          // a task, kIsrLane, or -1 above the lanes
    int rank;          // which label wins a place first among markers at one position
    std::string cls;   // post, take, signal, timer, exception, terminate, resume
    std::string label; // drawn text, empty for none
    std::string title; // tooltip
};

// The short label of a resumption: why the task was resumed.
std::string ResumeLabel(const Resumption& r)
{
    switch (r.cause) {
    case ReadyCause::RoundRobin:
        return "RR";
    case ReadyCause::Started:
        return "start";
    case ReadyCause::Timer:
        return "timer";
    case ReadyCause::Semaphore:
        return "sem";
    case ReadyCause::Message:
        return "msg";
    case ReadyCause::Unknown:
        break;
    }
    return "event";
}

std::vector<Marker> MarkersOf(const Run& run, const std::vector<StepView>& view)
{
    std::vector<Marker> marks;
    auto lane = [&](std::size_t step, int task) {
        return view[step].interruptSide ? kIsrLane : task;
    };
    for (const Exception& e : run.exceptions)
        marks.push_back({e.step, lane(e.step, e.task), 0, "exception", e.name,
                         "exception " + e.name + " in task " + std::to_string(e.task) +
                             ", trace line " + std::to_string(e.line)});
    for (const Termination& t : run.terminations)
        marks.push_back({t.step, t.task, 1, "terminate", "OS_Terminate",
                         "OS_Terminate, trace line " + std::to_string(t.line)});
    for (const FrameOverflow& o : run.frameOverflows)
        marks.push_back({o.step, o.task, 0, "exception", "",
                         "task " + std::to_string(o.task) + "'s frame needs " +
                             std::to_string(o.frame) + " bytes, its save area holds " +
                             std::to_string(o.room) + ", trace line " + std::to_string(o.line)});
    for (std::size_t i = 0; i < run.steps.size(); ++i)
        if (run.steps[i].kind == StepKind::HostStop)
            marks.push_back({i, -1, 1, "terminate", "host stop",
                             "the host stopped the run on signal " +
                                 std::to_string(run.hostSignal.value_or(0)) + ", trace line " +
                                 std::to_string(run.steps[i].line)});
    for (const Message& m : run.takes) {
        std::string what = m.value >= 0 ? MessageText(m.value) : "?";
        marks.push_back({m.step, m.task, 2, "take", "takes " + what,
                         (m.task >= 0 ? "task " + std::to_string(m.task) : std::string("?")) +
                             " takes " + what + ", trace line " + std::to_string(m.line)});
    }
    // Posts by one task in consecutive steps share one label: "posts E...M".
    for (std::size_t i = 0; i < run.posts.size();) {
        std::size_t j = i + 1;
        while (j < run.posts.size() && run.posts[j].task == run.posts[i].task &&
               run.posts[j].step <= run.posts[j - 1].step + 2)
            ++j;
        for (std::size_t k = i; k < j; ++k) {
            std::string label;
            if (k == j - 1) // after the last of the row, clear of the markers
                label = j - i == 1 ? "post " + MessageText(run.posts[i].value)
                                   : "posts " + MessageText(run.posts[i].value) + "\u2026" +
                                         MessageText(run.posts[j - 1].value);
            marks.push_back({run.posts[k].step, lane(run.posts[k].step, run.posts[k].task), 3,
                             "post", label,
                             "task " + std::to_string(run.posts[k].task) + " posts " +
                                 MessageText(run.posts[k].value) + ", trace line " +
                                 std::to_string(run.posts[k].line)});
        }
        i = j;
    }
    for (const Signal& s : run.signals)
        marks.push_back({s.step, s.fromIsr ? kIsrLane : run.steps[s.step].task, 4, "signal",
                         "sem " + std::to_string(s.semaphore),
                         std::string(s.fromIsr ? "interrupt side signals" : "signal of") +
                             " semaphore " + std::to_string(s.semaphore) + ", count " +
                             std::to_string(s.count) + ", trace line " + std::to_string(s.line)});
    for (std::size_t i = 0; i < run.steps.size(); ++i)
        if (run.steps[i].kind == StepKind::TimerExpiry)
            marks.push_back(
                {i, kIsrLane, 5, "timer", "",
                 run.steps[i].what + ", trace line " + std::to_string(run.steps[i].line)});
    for (const Annotation& a : run.annotations) {
        // The label shows the start of the text; the tooltip all of it.
        std::string label = a.text.size() > 28 ? a.text.substr(0, 27) + "\u2026" : a.text;
        marks.push_back(
            {a.step, lane(a.step, a.task), 5, "annotation", label,
             (a.interruptSide ? std::string("interrupt side") : "task " + std::to_string(a.task)) +
                 " writes \"" + a.text + "\", trace line " + std::to_string(a.line)});
    }
    for (const Resumption& r : run.resumptions)
        marks.push_back({r.step, r.task, 6, "resume", ResumeLabel(r),
                         "task " + std::to_string(r.task) + " " + ResumptionText(r) +
                             ", trace line " + std::to_string(r.line)});
    std::stable_sort(marks.begin(), marks.end(), [](const Marker& a, const Marker& b) {
        return a.step != b.step ? a.step < b.step : a.rank < b.rank;
    });
    return marks;
}

// The markers in step order; a label is drawn only where it stays clear of the label before it
// and of the next marker on its lane, so the cost is two passes.
void Markers(std::ostream& out, const Run& run, const std::vector<StepView>& view, const Layout& at)
{
    std::vector<Marker> marks = MarkersOf(run, view);
    auto laneOf = [](const Marker& m) { return m.lane >= 0 ? m.lane : kTasks + 1; };
    // Where the next marker drawn as a shape stands on the same lane: a label must end before it.
    std::vector<double> nextShape(marks.size());
    double next[kTasks + 2];
    std::fill(std::begin(next), std::end(next), 1e18);
    for (std::size_t k = marks.size(); k-- > 0;) {
        nextShape[k] = next[laneOf(marks[k])];
        if (marks[k].cls != "resume")
            next[laneOf(marks[k])] = at.Mid(marks[k].step) - 4;
    }
    out << "<g class=\"markers\">\n";
    double used[kTasks + 2]; // right end of the last label per lane (last: above the lanes)
    std::fill(std::begin(used), std::end(used), -1e9);
    for (std::size_t k = 0; k < marks.size(); ++k) {
        const Marker& m = marks[k];
        double x = at.Mid(m.step);
        int laneIndex = laneOf(m);
        double y = m.lane >= 0 ? at.LaneTop(m.lane) : at.lanesTop + 6;
        if (m.lane == kIsrLane)
            y += kIsrHeight / 2 + 4;
        out << "<g class=\"marker " << m.cls << "\"><title>" << Esc(m.title) << "</title>";
        if (m.cls == "post") // a triangle pointing down onto the lane
            out << "<path class=\"post\" d=\"M" << Num(x - 3.5) << " " << Num(y - 7)
                << "h7l-3.5 7z\"/>";
        else if (m.cls == "take") // a triangle pointing up out of the lane
            out << "<path class=\"take\" d=\"M" << Num(x - 4) << " " << Num(y) << "h8l-4 -8z\"/>";
        else if (m.cls == "exception")
            out << "<path class=\"exception\" d=\"M" << Num(x) << " " << Num(y - 9)
                << "l5 5l-5 5l-5 -5z\"/>";
        else if (m.cls == "terminate")
            out << "<rect class=\"terminate\" x=\"" << Num(x - 4) << "\" y=\"" << Num(y - 8)
                << "\" width=\"8\" height=\"8\"/>";
        else if (m.cls == "signal")
            out << "<circle class=\"signal\" cx=\"" << Num(x) << "\" cy=\"" << Num(y - 4)
                << "\" r=\"3.5\"/>";
        else if (m.cls == "annotation") // a speech mark: a rounded box with a tail
            out << "<path class=\"annotation\" d=\"M" << Num(x - 4) << " " << Num(y - 10)
                << "h8v5h-5l-3 3z\"/>";
        else if (m.cls == "timer")
            out << "<rect class=\"timer\" x=\"" << Num(x - 1) << "\" y=\"" << Num(y - 8)
                << "\" width=\"2\" height=\"8\"/>";
        bool resume = m.cls == "resume";
        if (resume) { // inside the running stretch where it is wide enough
            std::size_t end = m.step;
            while (end < run.steps.size() && view[end].running == m.lane)
                ++end;
            double width = at.X(end) - at.X(m.step);
            if (width >= 5.6 * static_cast<double>(m.label.size()) + 6) {
                out << "<text class=\"resume-label inside\" x=\"" << Num(at.X(m.step) + 3)
                    << "\" y=\"" << Num(y + kLaneHeight / 2 + 3) << "\">" << Esc(m.label)
                    << "</text></g>\n";
                continue;
            }
        }
        double labelX = resume ? at.X(m.step) : x + 6;
        double labelEnd =
            labelX + (resume ? 5.6 : kCharWidth) * static_cast<double>(m.label.size());
        if (!m.label.empty() && labelX > used[laneIndex] + 2 && labelEnd < nextShape[k]) {
            out << "<text class=\"" << (resume ? "resume-label" : "marker-label") << "\" x=\""
                << Num(labelX) << "\" y=\"" << Num(y - 2) << "\">" << Esc(m.label) << "</text>";
            used[laneIndex] = labelEnd;
        }
        out << "</g>\n";
    }
    out << "</g>\n";
}

void IdleShading(std::ostream& out, const Run& run, const Layout& at)
{
    out << "<g class=\"idle-loops\">\n";
    for (const IdleSpan& idle : IdleSpans(run))
        out << "<rect class=\"idle\" x=\"" << Num(at.X(idle.first)) << "\" y=\""
            << Num(at.lanesTop + 4) << "\" width=\"" << Num(at.X(idle.end) - at.X(idle.first))
            << "\" height=\"" << Num(at.LaneTop(kTasks - 1) + kLaneHeight + 4 - at.lanesTop - 4)
            << "\"><title>idle loop, " << idle.lines << " idle-loop lines, "
            << Esc(Ms(at.at[idle.first])) << " to " << Esc(Ms(at.at[idle.end])) << ", trace lines "
            << run.steps[idle.first].line << " to " << run.steps[idle.end - 1].line
            << "</title></rect>\n";
    out << "</g>\n";
}

void RunPicture(std::ostream& out, const Run& run, const Layout& at, double y)
{
    std::vector<StepView> view = ViewOf(run);
    out << "<g class=\"run\" id=\"run-" << run.number << "\" transform=\"translate(0 " << Num(y)
        << ")\">\n";
    std::string title = "Run " + std::to_string(run.number) + ": ";
    if (run.errorCode)
        title += "ended with " + std::to_string(*run.errorCode) + " " +
                 std::string(ExceptionName(*run.errorCode));
    else
        title += "result unknown";
    title += ", " + std::to_string(run.ticks.size()) + " ticks";
    if (run.ticks.size() >= 2)
        title +=
            " over " + std::to_string(run.ticks.back().clockMs - run.ticks.front().clockMs) + " ms";
    title += ", " + std::to_string(run.steps.size()) + " kernel steps (trace lines " +
             std::to_string(run.firstLine) + " to " + std::to_string(run.lastLine) + ")";
    out << "<text class=\"run-title\" x=\"8\" y=\"16\">" << Esc(title) << "</text>\n";
    if (!run.complete)
        out << "<text class=\"run-title incomplete\" x=\"8\" y=\"31\">INCOMPLETE: the trace "
               "ends inside this run</text>\n";
    IdleShading(out, run, at);
    for (int task = 0; task < kTasks; ++task)
        Lane(out, run, view, at, task);
    IsrLane(out, at);
    Ticks(out, run, at);
    Scale(out, at);
    Markers(out, run, view, at);
    if (run.complete && !run.steps.empty()) {
        double x = at.End();
        out << "<line class=\"run-end\" x1=\"" << Num(x) << "\" y1=\"" << Num(at.lanesTop + 4)
            << "\" x2=\"" << Num(x) << "\" y2=\"" << Num(at.LanesBottom() + 4)
            << "\"><title>end of run</title></line>\n";
    }
    const char* note =
        at.axis == Axis::Time
            ? "time \u2192 between ticks the idle loop takes the time; every other kernel step "
              "is drawn at a minimal width (hover for details)"
            : "kernel steps in trace order \u2192 (each run of idle-loop lines counts as one "
              "step; hover for details)";
    out << "<text class=\"note\" x=\"" << Num(kLabelWidth) << "\" y=\""
        << Num(at.LanesBottom() + 40) << "\">" << note << "</text>\n";
    out << "</g>\n";
}

// The legend, wrapped to the picture's width; returns its height.
double Legend(std::ostream& out, double y, double width)
{
    struct Item {
        std::string shape; // drawn in a 14 x 12 box at the item's origin
        const char* text;
    };
    auto box = [](const char* cls) {
        return std::string("<rect class=\"") + cls +
               "\" x=\"0\" y=\"0\" width=\"14\" height=\"12\" stroke=\"#999\" "
               "stroke-width=\"0.5\"/>";
    };
    const Item items[] = {
        {box("running"), "running"},
        {box("ready"), "ready"},
        {box("timer-wait"), "waiting on its timer"},
        {box("event-wait"), "waiting on a message or semaphore"},
        {box("stopped"), "stopped"},
        {box("not-started"), "not started"},
        {box("idle"), "scheduler idle loop"},
        {"<line class=\"tick\" x1=\"7\" y1=\"-1\" x2=\"7\" y2=\"13\"/>", "tick (numbered on top)"},
        {"<path class=\"post\" d=\"M3 2h8l-4 8z\"/>", "message posted"},
        {"<path class=\"take\" d=\"M3 11h8l-4 -8z\"/>", "message taken"},
        {"<circle class=\"signal\" cx=\"7\" cy=\"6\" r=\"3.5\"/>", "semaphore signalled"},
        {"<rect class=\"timer\" x=\"6\" y=\"2\" width=\"2\" height=\"8\"/>", "task timer ran out"},
        {"<path class=\"annotation\" d=\"M3 1h8v5h-5l-3 3z\"/>", "line the application wrote"},
        {"<path class=\"exception\" d=\"M7 1l5 5l-5 5l-5 -5z\"/>", "kernel exception"},
        {"<rect class=\"terminate\" x=\"3\" y=\"2\" width=\"8\" height=\"8\"/>", "OS_Terminate"},
        {"<line class=\"run-end\" x1=\"7\" y1=\"-1\" x2=\"7\" y2=\"13\"/>", "end of run"},
        {"<text class=\"resume-label\" x=\"0\" y=\"10\">RR</text>", "resumed by round robin"},
        {"<text class=\"resume-label\" x=\"0\" y=\"10\">timer</text>",
         "resumed by event priority (timer, msg, sem, start: why)"},
    };
    constexpr double kRow = 18;
    out << "<g class=\"legend\" transform=\"translate(8 " << Num(y) << ")\">\n";
    double x = 0, row = 0;
    for (const Item& item : items) {
        double w = 28 + kCharWidth * static_cast<double>(std::string_view(item.text).size());
        if (x > 0 && x + w > width - 16) {
            x = 0;
            row += kRow;
        }
        out << "<g transform=\"translate(" << Num(x) << " " << Num(row) << ")\">" << item.shape
            << "<text x=\"" << (item.shape.find("<text") == 0 ? 28 : 19) << "\" y=\"10\">"
            << item.text << "</text></g>\n";
        x += w;
    }
    out << "</g>\n";
    return row + kRow;
}

} // namespace

TimelineWriter::TimelineWriter(Axis axis, int run) : axis_(axis), run_(run) {}

void TimelineWriter::Measure(const Run& run)
{
    ++runs_;
    const RunTime time = TimeAfter(run, measured_);
    if (run_ != 0 && run.number != run_)
        return;
    const Layout at = LayoutOf(run, time, axis_);
    width_ = std::max(width_, at.End() + kRightMargin);
    heights_ += at.Height();
}

void TimelineWriter::Begin(std::ostream& out, std::string_view built)
{
    out_ = &out;
    std::ostringstream legend;
    const double top = 32 + Legend(legend, 32, width_) + 8; // title and legend
    const double height = top + heights_;
    y_ = top;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Num(width_) << "\" height=\""
        << Num(height) << "\" viewBox=\"0 0 " << Num(width_) << " " << Num(height) << "\">\n";
    out << "<style>" << kStyle << "</style>\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    std::string title =
        "coopkernel timeline: " + std::to_string(runs_) + (runs_ == 1 ? " run" : " runs");
    if (run_ != 0)
        title += ", run " + std::to_string(run_) + " shown";
    if (!built.empty())
        title += " of the program built " + std::string(built);
    out << "<text class=\"title\" x=\"8\" y=\"20\">" << Esc(title) << "</text>\n";
    out << legend.str();
}

void TimelineWriter::Draw(const Run& run)
{
    const RunTime time = TimeAfter(run, drawn_);
    if (run_ != 0 && run.number != run_)
        return;
    const Layout at = LayoutOf(run, time, axis_);
    RunPicture(*out_, run, at, y_);
    y_ += at.Height();
}

void TimelineWriter::Finish()
{
    *out_ << "</svg>\n";
}

std::string TimelineSvg(const Trace& trace, Axis axis, int run)
{
    TimelineWriter writer(axis, run);
    for (const Run& r : trace.runs)
        writer.Measure(r);
    std::ostringstream out;
    writer.Begin(out, trace.built);
    for (const Run& r : trace.runs)
        writer.Draw(r);
    writer.Finish();
    return out.str();
}

} // namespace ctrace
