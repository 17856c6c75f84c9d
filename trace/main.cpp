// SPDX-License-Identifier: MIT
// main.cpp - the coopkernel-trace command: reads a trace file of the kernel program and prints
// its summary (text or JSON) or writes its timeline picture (SVG), its Perfetto trace (JSON) or
// its waveform (VCD).
#include "temp_file.h"
#include "trace_compact.h"
#include "trace_lines.h"
#include "trace_views.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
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

// A descriptor that is closed when it goes, if it is the program's own.
struct Descriptor {
    int fd;
    bool own;
    Descriptor(int f, bool o) : fd(f), own(o) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (own && fd >= 0)
            close(fd);
    }
};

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
    auto cannotRead = [&cmd]() {
        std::cerr << "coopkernel-trace: cannot read " << cmd.input << ": " << Reason() << "\n";
        return kExitBadTrace;
    };
    // "-" is standard input.
    const bool fromStdin = cmd.input == "-";
    const Descriptor in{fromStdin ? STDIN_FILENO : open(cmd.input.c_str(), O_RDONLY | O_CLOEXEC),
                        !fromStdin};
    struct stat st {
    };
    if (in.fd >= 0 && fstat(in.fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR; // a directory opens, but reads as nothing
        std::cerr << "coopkernel-trace: cannot open " << cmd.input << ": " << Reason() << "\n";
        return kExitBadTrace;
    }
    if (in.fd < 0) {
        std::cerr << "coopkernel-trace: cannot open " << cmd.input << ": " << Reason() << "\n";
        return kExitBadTrace;
    }

    std::ofstream streamFile;
    std::ostream* streamOut = nullptr;
    // Where the output goes, opened when there is something to write.
    auto openOutput = [&]() {
        if (streamOut != nullptr)
            return true;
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
    // Ends the output: false, with the reason printed, when it could not all be written.
    auto closeOutput = [&]() {
        if (streamOut == nullptr)
            return true;
        streamOut->flush();
        if (streamFile.is_open())
            streamFile.close();
        if (*streamOut)
            return true;
        std::cerr << "coopkernel-trace: cannot write "
                  << (cmd.output == "-" ? std::string("standard output") : cmd.output) << ": "
                  << Reason() << "\n";
        return false;
    };
    auto cannotHold = [&cmd]() {
        std::cerr << "coopkernel-trace: cannot read " << cmd.input
                  << ": no temporary file for it in " << ctrace::TempFile::Folder() << ": "
                  << Reason() << "\n";
        return kExitBadTrace;
    };

    // Either form. The views read a text trace from its file, twice where they need a first
    // reading, a block at a time. A trace that cannot be read so (standard input, a pipe) is
    // copied into a temporary file first, and a compact trace decoded into one: no input is
    // held whole. decode writes the text of either as it goes.
    const bool regular = S_ISREG(st.st_mode);
    ctrace::TempFile copy;
    int textFd = in.fd;
    std::string damage;
    {
        ctrace::InputBlocks blocks(in.fd);
        const bool compact = ctrace::IsCompactTrace(
            std::string_view(blocks.Data(), std::min<std::size_t>(blocks.Size(), 4)));
        const bool decoding = cmd.name == "decode";
        if (decoding && !openOutput())
            return kExitUsage;
        if (compact) {
            // A compact trace is held, at most kMostCompact bytes, which decode to some 100 MB.
            constexpr std::size_t kMostCompact = 16 << 20;
            std::string bytes;
            do {
                bytes.append(blocks.Data(), blocks.Size());
                if (bytes.size() > kMostCompact) {
                    std::cerr << "coopkernel-trace: " << cmd.input
                              << ": a compact trace over 16 MiB\n";
                    return kExitBadTrace;
                }
            } while (blocks.Advance(blocks.Size()));
            if (blocks.Error() != 0) {
                errno = blocks.Error();
                return cannotRead();
            }
            if (!decoding && !copy.Make())
                return cannotHold();
            const bool whole = ctrace::DecodeCompactTrace(
                bytes,
                [&](std::string_view text) {
                    if (decoding)
                        return static_cast<bool>(streamOut->write(
                            text.data(), static_cast<std::streamsize>(text.size())));
                    return copy.Write(text);
                },
                &damage);
            if (!whole && damage.empty()) {
                if (decoding) {
                    closeOutput();
                    return kExitUsage;
                }
                return cannotHold();
            }
            if (!whole)
                std::cerr << cmd.input << ": " << damage << "\n";
            textFd = copy.Fd();
        } else if (decoding || !regular) {
            if (!decoding && !copy.Make())
                return cannotHold();
            do {
                const std::string_view block(blocks.Data(), blocks.Size());
                if (decoding ? !streamOut->write(block.data(),
                                                 static_cast<std::streamsize>(block.size()))
                             : !copy.Write(block)) {
                    if (decoding) {
                        closeOutput();
                        return kExitUsage;
                    }
                    return cannotHold();
                }
            } while (blocks.Advance(blocks.Size()));
            textFd = copy.Fd();
        }
        if (blocks.Error() != 0) {
            errno = blocks.Error();
            return cannotRead();
        }
        if (decoding) {
            if (!closeOutput())
                return kExitUsage;
            return damage.empty() ? 0 : kExitBadTrace;
        }
    }

    // The summary is made run by run as the reader hands them over, so that no more than one run
    // is held. Its body is held until it passes kHeldSummary; past that, it goes to a temporary
    // file as it is made, and to the output after the head once the reading is over, which the
    // head needs for its numbers. Where no temporary file can be made, it is held.
    constexpr std::size_t kHeldSummary = 1 << 20;
    std::optional<ctrace::SummaryWriter> summaryWriter;
    ctrace::TempFile spill;
    ctrace::RunSink sink;
    bool unwritable = false;
    if (cmd.name == "summary") {
        summaryWriter.emplace(cmd.json);
        // holdSummary: no temporary file for it could be made.
        sink = [&, holdSummary = false](const ctrace::Run& run, const ctrace::Trace&) mutable {
            summaryWriter->Add(run);
            if (holdSummary || unwritable || summaryWriter->Held() < kHeldSummary)
                return;
            if (!spill.Made() && !spill.Make()) {
                holdSummary = true;
                return;
            }
            const bool written = spill.Write(summaryWriter->Body());
            summaryWriter->DropBody();
            if (!written) {
                std::cerr << "coopkernel-trace: cannot write a temporary file in "
                          << ctrace::TempFile::Folder() << ": " << Reason() << "\n";
                unwritable = true;
            }
        };
    }
    int readError = 0;
    auto read = [&](const ctrace::RunSink& runs, bool describe) {
        ctrace::InputBlocks blocks(textFd);
        ctrace::Trace t = ctrace::ReadTrace(blocks, runs, describe);
        readError = readError != 0 ? readError : blocks.Error();
        return t;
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
    if (readError != 0) {
        errno = readError;
        return cannotRead();
    }

    if (cmd.run > static_cast<int>(trace.runCount) && !trace.error) {
        std::cerr << "coopkernel-trace: --run " << cmd.run << ": the trace has " << trace.runCount
                  << (trace.runCount == 1 ? " run" : " runs") << "\n";
        return kExitUsage;
    }
    int status = unwritable ? kExitUsage : 0;
    // The text summary of a trace without a run is nothing at all.
    if (summaryWriter && !unwritable && (trace.runCount > 0 || cmd.json)) {
        const ctrace::SummaryWriter::Ends ends = summaryWriter->Finish(trace, cmd.input);
        if (!openOutput()) {
            status = kExitUsage;
        } else {
            streamOut->write(ends.head.data(), static_cast<std::streamsize>(ends.head.size()));
            if (spill.Made() && !spill.CopyTo(*streamOut)) {
                std::cerr << "coopkernel-trace: cannot read back a temporary file in "
                          << ctrace::TempFile::Folder() << ": " << Reason() << "\n";
                status = kExitUsage;
            }
            const std::string_view body = summaryWriter->Body();
            streamOut->write(body.data(), static_cast<std::streamsize>(body.size()));
            streamOut->write(ends.tail.data(), static_cast<std::streamsize>(ends.tail.size()));
        }
    }
    if (streamOut != nullptr) {
        if (vcdWriter)
            vcdWriter->Finish();
        else if (jsonWriter)
            jsonWriter->Finish();
        else if (svgWriter)
            svgWriter->Finish();
    }
    if (!closeOutput())
        status = kExitUsage;
    if (trace.error) {
        std::cerr << cmd.input << ":" << trace.error->line << ": " << trace.error->message << "\n";
        if (trace.runCount > 0)
            std::cerr << "coopkernel-trace: shown: the runs read before line " << trace.error->line
                      << "\n";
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
