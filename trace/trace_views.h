// trace_views.h - the three views of a trace model: the text summary, the SVG timeline and the
// Chrome trace event file for Perfetto.
#pragma once

#include "trace_model.h"

#include <string>
#include <string_view>

namespace ctrace
{

// A table per run: result, tick figures, run length, resumptions per task by kind, idle loop,
// messages, exceptions and each task's final state. fileName heads the text.
std::string SummaryText(const Trace& trace, std::string_view fileName);

// A self-contained SVG document with one timeline picture per run.
std::string TimelineSvg(const Trace& trace);

// The Chrome trace event format (JSON object form) with one process per run and one thread per
// task. Times: a tick sits at its clock value; the steps between two ticks share the time
// between them evenly, in trace order.
std::string PerfettoJson(const Trace& trace);

} // namespace ctrace
