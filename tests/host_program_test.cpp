// SPDX-License-Identifier: MIT
// host_program_test.cpp - the built program from the outside: runs per input, console lines,
// the trace file's frame, the end of input, its arguments, a trace that cannot be opened or
// written, and a demonstration run on the real clock.
#include "host_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using namespace host_runner;

// Runs the built program in dir, or in a new directory of its own that is removed again.
Outcome RunBuiltProgram(const std::string& input, const std::string& dir = "")
{
    if (!dir.empty())
        return RunProgram(COOPKERNEL_PROGRAM, dir, input);
    std::string own = NewDirectory();
    Outcome o = RunProgram(COOPKERNEL_PROGRAM, own, input);
    Remove(own);
    return o;
}

TEST(HostProgram, RunsOncePerCharacterUntilQOrTheEndOfInput)
{
    const struct {
        const char* input;
        size_t runs;
    } cases[] = {
        {"q", 1}, {"q\nabc", 1}, {"", 1}, {"aq", 2}, {"a\nq", 3}, {"Qq", 2}, {"ab", 3},
    };
    const std::regex header("\n --- START OF FILE ---\n [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}    "
                            "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\n Start OS \\.\\.\\. \n"
                            "\n ON_EXECUTE_ENTRY: OS_Execute\\(\\) \n");
    const std::string footer = "\n\n OS Error Code = 0\n\n OS terminated ... quit: q \n"
                               "\n\n --- END OF FILE ---";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "input \"" << c.input << "\"");
        Outcome o = RunBuiltProgram(c.input);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        std::string console;
        for (size_t i = 0; i < c.runs; i++)
            console += CONSOLE_RUN;
        EXPECT_EQ(o.out, console);
        EXPECT_TRUE(std::regex_search(o.trace.substr(0, 120), header,
                                      std::regex_constants::match_continuous))
            << o.trace.substr(0, 120);
        EXPECT_EQ(o.trace.substr(o.trace.size() - std::min(o.trace.size(), footer.size())), footer);
        EXPECT_EQ(Count(o.trace, "\n ON_EXECUTE_ENTRY: OS_Execute() \n"), c.runs);
        EXPECT_EQ(Count(o.trace, "\n\n OS Error Code = 0\n\n OS terminated ... quit: q \n"),
                  c.runs);
        EXPECT_EQ(Count(o.trace, "\n task1 Tick >= 15 ... OS_Terminate ..."), c.runs);
    }
}

// --help and --version answer and end; anything else is refused with the usage. None of them
// touches a trace file that is there.
TEST(HostProgram, ArgumentsAreAnsweredOrRefusedWithoutTouchingTheTrace)
{
    const std::string usage = "Usage: coopkernel [-h | --help | --version]\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out; // its beginning
        std::string err; // its beginning
    } cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"--version"}, 0, "coopkernel " COOPKERNEL_VERSION "\n", ""},
        {{"-x"}, 2, "", "coopkernel: unknown argument '-x'\n" + usage},
        {{"--HELP"}, 2, "", "coopkernel: unknown argument '--HELP'\n" + usage},
        {{""}, 2, "", "coopkernel: unknown argument ''\n" + usage},
        {{"q"}, 2, "", "coopkernel: unknown argument 'q'\n" + usage},
        {{"--help", "--version"}, 2, "", "coopkernel: one argument at most\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "argument " << c.args[0] << " of " << c.args.size());
        std::string dir = NewDirectory();
        std::ofstream(dir + "/debug_result.c") << "an earlier trace";
        Outcome o = RunProgram(COOPKERNEL_PROGRAM, dir, "q", Input::FILE, nullptr, c.args);
        Remove(dir);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out.substr(0, c.out.size()), c.out);
        EXPECT_EQ(o.err.substr(0, c.err.size()), c.err);
        if (c.status == 0) {
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.out, "");
        }
        EXPECT_EQ(o.trace, "an earlier trace");
    }
    EXPECT_EQ(RunBuiltProgram("q").trace.substr(0, 23), "\n --- START OF FILE ---")
        << "without arguments the program runs";
}

TEST(HostProgram, ATraceThatCannotBeOpenedEndsWithStatusOne)
{
    std::string dir = NewDirectory();
    ASSERT_EQ(mkdir((dir + "/debug_result.c").c_str(), 0700), 0);
    Outcome o = RunBuiltProgram("q", dir);
    Remove(dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string(" DEBUG FILE ERROR \ncoopkernel: cannot open debug_result.c: ") +
                         std::strerror(EISDIR) + "\n");
    EXPECT_EQ(o.out, "");
}

