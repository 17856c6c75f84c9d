// SPDX-License-Identifier: MIT
// trace_compact.h - the compact form of a trace: records of the kernel's table of lines, which
// decode to the text that the text form writes, byte for byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ctrace
{

// True when bytes begin as a compact trace does (0x7F "CKT"); a text trace begins with a newline.
bool IsCompactTrace(std::string_view bytes);

// Decodes a compact trace into text, appended to *text. A record that is cut off or names no
// line of the table ends the decoding: false, with *error saying what and at which byte; *text
// then holds the text of the records before it.
bool DecodeCompactTrace(std::string_view bytes, std::string* text, std::string* error);

// The same, with the text handed to out a piece at a time as it is made, so that it is not held
// whole: out returns false when it cannot take it, which ends the decoding (false, *error
// empty).
bool DecodeCompactTrace(std::string_view bytes, const std::function<bool(std::string_view)>& out,
                        std::string* error);

} // namespace ctrace
