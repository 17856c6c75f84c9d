// SPDX-License-Identifier: MIT
// trace_grammar.h - the grammar of a coopkernel trace: one table of every line the kernel, the
// host program and its signal handling write, with the range of each number, and the matching
// of a line against it. The reader builds its model from what this recognises.
#pragma once

#include "os_lines.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ctrace
{

// Limits of what the reader accepts: no line the kernel writes comes near the first, and the
// second stops input that never ends.
constexpr std::size_t kMaxLineBytes = 4096;
constexpr std::size_t kMaxLines = 20'000'000;

// Every kind of line, by its ID in the kernel's table of lines (os_lines.h); NONE is a line the
// application wrote.
#define CTRACE_LINE_KIND_(id, name, format, fields, meaning) name = (id),
enum class Line : uint8_t { NONE = 0, OS_LINES(CTRACE_LINE_KIND_) };
#undef CTRACE_LINE_KIND_
constexpr std::size_t kLineKinds = OS_LINE_LAST + 1;

// The range a number of a line must lie in.
struct Range {
    int64_t min;
    int64_t max;
    std::string_view name; // what the number is, for messages
};

// One kind of line, made from its entry in the kernel's table. The pattern is the text as
// written, without the newlines around it, with %d for a decimal number and %s for a text; white
// space at the end of a line is not significant.
struct LineForm {
    Line kind;
    std::string_view pattern;
    // The table's field letters of its %d, in order: t task ID 0-3, m semaphore ID 0-4, k a
    // count of tasks 0-4, b an 8-bit value 0-255, w a 32-bit count printed with %d, g a signal
    // number 1-64, z a size in bytes 0 to 2^31-1, s a semaphore count or -1 where the entry
    // names none.
    std::string_view numbers;
    std::string_view fields; // the table's letters of all its fields, %s ones included
    std::size_t maxText;     // the longest text a %s of this line may hold
};

// The whole table, indexed by Line: entry 0 stands for no line and has an empty pattern.
std::span<const LineForm> Grammar();
const LineForm& FormOf(Line kind);
Range RangeOf(char letter);

// A list of at most N values kept in place, so that matching a line allocates nothing.
template <typename T, std::size_t N> class FixedList
{
  public:
    // cppcheck-suppress uninitMemberVar ; only the first size_ items are ever read
    FixedList() {} // NOLINT(modernize-use-equals-default): the union is left as it is
    // A copy takes the values there are, not the room.
    FixedList(const FixedList& other)
    {
        *this = other;
    }
    FixedList& operator=(const FixedList& other)
    {
        if (this == &other)
            return *this;
        size_ = other.size_;
        for (std::size_t i = 0; i < size_; ++i)
            items_[i] = other.items_[i];
        return *this;
    }
    std::size_t size() const
    {
        return size_;
    }
    bool empty() const
    {
        return size_ == 0;
    }
    void clear()
    {
        size_ = 0;
    }
    // Appends v; false when the list is full already.
    bool push_back(T v)
    {
        if (size_ == N)
            return false;
        items_[size_++] = v;
        return true;
    }
    // Appends the values of other, as far as there is room.
    void append(const FixedList& other)
    {
        for (std::size_t i = 0; i < other.size_ && size_ < N; ++i)
            items_[size_++] = other.items_[i];
    }
    T& operator[](std::size_t i)
    {
        return items_[i];
    }
    const T& operator[](std::size_t i) const
    {
        return items_[i];
    }
    const T* begin() const
    {
        return items_;
    }
    const T* end() const
    {
        return items_ + size_;
    }

  private:
    // Only the first size_ are set and read: a match fills no more than it captures, and a list
    // made for every line is not cleared first.
    // A union, so that not even a T with a constructor of its own (string_view) is set up for
    // all N each time a list is made; the values are all trivially copyable.
    union {
        T items_[N];
    };
    std::size_t size_ = 0;
};

// Numbers and texts captured by a match, in the order of their placeholders. No line holds
// more than kMostNumbers numbers or kMostTexts texts; a dump read line by line gathers the
// numbers of its lines in one, which kMostNumbers leaves room for.
constexpr std::size_t kMostNumbers = 24;
constexpr std::size_t kMostTexts = 8;
struct Fields {
    FixedList<int64_t, kMostNumbers> n;
    FixedList<std::string_view, kMostTexts> s;
    // The kind whose match captured these fields and found each in its range and length, so
    // that CheckFields need not look again; NONE when they are not known to be.
    Line inRange = Line::NONE;
};

// Matches a line against a pattern of literal text, %d (a decimal number, maybe negative, of at
// most 12 digits) and %s (any text up to the next literal piece, or to the end). White space at
// the end of either is ignored, so a trace whose trailing blanks an editor removed still reads.
bool MatchPattern(std::string_view line, std::string_view pattern, Fields* out);

// The outcome of matching a line against its table entry.
enum class Verdict { NoMatch, Match, BadField };

// Matches line against the entry of kind and checks each number against its range and each
// text against its length; on BadField, why says which field is wrong and how. out receives the
// fields, and holds nothing of use unless the verdict is Match.
Verdict MatchLine(Line kind, std::string_view line, Fields* out, std::string* why);

// The kind of the first table entry whose pattern line matches (ranges not checked), if any;
// out, if given, receives what that match captured (and, when nothing matches, holds nothing
// of use).
std::optional<Line> Classify(std::string_view line, Fields* out = nullptr);

// Checks the numbers and texts a match of kind captured against their ranges and lengths, as
// MatchLine does; on BadField, why says which field is wrong and how.
Verdict CheckFields(Line kind, const Fields& fields, std::string* why);

// True for a line that begins as a kernel or host line does, after its leading blanks: with
// "#", ">>", "!!!!", "==", "{", "}", "ON_", "CP_", "OS ", "OS.", "---", "Start OS", "T[", "[",
// "cur[", "MESSAGE-BUF" or "MSGBUF". Such a line must match an entry of the table where it
// stands, or the trace is damaged; any other line in a run is an application's own.
bool KernelMarked(std::string_view line);

// The names the kernel's code printers and the task dump write, blanks around them ignored.
// The exception name CP_ERR prints for code ("ERR_?" for the codes without a printed name).
std::string_view PrintedExceptionName(int code);
bool IsExceptionName(std::string_view name);
// The jump message CP_OSJ names: its code, -1 for "OSJ_?", nothing for a name it never prints.
std::optional<int> JumpMessageCode(std::string_view name);
// The task state a CP_TCB entry names: its code (0 for "TS_?"), nothing for an unknown name.
std::optional<uint8_t> StateCode(std::string_view name);

// s without the white space at its end (as isspace knows it in the C locale); inline, as the
// reader trims every line.
inline std::string_view TrimRight(std::string_view s)
{
    while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r')))
        s.remove_suffix(1);
    return s;
}
std::string_view Trim(std::string_view s);

} // namespace ctrace