// The device is locked meanwhile, as by another program writing to it: a device is shared by
// the whole machine, so the program's guard against a second instance must not refuse it.
TEST(HostProgram, ATraceThatCannotBeWrittenIsReportedWithStatusOne)
{
    std::string dir = NewDirectory();
    ASSERT_EQ(symlink("/dev/full", (dir + "/debug_result.c").c_str()), 0);
    int held = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Outcome o = RunBuiltProgram("q", dir);
    close(held);
    Remove(dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string("coopkernel: cannot write debug_result.c: ") +
                         std::strerror(ENOSPC) + "\n");
    EXPECT_EQ(o.out, CONSOLE_RUN); // the run itself goes on
}

// A program that has just ended may keep its lock on the trace a little longer (the system can
// hold its mapping of the file for a moment), so a lock let go within a second is waited for
// rather than taken for a second program.
TEST(HostProgram, ALockOnTheTraceLetGoWithinASecondIsWaitedFor)
{
    std::string dir = NewDirectory();
    int held = open((dir + "/debug_result.c").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Child child = StartProgram(COOPKERNEL_PROGRAM, dir, "q");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(held);
    Outcome o = Finish(child);
    Remove(dir);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, CONSOLE_RUN);
    const std::string footer = "\n\n --- END OF FILE ---";
    ASSERT_GE(o.trace.size(), footer.size());
    EXPECT_EQ(o.trace.substr(o.trace.size() - footer.size()), footer);
}

TEST(HostProgram, OnATerminalThePauseWaitsForEnterAfterQ)
{
    std::string dir = NewDirectory();
    int terminal = -1;
    pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        execl(COOPKERNEL_PROGRAM, COOPKERNEL_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    // Reads the terminal until text appears or ten seconds pass.
    std::string screen;
    auto waitFor = [&](const std::string& text) {
        for (int i = 0; i < 100 && screen.find(text) == std::string::npos; i++) {
            pollfd ready{terminal, POLLIN, 0};
            if (poll(&ready, 1, 100) == 1) {
                char buffer[4096];
                ssize_t n = read(terminal, buffer, sizeof buffer);
                if (n > 0)
                    screen.append(buffer, static_cast<size_t>(n));
            }
        }
        return screen.find(text) != std::string::npos;
    };
    ASSERT_TRUE(waitFor("Quit: q")) << screen;
    ASSERT_EQ(write(terminal, "q\n", 2), 2);
    ASSERT_TRUE(waitFor("Press Enter to continue . . . ")) << screen;
    usleep(200 * 1000);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the program did not wait";
    ASSERT_EQ(write(terminal, "\n", 1), 1);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Count(ReadFile(dir + "/debug_result.c"), "ON_EXECUTE_ENTRY"), 1u);
    close(terminal);
    Remove(dir);
}

TEST(HostProgram, ADemonstrationRunOnTheRealClockTicksFifteenTimesTwentyMillisecondsApart)
{
    auto start = std::chrono::steady_clock::now();
    Outcome o = RunBuiltProgram("q");
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(o.status, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    // A machine under load may deliver a tick before task 1 starts its 15-tick wait, so the run
    // has at least 15 ticks, and task 1's timer counts down 15 of them to the end.
    std::regex tick(
        "\\{ CP_TIMER: OS\\.TickCount= ([0-9]+) \n cur\\[[0-9]\\] OS_TimerTick\\(\\): "
        "clk\\(\\)= ([0-9]+) \n T\\[0\\]\\.Timer= [0-9]+    T\\[1\\]\\.Timer= ([0-9]+) ");
    std::vector<long> ticks, clocks, task1Timer;
    for (std::sregex_iterator it(o.trace.begin(), o.trace.end(), tick), end; it != end; ++it) {
        ticks.push_back(std::stol((*it)[1]));
        clocks.push_back(std::stol((*it)[2]));
        if (std::stol((*it)[3]) != 0)
            task1Timer.push_back(std::stol((*it)[3]));
    }
    ASSERT_GE(ticks.size(), 15u);
    for (size_t i = 0; i < ticks.size(); i++)
        EXPECT_EQ(ticks[i], static_cast<long>(i + 1));
    EXPECT_EQ(task1Timer, (std::vector<long>{15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    for (size_t i = 1; i < clocks.size(); i++)
        EXPECT_GE(clocks[i] - clocks[i - 1], 20) << "tick " << i + 1;
    EXPECT_NE(o.trace.find("\n\n OS Error Code = 0"), std::string::npos);
    EXPECT_NE(o.trace.find("\n task1 Tick >= 15 ... OS_Terminate ..."), std::string::npos);
}

} // namespace
