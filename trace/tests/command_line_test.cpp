// command_line_test.cpp - the coopkernel-trace command: its three subcommands on a trace of the
// demonstration, exit status 2 with file and line for bad input (the runs read before still
// shown), and status 1 for a wrong command line or an output it cannot write.
#include "demo_traces.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using ctrace_test::FreshDir;
using ctrace_test::ReadFile;
using ctrace_test::RunTool;
using ctrace_test::WriteFile;

namespace
{

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class CommandLine : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dir = new std::string(FreshDir());
        std::string text = ctrace_test::DemoTrace("reference", "a");
        trace = new std::string(WriteFile(*dir, "debug_result.c", text));
        // Cut off in the middle of run 2.
        cut = new std::string(WriteFile(*dir, "cut.c", text.substr(0, text.size() * 3 / 4)));
    }
    static void TearDownTestSuite()
    {
        delete dir;
        delete trace;
        delete cut;
    }
    static std::string* dir;
    static std::string* trace;
    static std::string* cut;
};
std::string* CommandLine::dir;
std::string* CommandLine::trace;
std::string* CommandLine::cut;

TEST_F(CommandLine, SubcommandsOnAWholeTrace)
{
    auto summary = RunTool("summary '" + *trace + "'");
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_TRUE(Has(summary.out, "2 runs")) << summary.out;
    EXPECT_TRUE(summary.err.empty()) << summary.err;

    std::string svg = *dir + "/timeline.svg";
    auto s = RunTool("svg '" + *trace + "' -o '" + svg + "'");
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(ReadFile(svg).rfind("<?xml", 0), 0u);

    std::string json = *dir + "/timeline.json";
    auto j = RunTool("json '" + *trace + "' -o '" + json + "'");
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_TRUE(nlohmann::json::parse(ReadFile(json)).is_object());
}

TEST_F(CommandLine, CutOffTraceShowsTheCompleteRunAndExits2)
{
    auto summary = RunTool("summary '" + *cut + "'");
    EXPECT_EQ(summary.status, 2);
    EXPECT_TRUE(Has(summary.out, "Run 1, lines")) << summary.out;
    EXPECT_TRUE(Has(summary.out, "INCOMPLETE")) << summary.out;
    EXPECT_TRUE(Has(summary.err, *cut + ":")) << summary.err;
    EXPECT_TRUE(Has(summary.err, "run 2 is incomplete")) << summary.err;

    std::string svg = *dir + "/cut.svg";
    auto s = RunTool("svg '" + *cut + "' -o '" + svg + "'");
    EXPECT_EQ(s.status, 2);
    EXPECT_TRUE(Has(ReadFile(svg), "INCOMPLETE"));
}

TEST_F(CommandLine, NotATraceExits2WithLineAndWritesNothing)
{
    std::string notTrace = WriteFile(*dir, "notes.txt", "shopping list\nmilk\n");
    std::string out = *dir + "/never.json";
    auto r = RunTool("json '" + notTrace + "' -o '" + out + "'");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.err, notTrace + ":1: not a coopkernel trace")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));

    auto missing = RunTool("summary '" + *dir + "/no-such-file.c'");
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(Has(missing.err, "cannot open")) << missing.err;
}

TEST_F(CommandLine, WrongCommandLinesAndUnwritableOutputExit1)
{
    for (const std::string& args : std::vector<std::string>{
             "", "frobnicate '" + *trace + "'", "svg '" + *trace + "'", std::string("summary"),
             "summary '" + *trace + "' -o x", "json a b -o c"}) {
        auto r = RunTool(args);
        EXPECT_EQ(r.status, 1) << args;
        EXPECT_TRUE(Has(r.err, "usage: coopkernel-trace")) << args;
    }
    auto help = RunTool("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(Has(help.out, "coopkernel-trace svg FILE -o OUT.svg"));

    auto r = RunTool("svg '" + *trace + "' -o '" + *dir + "/no-such-dir/t.svg'");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "cannot write")) << r.err;
}

} // namespace
