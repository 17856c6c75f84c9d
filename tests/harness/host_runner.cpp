// SPDX-License-Identifier: MIT
// host_runner.cpp - child processes for the host program, for tests: the in-process HOST_Main with
// a trace fault hook, and the built program by exec. Every child is killed by an alarm if it hangs.
#include "host_runner.h"

#include "coopkernel.h"
#include "harness.h"
#include "host.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A child ends with _exit, which skips the leak check that a sanitizer build runs at exit; the
// child runs that check itself before it goes.
#if defined(__SANITIZE_ADDRESS__)
#define HOST_RUNNER_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define HOST_RUNNER_LEAK_CHECK 1
#endif
#endif
#if defined(HOST_RUNNER_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace host_runner
{

const std::string CONSOLE_RUN = "\n\n OS terminated, Error Code = 0"
                                "\n\n Bitte Datei debug_result.c beachten... \n\n"
                                "\n\n Quit: q \n";

constexpr unsigned HANG_SECONDS = 60; // a child still running then has hung
const std::string DIRECTORY_PREFIX = "coopkernel-test-";

namespace
{

// Ends a child: reports leaks first in a sanitizer build (a leak then ends the child with the
// sanitizer's failure status and its report on the child's standard error).
[[noreturn]] void EndChild(int status, bool leakCheck)
{
#if defined(HOST_RUNNER_LEAK_CHECK)
    if (leakCheck)
        __lsan_do_leak_check();
#else
    (void)leakCheck;
#endif
    _exit(status);
}

// The child's trace fault hook: notes where each write starts and fails the failAt-th.
unsigned failAt;
unsigned writes;
std::vector<long> offsets;

bool FailNthWrite(void)
{
    offsets.push_back(std::ftell(fp));
    return ++writes == failAt;
}

Outcome Collect(pid_t child, const std::string& dir)
{
    int status = 0;
    Outcome o;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.killed = WIFSIGNALED(status);
    o.out = ReadFile(dir + "/.stdout");
    o.err = ReadFile(dir + "/.stderr");
    o.trace = ReadFile(dir + "/debug_result.c");
    std::istringstream numbers(ReadFile(dir + "/.offsets"));
    for (long at = 0; numbers >> at;)
        o.offsets.push_back(at);
    return o;
}

// True if dir is a path that NewDirectory returns: absolute, its last name made from the prefix.
bool IsOwnDirectory(const std::string& dir)
{
    std::size_t slash = dir.rfind('/');
    return !dir.empty() && dir[0] == '/' && slash != std::string::npos &&
           dir.compare(slash + 1, DIRECTORY_PREFIX.size(), DIRECTORY_PREFIX) == 0 &&
           dir.size() > slash + 1 + DIRECTORY_PREFIX.size();
}

// Writes the child's standard input into dir, a directory of NewDirectory's; throws if either
// fails, so that nothing is written anywhere else.
void WriteInput(const std::string& dir, const std::string& input)
{
    if (!IsOwnDirectory(dir))
        throw std::runtime_error("host_runner: '" + dir + "' is not a directory of NewDirectory's");
    std::ofstream file(dir + "/.input", std::ios::binary);
    file << input;
    file.close();
    if (!file)
        throw std::runtime_error("host_runner: cannot write " + dir + "/.input");
}

// In the child: enters dir, limits the size of the files it writes and points the standard
// streams at files there (standard input at the pipe's reading end pipeIn for Input::PIPE).
void Redirect(const std::string& dir, Input how, int pipeIn = -1)
{
    alarm(HANG_SECONDS);
    std::signal(SIGPIPE, SIG_DFL); // as a shell starts a program, whatever the test ignores
    rlimit limit{};
    if (chdir(dir.c_str()) != 0 || getrlimit(RLIMIT_FSIZE, &limit) != 0)
        _exit(126);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(FILE_SIZE_LIMIT))
        limit.rlim_cur = static_cast<rlim_t>(FILE_SIZE_LIMIT); // lowered only, never raised
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
        _exit(126);
    if (how == Input::CLOSED) {
        close(STDIN_FILENO);
    } else if (how == Input::PIPE) {
        if (dup2(pipeIn, STDIN_FILENO) < 0)
            _exit(126);
        close(pipeIn);
    } else {
        int in = open(".input", O_RDONLY);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0)
            _exit(126);
        close(in);
    }
    int out = open(".stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
        _exit(126);
    close(out);
    close(err);
}

} // namespace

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

std::string NewDirectory(void)
{
    const char* base = std::getenv("TMPDIR");
    std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp");
    if (path[0] != '/')
        throw std::runtime_error("TMPDIR is not an absolute path: '" + path + "'");
    path += "/" + DIRECTORY_PREFIX + "XXXXXX";
    const std::string pattern = path; // mkdtemp may change the copy it is given, even failing
    if (mkdtemp(path.data()) == nullptr)
        throw std::runtime_error("cannot make a test directory " + pattern + ": " +
                                 std::strerror(errno));
    return path;
}

void Remove(const std::string& dir)
{
    if (!IsOwnDirectory(dir))
        return;
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

Outcome RunHostMain(const std::string& dir, const std::string& input, unsigned failAtWrite,
                    bool leakCheck)
{
    WriteInput(dir, input);
    std::fflush(nullptr); // nothing buffered may be written twice
    pid_t child = fork();
    if (child == 0) {
        Redirect(dir, Input::FILE);
        harness::Reset();
        failAt = failAtWrite;
        writes = 0;
        offsets.clear();
        OS_TraceFaultHook = FailNthWrite;
        int status = HOST_Main();
        std::fflush(stdout);
        std::ofstream numbers(".offsets");
        for (long at : offsets)
            numbers << at << '\n';
        numbers.close();
        EndChild(status, leakCheck);
    }
    return Collect(child, dir);
}

Child StartProgram(const std::string& program, const std::string& dir, const std::string& input,
                   Input how, void (*setup)(void), const std::vector<std::string>& args)
{
    WriteInput(dir, input);
    int pipeEnds[2] = {-1, -1};
    if (how == Input::PIPE && pipe(pipeEnds) != 0)
        std::abort();
    std::vector<const char*> argv{program.c_str()};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    Child c;
    c.dir = dir;
    c.pid = fork();
    if (c.pid == 0) {
        if (how == Input::PIPE)
            close(pipeEnds[1]);
        Redirect(dir, how, pipeEnds[0]);
        if (setup != nullptr)
            setup();
        execv(program.c_str(), const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    if (how == Input::PIPE) {
        close(pipeEnds[0]);
        c.input = pipeEnds[1];
    }
    return c;
}

Outcome Finish(Child& c)
{
    if (c.input >= 0)
        close(c.input);
    c.input = -1;
    Outcome o = Collect(c.pid, c.dir);
    c.pid = -1;
    return o;
}

Outcome RunProgram(const std::string& program, const std::string& dir, const std::string& input,
                   Input how, void (*setup)(void), const std::vector<std::string>& args)
{
    Child c = StartProgram(program, dir, input, how, setup, args);
    return Finish(c);
}

bool WaitForFileEnd(const std::string& path, const std::string& text)
{
    for (int i = 0; i < 1000; i++) {
        std::string content = ReadFile(path);
        if (content.size() >= text.size() &&
            content.compare(content.size() - text.size(), text.size(), text) == 0)
            return true;
        usleep(10 * 1000);
    }
    return false;
}

} // namespace host_runner
