// SPDX-License-Identifier: MIT
// trace_grammar.cpp - the table of every line a coopkernel trace holds, and the matching of a
// line against its entry with the range checks of its numbers and texts.
#include "trace_grammar.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

namespace ctrace
{

namespace
{

// The longest text a %s field may hold, by its letter in the kernel's table: the buffer text is
// 16 characters, a name far shorter, the host's date or time at most 24.
std::size_t TextMost(char field)
{
    return field == 'B' ? 16 : 24;
}

bool IsTextField(char field)
{
    return field == 'B' || field == 'T' || field == 'E' || field == 'J' || field == 'S';
}

// The grammar made from the kernel's table of lines: each line's pattern is the one piece of its
// format between newlines that is not blank, its numbers the letters of its %d fields.
struct Table {
    std::array<std::string, kLineKinds> patterns;
    std::array<std::string, kLineKinds> numbers;
    std::array<LineForm, kLineKinds> forms{};
    std::array<std::string_view, kLineKinds> trimmed;  // each pattern without its blanks at the end
    std::array<std::string_view, kLineKinds> openings; // its fixed text before its first %
    // The kinds a line may be, by its first kHead bytes: those whose opening begins so, in the
    // table's order; shortOpenings, those with a shorter opening, go with every line.
    static constexpr std::size_t kHead = 6;
    // Each trimmed pattern cut into its pieces: a literal text, or a conversion ('d' or 's').
    struct Piece {
        char conversion; // 0 for a literal
        std::string_view literal;
    };
    std::array<std::vector<Piece>, kLineKinds> pieces;
    // The range of each %d of each kind, in order.
    std::array<std::vector<Range>, kLineKinds> ranges;

    // The pieces of a trimmed pattern, as MatchTrimmed walks it: "%d", "%s", or the literal
    // text up to the next '%' (a lone '%' is a literal of its own).
    static std::vector<Piece> Compile(std::string_view pattern)
    {
        std::vector<Piece> out;
        while (!pattern.empty()) {
            if (pattern.size() >= 2 && pattern[0] == '%' &&
                (pattern[1] == 'd' || pattern[1] == 's')) {
                out.push_back({pattern[1], {}});
                pattern.remove_prefix(2);
                continue;
            }
            std::size_t len = std::min(pattern.find('%'), pattern.size());
            if (len == 0)
                len = 1;
            if (!out.empty() && out.back().conversion == 0 &&
                out.back().literal.data() + out.back().literal.size() == pattern.data())
                out.back().literal = {out.back().literal.data(), out.back().literal.size() + len};
            else
                out.push_back({0, pattern.substr(0, len)});
            pattern.remove_prefix(len);
        }
        return out;
    }
    // The kinds a line may be, once its head is known, as a tree on single bytes: an inner node
    // tells its kinds apart by the line's byte at, a leaf lists the kinds still possible, in
    // the table's order. A kind whose opening ends before at goes down every branch, so that
    // each leaf holds every kind that a line which reaches it can match, and no other.
    struct Node {
        std::size_t at = 0; // 0: a leaf
        std::vector<Line> kinds;
        std::array<uint16_t, 256> next{}; // the child by the line's byte at
        uint16_t shorter = 0;             // the child for a line that ends before byte at
    };
    std::vector<Node> nodes;
    // The heads as the head's bytes packed into a number, and the root of its kinds' tree.
    std::vector<std::pair<uint64_t, uint16_t>> byHead;
    std::vector<Line> shortOpenings;

