// SPDX-License-Identifier: MIT
// demo_traces.cpp - runs demo_trace_gen and coopkernel-trace for the tests, each in a directory
// of its own below the build tree.
#include "demo_traces.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace ctrace_test
{

std::string FreshDir()
{
    // Numbers the calls within one process, while the process id keeps test processes running at
    // once apart: the third call in process 4211 gets "4211-2".
    static std::atomic<int> counter;
    std::filesystem::path dir = std::filesystem::path(TEST_WORK_DIR) /
                                (std::to_string(getpid()) + "-" + std::to_string(counter++));
    // Process ids come round again, so a directory of this name may be left from an earlier run;
    // its files must not leak into this test.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text)
{
    // With an empty dir the path below would become "/name", in the root directory.
    if (dir.empty())
        throw std::runtime_error("no directory to write " + name + " into");
    std::string path = dir + "/" + name;
    std::ofstream file(path, std::ios::binary);
    file << text;
    // Closing flushes the buffered text, so a write that fails only then still shows in the check
    // below; the destructor would drop the error.
    file.close();
    if (!file)
        throw std::runtime_error("cannot write " + path);
    return path;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    // For an empty file this sets the fail bit of text, not of in, and the result is still an
    // empty string.
    text << in.rdbuf();
    return text.str();
}

static int Shell(const std::string& command)
{
    int raw = std::system(command.c_str());
    // system() gives a wait status, not an exit code: on Linux an exit with 2 arrives as 512 and
    // is unpacked to 2 here.
    return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

std::string DemoTrace(const std::string& branch, const std::string& input, const std::string& late)
{
    std::string dir = FreshDir();
    std::string stdinPath = WriteFile(dir, "input", input);
    // late stays unquoted so that the shell splits "0 0 5" into three arguments; the paths are
    // quoted to stay whole.
    std::string command = std::string("'") + DEMO_TRACE_GEN + "' " + branch + " '" + dir + "' " +
                          late + " < '" + stdinPath + "' > /dev/null";
    if (Shell(command) != 0)
        throw std::runtime_error("demo_trace_gen failed: " + command);
    return ReadFile(dir + "/debug_result.c");
}

std::string WithApplicationLines(std::string text)
{
    for (auto [after, line] :
         {std::pair{"Buf: Exxxxxxxxxxxxxxx  |  cur[3] \n} ", "producer: posted E "},
          std::pair{"{  IDLE-LOOP ENTRY ", "hook: idle "}}) {
        std::size_t at = text.find(after);
        if (at == std::string::npos)
            throw std::runtime_error(std::string("no line ") + after);
        // The insertion starts a new line after the first match.
        text.insert(at + std::string(after).size(), std::string("\n ") + line);
    }
    return text;
}

ctrace::Trace StoppedRun()
{
    using namespace ctrace;
    Trace trace;
    ctrace::Run& run = trace.runs.emplace_back();
    run.number = 1;
    run.complete = true;
    run.errorCode = 10;
    for (StepKind kind : {StepKind::TaskStart, StepKind::FrameOverflow, StepKind::HostStop}) {
        Step s;
        s.line = 10 + static_cast<int>(run.steps.size());
        s.kind = kind;
        s.task = kind == StepKind::HostStop ? -1 : 1;
        s.states = {kStop, kRun, kStop, kStop};
        s.current = 1;
        run.steps.push_back(s);
    }
    // The 11 has to agree with the line the loop gave the FrameOverflow step.
    run.frameOverflows.push_back({1, 11, 1, 700, 512});
    run.hostSignal = 2;
    return trace;
}

ToolResult RunTool(const std::string& args, const std::string& stdoutTo)
{
    std::string dir = FreshDir();
    ToolResult result;
    std::string out = stdoutTo.empty() ? "> '" + dir + "/out'" : stdoutTo;
    result.status = Shell(std::string("'") + COOPKERNEL_TRACE + "' " + args + " " + out + " 2> '" +
                          dir + "/err' < /dev/null");
    // With a redirection from the caller no out file is made, and ReadFile would throw.
    if (stdoutTo.empty())
        result.out = ReadFile(dir + "/out");
    result.err = ReadFile(dir + "/err");
    return result;
}

} // namespace ctrace_test
