// SPDX-License-Identifier: MIT
// command_line_test.cpp - the coopkernel-trace command: its subcommands on a trace of the
// demonstration, --help and --version, "-o -", exit status 2 with file and line for bad input
// (the runs read before still shown), and status 1 with the argument or the reason named for a
// wrong command line or an output it cannot write.
#include "demo_traces.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using ctrace_test::FreshDir;
using ctrace_test::ReadFile;
using ctrace_test::RunTool;
using ctrace_test::WriteFile;

namespace
{

// Plain substring test. The checks on messages use it so that they pin the wording that matters
// and leave the text around it free to change.
bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The tests share one scratch directory and two traces, made once before the first test. Files
// that a test adds stay there for the later ones, so each test picks names of its own, and none
// may change the shared traces.
class CommandLine : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        dir = new std::string(FreshDir());
        // Two runs come out of the single key "a": the reference run and one more. The checks for
        // "2 runs", for run 2 and for "--run 3" being too high rest on that.
        std::string text = ctrace_test::DemoTrace("reference", "a");
        trace = new std::string(WriteFile(*dir, "debug_result.c", text));
        // Cut off in the middle of run 2.
        cut = new std::string(WriteFile(*dir, "cut.c", text.substr(0, text.size() * 3 / 4)));
    }
    static void TearDownTestSuite()
    {
        // The directory goes first because its path is read through dir, which the next line
        // frees.
        std::filesystem::remove_all(*dir);
        delete dir;
        delete trace;
        delete cut;
    }
    // Single quotes keep the shell from splitting or expanding the path. The path must not hold a
    // single quote itself, since that would end the quoting early.
    static std::string Q(const std::string& path)
    {
        return "'" + path + "'";
    }
    static std::string* dir;
    static std::string* trace;
    static std::string* cut;
};
std::string* CommandLine::dir;
std::string* CommandLine::trace;
std::string* CommandLine::cut;

TEST_F(CommandLine, SubcommandsOnAWholeTrace)
{
    auto summary = RunTool("summary " + Q(*trace));
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_TRUE(Has(summary.out, "2 runs")) << summary.out;
    EXPECT_TRUE(summary.err.empty()) << summary.err;

    std::string svg = *dir + "/timeline.svg";
    auto s = RunTool("svg " + Q(*trace) + " -o " + Q(svg));
    EXPECT_EQ(s.status, 0) << s.err;
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "begins with" and the rest of the file is not searched.
    EXPECT_EQ(ReadFile(svg).rfind("<?xml", 0), 0u);

    // One run, on the step axis.
    auto one = RunTool("svg " + Q(*trace) + " --run 2 --axis steps -o -");
    // With "--run 2" the group of run 2 must be there and that of run 1 must not. On the step axis
    // no element of class "scale" may be drawn either.
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(Has(one.out, "<g class=\"run\" id=\"run-2\""));
    EXPECT_FALSE(Has(one.out, "id=\"run-1\""));
    EXPECT_FALSE(Has(one.out, "class=\"scale\""));

    std::string json = *dir + "/timeline.json";
    auto j = RunTool("json " + Q(*trace) + " -o " + Q(json));
    EXPECT_EQ(j.status, 0) << j.err;
    // Parsing is the real check here: malformed JSON makes parse throw, which fails the test, and
    // is_object then rules out a bare array or value.
    EXPECT_TRUE(nlohmann::json::parse(ReadFile(json)).is_object());

    std::string vcd = *dir + "/timeline.vcd";
    auto v = RunTool("vcd " + Q(*trace) + " --output " + Q(vcd));
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_TRUE(Has(ReadFile(vcd), "$timescale 1us $end"));
}

TEST_F(CommandLine, DashWritesToStandardOutput)
{
    // Each view to standard output, each beginning as its format does.
    struct Case {
        // args is the whole command line after the tool's name. begins is the text that standard
        // output must start with, not merely contain.
        std::string args;
        std::string begins;
    };
    for (const Case& c :
         {Case{"svg " + Q(*trace) + " -o -", "<?xml"}, Case{"json " + Q(*trace) + " -o -", "{"},
          Case{"vcd " + Q(*trace) + " -o -", "$comment coopkernel-trace"},
          Case{"summary " + Q(*trace) + " -o -", "coopkernel trace "},
          Case{"summary --json " + Q(*trace), "{"}}) {
        // The last case gives no -o at all, which pins standard output as the default for summary.
        // The failure message quotes just the first 80 characters, as a whole SVG or JSON would
        // drown it.
        auto r = RunTool(c.args);
        EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.out.rfind(c.begins, 0), 0u) << c.args << ": " << r.out.substr(0, 80);
    }
}

