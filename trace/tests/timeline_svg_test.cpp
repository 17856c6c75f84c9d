// SPDX-License-Identifier: MIT
// timeline_svg_test.cpp - the SVG timeline, read back with libxml2: well-formed, four lanes and
// the ticks of each run, markers for posts, takes and termination, escaped texts, and a long
// run that stays within its width.
#include "demo_traces.h"
#include "trace_model.h"
#include "trace_views.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

using namespace ctrace;

namespace
{

// An SVG document parsed by libxml2, queried with XPath (prefix s for the SVG namespace).
class Svg
{
  public:
    explicit Svg(const std::string& text)
        : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "timeline.svg", nullptr,
                             XML_PARSE_NONET),
               xmlFreeDoc)
    {
        if (doc_) {
            ctx_.reset(xmlXPathNewContext(doc_.get()));
            xmlXPathRegisterNs(ctx_.get(), BAD_CAST "s", BAD_CAST "http://www.w3.org/2000/svg");
        }
    }
    bool WellFormed() const
    {
        return doc_ != nullptr;
    }
    double Number(const std::string& xpath) const
    {
        std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> result(
            xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx_.get()), xmlXPathFreeObject);
        return result ? xmlXPathCastToNumber(result.get()) : -1;
    }
    int Count(const std::string& xpath) const
    {
        return static_cast<int>(Number("count(" + xpath + ")"));
    }
    std::vector<std::string> Texts(const std::string& xpath) const
    {
        std::vector<std::string> texts;
        std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> result(
            xmlXPathEvalExpression(BAD_CAST xpath.c_str(), ctx_.get()), xmlXPathFreeObject);
        if (!result || !result->nodesetval)
            return texts;
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlChar* content = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
            texts.emplace_back(reinterpret_cast<const char*>(content));
            xmlFree(content);
        }
        return texts;
    }

  private:
    struct FreeContext {
        void operator()(xmlXPathContextPtr c) const
        {
            xmlXPathFreeContext(c);
        }
    };
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc_;
    std::unique_ptr<xmlXPathContext, FreeContext> ctx_;
};

const std::string kRunXPath = "//s:g[@class='run']";
const std::string kTick = "//s:line[contains(concat(' ', @class, ' '), ' tick ')]";

TEST(TimelineSvg, ReferenceRunHasFourLanesFifteenTicksAndItsMarkers)
{
    Svg svg(TimelineSvg(ReadTrace(ctrace_test::DemoTrace("reference"))));
    ASSERT_TRUE(svg.WellFormed());
    EXPECT_EQ(svg.Count("/s:svg"), 1);
    EXPECT_EQ(svg.Count(kRunXPath), 1);
    EXPECT_EQ(svg.Count(kRunXPath + "/s:g[@class='lane']"), 4);
    EXPECT_EQ(svg.Count(kRunXPath + kTick), 15);
    std::vector<std::string> numbers = svg.Texts(kRunXPath + "//s:text[@class='tick-label']");
    std::vector<std::string> expected;
    for (int i = 1; i <= 15; ++i)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(numbers, expected);
    EXPECT_EQ(svg.Count(kRunXPath + "//s:g[@class='marker post']"), 9);
    EXPECT_EQ(svg.Count(kRunXPath + "//s:g[@class='marker take']"), 1);
    EXPECT_EQ(svg.Count(kRunXPath + "//s:g[@class='marker terminate']"), 1);
    EXPECT_EQ(svg.Count(kRunXPath + "//s:g[@class='marker exception']"), 0);
    EXPECT_EQ(svg.Texts("//s:g[@class='marker take']/s:text"), std::vector<std::string>{"takes G"});
    // Lanes coloured by state class: task 2 waits on its message, task 0 and 3 on their timers,
    // and all but task 1 end stopped.
    std::string lane =
        kRunXPath + "/s:g[@class='lane'][@data-task='%']/s:rect[contains(@class, '#')]";
    auto in = [&lane](int task, const char* cls) {
        std::string q = lane;
        q.replace(q.find('%'), 1, std::to_string(task));
        q.replace(q.find('#'), 1, cls);
        return q;
    };
    EXPECT_EQ(svg.Count(in(2, "event-wait")), 1);
    EXPECT_EQ(svg.Count(in(0, "event-wait")), 0);
    EXPECT_GE(svg.Count(in(0, "timer-wait")), 1);
    EXPECT_GE(svg.Count(in(3, "timer-wait")), 1);
    EXPECT_EQ(svg.Count(in(1, "stopped")), 0);
    for (int task : {0, 2, 3})
        EXPECT_EQ(svg.Count(in(task, "stopped")), 1) << "task " << task;
    for (int task = 0; task < 4; ++task)
        EXPECT_EQ(svg.Count(in(task, "running")), 3) << "task " << task;
    EXPECT_EQ(svg.Count("//s:g[@class='legend']"), 1);
}