    // Makes the tree of kinds (in the order they are tried), all of whose openings begin with
    // the same kHead bytes; returns its root's index in nodes. It calls itself for each branch,
    // once, as the table is made, no deeper than the table has kinds of one head.
    uint16_t Grow(const std::vector<Line>& kinds) // NOLINT(misc-no-recursion)
    {
        const auto index = static_cast<uint16_t>(nodes.size());
        nodes.emplace_back();
        auto size = [&](Line k) { return openings[static_cast<std::size_t>(k)].size(); };
        auto byte = [&](Line k, std::size_t at) {
            return static_cast<unsigned char>(openings[static_cast<std::size_t>(k)][at]);
        };
        // The byte that leaves the fewest kinds on its worst branch.
        std::size_t best = 0;
        std::size_t bestWorst = kinds.size();
        std::size_t longest = 0;
        for (Line k : kinds)
            longest = std::max(longest, size(k));
        for (std::size_t at = kHead; kinds.size() > 1 && at < longest; ++at) {
            std::array<std::size_t, 256> count{};
            std::size_t everywhere = 0;
            for (Line k : kinds) {
                if (size(k) <= at)
                    ++everywhere;
                else
                    ++count[byte(k, at)];
            }
            const std::size_t worst = *std::max_element(count.begin(), count.end()) + everywhere;
            if (worst < bestWorst) {
                bestWorst = worst;
                best = at;
            }
        }
        if (best == 0) {
            nodes[index].kinds = kinds;
            return index;
        }
        // The kinds down the branch of byte c (or, c < 0, of a line that ends before it).
        auto branch = [&](int c) {
            std::vector<Line> down;
            for (Line k : kinds)
                if (size(k) <= best || (c >= 0 && byte(k, best) == c))
                    down.push_back(k);
            return down;
        };
        const uint16_t shorter = Grow(branch(-1));
        std::array<uint16_t, 256> next{};
        next.fill(shorter);
        for (Line k : kinds)
            if (size(k) > best && next[byte(k, best)] == shorter)
                next[byte(k, best)] = Grow(branch(byte(k, best)));
        nodes[index].at = best;
        nodes[index].next = next;
        nodes[index].shorter = shorter;
        return index;
    }

    // The first kHead bytes of text packed into a number; text holds kHead bytes at least.
    static uint64_t HeadKey(std::string_view text)
    {
        uint64_t key = 0;
        if (text.size() < sizeof key) {
            std::memcpy(&key, text.data(), kHead);
            return key;
        }
        // One load of eight bytes, the last two dropped: the six stored one by one and loaded
        // as eight would wait for the stores to reach memory.
        std::memcpy(&key, text.data(), sizeof key);
        constexpr unsigned kDropped = 8 * (sizeof key - kHead);
        if constexpr (std::endian::native == std::endian::little)
            return key & (~uint64_t{0} >> kDropped);
        else
            return key & (~uint64_t{0} << kDropped);
    }

    // byHead's entries by a hash of their keys, open addressed, each slot the key and its
    // tree's root (its index in nodes plus one, 0 when the slot is free), so that a line's head
    // is found in one load. Far more slots than heads, so that a probe mostly ends at the first
    // slot: one multiplication per line in place of a search that mispredicts its branches.
    struct HeadSlot {
        uint64_t key = 0;
        uint16_t root = 0;
    };
    static constexpr unsigned kSlotBits = 8;
    std::array<HeadSlot, std::size_t{1} << kSlotBits> slots{};
    static std::size_t Slot(uint64_t key)
    {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits));
    }

    // The kinds whose opening a line may begin with, in the table's order; line holds kHead
    // bytes. Nothing when no opening begins as the line does.
    const std::vector<Line>* KindsOf(std::string_view line) const
    {
        const uint64_t key = HeadKey(line);
        for (std::size_t i = Slot(key);; i = (i + 1) % slots.size()) {
            const HeadSlot& slot = slots[i];
            if (slot.root == 0)
                return nullptr;
            if (slot.key != key)
                continue;
            const Node* node = &nodes[slot.root - 1u];
            while (node->at != 0)
                node = &nodes[line.size() > node->at
                                  ? node->next[static_cast<unsigned char>(line[node->at])]
                                  : node->shorter];
            return &node->kinds;
        }
    }

    Table()
    {
        std::vector<std::pair<uint64_t, std::vector<Line>>> heads;
#define CTRACE_LINE_FORM_(id, name, format, fields, meaning) Add(Line::name, format, fields);
        OS_LINES(CTRACE_LINE_FORM_)
#undef CTRACE_LINE_FORM_
        for (std::size_t i = 0; i < kLineKinds; ++i) {
            forms[i].pattern = patterns[i], forms[i].numbers = numbers[i];
            trimmed[i] = TrimRight(patterns[i]);
            openings[i] = trimmed[i].substr(0, trimmed[i].find('%'));
            pieces[i] = Compile(trimmed[i]);
            for (char letter : numbers[i])
                ranges[i].push_back(RangeOf(letter));
            const Line kind = static_cast<Line>(i);
            if (kind == Line::NONE || kind == Line::BUILD)
                continue; // no line; the build line, only where the reader looks for it
            if (openings[i].size() < kHead) {
                shortOpenings.push_back(kind);
                continue;
            }
            const uint64_t key = HeadKey(openings[i]);
            auto at = std::find_if(heads.begin(), heads.end(),
                                   [&](const auto& entry) { return entry.first == key; });
            if (at == heads.end())
                heads.push_back({key, {kind}});
            else
                at->second.push_back(kind);
        }
        for (const auto& [key, kinds] : heads)
            byHead.push_back({key, Grow(kinds)});
        for (const auto& [key, root] : byHead) {
            std::size_t i = Slot(key);
            while (slots[i].root != 0)
                i = (i + 1) % slots.size();
            slots[i] = {key, static_cast<uint16_t>(root + 1u)};
        }
    }

