// SPDX-License-Identifier: MIT
// outside_world_faults_test.cpp - the program against its surroundings: standard input closed or
// carrying bytes of every value, a trace file that cannot be opened, a second start in the same
// directory, and a table of faults: stop signals at the prompt and mid-run, standard descriptors
// closed, a console gone, a second instance at once, a failing read and the file size limit.
// (A trace on a full device and input that ends early are covered with the host program's own
// tests.)
#include "host_runner.h"
#include "viewer_status.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace host_runner;

namespace
{

const std::string HEADER = "\n --- START OF FILE ---";
const std::string FOOTER = "\n\n --- END OF FILE ---";
const std::string RUN_ENTRY = "\n ON_EXECUTE_ENTRY: OS_Execute() \n";

// Every byte but q starts one more run; q ends the program; so does the end of input.
TEST(OutsideWorld, InputOfEveryByteValueRunsOncePerByteUntilQ)
{
    std::string ascending;
    std::string descendingWithoutQ;
    for (int b = 0; b < 256; b++) {
        ascending += static_cast<char>(b);
        if (255 - b != 'q')
            descendingWithoutQ += static_cast<char>(255 - b);
    }
    const struct {
        const char* name;
        std::string input;
        size_t runs;
    } cases[] = {
        {"0 to 255: the bytes before q, then q", ascending, 1 + 'q'},
        {"255 down to 0 without q, then the end", descendingWithoutQ, 1 + 255},
    };
    std::string dir = NewDirectory();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = RunHostMain(dir, c.input);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(Count(o.out, CONSOLE_RUN), c.runs);
        EXPECT_EQ(o.out.size(), c.runs * CONSOLE_RUN.size());
        EXPECT_EQ(Count(o.trace, RUN_ENTRY), c.runs);
        EXPECT_EQ(o.trace.substr(0, HEADER.size()), HEADER);
        EXPECT_EQ(o.trace.substr(o.trace.size() - FOOTER.size()), FOOTER);
    }
    Remove(dir);
}

TEST(OutsideWorld, ClosedStandardInputEndsAfterOneRun)
{
    std::string dir = NewDirectory();
    Outcome o = RunProgram(COOPKERNEL_PROGRAM, dir, "", Input::CLOSED);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, CONSOLE_RUN);
    EXPECT_EQ(Count(o.trace, RUN_ENTRY), 1u);
    EXPECT_EQ(o.trace.substr(o.trace.size() - std::min(o.trace.size(), FOOTER.size())), FOOTER);
    Remove(dir);
}

TEST(OutsideWorld, ATraceThatCannotBeOpenedEndsAtOnceWithStatusOne)
{
    const struct {
        const char* name;
        void (*setup)(void);
        std::string reason; // the line after " DEBUG FILE ERROR "
    } cases[] = {
        {"the current directory was removed",
         [] {
             if (mkdir("gone", 0700) != 0 || chdir("gone") != 0 || rmdir("../gone") != 0)
                 _exit(125);
         },
         std::string("coopkernel: cannot open debug_result.c: ") + std::strerror(ENOENT)},
        {"the name is a link into a missing directory",
         [] {
             if (symlink("missing/debug_result.c", "debug_result.c") != 0)
                 _exit(125);
         },
         std::string("coopkernel: cannot open debug_result.c: ") + std::strerror(ENOENT)},
        {"a FIFO that no program reads",
         [] {
             if (mkfifo("debug_result.c", 0600) != 0)
                 _exit(125);
         },
         "coopkernel: debug_result.c is a FIFO that no program reads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = NewDirectory();
        Outcome o = RunProgram(COOPKERNEL_PROGRAM, dir, "q", Input::FILE, c.setup);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, " DEBUG FILE ERROR \n" + c.reason + "\n");
        EXPECT_EQ(o.out, "");
        Remove(dir);
    }
}

TEST(OutsideWorld, ASecondStartInTheSameDirectoryReplacesTheTrace)
{
    std::string dir = NewDirectory();
    Outcome first = RunProgram(COOPKERNEL_PROGRAM, dir, "ab");
    ASSERT_EQ(first.status, 0);
    ASSERT_EQ(Count(first.trace, RUN_ENTRY), 3u);
    Outcome second = RunProgram(COOPKERNEL_PROGRAM, dir, "q");
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(Count(second.trace, RUN_ENTRY), 1u);
    EXPECT_EQ(Count(second.trace, HEADER), 1u);
    EXPECT_EQ(second.trace.substr(second.trace.size() - FOOTER.size()), FOOTER);
    Remove(dir);
}

// ---- The program against faults of its surroundings, each a row of one table ------------------