TEST(TimelineSvg, TimeoutBranchHasNoTakeAndSeveralRunsOnePictureEach)
{
    Svg timeout(TimelineSvg(ReadTrace(ctrace_test::DemoTrace("timeout"))));
    ASSERT_TRUE(timeout.WellFormed());
    EXPECT_EQ(timeout.Count("//s:g[@class='marker take']"), 0);
    EXPECT_EQ(timeout.Count(kRunXPath + kTick), 15);

    Svg three(TimelineSvg(ReadTrace(ctrace_test::DemoTrace("reference", "a\nq"))));
    ASSERT_TRUE(three.WellFormed());
    EXPECT_EQ(three.Count(kRunXPath), 3);
    for (int run = 1; run <= 3; ++run) {
        std::string r = "//s:g[@id='run-" + std::to_string(run) + "']";
        EXPECT_EQ(three.Count(r + "/s:g[@class='lane']"), 4);
        EXPECT_EQ(three.Count(r + kTick), 15);
    }
}

TEST(TimelineSvg, IncompleteRunIsShownAndSaysSo)
{
    std::string text = ctrace_test::DemoTrace("reference");
    Trace trace = ReadTrace(text.substr(0, text.size() / 2));
    ASSERT_TRUE(trace.error);
    Svg svg(TimelineSvg(trace));
    ASSERT_TRUE(svg.WellFormed());
    EXPECT_EQ(svg.Count(kRunXPath + "/s:g[@class='lane']"), 4);
    EXPECT_EQ(svg.Count("//s:text[starts-with(., 'INCOMPLETE')]"), 1);
}

TEST(TimelineSvg, MessageTextsAreEscaped)
{
    // Posts of '&' and '<' in place of E and F, and bytes that are not UTF-8 in the header.
    std::string text = ctrace_test::DemoTrace("reference");
    text.replace(text.find('\n', text.find("START OF FILE")) + 1, 2, " \xff\x01");
    for (auto [from, to] : {std::pair{"Msg= 69 ", "Msg= 38 "}, std::pair{"Msg= 70 ", "Msg= 60 "}})
        text.replace(text.find(from), std::string(from).size(), to);
    // The buffer texts of the dumps show them too.
    for (auto [open, close] : {std::pair{"CP_MSGBUF:  [ ", " ]"}, std::pair{"Buf: ", "  |"},
                               std::pair{"OS.MessageBuf[]     = ", "\n"}})
        for (std::size_t at = text.find(open); at != std::string::npos;
             at = text.find(open, at + 1))
            for (std::size_t i = at + std::string(open).size(); i < text.find(close, at); ++i)
                text[i] = text[i] == 'E' ? '&' : text[i] == 'F' ? '<' : text[i];
    Svg svg(TimelineSvg(ReadTrace(text)));
    ASSERT_TRUE(svg.WellFormed());
    EXPECT_EQ(svg.Texts("//s:g[@class='marker post']/s:text"),
              std::vector<std::string>{"posts &\u2026M"});
    EXPECT_EQ(svg.Count("//s:g[@class='marker post']/s:title[starts-with(., 'task 3 posts <')]"),
              1);
}