    void Add(Line kind, std::string_view format, std::string_view fields)
    {
        const auto i = static_cast<std::size_t>(kind);
        std::string_view pattern;
        for (std::size_t at = 0; at <= format.size();) {
            std::size_t end = std::min(format.find('\n', at), format.size());
            std::string_view piece = format.substr(at, end - at);
            if (!TrimRight(piece).empty())
                pattern = piece;
            at = end + 1;
        }
        patterns[i] = std::string(pattern);
        std::size_t maxText = 0;
        for (char field : fields) {
            if (IsTextField(field))
                maxText = std::max(maxText, TextMost(field));
            else
                numbers[i] += field;
        }
        forms[i] = LineForm{kind, {}, {}, fields, maxText};
    }
};

const Table& TheTable()
{
    static const Table table;
    return table;
}

constexpr std::size_t kMaxDigits = 12; // more than any 32-bit value needs, less than overflows

} // namespace

std::span<const LineForm> Grammar()
{
    return TheTable().forms;
}

const LineForm& FormOf(Line kind)
{
    return TheTable().forms[static_cast<std::size_t>(kind)];
}

Range RangeOf(char letter)
{
    constexpr int64_t kIntMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
    switch (letter) {
    case 't':
        return {0, 3, "task ID"};
    case 'm':
        return {0, 4, "semaphore ID"};
    case 'k':
        return {0, 4, "count of tasks"};
    case 'b':
        return {0, 255, "8-bit value"};
    case 's':
        return {-1, 255, "semaphore count"};
    case 'g':
        return {1, 64, "signal number"};
    case 'z':
        return {0, kIntMax, "size"};
    case 'L':
        return {1, std::numeric_limits<int64_t>::max(), "trace size limit"};
    default: // 'w'
        return {kIntMin, kIntMax, "32-bit count"};
    }
}

namespace
{

// White space as isspace knows it in the C locale, without a call per character.
bool Space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::string_view Trim(std::string_view s)
{
    s = TrimRight(s);
    while (!s.empty() && Space(s.front()))
        s.remove_prefix(1);
    return s;
}

namespace
{

// The %d field at the start of line: an optional '-' and 1 to kMaxDigits digits. Returns the
// bytes it takes and sets *value, or returns 0 when the line does not start with such a number.
std::size_t ReadNumber(std::string_view line, int64_t* value)
{
    std::size_t i = 0;
    bool negative = i < line.size() && line[i] == '-';
    if (negative)
        ++i;
    std::size_t digits = i;
    int64_t v = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        if (i - digits < kMaxDigits)      // a longer number fails below; its value must not
            v = v * 10 + (line[i] - '0'); // overflow meanwhile
        ++i;
    }
    if (i == digits || i - digits > kMaxDigits)
        return 0;
    *value = negative ? -v : v;
    return i;
}

// MatchPattern of a line and a pattern whose white space at the end is already removed.
bool MatchTrimmed(std::string_view line, std::string_view pattern, Fields* out)
{
    Fields fields;
    while (!pattern.empty()) {
        if (pattern.size() >= 2 && pattern[0] == '%' && pattern[1] == 'd') {
            pattern.remove_prefix(2);
            int64_t value = 0;
            std::size_t used = ReadNumber(line, &value);
            if (used == 0 || !fields.n.push_back(value))
                return false;
            line.remove_prefix(used);
        } else if (pattern.size() >= 2 && pattern[0] == '%' && pattern[1] == 's') {
            pattern.remove_prefix(2);
            std::string_view literal = pattern.substr(0, pattern.find('%'));
            std::size_t end = literal.empty() ? line.size() : line.find(literal);
            if (end == std::string_view::npos)
                return false;
            if (!fields.s.push_back(line.substr(0, end)))
                return false;
            line.remove_prefix(end);
        } else {
            std::size_t len = std::min(pattern.find('%'), pattern.size());
            if (len == 0)
                len = 1; // a lone '%' matches itself
            if (line.substr(0, len) != pattern.substr(0, len))
                return false;
            line.remove_prefix(len);
            pattern.remove_prefix(len);
        }
    }
    if (!line.empty())
        return false;
    if (out != nullptr)
        *out = fields;
    return true;
}

// Whether n bytes at a and b are the same, eight at a time: the pieces are short, and a call of
// memcmp for each costs more than the comparison.
bool SameBytes(const char* a, const char* b, std::size_t n)
{
    for (; n >= 8; a += 8, b += 8, n -= 8) {
        uint64_t x = 0, y = 0;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y)
            return false;
    }
    for (; n > 0; ++a, ++b, --n)
        if (*a != *b)
            return false;
    return true;
}

