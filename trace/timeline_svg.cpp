// timeline_svg.cpp - the SVG timeline: per run one picture with a lane per task, coloured by
// state class along the kernel steps, the ticks marked and numbered, and markers for posts,
// takes, exceptions and termination; a legend on top.
#include "trace_views.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

namespace ctrace
{

namespace
{

constexpr double kLabelWidth = 92;   // left column with the lane names
constexpr double kRightMargin = 150; // room for the last markers' labels
constexpr double kPlotTarget = 1400; // width the steps of a run are spread over
constexpr double kMaxStep = 8;       // widest a step gets, for short runs
constexpr double kLaneHeight = 26;
constexpr double kLaneGap = 18;     // above each lane: room for marker labels
constexpr double kMinLabelGap = 26; // least room between two tick numbers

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

std::string Letter(int value)
{
    if (value > 32 && value < 127)
        return std::string(1, static_cast<char>(value));
    return "#" + std::to_string(value);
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
  .terminate { fill: #111; }
  .marker-label { font-size: 10px; }
  .resume-label { font-size: 9px; fill: #1d6b2c; }
  .resume-label.inside { fill: #ffffff; font-weight: bold; }
  .run-end { stroke: #111; stroke-width: 1.5; }
)";

// Where the parts of a run's picture go.
struct Layout {
    double step = kMaxStep; // width of one kernel step
    double tickLabelY = 36; // baseline of the tick numbers
    double lanesTop = 48;   // top of the first lane's label room
    double LaneTop(int task) const
    {
        return lanesTop + kLaneGap + task * (kLaneHeight + kLaneGap);
    }
    double LanesBottom() const
    {
        return LaneTop(kTasks - 1) + kLaneHeight;
    }
    double Height() const
    {
        return LanesBottom() + 56;
    }
    double X(std::size_t step) const
    {
        return kLabelWidth + static_cast<double>(step) * this->step;
    }
};

std::string ClassTitle(StateClass c)
{
    switch (c) {
    case StateClass::Running:
        return "running";
    case StateClass::Ready:
        return "ready";
    case StateClass::TimerWait:
        return "waiting on its timer";
    case StateClass::EventWait:
        return "waiting on a message or semaphore";
    case StateClass::Stopped:
        return "stopped";
    case StateClass::NotStarted:
        break;
    }
    return "not started";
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

// The lane of one task: background, name, and one rectangle per stretch of one state class.
void Lane(std::ostringstream& out, const Run& run, const Layout& at, int task)
{
    double y = at.LaneTop(task);
    out << "<g class=\"lane\" data-task=\"" << task << "\">\n";
    out << "<rect class=\"lane-bg\" x=\"" << Num(kLabelWidth) << "\" y=\"" << Num(y)
        << "\" width=\"" << Num(at.X(run.steps.size()) - kLabelWidth) << "\" height=\""
        << Num(kLaneHeight) << "\"/>\n";
    out << "<text class=\"lane-name\" x=\"8\" y=\"" << Num(y + kLaneHeight / 2 + 4) << "\">task "
        << task << "</text>\n";
    std::size_t begin = 0;
    while (begin < run.steps.size()) {
        StateClass c = ClassOf(run.steps[begin].states[task]);
        std::size_t end = begin + 1;
        while (end < run.steps.size() && ClassOf(run.steps[end].states[task]) == c)
            ++end;
        if (c != StateClass::NotStarted) {
            std::vector<std::string> names;
            for (std::size_t i = begin; i < end; ++i) {
                std::string name(StateName(run.steps[i].states[task]));
                if (std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
            }
            std::string title = "task " + std::to_string(task) + ": " + ClassTitle(c) + " (";
            for (std::size_t i = 0; i < names.size(); ++i)
                title += (i ? ", " : "") + names[i];
            title += "), ticks " + std::to_string(run.steps[begin].ticks) + " to " +
                     std::to_string(run.steps[end - 1].ticks) + ", trace lines " +
                     std::to_string(run.steps[begin].line) + " to " +
                     std::to_string(run.steps[end - 1].line);
            for (const Resumption& r : run.resumptions)
                if (r.step == begin && r.task == task)
                    title += "; " + ResumptionText(r);
            out << "<rect class=\"state " << ClassName(c) << "\" x=\"" << Num(at.X(begin))
                << "\" y=\"" << Num(y) << "\" width=\"" << Num(at.X(end) - at.X(begin))
                << "\" height=\"" << Num(kLaneHeight) << "\"><title>" << Esc(title)
                << "</title></rect>\n";
        }
        begin = end;
    }
    out << "</g>\n";
}

// The ticks: a dashed line across the lanes for each, numbered above as room allows; when they
// stand closer than a few pixels, only a short mark on the axis.
void Ticks(std::ostringstream& out, const Run& run, const Layout& at)
{
    if (run.ticks.empty())
        return;
    double span = at.X(run.steps.size()) - kLabelWidth;
    double spacing = span / static_cast<double>(run.ticks.size());
    int every = 1;
    for (int k : {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000}) {
        every = k;
        if (spacing * k >= kMinLabelGap)
            break;
    }
    bool dense = spacing < 4;
    out << "<g class=\"ticks\">\n";
    out << "<text class=\"note\" x=\"8\" y=\"" << Num(at.tickLabelY) << "\">tick</text>\n";
    for (const Tick& tick : run.ticks) {
        double x = at.X(tick.step) + at.step / 2;
        std::string title = "tick " + std::to_string(tick.count) + " at " +
                            std::to_string(tick.clockMs) + " ms, trace line " +
                            std::to_string(tick.line);
        bool labelled = tick.count % every == 0 || every == 1;
        double top = dense && !labelled ? at.LanesBottom() : at.tickLabelY + 3;
        double bottom = dense && !labelled ? at.LanesBottom() + 5 : at.LanesBottom() + 2;
        out << "<line class=\"" << (dense && !labelled ? "tick tick-short" : "tick") << "\" x1=\""
            << Num(x) << "\" y1=\"" << Num(top) << "\" x2=\"" << Num(x) << "\" y2=\"" << Num(bottom)
            << "\"><title>" << Esc(title) << "</title></line>\n";
        if (labelled)
            out << "<text class=\"tick-label\" x=\"" << Num(x) << "\" y=\"" << Num(at.tickLabelY)
                << "\">" << tick.count << "</text>\n";
    }
    out << "</g>\n";
}

// A marker on a task's lane (or above the lanes when the task is not known) with its label.
struct Marker {
    std::size_t step;
    int task;
    std::string cls;   // post, take, exception, terminate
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

void Markers(std::ostringstream& out, const Run& run, const Layout& at)
{
    // In the order their labels get room: a label is left out where it would cover one before.
    std::vector<Marker> marks;
    for (const Exception& e : run.exceptions)
        marks.push_back({e.step, e.task, "exception", e.name,
                         "exception " + e.name + " in task " + std::to_string(e.task) +
                             ", trace line " + std::to_string(e.line)});
    for (const Termination& t : run.terminations)
        marks.push_back({t.step, t.task, "terminate", "OS_Terminate",
                         "OS_Terminate, trace line " + std::to_string(t.line)});
    for (const Message& m : run.takes) {
        std::string what = m.value >= 0 ? Letter(m.value) : "?";
        marks.push_back({m.step, m.task, "take", "takes " + what,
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
                label = j - i == 1 ? "post " + Letter(run.posts[i].value)
                                   : "posts " + Letter(run.posts[i].value) + "\u2026" +
                                         Letter(run.posts[j - 1].value);
            marks.push_back({run.posts[k].step, run.posts[k].task, "post", label,
                             "task " + std::to_string(run.posts[k].task) + " posts " +
                                 Letter(run.posts[k].value) + ", trace line " +
                                 std::to_string(run.posts[k].line)});
        }
        i = j;
    }
    for (const Resumption& r : run.resumptions)
        marks.push_back({r.step, r.task, "resume", ResumeLabel(r),
                         "task " + std::to_string(r.task) + " " + ResumptionText(r) +
                             ", trace line " + std::to_string(r.line)});

    out << "<g class=\"markers\">\n";
    std::vector<std::pair<double, double>> taken[kTasks + 1]; // label room used, per lane
    for (const Marker& m : marks) {
        double x = at.X(m.step) + at.step / 2;
        double y = m.task >= 0 ? at.LaneTop(m.task) : at.lanesTop + 6;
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
        auto& room = taken[m.task >= 0 ? m.task : kTasks];
        if (m.cls != "resume")
            room.emplace_back(x - 4, x + 4); // the marker itself
        bool resume = m.cls == "resume";
        if (resume) { // inside the running stretch where it is wide enough
            std::size_t end = m.step;
            while (end < run.steps.size() && run.steps[end].states[m.task] == kRun)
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
        double labelEnd = labelX + (resume ? 5.6 : 6.2) * static_cast<double>(m.label.size());
        bool free = std::none_of(room.begin(), room.end(), [&](const auto& used) {
            return labelX < used.second + 1 && used.first < labelEnd + 1;
        });
        if (!m.label.empty() && free) {
            out << "<text class=\"" << (resume ? "resume-label" : "marker-label") << "\" x=\""
                << Num(labelX) << "\" y=\"" << Num(y - 2) << "\">" << Esc(m.label) << "</text>";
            room.emplace_back(labelX, labelEnd);
        }
        out << "</g>\n";
    }
    out << "</g>\n";
}

void IdleShading(std::ostringstream& out, const Run& run, const Layout& at)
{
    out << "<g class=\"idle-loops\">\n";
    for (const IdleSpan& idle : IdleSpans(run))
        out << "<rect class=\"idle\" x=\"" << Num(at.X(idle.first)) << "\" y=\""
            << Num(at.lanesTop + 4) << "\" width=\"" << Num(at.X(idle.end) - at.X(idle.first))
            << "\" height=\"" << Num(at.LanesBottom() + 4 - at.lanesTop - 4)
            << "\"><title>idle loop, " << idle.lines << " idle-loop lines, trace lines "
            << run.steps[idle.first].line << " to " << run.steps[idle.end - 1].line
            << "</title></rect>\n";
    out << "</g>\n";
}

void RunPicture(std::ostringstream& out, const Run& run, const Layout& at, double y)
{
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
        Lane(out, run, at, task);
    Ticks(out, run, at);
    Markers(out, run, at);
    if (run.complete && !run.steps.empty()) {
        double x = at.X(run.steps.size());
        out << "<line class=\"run-end\" x1=\"" << Num(x) << "\" y1=\"" << Num(at.lanesTop + 4)
            << "\" x2=\"" << Num(x) << "\" y2=\"" << Num(at.LanesBottom() + 4)
            << "\"><title>end of run</title></line>\n";
    }
    // The start-up: from the run's start to the first scheduling pass that resumes a task.
    if (!run.resumptions.empty() && run.resumptions.front().step > 0) {
        double x0 = at.X(0), x1 = at.X(run.resumptions.front().step);
        double yb = at.LanesBottom() + 8;
        out << "<g class=\"start-up\"><path d=\"M" << Num(x0) << " " << Num(yb - 3) << "v3H"
            << Num(x1) << "v-3\" fill=\"none\" stroke=\"#666\"/><text class=\"note\" x=\""
            << Num(x0) << "\" y=\"" << Num(yb + 11)
            << "\">start-up: tasks 3, 2, 1, 0 entered</text></g>\n";
    }
    out << "<text class=\"note\" x=\"" << Num(kLabelWidth) << "\" y=\""
        << Num(at.LanesBottom() + 36)
        << "\">kernel steps in trace order \u2192 (each run of idle-loop lines counts as one "
           "step; hover for details)</text>\n";
    out << "</g>\n";
}

void Legend(std::ostringstream& out, double y)
{
    struct Item {
        const char* cls;
        const char* text;
    };
    const Item states[] = {{"running", "running"},
                           {"ready", "ready"},
                           {"timer-wait", "waiting on its timer"},
                           {"event-wait", "waiting on a message or semaphore"},
                           {"stopped", "stopped"},
                           {"not-started", "not started"},
                           {"idle", "scheduler idle loop"}};
    out << "<g class=\"legend\" transform=\"translate(8 " << Num(y) << ")\">\n";
    double x = 0;
    for (const Item& item : states) {
        out << "<rect class=\"" << item.cls << "\" x=\"" << Num(x)
            << "\" y=\"0\" width=\"14\" height=\"12\" stroke=\"#999\" stroke-width=\"0.5\"/>";
        out << "<text x=\"" << Num(x + 19) << "\" y=\"10\">" << item.text << "</text>\n";
        x += 28 + 6.2 * static_cast<double>(std::string_view(item.text).size());
    }
    double y2 = 22;
    out << "<line class=\"tick\" x1=\"7\" y1=\"" << Num(y2 - 2) << "\" x2=\"7\" y2=\""
        << Num(y2 + 12) << "\"/><text x=\"19\" y=\"" << Num(y2 + 10)
        << "\">tick (numbered on top)</text>\n";
    out << "<path class=\"post\" d=\"M160 " << Num(y2 + 2) << "h8l-4 8z\"/><text x=\"174\" y=\""
        << Num(y2 + 10) << "\">message posted</text>\n";
    out << "<path class=\"take\" d=\"M282 " << Num(y2 + 11) << "h8l-4 -8z\"/><text x=\"296\" y=\""
        << Num(y2 + 10) << "\">message taken</text>\n";
    out << "<path class=\"exception\" d=\"M408 " << Num(y2 + 1)
        << "l5 5l-5 5l-5 -5z\"/><text x=\"418\" y=\"" << Num(y2 + 10)
        << "\">kernel exception</text>\n";
    out << "<rect class=\"terminate\" x=\"535\" y=\"" << Num(y2 + 2)
        << "\" width=\"8\" height=\"8\"/><text x=\"549\" y=\"" << Num(y2 + 10)
        << "\">OS_Terminate</text>\n";
    out << "<text class=\"resume-label\" x=\"750\" y=\"" << Num(y2 + 10)
        << "\">RR</text><text x=\"766\" y=\"" << Num(y2 + 10)
        << "\">resumed by round robin;</text><text class=\"resume-label\" x=\"922\" y=\""
        << Num(y2 + 10) << "\">timer msg sem start</text><text x=\"1034\" y=\"" << Num(y2 + 10)
        << "\">resumed by event priority, and why</text>\n";
    out << "<line class=\"run-end\" x1=\"650\" y1=\"" << Num(y2 - 1) << "\" x2=\"650\" y2=\""
        << Num(y2 + 12) << "\"/><text x=\"658\" y=\"" << Num(y2 + 10) << "\">end of run</text>\n";
    out << "</g>\n";
}

} // namespace

std::string TimelineSvg(const Trace& trace)
{
    std::vector<Layout> layouts;
    double width = 900;
    for (const Run& run : trace.runs) {
        Layout at;
        if (!run.steps.empty())
            at.step = std::min(kMaxStep, kPlotTarget / static_cast<double>(run.steps.size()));
        layouts.push_back(at);
        width = std::max(width, at.X(run.steps.size()) + kRightMargin);
    }
    double top = 74; // title and legend
    double height = top;
    for (const Layout& at : layouts)
        height += at.Height();

    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Num(width) << "\" height=\""
        << Num(height) << "\" viewBox=\"0 0 " << Num(width) << " " << Num(height) << "\">\n";
    out << "<style>" << kStyle << "</style>\n";
    out << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    std::string title = "coopkernel timeline: " + std::to_string(trace.runs.size()) +
                        (trace.runs.size() == 1 ? " run" : " runs");
    if (!trace.built.empty())
        title += " of the program built " + trace.built;
    out << "<text class=\"title\" x=\"8\" y=\"20\">" << Esc(title) << "</text>\n";
    Legend(out, 32);
    double y = top;
    for (std::size_t i = 0; i < trace.runs.size(); ++i) {
        RunPicture(out, trace.runs[i], layouts[i], y);
        y += layouts[i].Height();
    }
    out << "</svg>\n";
    return out.str();
}

} // namespace ctrace
