// SPDX-License-Identifier: MIT
// own_program_test.cpp - a program of one's own on the host library speaks in its own name: its
// usage, version line and messages; its trace header carries its own build date; its idle hook
// and tick hook replace the library's one by one; the scripted clock makes its runs the same
// every time. And the demonstration under another name takes that name from argv[0].
#include "host_runner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <unistd.h>

namespace
{

using namespace host_runner;

const std::string USAGE_TAIL =
    " [-h | --help | --version]\n"
    "Runs the kernel with its four tasks and writes every step to debug_result.c in the current\n";

struct ArgumentCase {
    std::vector<std::string> args;
    int status;
    std::string out; // its beginning
    std::string err; // its beginning
};

// Runs program with each case's arguments and checks status and output; the trace is untouched.
void ExpectAnswers(const std::string& program, const std::vector<ArgumentCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << program << " " << c.args[0]);
        std::string dir = NewDirectory();
        std::ofstream(dir + "/debug_result.c") << "an earlier trace";
        Outcome o = RunProgram(program, dir, "q", Input::FILE, nullptr, c.args);
        Remove(dir);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(o.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(c.status == 0 ? o.err : o.out, "");
        EXPECT_EQ(o.trace, "an earlier trace");
    }
}

TEST(OwnProgram, AnswersArgumentsInItsOwnNameWithItsOwnVersion)
{
    const std::string usage = "Usage: traffic" + USAGE_TAIL;
    ExpectAnswers(OWN_PROGRAM,
                  {
                      {{"-h"}, 0, usage, ""},
                      {{"--help"}, 0, usage, ""},
                      {{"--version"}, 0, "traffic 1.2 (coopkernel " COOPKERNEL_VERSION ")\n", ""},
                      {{"-x"}, 2, "", "traffic: unknown argument '-x'\n" + usage},
                      {{"-h", "-h"}, 2, "", "traffic: one argument at most\n" + usage},
                  });
}

// The demonstration started through a link named lights: the name is argv[0]'s last part, and
// without a version of its own the version line names coopkernel's.
TEST(OwnProgram, TakesItsNameFromArgvWhenTheApplicationSetsNone)
{
    std::string links = NewDirectory();
    const std::string lights = links + "/lights";
    ASSERT_EQ(symlink(COOPKERNEL_PROGRAM, lights.c_str()), 0);
    const std::string usage = "Usage: lights" + USAGE_TAIL;
    ExpectAnswers(lights,
                  {
                      {{"-h"}, 0, usage, ""},
                      {{"--version"}, 0, "lights (coopkernel " COOPKERNEL_VERSION ")\n", ""},
                      {{"--x"}, 2, "", "lights: unknown argument '--x'\n" + usage},
                  });
    Remove(links);
}

TEST(OwnProgram, ReportsATraceThatCannotBeWrittenInItsOwnName)
{
    std::string dir = NewDirectory();
    ASSERT_EQ(symlink("/dev/full", (dir + "/debug_result.c").c_str()), 0);
    Outcome o = RunProgram(OWN_PROGRAM, dir, "q");
    Remove(dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              std::string("traffic: cannot write debug_result.c: ") + std::strerror(ENOSPC) + "\n");
}

// The application's own lines of a trace, each without its leading newline, joined by '|'.
std::string OwnLines(const std::string& trace)
{
    std::string lines;
    for (size_t at = trace.find("\n traffic: "); at != std::string::npos;
         at = trace.find("\n traffic: ", at + 1)) {
        const size_t end = trace.find('\n', at + 1);
        if (!lines.empty())
            lines += '|';
        lines.append(trace, at + 1, end - at - 1);
    }
    return lines;
}

// Two runs ("aq") on the scripted clock: one tick per idle call, the tick hook's signal at every
// second tick, and the lamp's three changes, the same in both runs; the header's build date and
// time are those of the application's own source file.
TEST(OwnProgram, RunsOnItsOwnHooksAndTheScriptedClockWithItsOwnBuildDate)
{
    std::string dir = NewDirectory();
    Outcome o = RunProgram(OWN_PROGRAM, dir, "aq");
    Remove(dir);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string built = o.trace.substr(o.trace.find("\n traffic: built ") + 17, 23);
    const std::string run = " traffic: built " + built +
                            " | traffic: tick 2 signals | traffic: lamp green after 2 idle calls "
                            "| traffic: tick 4 signals | traffic: lamp red after 4 idle calls "
                            "| traffic: tick 6 signals | traffic: lamp green after 6 idle calls ";
    EXPECT_EQ(OwnLines(o.trace), run + "|" + run);
    const std::string header = "\n --- START OF FILE ---\n " + built + "\n Start OS ... \n";
    EXPECT_EQ(o.trace.substr(0, header.size()), header);
    // Ticks come only from the idle hook, 20 ms apart on the scripted clock, which goes on from
    // one run to the next: the sixth tick of each run, and the ticks of both runs.
    for (const char* clock : {"120", "240"})
        EXPECT_EQ(
            Count(o.trace, std::string("{ CP_TIMER: OS.TickCount= 6 \n cur[0] OS_TimerTick(): "
                                       "clk()= ") +
                               clock + " "),
            1u)
            << clock;
    EXPECT_EQ(Count(o.trace, "{ CP_TIMER: "), 12u);
}

} // namespace
