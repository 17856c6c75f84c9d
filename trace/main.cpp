// SPDX-License-Identifier: MIT
// main.cpp - the coopkernel-trace command: reads a trace file of the kernel program and prints
// its summary (text or JSON) or writes its timeline picture (SVG), its Perfetto trace (JSON) or
// its waveform (VCD).
#include "trace_compact.h"
#include "trace_views.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kExitUsage = 1;    // wrong command line, or the output could not be written
constexpr int kExitBadTrace = 2; // the input is not a whole, readable trace

const char kExitNote[] = "Exit status: 0 done; 1 bad command line or output that cannot be "
                         "written; 2 input that cannot be read or is not a whole trace (the "
                         "runs read before the fault are still shown).";

std::string Reason()
{
    return std::strerror(errno);
}

// Writes all of text to the descriptor; false with errno set when a write fails.
bool WriteAll(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes text to path, or to standard output for "-". Prints the reason and returns false when
// that fails.
bool Output(const std::string& path, const std::string& text)
{
    if (path == "-") {
        if (!WriteAll(STDOUT_FILENO, text)) {
            std::cerr << "coopkernel-trace: cannot write standard output: " << Reason() << "\n";
            return false;
        }
        return true;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        std::cerr << "coopkernel-trace: cannot write " << path << ": " << Reason() << "\n";
        return false;
    }
    bool ok = WriteAll(fd, text);
    int saved = errno;
    // close reports what a network or full file system held back.
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        errno = saved;
        std::cerr << "coopkernel-trace: cannot write " << path << ": " << Reason() << "\n";
    }
    return ok;
}