// MatchTrimmed of a line against the compiled pattern of kind: the same walk, without looking
// for the pattern's '%' on every piece.
bool MatchKind(std::string_view line, std::size_t kind, Fields* out)
{
    const Table& table = TheTable();
    const std::vector<Table::Piece>& pieces = table.pieces[kind];
    const std::vector<Range>& ranges = table.ranges[kind];
    const std::size_t maxText = table.forms[kind].maxText;
    // The fields go straight to out, which a match that fails leaves holding a part of them.
    Fields scratch;
    Fields& fields = out != nullptr ? *out : scratch;
    fields.n.clear();
    fields.s.clear();
    fields.inRange = Line::NONE;
    bool inRange = true; // every field so far in its range and length
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const Table::Piece& piece = pieces[p];
        if (piece.conversion == 'd') {
            int64_t value = 0;
            std::size_t used = ReadNumber(line, &value);
            if (used == 0 || !fields.n.push_back(value))
                return false;
            const std::size_t i = fields.n.size() - 1;
            if (i < ranges.size() && (value < ranges[i].min || value > ranges[i].max))
                inRange = false;
            line.remove_prefix(used);
        } else if (piece.conversion == 's') {
            // Up to the literal text that follows, as far as its first '%', or to the end.
            std::string_view literal;
            if (p + 1 < pieces.size() && pieces[p + 1].conversion == 0)
                literal = pieces[p + 1].literal.substr(0, pieces[p + 1].literal.find('%'));
            std::size_t end = literal.empty() ? line.size() : line.find(literal);
            if (end == std::string_view::npos)
                return false;
            if (!fields.s.push_back(line.substr(0, end)))
                return false;
            if (end > maxText)
                inRange = false;
            line.remove_prefix(end);
        } else {
            const std::string_view lit = piece.literal;
            if (line.size() < lit.size() || !SameBytes(line.data(), lit.data(), lit.size()))
                return false;
            line.remove_prefix(lit.size());
        }
    }
    if (!line.empty())
        return false;
    if (inRange)
        fields.inRange = static_cast<Line>(kind);
    return true;
}

// Whether a trimmed line can match the form at all: it begins with the pattern's fixed text
// before its first conversion. Most lines fail here, at a comparison of a few bytes.
bool Opens(std::string_view line, std::size_t kind)
{
    std::string_view opening = TheTable().openings[kind];
    return line.size() >= opening.size() && SameBytes(line.data(), opening.data(), opening.size());
}

} // namespace

bool MatchPattern(std::string_view line, std::string_view pattern, Fields* out)
{
    return MatchTrimmed(TrimRight(line), TrimRight(pattern), out);
}

Verdict MatchLine(Line kind, std::string_view line, Fields* out, std::string* why)
{
    Fields scratch;
    Fields& fields = out != nullptr ? *out : scratch;
    line = TrimRight(line);
    if (!Opens(line, static_cast<std::size_t>(kind)) ||
        !MatchKind(line, static_cast<std::size_t>(kind), &fields))
        return Verdict::NoMatch;
    return CheckFields(kind, fields, why);
}