const std::string RESULT_AND_FOOTER = "\n\n OS Error Code = 0\n\n OS terminated ... quit: q \n"
                                      "\n\n --- END OF FILE ---";
const std::string STOP_LINE = "\n >> ON_HOST_SIGNAL_STOP: signal= 15 \n # ON_OS_TERMINATE: \n ";
// A line of the run's start-up, in the trace's first 4 KiB: when the test has read it, the child
// is at most the FIFO and its own 4 KiB buffer further, far from the run's end.
const std::string START_UP = " ON_EXECUTE_INIT_ALL: OS.TaskToInit= 4 ";
constexpr size_t FSIZE_LIMIT = 2000; // in the first task's start-up, before the first tick
constexpr int FIFO_SIZE = 4096;      // the trace pipe's capacity: a child can run only so far ahead

// A child of a fault case; with the trace on a FIFO, the test reads the trace from it.
struct Run {
    Child child;
    int fifo = -1;     // reading end of the trace FIFO, or -1 when the trace is a file
    std::string trace; // what was read from the FIFO
};

// The text of a file in /proc, which stat calls empty.
std::string ReadProc(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the trace FIFO until its text contains what (or, for "", until its end), for at most ten
// seconds; true if it did.
bool ReadTrace(Run& r, const std::string& what)
{
    for (int i = 0; i < 1000; i++) {
        if (!what.empty() && r.trace.find(what) != std::string::npos)
            return true;
        pollfd ready{r.fifo, POLLIN, 0};
        if (poll(&ready, 1, 10) != 1)
            continue;
        char buffer[4096];
        ssize_t n = read(r.fifo, buffer, sizeof buffer);
        if (n == 0)
            return what.empty();
        if (n > 0)
            r.trace.append(buffer, static_cast<size_t>(n));
    }
    return false;
}

// Waits until the child sleeps in a write to the trace FIFO, held there until the test reads. (A
// write of up to the FIFO's size waits for room for all of it, so the FIFO need not be full.)
bool WaitUntilHeldInAWrite(const Run& r)
{
    const std::string inWrite = std::to_string(SYS_write) + " ";
    for (int i = 0; i < 1000; i++) {
        int held = 0;
        std::string stat = ReadProc("/proc/" + std::to_string(r.child.pid) + "/stat");
        std::string call = ReadProc("/proc/" + std::to_string(r.child.pid) + "/syscall");
        size_t state = stat.rfind(") ");
        if (ioctl(r.fifo, FIONREAD, &held) == 0 && held > 0 && state != std::string::npos &&
            stat.compare(state, 3, ") S") == 0 && call.compare(0, inWrite.size(), inWrite) == 0)
            return true;
        usleep(10 * 1000);
    }
    return false;
}

// Waits until no signal is pending for the process any longer, its handler has run.
bool WaitUntilDelivered(pid_t pid)
{
    const std::string none = "0000000000000000";
    for (int i = 0; i < 1000; i++) {
        std::string status = ReadProc("/proc/" + std::to_string(pid) + "/status");
        if (status.find("SigPnd:\t" + none) != std::string::npos &&
            status.find("ShdPnd:\t" + none) != std::string::npos)
            return true;
        usleep(10 * 1000);
    }
    return false;
}

// Sends sig once the trace shows the run's result and the program waits for input: the trace
// is flushed before the wait, so its end is on disk.
void SignalAtPrompt(Run& r, int sig)
{
    ASSERT_TRUE(WaitForFileEnd(r.child.dir + "/debug_result.c", "quit: q \n"));
    kill(r.child.pid, sig);
}

std::string first_dir; // the directory of the instance that a second one meets

const struct Fault {
    const char* name;
    Input how;
    const char* input;     // standard input for Input::FILE
    bool traceOnFifo;      // the trace is a FIFO the test reads, so it can hold the child mid-run
    void (*setup)(void);   // in the child before the program starts
    void (*drive)(Run& r); // while the child runs
    int status;
    bool killed; // ended by a signal's default action
    std::string out;
    std::string err;
    // whole; an exact prefix of FSIZE_LIMIT bytes; cut off; ended by a second stop signal
    enum { FOOTER, PREFIX, CUT, STOPPED } ending;
    const char* contains; // "" for nothing
    const char* lacks;
} FAULTS[] = {
    {"SIGINT at the prompt", Input::PIPE, "", false, nullptr,
     [](Run& r) { SignalAtPrompt(r, SIGINT); }, 130, false, CONSOLE_RUN, "", Fault::FOOTER, "",
     "ON_HOST_SIGNAL_STOP"},
    {"SIGTERM at the prompt", Input::PIPE, "", false, nullptr,
     [](Run& r) { SignalAtPrompt(r, SIGTERM); }, 143, false, CONSOLE_RUN, "", Fault::FOOTER, "",
     "ON_HOST_SIGNAL_STOP"},
    {"SIGHUP at the prompt", Input::PIPE, "", false, nullptr,
     [](Run& r) { SignalAtPrompt(r, SIGHUP); }, 129, false, CONSOLE_RUN, "", Fault::FOOTER, "",
     "ON_HOST_SIGNAL_STOP"},
    {"SIGTERM mid-run: the run ends at the next scheduler hook", Input::FILE, "a", true, nullptr,
     [](Run& r) {
         ASSERT_TRUE(ReadTrace(r, START_UP));
         ASSERT_TRUE(WaitUntilHeldInAWrite(r));
         kill(r.child.pid, SIGTERM);
         ASSERT_TRUE(ReadTrace(r, ""));
     },
     143, false, CONSOLE_RUN, "", Fault::FOOTER, STOP_LINE.c_str(), "task1 Tick >= 15"},
    {"a second signal while held in a write ends the trace and the program at once", Input::FILE,
     "a", true, nullptr,
     [](Run& r) {
         ASSERT_TRUE(ReadTrace(r, START_UP));
         ASSERT_TRUE(WaitUntilHeldInAWrite(r));
         kill(r.child.pid, SIGTERM);
         ASSERT_TRUE(WaitUntilDelivered(r.child.pid));
         kill(r.child.pid, SIGTERM);
     },
     143, false, "", "", Fault::STOPPED, "\n >> ON_HOST_SIGNAL_STOP: signal= 15  |  cur[",
     "OS Error Code"},
    {"standard output closed", Input::FILE, "q", false, [] { close(STDOUT_FILENO); }, nullptr, 0,
     false, "", "", Fault::FOOTER, "", "Bitte Datei"},
    {"all three standard descriptors closed", Input::FILE, "", false,
     [] {
         close(STDIN_FILENO);
         close(STDOUT_FILENO);
         close(STDERR_FILENO);
     },
     nullptr, 0, false, "", "", Fault::FOOTER, "", "Bitte Datei"},
    {"a closed pipe as standard output", Input::FILE, "abq", false,
     [] {
         int ends[2];
         if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], STDOUT_FILENO) < 0)
             _exit(125);
     },
     nullptr, 1, false, "",
     std::string("coopkernel: cannot write to standard output: ") + std::strerror(EPIPE) + "\n",
     Fault::FOOTER, "", ""},
    {"/dev/full as standard output", Input::FILE, "abq", false,
     [] {
         int full = open("/dev/full", O_WRONLY);
         if (full < 0 || dup2(full, STDOUT_FILENO) < 0)
             _exit(125);
     },
     nullptr, 1, false, "",
     std::string("coopkernel: cannot write to standard output: ") + std::strerror(ENOSPC) + "\n",
     Fault::FOOTER, "", ""},
    {"a failing read of standard input", Input::FILE, "", false,
     [] {
         close(STDIN_FILENO);
         if (open(".", O_RDONLY) != STDIN_FILENO) // a directory: reading it fails
             _exit(125);
     },
     nullptr, 1, false, CONSOLE_RUN,
     std::string("coopkernel: cannot read standard input: ") + std::strerror(EISDIR) + "\n",
     Fault::FOOTER, "", ""},
    {"a second instance while the first waits at its prompt", Input::PIPE, "", false, nullptr,
     [](Run& r) {
         const std::string path = r.child.dir + "/debug_result.c";
         ASSERT_TRUE(WaitForFileEnd(path, "quit: q \n"));
         const std::string before = ReadFile(path);
         first_dir = r.child.dir;
         std::string dir = NewDirectory();
         Outcome second = RunProgram(COOPKERNEL_PROGRAM, dir, "q", Input::FILE, [] {
             if (chdir(first_dir.c_str()) != 0)
                 _exit(125);
         });
         Remove(dir);
         EXPECT_EQ(second.status, 1);
         EXPECT_EQ(second.out, "");
         EXPECT_EQ(second.err,
                   "coopkernel: debug_result.c is being written by another program; not started\n");
         EXPECT_EQ(ReadFile(path), before) << "the first one's trace was touched";
         ASSERT_EQ(write(r.child.input, "q", 1), 1);
     },
     0, false, CONSOLE_RUN, "", Fault::FOOTER, "", ""},
    {"the trace file reaches the file size limit, SIGXFSZ left at its default as a shell does",
     Input::FILE, "q", false,
     [] {
         std::signal(SIGXFSZ, SIG_DFL);
         setenv("COOPKERNEL_CLOCK", "scripted", 1); // ticks only at idle turns, as in the full run
         rlimit limit{FSIZE_LIMIT, FSIZE_LIMIT};
         if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
             _exit(125);
     },
     nullptr, 1, false, CONSOLE_RUN,
     std::string("coopkernel: cannot write debug_result.c: ") + std::strerror(EFBIG) + "\n",
     Fault::PREFIX, "", ""},
};

