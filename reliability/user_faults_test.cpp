// SPDX-License-Identifier: MIT
// user_faults_test.cpp - the trace through the faults of a user's own task set (faulty_tasks): a
// crash in a task or a hook, exit(), a hang stopped by two signals, kill -9, a runaway trace
// against its size limit, a file size limit, a FIFO that nobody reads and a nested OS_Execute.
// Each row is one start of the program as a shell starts it, checked against the trace of a good
// run: its exact prefix up to the fault, then the lines the fault writes.
#include "host_runner.h"
#include "trace_store.h"
#include "viewer_status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace host_runner;

namespace
{

const std::string FOOTER = "\n\n --- END OF FILE ---";
const std::string LAST_APP_LINE = "\napp: t0 3";
const std::string IDLE_LINE = "\n ON_SCHEDULE_IDLE_LOOP: OS.NotifyCount= 0 ";
const std::string HANG_MESSAGE_START = "faulty_tasks: task 0 has not reached a switch point for ";
const std::string HANG_MESSAGE_END = " ms; press Ctrl-C again to stop it\n";
constexpr size_t FSIZE_LIMIT = 3000; // bytes: within the first task's start-up
constexpr int64_t TRACE_LIMIT = 64 * 1024;

std::string FatalLine(int sig)
{
    return "\n >> ON_HOST_FATAL_SIGNAL: signal= " + std::to_string(sig) + "  |  cur[0] ";
}

std::string StopLine(int sig)
{
    return "\n >> ON_HOST_SIGNAL_STOP: signal= " + std::to_string(sig) + "  |  cur[0] ";
}

// The text without the NUL bytes at its end, which a trace file holds ahead of its lines while
// its program runs.
std::string WithoutNulTail(const std::string& text)
{
    size_t end = text.find_last_not_of('\0');
    return text.substr(0, end == std::string::npos ? 0 : end + 1);
}

// What the test does while the child runs.
enum class Drive {
    NONE,
    STOP_TWICE,      // once the hang is on the file: the signal, the message, the signal again
    STOP_LATE_TWICE, // the same, the first signal 1.2 s into the hang
    KILL,            // once the hang is on the file: kill -9
};

// What the trace holds.
enum class Trace {
    PREFIX_AND,     // the good run's prefix up to the last application line, then `after`
    GOOD_CUT,       // the good run's first FSIZE_LIMIT bytes
    PREFIX_NULS,    // the prefix, then NUL bytes only
    PREFIX_RUNAWAY, // the prefix, idle lines up to the limit, the limit line and the footer
    NONE,           // no regular file
};

const struct Row {
    const char* name;
    const char* fault; // COOPKERNEL_FAULT
    const char* limit; // COOPKERNEL_TRACE_LIMIT, or nullptr to leave it unset
    size_t fsize;      // RLIMIT_FSIZE in bytes, 0 for none
    bool fifo;         // debug_result.c is a FIFO that nobody reads
    Drive drive;
    int sig;         // the signal of the drive
    int status;      // exit status, 128 + N for signal N
    bool killed;     // ended by a signal
    std::string out; // standard output; "*" for the console of a run with code 0
    std::string err; // standard error; "hang" for the hang message
    Trace trace;
    std::string after; // PREFIX_AND: what follows the prefix
    int viewer;        // the viewer's exit status on the trace; -1: not run
} ROWS[] = {
    {"null pointer write in a task", "segv", nullptr, 0, false, Drive::NONE, 0, 139, true, "", "",
     Trace::PREFIX_AND, FatalLine(SIGSEGV) + FOOTER, 0},
    {"abort() in a task", "abort", nullptr, 0, false, Drive::NONE, 0, 134, true, "", "",
     Trace::PREFIX_AND, FatalLine(SIGABRT) + FOOTER, 0},
    {"SIGFPE in a task", "fpe", nullptr, 0, false, Drive::NONE, 0, 136, true, "", "",
     Trace::PREFIX_AND, FatalLine(SIGFPE) + FOOTER, 0},
    {"SIGBUS in a task", "bus", nullptr, 0, false, Drive::NONE, 0, 135, true, "", "",
     Trace::PREFIX_AND, FatalLine(SIGBUS) + FOOTER, 0},
    {"an illegal instruction in a task", "ill", nullptr, 0, false, Drive::NONE, 0, 132, true, "",
     "", Trace::PREFIX_AND, FatalLine(SIGILL) + FOOTER, 0},
    {"null pointer write in the clock, inside the scheduler's hook", "hook-segv", nullptr, 0, false,
     Drive::NONE, 0, 139, true, "", "", Trace::PREFIX_AND,
     "\n # ON_OS_WAIT_TIMER: cur[0]  |  Ticks= 1 \n\n == ON_SCHEDULE_ENTRY: cur[0]  |  "
     "OS.NotifyCount= 0 " +
         FatalLine(SIGSEGV) + FOOTER,
     0},
    {"exit(3) in a task", "exit", nullptr, 0, false, Drive::NONE, 0, 3, false, "", "",
     Trace::PREFIX_AND, "", 2},
    {"a hang stopped by Ctrl-C twice", "spin", nullptr, 0, false, Drive::STOP_TWICE, SIGINT, 130,
     false, "", "hang", Trace::PREFIX_AND, StopLine(SIGINT) + FOOTER, 0},
    {"a hang found late, stopped by SIGTERM twice", "spin", nullptr, 0, false,
     Drive::STOP_LATE_TWICE, SIGTERM, 143, false, "", "hang", Trace::PREFIX_AND,
     StopLine(SIGTERM) + FOOTER, 0},
    {"a hang ended by kill -9", "spin", nullptr, 0, false, Drive::KILL, SIGKILL, 137, true, "", "",
     Trace::PREFIX_NULS, "", 2},
    {"a runaway idle loop against COOPKERNEL_TRACE_LIMIT=64K", "runaway", "64K", 0, false,
     Drive::NONE, 0, 1, false, "",
     "faulty_tasks: the trace reached its limit of 65536 bytes (COOPKERNEL_TRACE_LIMIT); the run "
     "was stopped\n",
     Trace::PREFIX_RUNAWAY, "", 0},
    {"a file size limit, SIGXFSZ at its default", "", nullptr, FSIZE_LIMIT, false, Drive::NONE, 0,
     1, false, "*",
     std::string("faulty_tasks: cannot write debug_result.c: ") + std::strerror(EFBIG) + "\n",
     Trace::GOOD_CUT, "", 2},
    {"a FIFO that nobody reads", "", nullptr, 0, true, Drive::NONE, 0, 1, false, "",
     " DEBUG FILE ERROR \nfaulty_tasks: debug_result.c is a FIFO that no program reads\n",
     Trace::NONE, "", -1},
    {"a trace limit that is no size", "", "64KB", 0, false, Drive::NONE, 0, 2, false, "",
     "faulty_tasks: COOPKERNEL_TRACE_LIMIT=64KB is not a size: bytes, with K, M or G after them, "
     "or 0 for no limit\n",
     Trace::NONE, "", -1},
    {"OS_Execute from a task", "execute", nullptr, 0, false, Drive::NONE, 0, 0, false,
     "\n\n OS terminated, Error Code = 11\n\n Bitte Datei debug_result.c beachten... \n\n\n\n "
     "Quit: "
     "q \n",
     "", Trace::PREFIX_AND,
     "\n CP_ERR: cur[0] OS_Exception(): OS.ExceptionCode= ERR_EXECUTE_IN_RUN "
     "\n ON_EXECUTE_SETJMP_ENTRY: setjmp() \n CP_OSJ: cur[0] OS.JumpMessage= OSJ_VOID "
     "\n >> ON_EXECUTE_TERMINATE_OS: >> \n\n OS Error Code = 11\n\n OS terminated ... quit: q \n" +
         FOOTER,
     0},
};

const Row* starting; // the row whose child is being started

// In the child: the process as a shell leaves it, every signal at its default and none blocked,
// no core file, then the row's environment and file size limit. A row without a limit of its own
// keeps the runner's (FILE_SIZE_LIMIT, far above any row's trace), so that a child whose limit
// or stop fails cannot fill the disk.
void StartAsAShellDoes(void)
{
    for (int sig = 1; sig < NSIG; sig++)
        std::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    rlimit fsize;
    if (getrlimit(RLIMIT_FSIZE, &fsize) != 0)
        _exit(125);
    if (starting->fsize != 0 && starting->fsize < fsize.rlim_cur)
        fsize.rlim_cur = starting->fsize;
    rlimit core{0, 0};
    if (setrlimit(RLIMIT_FSIZE, &fsize) != 0 || setrlimit(RLIMIT_CORE, &core) != 0)
        _exit(125);
    unsetenv("COOPKERNEL_TRACE_LIMIT");
    if (setenv("COOPKERNEL_FAULT", starting->fault, 1) != 0 ||
        (starting->limit != nullptr && setenv("COOPKERNEL_TRACE_LIMIT", starting->limit, 1) != 0))
        _exit(125);
    if (starting->fifo && mkfifo("debug_result.c", 0600) != 0)
        _exit(125);
}

// Waits until the trace file, its NUL bytes left out, ends with text; at most ten seconds.
bool WaitForTraceEnd(const std::string& path, const std::string& text)
{
    for (int i = 0; i < 1000; i++) {
        std::string content = WithoutNulTail(ReadFile(path));
        if (content.size() >= text.size() &&
            content.compare(content.size() - text.size(), text.size(), text) == 0)
            return true;
        usleep(10 * 1000);
    }
    return false;
}

// Waits until the child's standard error holds the hang message; at most five seconds.
bool WaitForHangMessage(const std::string& dir)
{
    for (int i = 0; i < 500; i++) {
        if (ReadFile(dir + "/.stderr").find(HANG_MESSAGE_END) != std::string::npos)
            return true;
        usleep(10 * 1000);
    }
    return false;
}

// The milliseconds a hang message names, or -1 when err is not that message.
long HangMs(const std::string& err)
{
    if (err.compare(0, HANG_MESSAGE_START.size(), HANG_MESSAGE_START) != 0 ||
        err.size() <= HANG_MESSAGE_START.size() + HANG_MESSAGE_END.size() ||
        err.compare(err.size() - HANG_MESSAGE_END.size(), HANG_MESSAGE_END.size(),
                    HANG_MESSAGE_END) != 0)
        return -1;
    std::string digits =
        err.substr(HANG_MESSAGE_START.size(),
                   err.size() - HANG_MESSAGE_START.size() - HANG_MESSAGE_END.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(digits);
}

TEST(UserFaults, TheTraceLimitIsBytesWithKMOrG)
{
    const struct {
        const char* text;
        bool ok;
        unsigned long long bytes;
    } cases[] = {
        {"0", true, 0},
        {"4096", true, 4096},
        {"64K", true, 64ull << 10},
        {"3m", true, 3ull << 20},
        {"1G", true, 1ull << 30},
        {"8388608G", true, 1ull << 53},
        {"9223372036854775808", true, 1ull << 63},
        {"9223372036854775809", false, 0},
        {"8589934592G", true, 1ull << 63},
        {"8589934593G", false, 0},
        {"", false, 0},
        {"K", false, 0},
        {"-1", false, 0},
        {"12KB", false, 0},
        {"1.5G", false, 0},
        {" 12", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned long long bytes = 77;
        EXPECT_EQ(HOST_ParseTraceLimit(c.text, &bytes), c.ok);
        EXPECT_EQ(bytes, c.ok ? c.bytes : 77ull);
    }
}

TEST(UserFaults, EachFaultLeavesTheLinesBeforeItAndTheLinesThatTellIt)
{
    static const Row good{"a good run", "", nullptr,     0,  false, Drive::NONE, 0, 0, false,
                          "",           "", Trace::NONE, "", 0};
    starting = &good;
    std::string dir = NewDirectory();
    Outcome goodRun = RunProgram(COOPKERNEL_FAULTY_TASKS, dir, "q", Input::FILE, StartAsAShellDoes);
    Remove(dir);
    ASSERT_EQ(goodRun.status, 0);
    ASSERT_EQ(goodRun.trace.substr(goodRun.trace.size() - FOOTER.size()), FOOTER);
    const size_t cut = goodRun.trace.find(LAST_APP_LINE);
    ASSERT_NE(cut, std::string::npos);
    const std::string prefix = goodRun.trace.substr(0, cut + LAST_APP_LINE.size());
    ASSERT_GT(goodRun.trace.size(), FSIZE_LIMIT);

    for (const Row& row : ROWS) {
        SCOPED_TRACE(row.name);
        starting = &row;
        dir = NewDirectory();
        const std::string path = dir + "/debug_result.c";
        Child child =
            StartProgram(COOPKERNEL_FAULTY_TASKS, dir, "q", Input::FILE, StartAsAShellDoes);
        if (row.drive != Drive::NONE) {
            // While the task hangs, every line before the hang is in the file.
            EXPECT_TRUE(WaitForTraceEnd(path, LAST_APP_LINE));
            EXPECT_EQ(WithoutNulTail(ReadFile(path)), prefix);
            if (row.drive == Drive::STOP_LATE_TWICE)
                std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            kill(child.pid, row.sig);
            if (row.drive != Drive::KILL) {
                EXPECT_TRUE(WaitForHangMessage(dir));
                kill(child.pid, row.sig);
            }
        }
        Outcome o = Finish(child);
        Remove(dir);

        EXPECT_EQ(o.status, row.status);
        EXPECT_EQ(o.killed, row.killed);
        EXPECT_EQ(o.out, row.out == "*" ? CONSOLE_RUN : row.out);
        if (row.err == "hang") {
            const long ms = HangMs(o.err);
            EXPECT_GE(ms, row.drive == Drive::STOP_LATE_TWICE ? 1200 : 1000) << o.err;
        } else {
            EXPECT_EQ(o.err, row.err);
        }
        switch (row.trace) {
        case Trace::PREFIX_AND:
            EXPECT_EQ(o.trace, prefix + row.after);
            break;
        case Trace::GOOD_CUT:
            EXPECT_EQ(o.trace, goodRun.trace.substr(0, FSIZE_LIMIT));
            break;
        case Trace::PREFIX_NULS:
            EXPECT_GT(o.trace.size(), prefix.size());
            EXPECT_EQ(WithoutNulTail(o.trace), prefix);
            break;
        case Trace::PREFIX_RUNAWAY: {
            const std::string end =
                "\n >> ON_HOST_TRACE_LIMIT: bytes= " + std::to_string(TRACE_LIMIT) + " " + FOOTER;
            ASSERT_GT(o.trace.size(), end.size());
            const std::string lines = o.trace.substr(0, o.trace.size() - end.size());
            EXPECT_EQ(o.trace.substr(lines.size()), end);
            EXPECT_EQ(lines.substr(0, prefix.size()), prefix);
            EXPECT_LE(lines.size(), static_cast<size_t>(TRACE_LIMIT));
            EXPECT_GT(lines.size() + IDLE_LINE.size(), static_cast<size_t>(TRACE_LIMIT));
            EXPECT_EQ(lines.substr(lines.size() - IDLE_LINE.size()), IDLE_LINE);
            break;
        }
        case Trace::NONE:
            EXPECT_EQ(o.trace, "");
            break;
        }
        if (row.viewer >= 0) {
            std::string viewerErr;
            int viewer = ViewerStatus(o.trace, &viewerErr);
            if (viewer != -1) {
                EXPECT_EQ(viewer, row.viewer) << viewerErr;
            }
            if (viewer != -1 && row.trace == Trace::PREFIX_NULS) {
                // The viewer says where the trace is cut: after the prefix, where the NULs begin.
                EXPECT_NE(viewerErr.find("the trace is cut off inside run 1 (NUL bytes from byte " +
                                         std::to_string(prefix.size()) + " to the end"),
                          std::string::npos)
                    << viewerErr;
            }
        }
    }
}

} // namespace