TEST_F(CommandLine, SummaryJsonHasEachRunsFigures)
{
    auto r = RunTool("summary --json " + Q(*trace));
    // ASSERT rather than EXPECT, because after a failed run there may be no JSON to parse and the
    // exception would hide the tool's own message.
    ASSERT_EQ(r.status, 0) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    ASSERT_EQ(doc.at("runs").size(), 2u);
    EXPECT_EQ(doc.at("footer"), true);
    // The array counts from 0 and the runs from 1, so index 1 is run 2. Keys are read with at,
    // which throws on a missing key and so fails the test by name.
    const nlohmann::json& run = doc.at("runs")[1];
    EXPECT_EQ(run.at("number"), 2);
    EXPECT_EQ(run.at("complete"), true);
    EXPECT_EQ(run.at("result").at("name"), "ERR_VOID");
    EXPECT_EQ(run.at("ticks").at("count"), 15);
    EXPECT_EQ(run.at("ticks").at("in_idle_loop"), 15);
    // The scripted clock goes on from run 1: run 2's ticks are at 320 to 600 ms.
    EXPECT_EQ(run.at("ticks").at("clock_ms").front(), 320);
    EXPECT_EQ(run.at("ticks").at("clock_ms").back(), 600);
    EXPECT_EQ(run.at("tick_period_ms").at("max"), 20);
    // The span goes from the first tick to the last: 600 - 320 = 280 ms, which is 14 gaps of 20 ms
    // between 15 ticks.
    EXPECT_EQ(run.at("tick_span_ms"), 280);
    EXPECT_EQ(run.at("idle_lines"), 15);
    EXPECT_EQ(run.at("messages").at("posted").size(), 9u);
    EXPECT_EQ(run.at("messages").at("taken")[0].at("text"), "G");
    EXPECT_EQ(run.at("messages").at("taken")[0].at("task"), 2);
    // Nine messages E to M were posted and G was taken. The last one, M, fills the place of G
    // instead of the others moving up, so EFGHIJKLM becomes EFMHIJKL.
    EXPECT_EQ(run.at("messages").at("left"), "EFMHIJKL");
    EXPECT_EQ(run.at("terminations")[0].at("task"), 1);
    EXPECT_EQ(run.at("tasks")[2].at("resumed").at("message"), 1);
    // Task 1 is the one that terminates the run, so it is still in state RUN at the end.
    EXPECT_EQ(run.at("tasks")[1].at("final_state"), "RUN");
}

