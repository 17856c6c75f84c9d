// SPDX-License-Identifier: MIT
// host_runner.h - runs the host program in a child process, in a directory of its own, with a
// given standard input, and collects its exit status, console output and trace file.
#pragma once

#include "harness.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace host_runner
{

struct Outcome {
    int status = -1;           // exit status; 128 + signal number when a signal ended it
    bool killed = false;       // a signal ended it (rather than its own exit)
    std::string out;           // standard output
    std::string err;           // standard error
    std::string trace;         // debug_result.c, "" when it is not a regular file
    std::vector<long> offsets; // in-process runs: the trace's length before each write
};

// How the child's standard input is set up: the given text in a file, closed, or a pipe whose
// writing end the test holds (Child::input) and closes when it is done.
enum class Input { FILE, CLOSED, PIPE };

// A child started and not yet collected.
struct Child {
    pid_t pid = -1;
    int input = -1; // Input::PIPE: the writing end of the child's standard input
    std::string dir;
};

// A new empty directory under $TMPDIR (/tmp when unset or empty); removed again by Remove.
// Throws std::runtime_error, which fails the test that asked, when it cannot be made: there is
// no other place to fall back to.
std::string NewDirectory(void);
// Removes a directory that NewDirectory made, and nothing else.
void Remove(const std::string& dir);

// Every child below runs in dir, which must be a directory NewDirectory made (std::runtime_error
// otherwise), with files larger than FILE_SIZE_LIMIT refused (a trace that runs away).
constexpr long FILE_SIZE_LIMIT = 64L << 20;

// Runs HOST_Main (linked into the test with the demonstration tasks and scripted hooks) in a
// child in dir, with input on standard input; failAt > 0 makes the failAt-th trace write fail.
// In a sanitizer build the child checks for leaks before it ends unless leakCheck is false (a
// check costs some milliseconds, too many for a sweep of thousands of children).
Outcome RunHostMain(const std::string& dir, const std::string& input, unsigned failAt = 0,
                    bool leakCheck = true);

// Runs the built program in a child in dir. setup, if given, runs in the child before the
// program starts (with dir as the current directory).
Outcome RunProgram(const std::string& program, const std::string& dir, const std::string& input,
                   Input how = Input::FILE, void (*setup)(void) = nullptr,
                   const std::vector<std::string>& args = {});

// The same in two steps: StartProgram returns while the child runs; Finish closes its input
// pipe, waits for it and collects the outcome.
Child StartProgram(const std::string& program, const std::string& dir, const std::string& input,
                   Input how = Input::FILE, void (*setup)(void) = nullptr,
                   const std::vector<std::string>& args = {});
Outcome Finish(Child& child);

// Waits until the file at path ends with text, for at most ten seconds; true if it did.
bool WaitForFileEnd(const std::string& path, const std::string& text);

// The console text of one run that ended with code 0.
extern const std::string CONSOLE_RUN;

// The content of a regular file; "" for anything else (such as a link to /dev/full).
std::string ReadFile(const std::string& path);

using harness::Count;

} // namespace host_runner
