// SPDX-License-Identifier: MIT
// trace_compact.cpp - decoding the compact form: each record is a line of the kernel's table by
// its ID with its fields, or an application's text (ID 0); the text is made from the line's
// format in the table, as the kernel's text writer makes it.
#include "trace_compact.h"

// Only the kernel's constant tables are read here, and no kernel is linked, so the check that an
// application's frame room is the library's (made for sources that call the kernel) is left out.
#define COOPKERNEL_LIBRARY_SOURCE
#include "coopkernel.h"

#include <cstdint>
#include <string>

namespace ctrace
{

namespace
{

constexpr std::string_view kMagic{"\x7F"
                                  "CKT",
                                  4};

// The bytes still to be read, and where they began.
struct Cursor {
    std::string_view bytes;
    size_t at = 0;

    bool Has(size_t n) const
    {
        return bytes.size() - at >= n;
    }
    uint32_t Little(size_t n)
    {
        uint32_t value = 0;
        for (size_t i = 0; i < n; i++)
            value |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
        at += n;
        return value;
    }
};

// A field's text, read from the cursor: false when the record is cut off or a text is too long.
bool Field(char field, Cursor& in, std::string* text)
{
    if (field == 'B' || field == 'T') {
        if (!in.Has(1))
            return false;
        const size_t n = in.Little(1);
        if (n > OS_FieldTextMost(field) || !in.Has(n))
            return false;
        text->append(in.bytes.substr(in.at, n));
        in.at += n;
        return true;
    }
    const size_t bytes = field == 'w' || field == 'z' ? 4 : field == 's' ? 2 : 1;
    if (!in.Has(bytes))
        return false;
    const uint32_t value = in.Little(bytes);
    if (field == 'E' || field == 'J' || field == 'S') {
        text->append(OS_FieldName(field, static_cast<uint8_t>(value)));
        return true;
    }
    // A 32-bit count is written as its signed value, a semaphore field as a signed 16-bit one.
    const int64_t number = bytes == 4   ? static_cast<int64_t>(static_cast<int32_t>(value))
                           : bytes == 2 ? static_cast<int64_t>(static_cast<int16_t>(value))
                                        : static_cast<int64_t>(value);
    text->append(std::to_string(number));
    return true;
}

} // namespace

bool IsCompactTrace(std::string_view bytes)
{
    return bytes.substr(0, kMagic.size()) == kMagic;
}

namespace
{

// The text is handed out in pieces of about this size.
constexpr std::size_t kPiece = 64 << 10;

// Decodes into *text, which goes to out (when there is one) and is emptied whenever it holds a
// piece, between records.
bool Decode(std::string_view bytes, std::string* text,
            const std::function<bool(std::string_view)>* out, std::string* error)
{
    if (!IsCompactTrace(bytes)) {
        *error = "not a compact trace (it does not begin with 0x7F \"CKT\")";
        return false;
    }
    Cursor in{bytes, kMagic.size()};
    while (in.at < bytes.size()) {
        if (out != nullptr && text->size() >= kPiece) {
            if (!(*out)(*text)) {
                error->clear();
                return false;
            }
            text->clear();
        }
        const size_t start = in.at;
        const uint8_t id = static_cast<uint8_t>(in.Little(1));
        const size_t kept = text->size();
        if (id == OS_LINE_NONE) {
            const size_t n = in.Has(2) ? in.Little(2) : SIZE_MAX;
            if (n == SIZE_MAX || !in.Has(n)) {
                *error = "byte " + std::to_string(start) + ": an application's line cut off";
                return false;
            }
            text->append(bytes.substr(in.at, n));
            in.at += n;
            continue;
        }
        if (id > OS_LINE_LAST) {
            *error = "byte " + std::to_string(start) + ": record of line " + std::to_string(id) +
                     ", which the table has not";
            return false;
        }
        const char* fields = OS_LineFields(id);
        for (const char* f = OS_LineFormat(id); *f != '\0'; f++) {
            if (*f != '%') {
                text->push_back(*f);
                continue;
            }
            f++;
            if (!Field(*fields++, in, text)) {
                text->resize(kept);
                *error = "byte " + std::to_string(start) + ": record of line " +
                         std::to_string(id) + " cut off";
                return false;
            }
        }
    }
    return true;
}

} // namespace

bool DecodeCompactTrace(std::string_view bytes, std::string* text, std::string* error)
{
    return Decode(bytes, text, nullptr, error);
}

bool DecodeCompactTrace(std::string_view bytes, const std::function<bool(std::string_view)>& out,
                        std::string* error)
{
    std::string text;
    const bool whole = Decode(bytes, &text, &out, error);
    // What the records before a damaged one made goes out too.
    if (!out(text)) {
        error->clear();
        return false;
    }
    return whole;
}

} // namespace ctrace
