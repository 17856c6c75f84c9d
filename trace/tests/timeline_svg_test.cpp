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

#include <memory>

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
