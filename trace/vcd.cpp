// SPDX-License-Identifier: MIT
// vcd.cpp - the value change dump for GTKWave and other waveform viewers: per task its state
// code, the running task, the tick as a pulse and as a count, each semaphore's count, the
// buffer fill and the run number, on the time model's microseconds.
#include "timebase.h"
#include "trace_views.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <vector>

namespace ctrace
{

namespace
{

struct Wave {
    const char* id; // the short code VCD names a signal by
    std::string name;
    int bits;
};

// The signals in declaration order; their values are kept in the same order.
std::vector<Wave> Signals()
{
    std::vector<Wave> s;
    s.reserve(16);
    static const char* ids[] = {"a", "b", "c", "d", "e", "f", "g", "h",
                                "i", "j", "k", "l", "m", "n", "o", "p"};
    int i = 0;
    for (int task = 0; task < kTasks; ++task)
        s.push_back({ids[i++], "task" + std::to_string(task) + "_state", 4});
    s.push_back({ids[i++], "running", 3}); // task ID, 4 for none
    s.push_back({ids[i++], "tick", 1});
    s.push_back({ids[i++], "tick_count", 32});
    for (int sem = 0; sem < kSemaphores; ++sem)
        s.push_back({ids[i++], "sem" + std::to_string(sem), 8});
    s.push_back({ids[i++], "buffer_fill", 5});
    s.push_back({ids[i++], "run", 16});
    return s;
}

std::string Value(const Wave& s, uint64_t v)
{
    if (s.bits == 1)
        return std::to_string(v & 1) + s.id;
    std::string bits;
    for (int b = s.bits - 1; b >= 0; --b)
        bits += (v >> b) & 1 ? '1' : '0';
    bits.erase(0, std::min(bits.find('1'), bits.size() - 1)); // VCD allows leading zeros dropped
    return "b" + bits + " " + s.id;
}

// Collects value changes and writes them at increasing whole microseconds; several changes of
// one signal at the same microsecond keep the last, except a tick pulse, which is held for 1 us.
class Dump
{
  public:
    explicit Dump(std::ostream& out) : out_(out), signals_(Signals())
    {
        last_.assign(signals_.size(), UINT64_MAX);
        pending_.assign(signals_.size(), UINT64_MAX);
    }
    void Set(std::size_t signal, uint64_t value, double us)
    {
        auto t = static_cast<int64_t>(std::llround(us));
        if (t < now_)
            t = now_;
        if (t > now_)
            Flush(t);
        pending_[signal] = value;
    }
    void Flush(int64_t next)
    {
        bool any = false;
        for (std::size_t i = 0; i < signals_.size(); ++i)
            if (pending_[i] != UINT64_MAX && pending_[i] != last_[i])
                any = true;
        if (any) {
            out_ << "#" << now_ << "\n";
            for (std::size_t i = 0; i < signals_.size(); ++i) {
                if (pending_[i] != UINT64_MAX && pending_[i] != last_[i]) {
                    out_ << Value(signals_[i], pending_[i]) << "\n";
                    last_[i] = pending_[i];
                }
            }
        }
        pending_.assign(signals_.size(), UINT64_MAX);
        now_ = next;
    }
    const std::vector<Wave>& signals() const
    {
        return signals_;
    }

  private:
    std::ostream& out_;
    std::vector<Wave> signals_;
    std::vector<uint64_t> last_, pending_;
    int64_t now_ = 0;
};

} // namespace

struct VcdWriter::Parts {
    explicit Parts(std::ostream& out) : dump(out) {}
    Dump dump;
    RunClock clock;
};

VcdWriter::VcdWriter(std::ostream& out, std::size_t runs, std::string_view programBuilt)
    : parts_(std::make_unique<Parts>(out))
{
    std::string built(programBuilt);
    for (char& c : built) // a '$' would end the comment; control bytes do not belong in it
        if (c == '$' || static_cast<unsigned char>(c) < 0x20 ||
            static_cast<unsigned char>(c) > 0x7e)
            c = '?';
    out << "$comment coopkernel-trace: " << runs << (runs == 1 ? " run" : " runs");
    if (!built.empty())
        out << " of the program built " << built;
    out << ". Times from the tick clock: between two ticks the idle loop's hook calls take the "
           "time, other kernel steps 1 us. State codes as the kernel numbers them (0 not "
           "started). running: task ID, 4 for none. $end\n";
    out << "$timescale 1us $end\n";
    out << "$scope module coopkernel $end\n";
    for (const Wave& w : parts_->dump.signals())
        out << "$var " << (w.bits == 1 ? "wire" : "reg") << " " << w.bits << " " << w.id << " "
            << w.name << " $end\n";
    out << "$upscope $end\n$enddefinitions $end\n";
}

VcdWriter::~VcdWriter() = default;

void VcdWriter::Add(const Run& run)
{
    Dump& dump = parts_->dump;
    const std::size_t running = kTasks, tick = kTasks + 1, tickCount = kTasks + 2, sem = kTasks + 3,
                      fill = sem + kSemaphores, runNo = fill + 1;
    std::vector<StepView> view = ViewOf(run);
    const std::vector<double> at = TimeAfter(run, parts_->clock).at;
    dump.Set(runNo, static_cast<uint64_t>(run.number), at.front());
    for (std::size_t i = 0; i < run.steps.size(); ++i) {
        const Step& step = run.steps[i];
        for (int t = 0; t < kTasks; ++t)
            dump.Set(static_cast<std::size_t>(t), view[i].states[t], at[i]);
        dump.Set(running, view[i].running < 0 ? kTasks : view[i].running, at[i]);
        dump.Set(tickCount, static_cast<uint64_t>(step.ticks), at[i]);
        for (int s = 0; s < kSemaphores; ++s)
            dump.Set(sem + s, static_cast<uint64_t>(step.semaphores[s]), at[i]);
        dump.Set(fill, static_cast<uint64_t>(step.messages), at[i]);
        bool pulse = step.kind == StepKind::Tick;
        dump.Set(tick, pulse ? 1 : 0, at[i]);
        if (pulse) // held until the next microsecond at least
            dump.Set(tick, 0, std::max(at[i + 1], at[i] + 1));
    }
}

void VcdWriter::Finish()
{
    parts_->dump.Flush(0);
}

std::string ValueChangeDump(const Trace& trace)
{
    std::ostringstream out;
    VcdWriter writer(out, trace.runs.size(), trace.built);
    for (const Run& run : trace.runs)
        writer.Add(run);
    writer.Finish();
    return out.str();
}

} // namespace ctrace
