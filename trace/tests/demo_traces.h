// SPDX-License-Identifier: MIT
// demo_traces.h - test helpers: traces of the demonstration on the scripted tick, written at
// test time by demo_trace_gen, and runs of the coopkernel-trace command.
#pragma once

#include "trace_model.h"

#include <string>

namespace ctrace_test
{

// A fresh empty directory for one test's files, below the build tree's test folder; throws
// std::filesystem::filesystem_error, failing the test, when it cannot be made.
std::string FreshDir();

// The trace text of the demonstration: branch "reference" or "timeout"; input is what the
// program reads (one run per character until 'q'; empty: one run); late is a list of extra
// milliseconds before ticks 1, 2, ... as "0 0 5".
std::string DemoTrace(const std::string& branch, const std::string& input = "",
                      const std::string& late = "");

// The reference trace with two lines of the application's own: " producer: posted E " after the
// buffer dump that follows the post of E by task 3, and " hook: idle " right after the first
// idle-loop entry (interrupt side).
std::string WithApplicationLines(std::string text);

// A model of one run (result 10) that the host stopped on signal 2 after task 1's frame of 700
// bytes did not fit its save area of 512 (line 11); steps at lines 10 to 12.
ctrace::Trace StoppedRun();

// Writes text to dir/name and returns the path; throws std::runtime_error when dir is empty or
// the file cannot be written.
std::string WriteFile(const std::string& dir, const std::string& name, const std::string& text);
std::string ReadFile(const std::string& path);

// Runs coopkernel-trace with args (already quoted for the shell). Returns its exit status, or
// -1 if it did not exit normally (a crash); its standard output and error are stored. stdoutTo,
// when given, is the shell redirection of its standard output instead ("> /dev/full", ">&-");
// out is then empty.
struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};
ToolResult RunTool(const std::string& args, const std::string& stdoutTo = "");

} // namespace ctrace_test
