// SPDX-License-Identifier: MIT
// kernel_counts.h - the counts of the kernel that services may also change without writing a
// line (OS.NotifyCount, the semaphore counts, OS.TickCount): what the lines before predict for
// each, and when a value that a line shows may differ from that prediction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ctrace
{

// Why a count that a line shows is refused: the line that shows the odd value, and the value
// that the lines around it agree on.
struct CountRefusal {
    int line = 0;     // 0: the line being read
    std::string text; // that line, when it is an earlier one
    int64_t expected = 0;
    int64_t found = 0;
    bool unconfirmed = false; // no later line showed the value before the kernel replaced it
};

// A count of the kernel as the reader predicts it. The kernel changes it with a line (a tick, a
// signal, a dispatch) or at a known step (a reset, a scheduling pass), and the application may
// change it between two lines through a service that writes nothing: OS_NotifyEvent and
// OS_ClearNotifier, OS_InitSem and OS_ClearSem, OS_SetTick and OS_ClearTick.
//
// A shown value that differs from the prediction is taken as such a silent change only where
// application code ran since the count was last shown, only where the value is one those
// services can leave, and only until the next line that shows the count: that line must agree
// with it. A value that one line shows and that the lines before and after it contradict (the
// count goes back, or the kernel replaces it before any other line shows it) is damage.
class KernelCount
{
  public:
    // bits: the width of the count, 8 or 32; a 32-bit count prints as a signed value.
    explicit KernelCount(int bits = 8) : mask_(bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1) {}

    int64_t Value() const
    {
        return static_cast<int64_t>(value_);
    }
    // The value as the trace prints it.
    int64_t Printed() const
    {
        return Print(value_);
    }

    // The kernel adds delta (which may be negative), with the count's wrap.
    void Add(int64_t delta)
    {
        value_ = (value_ + static_cast<uint32_t>(delta)) & mask_;
    }

    // The kernel sets the count; a silent change that no line showed again is refused.
    std::optional<CountRefusal> Set(uint32_t value)
    {
        std::optional<CountRefusal> refused = Unconfirmed();
        value_ = value & mask_;
        return refused;
    }

    // At the end of a run: a silent change that no line showed again is refused.
    std::optional<CountRefusal> Unconfirmed()
    {
        if (!pending_)
            return std::nullopt;
        CountRefusal r{pending_->line, pending_->text, Print(pending_->from),
                       Print(pending_->shown), true};
        pending_.reset();
        return r;
    }

    // A line shows the count as printed (the one being read, line number at, text line, in the
    // group of lines one call of the kernel wrote). appRan: application code may have run since
    // the count was last shown; silentOk: a silent service can leave this value.
    std::optional<CountRefusal> Seen(int64_t printed, int at, std::string_view line, int group,
                                     bool appRan, bool silentOk)
    {
        const uint32_t found = static_cast<uint32_t>(printed) & mask_;
        if (found == value_) {
            if (pending_ && pending_->group != group)
                pending_.reset(); // a second line confirms the silent change
            return std::nullopt;
        }
        if (pending_) {
            // Back to what the lines before the silent change predicted: the line that showed the
            // change is the odd one.
            const uint32_t without = (value_ + pending_->from - pending_->shown) & mask_;
            CountRefusal r;
            if (found == without && pending_->group != group)
                r = {pending_->line, pending_->text, Print(pending_->from), Print(pending_->shown),
                     false};
            else
                r = {0, "", Print(value_), Print(found), false};
            pending_.reset();
            return r;
        }
        if (!appRan || !silentOk)
            return CountRefusal{0, "", Print(value_), Print(found), false};
        pending_ = Pending{at, std::string(line), value_, found, group};
        value_ = found;
        return std::nullopt;
    }

  private:
    int64_t Print(uint32_t v) const
    {
        return mask_ == 0xFFFFFFFFu ? static_cast<int64_t>(static_cast<int32_t>(v))
                                    : static_cast<int64_t>(v);
    }

    struct Pending {
        int line;
        std::string text;
        uint32_t from;  // what the lines before predicted
        uint32_t shown; // what the line showed
        int group;
    };
    uint32_t mask_;
    uint32_t value_ = 0;
    std::optional<Pending> pending_;
};

} // namespace ctrace