TEST(TimelineSvg, LongRunKeepsItsWidthAndThinsTheTickNumbers)
{
    // 600 ticks, ten steps each, task 0 switching between running and ready every step.
    Trace trace;
    ctrace::Run& run = trace.runs.emplace_back();
    run.number = 1;
    run.complete = true;
    run.errorCode = 0;
    for (int tick = 1; tick <= 600; ++tick) {
        for (int i = 0; i < 10; ++i) {
            Step step;
            step.line = static_cast<int>(run.steps.size()) + 1;
            step.states = {static_cast<uint8_t>(i % 2 ? kRun : kRdy), kDelay, kWait, kStop};
            step.ticks = tick - 1;
            if (i == 5) {
                run.ticks.push_back(Tick{
                    run.steps.size(), step.line, tick, 20 * tick, 0, TickSource::IdleLoop, {}});
                step.ticks = tick;
            }
            run.steps.push_back(step);
        }
    }
    std::string text = TimelineSvg(trace);
    Svg svg(text);
    ASSERT_TRUE(svg.WellFormed());
    EXPECT_LE(svg.Number("number(/s:svg/@width)"), 1700);
    EXPECT_EQ(svg.Count(kRunXPath + kTick), 600);
    int labels = svg.Count("//s:text[@class='tick-label']");
    EXPECT_GE(labels, 10);
    EXPECT_LE(labels, 60);
    EXPECT_EQ(svg.Count("//s:g[@data-task='1']/s:rect[contains(@class, 'timer-wait')]"), 1);
    EXPECT_LT(text.size(), 4'000'000u);
}

} // namespace

