// main.cpp - the coopkernel-trace command: reads a trace file of the kernel program and prints
// its summary or writes its timeline picture (SVG) or its Perfetto trace (JSON).
#include "trace_views.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

constexpr int kExitUsage = 1;    // wrong command line, or the output could not be written
constexpr int kExitBadTrace = 2; // the input is not a whole, readable trace

const char kUsage[] = "usage: coopkernel-trace summary FILE\n"
                      "       coopkernel-trace svg FILE -o OUT.svg\n"
                      "       coopkernel-trace json FILE -o OUT.json\n"
                      "Reads a trace file written by the coopkernel program (debug_result.c).\n"
                      "Exit status: 0 done, 1 usage or output error, 2 bad or cut-off trace\n"
                      "(the runs read before the fault are still shown).\n";

int Usage(const std::string& problem)
{
    if (!problem.empty())
        std::cerr << "coopkernel-trace: " << problem << "\n";
    std::cerr << kUsage;
    return kExitUsage;
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::cout << kUsage;
        return 0;
    }
    if (args.empty())
        return Usage("");
    const std::string& command = args[0];
    std::string input, output;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "-o" && i + 1 < args.size())
            output = args[++i];
        else if (input.empty() && args[i] != "-o")
            input = args[i];
        else
            return Usage("unexpected argument '" + args[i] + "'");
    }
    if (command != "summary" && command != "svg" && command != "json")
        return Usage("unknown command '" + command + "'");
    if (input.empty())
        return Usage("no trace file given");
    if (command == "summary" && !output.empty())
        return Usage("summary prints to standard output; it takes no -o");
    if (command != "summary" && output.empty())
        return Usage(command + " needs -o OUT");

    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::cerr << "coopkernel-trace: cannot open " << input << "\n";
        return kExitBadTrace;
    }
    ctrace::Trace trace = ctrace::ReadTrace(in);

    int status = 0;
    if (!trace.runs.empty()) {
        if (command == "summary") {
            std::cout << ctrace::SummaryText(trace, input);
        } else {
            std::string out =
                command == "svg" ? ctrace::TimelineSvg(trace) : ctrace::PerfettoJson(trace);
            if (!WriteFile(output, out)) {
                std::cerr << "coopkernel-trace: cannot write " << output << "\n";
                status = kExitUsage;
            }
        }
    }
    if (trace.error) {
        std::cerr << input << ":" << trace.error->line << ": " << trace.error->message << "\n";
        if (!trace.runs.empty())
            std::cerr << "coopkernel-trace: shown: the runs read before line " << trace.error->line
                      << "\n";
        return kExitBadTrace;
    }
    return status;
}