// Runs one fault case and returns the outcome, with the trace read from the FIFO when it is one.
Outcome RunFault(const Fault& f, const std::string& dir)
{
    Run r;
    if (f.traceOnFifo) {
        const std::string path = dir + "/debug_result.c";
        if (mkfifo(path.c_str(), 0600) != 0)
            return {};
        r.fifo = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        fcntl(r.fifo, F_SETPIPE_SZ, FIFO_SIZE);
    }
    r.child = StartProgram(COOPKERNEL_PROGRAM, dir, f.input, f.how, f.setup);
    if (f.drive != nullptr)
        f.drive(r);
    Outcome o = Finish(r.child);
    if (r.fifo >= 0) {
        ReadTrace(r, "");
        close(r.fifo);
        o.trace = r.trace;
    }
    return o;
}

TEST(OutsideWorld, EachFaultEndsTheProgramWithItsStatusItsMessageAndTheTraceWhole)
{
    std::signal(SIGPIPE, SIG_IGN); // a child that is gone must not end the test
    std::string full;              // a whole trace of one run, for the prefix case
    {
        std::string dir = NewDirectory();
        // On the scripted clock, so that no tick of the real clock falls into the prefix.
        full = RunProgram(COOPKERNEL_PROGRAM, dir, "q", Input::FILE, [] {
                   setenv("COOPKERNEL_CLOCK", "scripted", 1);
               }).trace;
        Remove(dir);
        ASSERT_GT(full.size(), FSIZE_LIMIT);
    }
    for (const Fault& f : FAULTS) {
        SCOPED_TRACE(f.name);
        std::string dir = NewDirectory();
        Outcome o = RunFault(f, dir);
        Remove(dir);
        EXPECT_EQ(o.status, f.status);
        EXPECT_EQ(o.killed, f.killed);
        EXPECT_EQ(o.out, f.out);
        EXPECT_EQ(o.err, f.err);
        EXPECT_EQ(o.trace.substr(0, HEADER.size()), HEADER);
        switch (f.ending) {
        case Fault::FOOTER:
            EXPECT_EQ(Count(o.trace, RUN_ENTRY), 1u);
            ASSERT_GE(o.trace.size(), RESULT_AND_FOOTER.size());
            EXPECT_EQ(o.trace.substr(o.trace.size() - RESULT_AND_FOOTER.size()), RESULT_AND_FOOTER);
            EXPECT_EQ(Count(o.trace, HEADER), 1u);
            break;
        case Fault::PREFIX:
            EXPECT_EQ(o.trace.size(), FSIZE_LIMIT);
            EXPECT_EQ(o.trace, full.substr(0, FSIZE_LIMIT));
            break;
        case Fault::CUT:
            EXPECT_EQ(Count(o.trace, RUN_ENTRY), 1u);
            break;
        case Fault::STOPPED: {
            // A FIFO that its reader has left full takes the stop line and the footer whole, or
            // neither: the trace never holds one without the other.
            EXPECT_EQ(Count(o.trace, RUN_ENTRY), 1u);
            const size_t stop = o.trace.rfind(f.contains);
            const bool stopped = stop != std::string::npos;
            EXPECT_EQ(stopped, Count(o.trace, FOOTER) == 1u);
            if (stopped) {
                EXPECT_EQ(o.trace.find('\n', stop + 1), o.trace.size() - FOOTER.size());
                EXPECT_EQ(o.trace.substr(o.trace.size() - FOOTER.size()), FOOTER);
            }
            break;
        }
        }
        if (*f.contains != '\0' && f.ending != Fault::STOPPED) {
            EXPECT_EQ(Count(o.trace, f.contains), 1u);
        }
        if (*f.lacks != '\0') {
            EXPECT_EQ(Count(o.trace, f.lacks), 0u);
        }
        // The viewer reads every whole trace, and refuses one that is cut off.
        std::string viewerErr;
        int viewer = ViewerStatus(o.trace, &viewerErr);
        if (viewer != -1) {
            const bool whole = f.ending == Fault::FOOTER ||
                               (f.ending == Fault::STOPPED && Count(o.trace, FOOTER) == 1u);
            EXPECT_EQ(viewer, whole ? 0 : 2) << viewerErr;
        }
    }
}

} // namespace
