// host_program_test.cpp - the built program from the outside: runs per input, console lines,
// the trace file's frame, the end of input, a trace that cannot be opened or written, and a
// demonstration run on the real clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::string trace;
};

// The content of a regular file; "" for anything else (such as a link to /dev/full).
std::string ReadFile(const std::string& path)
{
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return "";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string NewDirectory()
{
    char path[] = "/tmp/coopkernel-test-XXXXXX";
    if (mkdtemp(path) == nullptr)
        std::abort();
    return path;
}

// Runs the program in dir with input on its standard input (a file, not a terminal).
Outcome RunProgram(const std::string& input, const std::string& dir = NewDirectory())
{
    std::ofstream(dir + "/.input", std::ios::binary) << input;
    pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        int in = open(".input", O_RDONLY);
        int out = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execl(COOPKERNEL_PROGRAM, COOPKERNEL_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = ReadFile(dir + "/.stdout");
    o.err = ReadFile(dir + "/.stderr");
    o.trace = ReadFile(dir + "/debug_result.c");
    return o;
}

size_t Count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

const std::string CONSOLE_RUN = "\n\n OS terminated, Error Code = 0"
                                "\n\n Bitte Datei debug_result.c beachten... \n\n"
                                "\n\n Quit: q \n";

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
        Outcome o = RunProgram(c.input);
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

TEST(HostProgram, ATraceThatCannotBeOpenedEndsWithStatusOne)
{
    std::string dir = NewDirectory();
    ASSERT_EQ(mkdir((dir + "/debug_result.c").c_str(), 0700), 0);
    Outcome o = RunProgram("q", dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, " DEBUG FILE ERROR \n");
    EXPECT_EQ(o.out, "");
}

TEST(HostProgram, ATraceThatCannotBeWrittenIsReportedWithStatusOne)
{
    std::string dir = NewDirectory();
    ASSERT_EQ(symlink("/dev/full", (dir + "/debug_result.c").c_str()), 0);
    Outcome o = RunProgram("q", dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, std::string("coopkernel: cannot write debug_result.c: ") +
                         std::strerror(ENOSPC) + "\n");
    EXPECT_EQ(o.out, CONSOLE_RUN); // the run itself goes on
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
}

TEST(HostProgram, ADemonstrationRunOnTheRealClockTicksFifteenTimesTwentyMillisecondsApart)
{
    auto start = std::chrono::steady_clock::now();
    Outcome o = RunProgram("q");
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(o.status, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(5));

    std::regex tick("\\{ CP_TIMER: OS\\.TickCount= ([0-9]+) \n cur\\[[0-9]\\] OS_TimerTick\\(\\): "
                    "clk\\(\\)= ([0-9]+) ");
    std::vector<long> ticks, clocks;
    for (std::sregex_iterator it(o.trace.begin(), o.trace.end(), tick), end; it != end; ++it) {
        ticks.push_back(std::stol((*it)[1]));
        clocks.push_back(std::stol((*it)[2]));
    }
    ASSERT_EQ(ticks.size(), 15u);
    for (size_t i = 0; i < ticks.size(); i++)
        EXPECT_EQ(ticks[i], static_cast<long>(i + 1));
    for (size_t i = 1; i < clocks.size(); i++)
        EXPECT_GE(clocks[i] - clocks[i - 1], 20) << "tick " << i + 1;
    EXPECT_NE(o.trace.find("\n\n OS Error Code = 0"), std::string::npos);
    EXPECT_NE(o.trace.find("\n task1 Tick >= 15 ... OS_Terminate ..."), std::string::npos);
}

} // namespace