namespace
{

std::vector<double> Numbers(const Svg& svg, const std::string& xpath)
{
    std::vector<double> out;
    for (const std::string& t : svg.Texts(xpath))
        out.push_back(std::stod(t));
    return out;
}

// The least distance between neighbours of a sorted list of positions.
double LeastGap(std::vector<double> xs)
{
    std::sort(xs.begin(), xs.end());
    double least = 1e9;
    for (std::size_t i = 1; i < xs.size(); ++i)
        least = std::min(least, xs[i] - xs[i - 1]);
    return least;
}

TEST(TimelineSvg, TimeAxisSpacesTicksByTheClockAndStepAxisByTheSteps)
{
    // Tick 3 comes 5 ms late: 25 ms from tick 2, then 20 ms to tick 4 and on.
    Trace trace = ReadTrace(ctrace_test::DemoTrace("reference", "", "0 0 5"));
    Svg time(TimelineSvg(trace));
    std::vector<double> x = Numbers(time, kRunXPath + kTick + "/@x1");
    ASSERT_EQ(x.size(), 15u);
    double late = x[2] - x[1], even = x[4] - x[3];
    EXPECT_NEAR(late / even, 25.0 / 20.0, 0.03) << late << " " << even;
    // Tick 1 to 2 holds all the tasks' work; it takes about as long as any other period.
    EXPECT_NEAR((x[1] - x[0]) / even, 1.0, 0.5);
    // The millisecond scale: the clock's round values, with the 5 ms shift after tick 3.
    std::vector<std::string> expected;
    for (int ms = 20; ms <= 300; ms += 20)
        expected.push_back(std::to_string(ms));
    EXPECT_EQ(time.Texts(kRunXPath + "//s:g[@class='scale']/s:text[@class='axis-label']"),
              expected);

    // On the step axis, tick 1 to 2 (all the tasks' steps) is far wider than tick 2 to 3.
    Svg steps(TimelineSvg(trace, Axis::Steps));
    std::vector<double> s = Numbers(steps, kRunXPath + kTick + "/@x1");
    ASSERT_EQ(s.size(), 15u);
    EXPECT_GT((s[1] - s[0]) / (s[2] - s[1]), 5.0);
    EXPECT_EQ(steps.Count("//s:g[@class='scale']"), 0);
}

TEST(TimelineSvg, OneRunOnlyAndTheLegendWithinAnyWidth)
{
    Trace trace = ReadTrace(ctrace_test::DemoTrace("reference", "ab"));
    Svg second(TimelineSvg(trace, Axis::Time, 2));
    ASSERT_TRUE(second.WellFormed());
    EXPECT_EQ(second.Count(kRunXPath), 1);
    EXPECT_EQ(second.Count("//s:g[@id='run-2']"), 1);

    // A run of three steps drawn on the step axis is the narrowest picture there is; the
    // legend wraps into rows within it.
    Trace tiny;
    ctrace::Run& run = tiny.runs.emplace_back();
    run.number = 1;
    for (int i = 0; i < 3; ++i)
        run.steps.push_back(Step{});
    for (Axis axis : {Axis::Steps, Axis::Time}) {
        Svg svg(TimelineSvg(tiny, axis));
        double width = svg.Number("number(/s:svg/@width)");
        std::vector<std::string> moves = svg.Texts("//s:g[@class='legend']/s:g/@transform");
        std::vector<std::string> texts = svg.Texts("//s:g[@class='legend']/s:g/s:text[last()]");
        ASSERT_EQ(moves.size(), 18u);
        ASSERT_EQ(texts.size(), moves.size());
        std::set<double> rows;
        for (std::size_t i = 0; i < moves.size(); ++i) {
            double x = 0, y = 0;
            ASSERT_EQ(std::sscanf(moves[i].c_str(), "translate(%lf %lf)", &x, &y), 2);
            rows.insert(y);
            // The legend sits 8 px in; 28 px of shape, about 6.2 px a character.
            EXPECT_LE(8 + x + 28 + 6.2 * static_cast<double>(texts[i].size()), width) << texts[i];
        }
        EXPECT_GE(rows.size(), axis == Axis::Steps ? 3u : 2u); // 900 or 1642 px wide
    }
}

// A run of 400 ticks in which task 0 wakes at each tick, posts a message and waits again.
Trace LongBusyRun()
{
    Trace trace;
    ctrace::Run& run = trace.runs.emplace_back();
    run.number = 1;
    run.complete = true;
    run.errorCode = 0;
    auto add = [&run](StepKind kind, uint8_t task0, bool idle, int ticks) {
        Step s;
        s.line = static_cast<int>(run.steps.size()) + 1;
        s.kind = kind;
        s.states = {task0, kDelay, kStop, kStop};
        s.current = 0;
        s.idle = idle;
        s.ticks = ticks;
        run.steps.push_back(s);
        return run.steps.size() - 1;
    };
    add(StepKind::TaskStart, kRun, false, 0);
    for (int tick = 1; tick <= 400; ++tick) {
        add(StepKind::Schedule, kDelay, false, tick - 1);
        add(StepKind::IdleEntry, kDelay, true, tick - 1);
        std::size_t t = add(StepKind::Tick, kRdyOnTmr, true, tick);
        run.ticks.push_back(Tick{t, 0, tick, 20 * tick, 0, TickSource::IdleLoop, {}});
        add(StepKind::IdleLines, kRdyOnTmr, true, tick);
        add(StepKind::IdleExit, kRdyOnTmr, false, tick);
        std::size_t r = add(StepKind::Resume, kRun, false, tick);
        run.resumptions.push_back(
            Resumption{r, 0, 0, ResumeKind::EventPriority, ReadyCause::Timer, 4, tick});
        std::size_t p = add(StepKind::Post, kRun, false, tick);
        run.posts.push_back(Message{p, 0, 0, 'A' + tick % 26, tick});
        add(StepKind::Service, kDelay, false, tick);
    }
    return trace;
}

TEST(TimelineSvg, LongRunStaysReadable)
{
    std::string text = TimelineSvg(LongBusyRun());
    Svg svg(text);
    ASSERT_TRUE(svg.WellFormed());
    EXPECT_LE(svg.Number("number(/s:svg/@width)"), 1700);
    EXPECT_EQ(svg.Count(kRunXPath + kTick), 400);
    // Numbers of ticks and of the scale far enough apart to read.
    std::vector<double> labels = Numbers(svg, "//s:text[@class='tick-label']/@x");
    EXPECT_GE(labels.size(), 10u);
    EXPECT_GE(LeastGap(labels), 26.0);
    std::vector<double> scale = Numbers(svg, "//s:text[@class='axis-label']/@x");
    EXPECT_GE(scale.size(), 5u);
    EXPECT_GE(LeastGap(scale), 40.0);
    // No stripes: the lines across the lanes stand at least 6 px apart; the other ticks are
    // short marks on the axis.
    std::vector<double> across = Numbers(svg, "//s:line[@class='tick']/@x1");
    EXPECT_LT(across.size(), 100u);
    EXPECT_GE(LeastGap(across), 6.0);
    // Marker labels on task 0's lane do not cover one another (about 6.2 px a character).
    std::vector<std::string> xs = svg.Texts("//s:text[@class='marker-label']/@x");
    std::vector<std::string> words = svg.Texts("//s:text[@class='marker-label']");
    ASSERT_FALSE(xs.empty());
    for (std::size_t i = 1; i < xs.size(); ++i)
        EXPECT_GE(std::stod(xs[i]), std::stod(xs[i - 1]) + 6.2 * words[i - 1].size()) << i;
    // Nor the markers after them: no post's triangle lies under a label.
    std::vector<double> posts;
    for (const std::string& d : svg.Texts("//s:g[@class='marker post']/s:path/@d"))
        posts.push_back(std::stod(d.substr(1)) + 3.5);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        double from = std::stod(xs[i]), to = from + 6.2 * words[i].size();
        for (double x : posts)
            EXPECT_FALSE(x - 4 > from && x - 4 < to)
                << words[i] << " at " << from << " covers " << x;
    }
    EXPECT_EQ(posts.size(), 400u);
    EXPECT_LT(text.size(), 2'000'000u);
}