TEST_F(CommandLine, HelpForEachCommandAndVersion)
{
    auto version = RunTool("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "coopkernel-trace 0.1.0\n");
    auto help = RunTool("--help");
    EXPECT_EQ(help.status, 0);
    for (const char* command : {"summary", "svg", "json", "vcd"})
        EXPECT_TRUE(Has(help.out, command)) << help.out;
    // Each row names an option that the command's own help must mention. svg has two rows because
    // both of its options are checked.
    struct Case {
        const char* command;
        const char* mentions;
    };
    for (const Case& c : {Case{"summary", "--json"}, Case{"svg", "--axis"}, Case{"svg", "--run"},
                          Case{"json", "--output"}, Case{"vcd", "--output"}}) {
        auto r = RunTool(std::string(c.command) + " --help");
        EXPECT_EQ(r.status, 0) << c.command;
        EXPECT_TRUE(Has(r.out, std::string("Usage: coopkernel-trace ") + c.command)) << r.out;
        EXPECT_TRUE(Has(r.out, c.mentions)) << c.command << ": " << r.out;
    }
}

TEST_F(CommandLine, CutOffTraceShowsTheCompleteRunAndExits2)
{
    // Bad input does not suppress the view: the complete run and the part of run 2 that was read
    // are still printed, while status 2 and the message on standard error tell a script that the
    // trace is damaged.
    auto summary = RunTool("summary " + Q(*cut));
    EXPECT_EQ(summary.status, 2);
    EXPECT_TRUE(Has(summary.out, "Run 1, lines")) << summary.out;
    EXPECT_TRUE(Has(summary.out, "INCOMPLETE")) << summary.out;
    EXPECT_TRUE(Has(summary.err, *cut + ":")) << summary.err;
    EXPECT_TRUE(Has(summary.err, "run 2 is incomplete")) << summary.err;

    std::string svg = *dir + "/cut.svg";
    auto s = RunTool("svg " + Q(*cut) + " -o " + Q(svg));
    EXPECT_EQ(s.status, 2);
    // The SVG file is written in spite of status 2, and it marks the incomplete run so that the
    // picture alone does not pass for a whole trace.
    EXPECT_TRUE(Has(ReadFile(svg), "INCOMPLETE"));
}

TEST_F(CommandLine, NotATraceExits2WithLineAndWritesNothing)
{
    std::string notTrace = WriteFile(*dir, "notes.txt", "shopping list\nmilk\n");
    std::string out = *dir + "/never.json";
    auto r = RunTool("json " + Q(notTrace) + " -o " + Q(out));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.err, notTrace + ":1: not a coopkernel trace")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(out));

    auto missing = RunTool("summary '" + *dir + "/no-such-file.c'");
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(Has(missing.err, "cannot open " + *dir + "/no-such-file.c: No such file"))
        << missing.err;
    // On Linux a directory can be opened for reading and fails only when it is read, so this case
    // pins that the user still gets a "cannot open" message with the reason.
    auto folder = RunTool("json " + Q(*dir) + " -o -");
    EXPECT_EQ(folder.status, 2);
    EXPECT_TRUE(Has(folder.err, "cannot open " + *dir + ": Is a directory")) << folder.err;
    EXPECT_TRUE(folder.out.empty());
}

