// SPDX-License-Identifier: MIT
// trace_views.h - the views of a trace model: the text and JSON summaries, the SVG timeline, the
// Chrome trace event file for Perfetto and the VCD waveform. Their times come from timebase.h.
#pragma once

#include "timebase.h"
#include "trace_model.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace ctrace
{

// A table per run: result, tick figures, run length, resumptions per task by kind, idle loop,
// messages, exceptions and each task's final state. fileName heads the text.
std::string SummaryText(const Trace& trace, std::string_view fileName);

// The same figures as one JSON object, for scripts: {"file", "built", "runs": [...]}.
std::string SummaryJson(const Trace& trace, std::string_view fileName);

// Either summary made run by run, as a reader hands the runs over (ReadTrace with a sink): Add
// takes each run, and Finish, with the trace's frame, returns the text's head and tail; the text
// is the head, then the body of the runs, then the tail. The runs need not be kept meanwhile,
// nor the body: a caller may take what is held of it (Body, then DropBody) whenever it grows
// large, and keep it elsewhere until the head is known.
class SummaryWriter
{
  public:
    explicit SummaryWriter(bool json);
    ~SummaryWriter();
    SummaryWriter(const SummaryWriter&) = delete;
    SummaryWriter& operator=(const SummaryWriter&) = delete;
    void Add(const Run& run);
    // The bytes of the body held.
    std::size_t Held() const;
    // The body held, until the next Add or DropBody.
    std::string_view Body() const;
    // Drops the body held (its room is kept for what follows).
    void DropBody();
    struct Ends {
        std::string head;
        std::string tail;
    };
    Ends Finish(const Trace& trace, std::string_view fileName);

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

enum class Axis { Time, Steps };

// A self-contained SVG document with one timeline picture per run: along the time model's
// milliseconds (Axis::Time) or one equal width per kernel step (Axis::Steps). run: the number
// of the one run to draw, 0 for all.
std::string TimelineSvg(const Trace& trace, Axis axis = Axis::Time, int run = 0);

// The same made in two readings of the runs as a reader hands them over, holding one run at a
// time: Measure takes every run of the first reading (the picture's size depends on them all),
// Begin writes the head to out, Draw takes every run of the second reading and writes its
// picture, and Finish ends the document.
class TimelineWriter
{
  public:
    TimelineWriter(Axis axis, int run);
    void Measure(const Run& run);
    void Begin(std::ostream& out, std::string_view programBuilt);
    void Draw(const Run& run);
    void Finish();

  private:
    Axis axis_;
    int run_;
    std::size_t runs_ = 0;
    double width_ = 900;
    double heights_ = 0;
    double y_ = 0;
    RunClock measured_, drawn_;
    std::ostream* out_ = nullptr;
};

// The Chrome trace event format (JSON object form) with one process per run, a thread per task,
// one for the scheduler and one for the interrupt side, on the time model's microseconds.
std::string PerfettoJson(const Trace& trace);

// The same written to out run by run, as a reader hands the runs over: each run's events as it
// is added, the document's frame around them; Finish ends it.
class PerfettoWriter
{
  public:
    PerfettoWriter(std::ostream& out, std::string_view programBuilt);
    void Add(const Run& run);
    void Finish();

  private:
    std::ostream& out_;
    std::string head_, tail_;
    RunClock clock_;
    bool any_ = false;
};

// A value change dump for waveform viewers, timescale 1 us: per task its state code, the tick
// count, each semaphore's count and the buffer fill, over all runs end to end.
std::string ValueChangeDump(const Trace& trace);

// The same written to out run by run, as a reader hands the runs over: the header, which names
// the number of runs and the program's build, at once, each run's changes as it is added, and
// the last ones at Finish.
class VcdWriter
{
  public:
    VcdWriter(std::ostream& out, std::size_t runs, std::string_view programBuilt);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;
    void Add(const Run& run);
    void Finish();

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace ctrace