TEST(TimelineSvg, SignalsAreMarkedOnTheirSide)
{
    // A task-side signal of semaphore 1 by task 0, then one from the interrupt side.
    Trace trace;
    ctrace::Run& run = trace.runs.emplace_back();
    run.number = 1;
    for (int i = 0; i < 3; ++i) {
        Step s;
        s.kind = i == 0 ? StepKind::TaskStart : StepKind::Signal;
        s.task = i == 1 ? 0 : -1;
        s.states = {kRun, kWaitSem, kStop, kStop};
        s.current = 0;
        run.steps.push_back(s);
    }
    run.signals.push_back({1, 7, 1, 1, false});
    run.signals.push_back({2, 9, 1, 2, true});
    Svg svg(TimelineSvg(trace));
    ASSERT_TRUE(svg.WellFormed());
    EXPECT_EQ(svg.Texts("//s:g[@class='marker signal']/s:title"),
              (std::vector<std::string>{"signal of semaphore 1, count 1, trace line 7",
                                        "interrupt side signals semaphore 1, count 2, trace "
                                        "line 9"}));
    std::vector<double> cy = Numbers(svg, "//s:g[@class='marker signal']/s:circle/@cy");
    ASSERT_EQ(cy.size(), 2u);
    EXPECT_GT(cy[1], cy[0] + 4 * 26); // below the four task lanes
}

} // namespace

namespace
{

TEST(TimelineSvg, ApplicationLinesAreMarkersWithTheirText)
{
    Trace trace = ReadTrace(ctrace_test::WithApplicationLines(ctrace_test::DemoTrace("reference")));
    ASSERT_FALSE(trace.error) << trace.error->message;
    Svg svg(TimelineSvg(trace));
    ASSERT_TRUE(svg.WellFormed());
    std::vector<std::string> titles = svg.Texts("//s:g[@class='marker annotation']/s:title");
    ASSERT_EQ(titles.size(), 3u); // and the demonstration's own line before OS_Terminate
    EXPECT_EQ(titles[0].substr(0, titles[0].find(", trace line")),
              "interrupt side writes \"hook: idle\"");
    EXPECT_EQ(titles[1].substr(0, titles[1].find(", trace line")),
              "task 3 writes \"producer: posted E\"");
}

} // namespace