Verdict CheckFields(Line kind, const Fields& fields, std::string* why)
{
    // The range of each letter, made once: RangeOf's switch for every number of every line
    // would cost more than the comparisons.
    static const std::array<Range, 256> kRanges = [] {
        std::array<Range, 256> r{};
        for (std::size_t c = 0; c < r.size(); ++c)
            r[c] = RangeOf(static_cast<char>(c));
        return r;
    }();
    if (fields.inRange == kind && kind != Line::NONE)
        return Verdict::Match; // found so by the match that captured them
    const LineForm& form = FormOf(kind);
    for (std::size_t i = 0; i < fields.n.size() && i < form.numbers.size(); ++i) {
        const Range& r = kRanges[static_cast<unsigned char>(form.numbers[i])];
        if (fields.n[i] < r.min || fields.n[i] > r.max) {
            if (why != nullptr)
                *why = std::string(r.name) + " " + std::to_string(fields.n[i]) + " is not " +
                       std::to_string(r.min) + " to " + std::to_string(r.max);
            return Verdict::BadField;
        }
    }
    for (std::size_t i = 0; i < fields.s.size(); ++i) {
        std::string_view text = fields.s[i];
        if (text.size() > form.maxText) {
            if (why != nullptr)
                *why = "text " + std::to_string(i + 1) + " is " + std::to_string(text.size()) +
                       " characters long, more than " + std::to_string(form.maxText);
            return Verdict::BadField;
        }
    }
    return Verdict::Match;
}

namespace
{

struct Name {
    int code;
    std::string_view name;
};

// The names the kernel prints, from its tables; a code without a name of its own prints as the
// table's unknown name, which stands for them all (-1 for the jump messages, 0 for the states).
#define CTRACE_NAME_(code, constant, printed, meaning) {code, printed},
const Name kExceptionNames[] = {OS_ERR_NAMES(CTRACE_NAME_)};
const Name kJumpMessageNames[] = {OS_OSJ_NAMES(CTRACE_NAME_){-1, OS_OSJ_UNKNOWN}};
const Name kStateNames[] = {OS_TS_NAMES(CTRACE_NAME_){0, OS_TS_UNKNOWN}};
#undef CTRACE_NAME_

// The code of a name: the unknown name stands for its table's code for it, whichever codes
// print as it.
template <std::size_t N>
std::optional<int> CodeOf(const Name (&names)[N], std::string_view name, std::string_view unknown,
                          int unknownCode)
{
    name = Trim(name);
    if (name == unknown)
        return unknownCode;
    for (const Name& n : names)
        if (n.name == name)
            return n.code;
    return std::nullopt;
}

} // namespace

std::string_view PrintedExceptionName(int code)
{
    for (const Name& n : kExceptionNames)
        if (n.code == code)
            return n.name;
    return OS_ERR_UNKNOWN;
}

bool IsExceptionName(std::string_view name)
{
    return CodeOf(kExceptionNames, name, OS_ERR_UNKNOWN, -1).has_value();
}

std::optional<int> JumpMessageCode(std::string_view name)
{
    return CodeOf(kJumpMessageNames, name, OS_OSJ_UNKNOWN, -1);
}

std::optional<uint8_t> StateCode(std::string_view name)
{
    std::optional<int> code = CodeOf(kStateNames, name, OS_TS_UNKNOWN, 0);
    if (!code)
        return std::nullopt;
    return static_cast<uint8_t>(*code);
}

std::optional<Line> Classify(std::string_view line, Fields* out)
{
    // The build line holds nothing but texts and stands only in the header, where the reader
    // looks for it; any line would match it.
    line = TrimRight(line);
    const Table& table = TheTable();
    // The tree of the line's head leaves one kind to try, mostly; its opening is the first
    // piece MatchKind compares.
    auto matches = [&](Line kind) { return MatchKind(line, static_cast<std::size_t>(kind), out); };
    if (line.size() >= Table::kHead) {
        if (const std::vector<Line>* kinds = table.KindsOf(line))
            for (Line kind : *kinds)
                if (matches(kind))
                    return kind;
    }
    for (Line kind : table.shortOpenings)
        if (matches(kind))
            return kind;
    return std::nullopt;
}

bool KernelMarked(std::string_view line)
{
    static const std::string_view markers[] = {
        "#",   ">>",  "!!!!",     "==", "{",    "}",           "ON_",    "CP_", "OS ",
        "OS.", "---", "Start OS", "T[", "cur[", "MESSAGE-BUF", "MSGBUF", "[",
    };
    // The first bytes of the markers: most lines of an application's begin with none of them.
    static const std::array<bool, 256> first = [] {
        std::array<bool, 256> f{};
        for (std::string_view marker : markers)
            f[static_cast<unsigned char>(marker[0])] = true;
        return f;
    }();
    line = Trim(line);
    if (line.empty() || !first[static_cast<unsigned char>(line[0])])
        return false;
    for (std::string_view marker : markers)
        if (line[0] == marker[0] && line.substr(0, marker.size()) == marker)
            return true;
    return false;
}

} // namespace ctrace
