// SPDX-License-Identifier: MIT
// one_number_mutations_test.cpp - the viewer vouches only for what the kernel could have written:
// a trace made from a real one by changing one number of a kernel line or a dump by +1 or -1 is
// refused, unless the changed trace is one the kernel could also have written. The real traces
// are the demonstration's (both branches) and the examples', on the scripted clock; every number
// of them is changed, not a sample, except the ones the kernel does not decide: the clock of a
// timer dump and the header's build date and time.
//
// The counts that services may change without a line (NotifyCount, the semaphore counts, the
// tick count) are refused too: the reader believes such a change only where a second line
// shows it, and one changed number is shown by one line. What is accepted is a changed trace
// the kernel could equally have written, whose number no other line contradicts: these are
// listed below one by one.
#include "trace_grammar.h"
#include "trace_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace ctrace;

namespace
{

// The trace that program writes for input, run in a fresh directory of its own.
std::string TraceOf(const std::string& command, const std::string& input)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string base =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mutations-XXXXXX";
    std::vector<char> dir(base.begin(), base.end());
    dir.push_back('\0');
    if (mkdtemp(dir.data()) == nullptr)
        return "";
    const std::string path(dir.data());
    // Under a limit of the file size, so that a run that goes on for ever stops.
    const std::string shell = "cd '" + path + "' && ulimit -f 131072 && printf '" + input + "' | " +
                              command + " > /dev/null 2>&1";
    std::string text;
    if (std::system(shell.c_str()) == 0) {
        std::ifstream in(path + "/debug_result.c", std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    std::filesystem::remove_all(path);
    return text;
}

// Where a number of a line stands: its first byte and its length.
struct Span {
    std::size_t at;
    std::size_t length;
    int field; // which %d of the line
};

// The numbers of line, which matches pattern: each %d's digits, found by walking both.
std::vector<Span> Numbers(std::string_view line, std::string_view pattern)
{
    std::vector<Span> spans;
    std::size_t i = 0;
    int field = 0;
    for (std::size_t p = 0; p < pattern.size();) {
        if (pattern.compare(p, 2, "%d") == 0) {
            std::size_t start = i;
            if (i < line.size() && line[i] == '-')
                ++i;
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
                ++i;
            spans.push_back({start, i - start, field++});
            p += 2;
        } else if (pattern.compare(p, 2, "%s") == 0) {
            p += 2;
            std::string_view literal = pattern.substr(p, pattern.find('%', p) - p);
            literal = TrimRight(literal);
            std::size_t end = literal.empty() ? line.size() : line.find(literal, i);
            i = end == std::string_view::npos ? line.size() : end;
        } else {
            ++p;
            ++i;
        }
    }
    return spans;
}

struct Outcome {
    std::size_t tried = 0;
    std::vector<std::string> accepted; // "line N, LINE number k: a -> b"
};

// Every one-number mutation of text, read by the reader.
Outcome Mutate(const std::string& text)
{
    Outcome o;
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            starts.push_back(i + 1);
    for (std::size_t n = 0; n < starts.size(); ++n) {
        const std::size_t begin = starts[n];
        const std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 1 : text.size();
        std::string_view line(text.data() + begin, end - begin);
        std::optional<Line> kind = Classify(line);
        if (!kind)
            continue;
        for (const Span& s : Numbers(line, FormOf(*kind).pattern)) {
            if (*kind == Line::TIMER_CLOCK && s.field == 1)
                continue; // the clock
            const long long value = std::stoll(std::string(line.substr(s.at, s.length)));
            for (long long delta : {1LL, -1LL}) {
                std::string mutated = text;
                mutated.replace(begin + s.at, s.length, std::to_string(value + delta));
                ++o.tried;
                if (ReadTrace(mutated).error)
                    continue;
                o.accepted.push_back("line " + std::to_string(n + 1) + ", " +
                                     std::string(Trim(FormOf(*kind).pattern).substr(0, 24)) +
                                     " number " + std::to_string(s.field + 1) + ": " +
                                     std::to_string(value) + " -> " +
                                     std::to_string(value + delta));
            }
        }
    }
    return o;
}

struct Source {
    const char* name;
    std::string command;
    // The changed numbers that no other line shows, so that the changed trace is one the
    // kernel could have written.
    std::vector<std::string> unseen;
};

TEST(OneNumberMutations, EveryOneIsRefusedButWhatTheKernelCouldHaveWritten)
{
    // The pipeline's consumer waits for 'i' with a timeout on an empty buffer: its dispatch
    // finds the buffer empty and names no message; and its timeout, which the wait's line does
    // not show, is seen first in a tick's dump.
    const std::vector<std::string> pipeline = {
        "line 211, # ON_OS_WAIT_MESSAGE: cu number 2: 105 -> 106",
        "line 211, # ON_OS_WAIT_MESSAGE: cu number 2: 105 -> 104",
        "line 248, T[0].Timer= %d    T[1].T number 2: 2 -> 3",
        "line 434, # ON_OS_WAIT_MESSAGE: cu number 2: 105 -> 106",
        "line 434, # ON_OS_WAIT_MESSAGE: cu number 2: 105 -> 104",
    };
    // The first dump that shows the printer's semaphore, which task 3 set to 1 without a line,
    // shows it at 0: then the next task set it, which no line shows either.
    const std::vector<std::string> semaphores = {
        "line 23, OS.Semaphore[0]= %d    O number 2: 1 -> 0",
    };
    const Source sources[] = {
        {"demonstration, reference", std::string("'") + DEMO_TRACE_GEN + "' reference .", {}},
        {"demonstration, timeout", std::string("'") + DEMO_TRACE_GEN + "' timeout .", {}},
        {"pipeline example", std::string("COOPKERNEL_CLOCK=scripted '") + PIPELINE_PROGRAM + "'",
         pipeline},
        {"semaphores example",
         std::string("COOPKERNEL_CLOCK=scripted '") + SEMAPHORES_PROGRAM + "'", semaphores},
    };
    std::size_t tried = 0;
    std::size_t unseen = 0;
    for (const Source& source : sources) {
        const std::string text = TraceOf(source.command, "q");
        ASSERT_FALSE(text.empty()) << source.name;
        ASSERT_FALSE(ReadTrace(text).error) << source.name << " does not read as it is";
        Outcome o = Mutate(text);
        tried += o.tried;
        unseen += o.accepted.size();
        std::ostringstream list;
        for (std::size_t i = 0; i < o.accepted.size() && (i < 60 || std::getenv("MUTATIONS_ALL"));
             ++i)
            list << "  " << o.accepted[i] << "\n";
        EXPECT_EQ(o.accepted, source.unseen)
            << source.name << ": of " << o.tried << " one-number mutations these were accepted:\n"
            << list.str();
        std::printf("%s: %zu one-number mutations, %zu refused, %zu accepted as numbers no other "
                    "line contradicts\n",
                    source.name, o.tried, o.tried - o.accepted.size(), o.accepted.size());
    }
    std::printf("all: %zu one-number mutations, %zu refused, %zu accepted\n", tried, tried - unseen,
                unseen);
    EXPECT_GT(tried, 4000u); // every number of four runs, not a sample
}

} // namespace