// True when path names the file that input names (the same inode), so writing would destroy it.
bool SameFile(const std::string& input, const std::string& path)
{
    struct stat a {
    };
    struct stat b {
    };
    if (path == "-")
        return fstat(STDOUT_FILENO, &b) == 0 && stat(input.c_str(), &a) == 0 &&
               S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    return stat(input.c_str(), &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

struct Command {
    std::string name;
    std::string input;
    std::string output = "-";
    bool json = false;
    std::string axis = "time";
    int run = 0;
};

int Main(int argc, char** argv)
{
    CLI::App app{"Reads a trace file written by the coopkernel program (debug_result.c) and shows "
                 "it as a summary, a timeline picture, a Perfetto trace or a waveform.",
                 "coopkernel-trace"};
    app.footer(kExitNote);
    app.set_version_flag("--version", "coopkernel-trace " COOPKERNEL_VERSION,
                         "Print the version and exit");
    app.require_subcommand(1);
    Command cmd;
    auto input = [&cmd](CLI::App* sub) {
        sub->add_option("FILE", cmd.input, "The trace file (- for standard input)")->required();
    };
    auto output = [&cmd](CLI::App* sub, bool required, const char* what) {
        auto* o = sub->add_option("-o,--output", cmd.output,
                                  std::string("Where to write the ") + what +
                                      " (- for standard "
                                      "output)");
        if (required)
            o->required();
    };
    CLI::App* summary = app.add_subcommand("summary", "Print a table per run");
    input(summary);
    summary->add_flag("--json", cmd.json, "The same figures as JSON, for scripts");
    output(summary, false, "summary; standard output by default");
    CLI::App* svg = app.add_subcommand("svg", "Write an SVG timeline, one picture per run");
    input(svg);
    output(svg, true, "picture");
    svg->add_option("--axis", cmd.axis,
                    "time: milliseconds of the tick clock; steps: one width per kernel step")
        ->check(CLI::IsMember({"time", "steps"}))
        ->default_str("time");
    svg->add_option("--run", cmd.run, "Draw only run N (1 is the first)")
        ->check(CLI::Range(1, 65535));
    CLI::App* json = app.add_subcommand("json", "Write a Chrome trace event file for Perfetto");
    input(json);
    output(json, true, "JSON");
    CLI::App* vcd = app.add_subcommand("vcd", "Write a value change dump for GTKWave (1 us)");
    input(vcd);
    output(vcd, true, "VCD");
    CLI::App* decode = app.add_subcommand(
        "decode", "Write a compact trace as the text the text form writes (a text trace as it is)");
    input(decode);
    output(decode, false, "text; standard output by default");

    // CLI11 would call an unknown command a missing one.
    const std::vector<CLI::App*> commands = {summary, svg, json, vcd, decode};
    if (argc > 1 && argv[1][0] != '-' &&
        std::none_of(commands.begin(), commands.end(),
                     [&](CLI::App* c) { return c->get_name() == argv[1]; })) {
        std::cerr << "coopkernel-trace: unknown command '" << argv[1]
                  << "' (summary, svg, json, vcd or decode)\n";
        return kExitUsage;
    }
    // Nor would it name an unknown option that stands before the command.
    if (argc > 1 && argv[1][0] == '-' && std::strcmp(argv[1], "-h") != 0 &&
        std::strcmp(argv[1], "--help") != 0 && std::strcmp(argv[1], "--version") != 0) {
        std::cerr << "coopkernel-trace: unknown option '" << argv[1]
                  << "' (before the command: --help or --version)\n";
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::cout << app.version() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        // The help of the subcommand at fault, or of the whole program; always status 1.
        if (e.get_exit_code() == 0) {
            std::cout << (app.get_subcommands().empty() ? app.help()
                                                        : app.get_subcommands().front()->help());
            return 0;
        }
        std::cerr << "coopkernel-trace: " << e.what() << "\n";
        std::cerr << "Run 'coopkernel-trace --help' or 'coopkernel-trace COMMAND --help'.\n";
        return kExitUsage;
    }
    cmd.name = app.get_subcommands().front()->get_name();

    if (SameFile(cmd.input, cmd.output)) {
        std::cerr << "coopkernel-trace: --output " << cmd.output
                  << " is the trace file itself; choose another name\n";
        return kExitUsage;
    }
    // "-" is standard input.
    const bool fromStdin = cmd.input == "-";
    std::ifstream file;
    if (!fromStdin)
        file.open(cmd.input, std::ios::binary);
    std::istream& in = fromStdin ? std::cin : file;
    struct stat st {
    };
    if (!fromStdin && file && stat(cmd.input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR; // a directory opens as a stream but reads as nothing
        file.setstate(std::ios::failbit);
    }
    if (!in) {
        std::cerr << "coopkernel-trace: cannot open " << cmd.input << ": " << Reason() << "\n";
        return kExitBadTrace;
    }
    // Either form: a compact trace is decoded into its text first, and read from there; a text
    // trace is read from the file as it goes. decode writes the text of either.
    char head[4] = {};
    in.read(head, sizeof head);
    const std::string first(head, static_cast<size_t>(in.gcount()));
    const bool compact = ctrace::IsCompactTrace(first);
    in.clear();
    in.seekg(0);
    const bool rewound = static_cast<bool>(in);
    if (!rewound)
        in.clear(); // not a file that seeks (a pipe): the rest is read after the bytes taken
    std::string text;
    std::string damage;
    if (compact || !rewound || cmd.name == "decode") {
        constexpr std::streamsize kMostCompact = 16 << 20; // decodes to some 100 MB of text
        std::string bytes = rewound ? std::string() : first;
        bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) {
            std::cerr << "coopkernel-trace: cannot read " << cmd.input << ": " << Reason() << "\n";
            return kExitBadTrace;
        }
        if (compact && static_cast<std::streamsize>(bytes.size()) > kMostCompact) {
            std::cerr << "coopkernel-trace: " << cmd.input << ": a compact trace over 16 MiB\n";
            return kExitBadTrace;
        }
        if (compact && !ctrace::DecodeCompactTrace(bytes, &text, &damage))
            std::cerr << cmd.input << ": " << damage << "\n";
        else if (!compact)
            text = std::move(bytes);
    }
    if (cmd.name == "decode") {
        if (!Output(cmd.output, text))
            return kExitUsage;
        return damage.empty() ? 0 : kExitBadTrace;
    }
    // The summary is made run by run as the reader hands them over, so that no more than one run
    // is held. Its text is held until it passes kHeldSummary; past that, when the file can be
    // read twice, it goes to the output as it is made, after a head that names the runs a first
    // reading counted. A trace held in memory (standard input, a compact trace) keeps its
    // summary whole too, as does the JSON form.
    constexpr std::size_t kHeldSummary = 1 << 20;
    std::optional<ctrace::SummaryWriter> summaryWriter;
    ctrace::RunSink sink;
    std::size_t runsCounted = 0;
    bool unwritable = false;
    std::ofstream streamFile;
    std::ostream* streamOut = nullptr;
    // Where the output goes, opened when the first run is there to be written.
    auto openOutput = [&]() {
        if (cmd.output == "-") {
            streamOut = &std::cout;
            return true;
        }
        streamFile.open(cmd.output, std::ios::binary | std::ios::trunc);
        if (!streamFile) {
            std::cerr << "coopkernel-trace: cannot write " << cmd.output << ": " << Reason()
                      << "\n";
            return false;
        }
        streamOut = &streamFile;
        return true;
    };
    if (cmd.name == "summary") {
        summaryWriter.emplace(cmd.json);
        if (!cmd.json && !compact && rewound) {
            runsCounted = ctrace::CountRuns(in);
            in.clear();
            in.seekg(0);
        }
        sink = [&](const ctrace::Run& run, const ctrace::Trace& frame) {
            summaryWriter->Add(run);
            if (runsCounted == 0 || unwritable || summaryWriter->Spilled() ||
                summaryWriter->Held() < kHeldSummary)
                return;
            if (!openOutput()) {
                unwritable = true;
                return;
            }
            summaryWriter->Spill(*streamOut, runsCounted, cmd.input, frame.built);
        };
    }
    auto read = [&](const ctrace::RunSink& runs, bool describe) {
        return compact || !rewound ? ctrace::ReadTrace(std::string_view(text), runs, describe)
                                   : ctrace::ReadTrace(in, runs, describe);
    };
    // The waveform and the timeline are written run by run as the reader hands them over, to
    // the output as they go, after a first reading of the runs for what their heads say: the
    // number of runs, and the timeline's size.
    const auto axis = cmd.axis == "steps" ? ctrace::Axis::Steps : ctrace::Axis::Time;
    std::optional<ctrace::VcdWriter> vcdWriter;
    std::optional<ctrace::TimelineWriter> svgWriter;
    std::optional<ctrace::PerfettoWriter> jsonWriter;
    const bool streamed = cmd.name == "vcd" || cmd.name == "svg" || cmd.name == "json";
    if (cmd.name == "json") {
        // The Perfetto file's head names no number of runs: one reading does.
        sink = [&](const ctrace::Run& run, const ctrace::Trace& frame) {
            if (unwritable)
                return;
            if (!jsonWriter) {
                if (!openOutput()) {
                    unwritable = true;
                    return;
                }
                jsonWriter.emplace(*streamOut, frame.built);
            }
            jsonWriter->Add(run);
        };
    } else if (streamed) {
        ctrace::RunSink measure = [](const ctrace::Run&, const ctrace::Trace&) {};
        if (cmd.name == "svg") {
            svgWriter.emplace(axis, cmd.run);
            measure = [&svgWriter](const ctrace::Run& run, const ctrace::Trace&) {
                svgWriter->Measure(run);
            };
        }
        const ctrace::Trace counted = read(measure, false);
        if (!compact && rewound) {
            in.clear();
            in.seekg(0);
        }
        if (cmd.run > static_cast<int>(counted.runCount) && !counted.error) {
            std::cerr << "coopkernel-trace: --run " << cmd.run << ": the trace has "
                      << counted.runCount << (counted.runCount == 1 ? " run" : " runs") << "\n";
            return kExitUsage;
        }
        if (counted.runCount > 0) {
            if (!openOutput())
                return kExitUsage;
            if (cmd.name == "vcd") {
                vcdWriter.emplace(*streamOut, counted.runCount, counted.built);
                sink = [&vcdWriter](const ctrace::Run& run, const ctrace::Trace&) {
                    vcdWriter->Add(run);
                };
            } else {
                svgWriter->Begin(*streamOut, counted.built);
                sink = [&svgWriter](const ctrace::Run& run, const ctrace::Trace&) {
                    svgWriter->Draw(run);
                };
            }
        }
    }
    // The summary and the waveform show no step's description.
    ctrace::Trace trace = read(sink, !summaryWriter && cmd.name != "vcd");
    if (in.bad()) {
        std::cerr << "coopkernel-trace: cannot read " << cmd.input << ": " << Reason() << "\n";
        return kExitBadTrace;
    }

    if (cmd.run > static_cast<int>(trace.runCount) && !trace.error) {
        std::cerr << "coopkernel-trace: --run " << cmd.run << ": the trace has " << trace.runCount
                  << (trace.runCount == 1 ? " run" : " runs") << "\n";
        return kExitUsage;
    }
    int status = 0;
    if (trace.runCount > 0 || (cmd.name == "summary" && cmd.json)) {
        std::string out;
        if (cmd.name == "summary")
            out = summaryWriter->Finish(trace, cmd.input);
        if (summaryWriter && summaryWriter->Spilled()) {
            if (!unwritable)
                streamOut->write(out.data(), static_cast<std::streamsize>(out.size()));
        } else if (!streamed && !Output(cmd.output, out)) {
            status = kExitUsage;
        }
    }
    if (unwritable)
        status = kExitUsage;
    if (streamOut != nullptr) {
        if (vcdWriter)
            vcdWriter->Finish();
        else if (jsonWriter)
            jsonWriter->Finish();
        else if (svgWriter)
            svgWriter->Finish();
        streamOut->flush();
        if (streamFile.is_open())
            streamFile.close();
        if (!*streamOut) {
            std::cerr << "coopkernel-trace: cannot write "
                      << (cmd.output == "-" ? std::string("standard output") : cmd.output) << ": "
                      << Reason() << "\n";
            status = kExitUsage;
        }
    }
    if (trace.error) {
        std::cerr << cmd.input << ":" << trace.error->line << ": " << trace.error->message << "\n";
        if (trace.runCount > 0)
            std::cerr << "coopkernel-trace: shown: the runs read before line " << trace.error->line
                      << "\n";
        // A summary that went out as it was made named the runs that begin in the file.
        if (summaryWriter && summaryWriter->Spilled() && runsCounted != trace.runCount)
            std::cerr << "coopkernel-trace: the summary's first line counts the " << runsCounted
                      << " runs that begin in the file; " << trace.runCount << " were read\n";
        return kExitBadTrace;
    }
    // A damaged compact trace is shown as far as its records were whole, and is a bad trace.
    return damage.empty() ? status : kExitBadTrace;
}

} // namespace

int main(int argc, char** argv)
{
    // A reader that went away shows as EPIPE on the write, reported like any failed write.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) { // the reader bounds its memory; this is a last guard
        std::cerr << "coopkernel-trace: " << e.what() << "\n";
        return kExitBadTrace;
    }
}
