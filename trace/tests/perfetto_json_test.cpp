// perfetto_json_test.cpp - the Chrome trace event file, loaded with a JSON parser: thread names,
// running stretches, ticks at their clock values, posts and takes, and the documented time base.
#include "demo_traces.h"
#include "trace_model.h"
#include "trace_views.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>

using namespace ctrace;
using nlohmann::json;

namespace
{

std::vector<json> Events(const json& doc, const std::string& ph, int pid = 1)
{
    std::vector<json> out;
    for (const json& e : doc.at("traceEvents"))
        if (e.at("ph") == ph && e.at("pid") == pid)
            out.push_back(e);
    return out;
}

TEST(PerfettoJson, ReferenceRunLoadsWithThreadNamesTicksAndStretches)
{
    json doc = json::parse(PerfettoJson(ReadTrace(ctrace_test::DemoTrace("reference"))));
    ASSERT_TRUE(doc.at("traceEvents").is_array());
    EXPECT_NE(doc.at("otherData").at("time_base").get<std::string>().find("clock"),
              std::string::npos);

    std::map<int, std::string> threads;
    for (const json& e : Events(doc, "M"))
        if (e.at("name") == "thread_name")
            threads[e.at("tid").get<int>()] = e.at("args").at("name").get<std::string>();
    for (int task = 0; task < 4; ++task)
        EXPECT_EQ(threads[task], "task " + std::to_string(task));
    EXPECT_EQ(threads.size(), 5u); // and the idle loop's

    // Ticks sit at the clock values of their dumps: 20 ms apart, in microseconds.
    std::vector<double> ticks;
    for (const json& e : Events(doc, "i"))
        if (e.at("cat") == "tick")
            ticks.push_back(e.at("ts").get<double>());
    ASSERT_EQ(ticks.size(), 15u);
    for (std::size_t i = 0; i < ticks.size(); ++i)
        EXPECT_DOUBLE_EQ(ticks[i], 20000.0 * static_cast<double>(i + 1));

    // Each task runs three times: its start-up, its round-robin turn and one event resumption.
    // Stretches of one thread do not overlap.
    std::map<int, std::vector<std::pair<double, double>>> running;
    for (const json& e : Events(doc, "X"))
        if (e.at("cat") == "task")
            running[e.at("tid").get<int>()].emplace_back(e.at("ts").get<double>(),
                                                         e.at("dur").get<double>());
    for (int task = 0; task < 4; ++task) {
        const auto& stretches = running[task];
        ASSERT_EQ(stretches.size(), 3u) << "task " << task;
        for (std::size_t i = 0; i < stretches.size(); ++i) {
            EXPECT_GT(stretches[i].second, 0);
            if (i > 0) {
                EXPECT_LE(stretches[i - 1].first + stretches[i - 1].second, stretches[i].first);
            }
        }
    }
    // Task 1's last stretch begins after tick 15.
    EXPECT_GT(running[1].back().first, ticks.back());

    std::vector<std::string> messages;
    for (const json& e : Events(doc, "i"))
        if (e.at("cat") == "message")
            messages.push_back(e.at("name").get<std::string>() + "@" +
                               std::to_string(e.at("tid").get<int>()));
    std::vector<std::string> expected;
    for (char c = 'E'; c <= 'M'; ++c)
        expected.push_back(std::string("post ") + c + "@3");
    expected.push_back("take G@2");
    EXPECT_EQ(messages, expected);
}

TEST(PerfettoJson, DamagedTextsStillGiveValidJson)
{
    // A build date line with bytes that are not UTF-8.
    std::string text = ctrace_test::DemoTrace("reference");
    std::size_t date = text.find('\n', text.find("START OF FILE")) + 1;
    text.replace(date, 2, " \xff\xc3");
    Trace trace = ReadTrace(text);
    ASSERT_FALSE(trace.error) << trace.error->message;
    json doc = json::parse(PerfettoJson(trace));
    EXPECT_EQ(doc.at("otherData").at("program_built").get<std::string>().substr(0, 2), "??");
}

TEST(PerfettoJson, EachRunIsAProcessOfItsOwn)
{
    json doc = json::parse(PerfettoJson(ReadTrace(ctrace_test::DemoTrace("reference", "a\nq"))));
    for (int pid = 1; pid <= 3; ++pid) {
        int names = 0, ticks = 0;
        for (const json& e : Events(doc, "M", pid))
            names += e.at("name") == "thread_name";
        for (const json& e : Events(doc, "i", pid))
            ticks += e.at("cat") == "tick";
        EXPECT_EQ(names, 5) << "run " << pid;
        EXPECT_EQ(ticks, 15) << "run " << pid;
    }
}

} // namespace