TEST_F(CommandLine, WrongCommandLinesExit1NamingTheArgument)
{
    struct Case {
        std::string args;
        std::string says;
    };
    // Most rows fail on the arguments alone. "json a b -o c" names files that need not exist, yet
    // the complaint is about b with status 1, not about opening a with status 2. "--run 3"
    // differs: the number is valid in itself and is refused because this trace has 2 runs.
    for (const Case& c : {
             Case{"", "A subcommand is required"},
             Case{"frobnicate " + Q(*trace), "unknown command 'frobnicate'"},
             Case{"svg " + Q(*trace), "--output is required"},
             Case{"summary", "FILE is required"},
             Case{"json a b -o c", "The following argument was not expected: b"},
             Case{"summary " + Q(*trace) + " --jsn",
                  "The following argument was not expected: --jsn"},
             Case{"svg " + Q(*trace) + " --axis hours -o x.svg", "--axis: hours not in"},
             Case{"svg " + Q(*trace) + " --run 0 -o x.svg", "--run: Value 0 not in range"},
             Case{"svg " + Q(*trace) + " --run 3 -o x.svg", "--run 3: the trace has 2 runs"},
             Case{"vcd " + Q(*trace) + " -o", "--output: 1 required"},
             Case{"--frobnicate", "unknown option '--frobnicate'"},
             Case{"-q summary " + Q(*trace), "unknown option '-q'"},
         }) {
        auto r = RunTool(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_TRUE(Has(r.err, "coopkernel-trace: " + c.says)) << c.args << ": " << r.err;
        // Errors and usage hints go to standard error, so a caller that pipes the output gets
        // nothing it could take for a result.
        EXPECT_TRUE(r.out.empty()) << c.args;
    }
    // Several rows give the relative name x.svg, so this looks in the working directory for a file
    // left behind by a refused command.
    EXPECT_FALSE(std::filesystem::exists("x.svg"));
}

// "-" reads the trace from standard input; a byte-order mark before the first line is read past
// as a CR before each newline is.
TEST_F(CommandLine, DashReadsStandardInputAndAMarkOrCrLfReadsAlike)
{
    const std::string bom = WriteFile(*dir, "bom.c", "\xEF\xBB\xBF" + ReadFile(*trace));
    std::string crlf;
    for (char c : ReadFile(*trace))
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string crlfFile = WriteFile(*dir, "crlf.c", crlf);
    const auto plain = RunTool("summary " + Q(*trace));
    ASSERT_EQ(plain.status, 0) << plain.err;
    // Each pair is the arguments and the file for standard input. The last row names the marked
    // file as an argument, with standard input empty, so that the mark is tested on a named file
    // as well.
    const std::pair<std::string, std::string> cases[] = {{"summary -", *trace},
                                                         {"summary -", bom},
                                                         {"summary -", crlfFile},
                                                         {"summary " + Q(bom), "/dev/null"}};
    for (const auto& [args, input] : cases) {
        const auto r = RunTool(args, "", input);
        // The ASSERT after this guards the substr below it: without a newline find gives npos, and
        // substr would throw.
        EXPECT_EQ(r.status, 0) << args << " < " << input << ": " << r.err;
        // The same summary but for the file's name in its first line.
        ASSERT_NE(r.out.find('\n'), std::string::npos) << args << " < " << input;
        EXPECT_EQ(r.out.substr(r.out.find('\n')), plain.out.substr(plain.out.find('\n')))
            << args << " < " << input;
    }
}

// Runs the tool with args after env (assignments to variables of its environment), its standard
// input what cat writes of input into a pipe, or nothing without an input; the output and status.
ctrace_test::ToolResult ThroughAPipe(const std::string& dir, const std::string& input,
                                     const std::string& args, const std::string& env = "")
{
    const std::string out = dir + "/piped.out", err = dir + "/piped.err";
    const std::string status = dir + "/piped.status";
    // For input t.c and args "summary -" this is: cat 't.c' | ( 'tool' summary - > out 2> err;
    // echo $? > status ). The tool's status has to be saved inside the parentheses, since the
    // shell reports for the pipeline what echo returned. With no input, ":" writes nothing and the
    // tool's pipe is at its end at once.
    const std::string command = (input.empty() ? ": " : "cat '" + input + "'") + " | ( " + env +
                                " '" + std::string(COOPKERNEL_TRACE) + "' " + args + " > '" + out +
                                "' 2> '" + err + "'; echo $? > '" + status + "' )";
    ctrace_test::ToolResult r;
    // A result of 0 from system says that the shell got through the pipeline, not that the tool
    // succeeded. The tool's status comes from the file, and -1 stands for a pipeline that failed.
    r.status = std::system(command.c_str()) == 0 ? std::atoi(ReadFile(status).c_str()) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

// Every occurrence of from in text replaced by to.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a "to" that contains "from" is not replaced
    // again without end. "from" must not be empty, as an empty string is found at every position.
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST_F(CommandLine, APipeOnStandardInputReadsAsTheFileDoes)
{
    // Each command as it reads the file, and as it reads a pipe ("-" for FILE): the same output
    // and status, but for the name of the input, and the same messages.
    const std::string commands[] = {"summary FILE",  "summary --json FILE",   "vcd FILE -o -",
                                    "svg FILE -o -", "svg FILE --run 2 -o -", "json FILE -o -",
                                    "decode FILE"};
    // The cut trace takes the same commands through status 2 and their error messages, so failures
    // are compared between file and pipe as well as successes.
    for (const std::string& input : {*trace, *cut}) {
        for (const std::string& command : commands) {
            const auto file = RunTool(Replaced(command, "FILE", Q(input)));
            const auto piped = ThroughAPipe(*dir, input, Replaced(command, "FILE", "-"));
            EXPECT_EQ(piped.status, file.status) << command << " < " << input << ": " << piped.err;
            EXPECT_EQ(piped.out, Replaced(file.out, input, "-")) << command << " < " << input;
            EXPECT_EQ(piped.err, Replaced(file.err, input, "-")) << command << " < " << input;
        }
    }
    // The pipe is copied into a temporary file first; where there is none to be had, that is
    // said, and a file needs none.
    const std::string noDir = *dir + "/no-such-dir";
    const auto piped = ThroughAPipe(*dir, *trace, "summary -", "TMPDIR='" + noDir + "'");
    EXPECT_EQ(piped.status, 2);
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, "coopkernel-trace: cannot read -: no temporary file for it in " + noDir +
                             ": No such file or directory\n");
    // The same unusable TMPDIR with a named file: it must succeed, which shows that the temporary
    // file is made just for piped input.
    const auto file = ThroughAPipe(*dir, "", "summary " + Q(*trace), "TMPDIR='" + noDir + "'");
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_TRUE(Has(file.out, "2 runs")) << file.out;
}

TEST_F(CommandLine, OutputThatCannotBeWrittenExits1WithTheReason)
{
    // stdoutTo is a shell redirection for the tool's standard output, empty where the output goes
    // to a file named by -o.
    struct Case {
        std::string args;
        std::string stdoutTo;
        std::string says;
    };
    std::string noDir = *dir + "/no-such-dir/t.svg";
    // On Linux /dev/full fails writes with "No space left on device", and ">&-" starts the tool
    // with standard output closed. Output is buffered, so such errors may show up only at a flush
    // or close, which the tool has to check too.
    for (const Case& c : {
             Case{"svg " + Q(*trace) + " -o " + Q(noDir), "",
                  "cannot write " + noDir + ": No such file or directory"},
             Case{"json " + Q(*trace) + " -o /dev/full", "",
                  "cannot write /dev/full: No space left on device"},
             Case{"summary " + Q(*trace), "> /dev/full",
                  "cannot write standard output: No space left on device"},
             Case{"summary --json " + Q(*trace), ">&-",
                  "cannot write standard output: Bad file descriptor"},
             Case{"vcd " + Q(*trace) + " -o -", ">&-",
                  "cannot write standard output: Bad file descriptor"},
         }) {
        auto r = RunTool(c.args, c.stdoutTo);
        EXPECT_EQ(r.status, 1) << c.args << " " << c.stdoutTo;
        EXPECT_TRUE(Has(r.err, "coopkernel-trace: " + c.says)) << c.args << ": " << r.err;
    }
}

TEST_F(CommandLine, ReaderThatGoesAwayIsAWriteErrorNotADeath)
{
    // head reads one byte of the JSON of nine runs (far more than a pipe holds) and exits.
    std::string nine = WriteFile(*dir, "nine.c", ctrace_test::DemoTrace("reference", "abcdefgh"));
    std::string status = *dir + "/status", err = *dir + "/pipe-err";
    // The status is saved in the parentheses because the pipeline reports that of head. A tool
    // killed by SIGPIPE would leave 141 there (128 + 13), so "1" proves that it saw the failed
    // write and ended by itself.
    std::string command = "( '" + std::string(COOPKERNEL_TRACE) + "' json " + Q(nine) +
                          " -o - 2> " + Q(err) + "; echo $? > " + Q(status) +
                          " ) | head -c 1 > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(ReadFile(status), "1\n");
    EXPECT_TRUE(Has(ReadFile(err), "cannot write standard output: Broken pipe")) << ReadFile(err);
}

TEST_F(CommandLine, OutputNamingTheInputIsRefused)
{
    // Kept to compare at the end: a refusal that came after the output was opened for writing
    // would already have emptied the trace.
    std::string before = ReadFile(*trace);
    std::string link = *dir + "/same-inode.c";
    // "::" is needed because the local string named link hides the function. The hard link is a
    // second name for the same file, which a comparison of paths would miss, as it would the "/./"
    // spelling below.
    ASSERT_EQ(link.empty() ? -1 : ::link(trace->c_str(), link.c_str()), 0);
    for (const std::string& out : {*trace, link, *dir + "/./debug_result.c"}) {
        auto r = RunTool("svg " + Q(*trace) + " -o " + Q(out));
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_TRUE(Has(r.err, "--output " + out + " is the trace file itself")) << r.err;
    }
    // Here the shell opens the trace and the tool sees just its standard output. Appending is
    // essential to the test, since ">" would empty the file before the tool starts.
    auto r = RunTool("summary " + Q(*trace), ">> " + Q(*trace));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "is the trace file itself")) << r.err;
    EXPECT_EQ(ReadFile(*trace), before);
    std::filesystem::remove(link);
}

} // namespace
