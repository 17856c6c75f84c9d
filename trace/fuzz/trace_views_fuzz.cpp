// SPDX-License-Identifier: MIT
// trace_views_fuzz.cpp - libFuzzer target: the fuzzer's bytes are a trace file, read and shown
// by every view: the summary as text and as JSON, the SVG timeline, the Perfetto JSON and the
// VCD waveform. Whatever the input, nothing crashes, and a trace read without error has its
// footer and only complete runs (the last one may have ended by a line of the host that ended
// the program), and gives JSON that parses, SVG that is well-formed XML and a
// waveform with its header; a broken invariant aborts with its description.
#include "trace_model.h"
#include "trace_views.h"

#include <libxml/parser.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace
{

[[noreturn]] void Broken(const char* what)
{
    std::fprintf(stderr, "trace views broke an invariant: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    ctrace::Trace trace = ctrace::ReadTrace(text);
    // The views are drawn of what was read, whole or not, as the program does.
    std::string summary = ctrace::SummaryText(trace, "fuzz.c");
    std::string svg = ctrace::TimelineSvg(trace);
    std::string json = ctrace::PerfettoJson(trace);
    std::string summaryJson = ctrace::SummaryJson(trace, "fuzz.c");
    std::string vcd = ctrace::ValueChangeDump(trace);
    if (summary.empty())
        Broken("the summary is empty");
    if (trace.error)
        return 0;
    if (!trace.footer)
        Broken("a trace read without error has no footer");
    for (const ctrace::Run& run : trace.runs)
        if (!run.complete && !(run.hostEnd && &run == &trace.runs.back()))
            Broken("a trace read without error has an incomplete run");
    if (!nlohmann::json::accept(json))
        Broken("the JSON view does not parse");
    if (!nlohmann::json::accept(summaryJson))
        Broken("the JSON summary does not parse");
    if (vcd.find("$timescale") == std::string::npos ||
        vcd.find("$enddefinitions") == std::string::npos)
        Broken("the waveform has no header");
    xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "timeline.svg", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        Broken("the SVG view is not well-formed XML");
    xmlFreeDoc(doc);
    return 0;
}
