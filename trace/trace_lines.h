// SPDX-License-Identifier: MIT
// trace_lines.h - the lines of a trace file, one at a time, from a text in memory or from a
// stream, each bounded in length.
#pragma once

#include "trace_grammar.h"

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <string_view>

namespace ctrace
{

// Hands out the lines of a text or of a stream one at a time, without their newline, none
// longer than kMaxLineBytes: the reader keeps only the lines it works on.
class LineSource
{
  public:
    // NUL bytes that run to the end of the input are no part of it (a program killed while
    // writing its trace leaves them after its last line); NulTailAt says where they began.
    explicit LineSource(std::string_view text);
    explicit LineSource(std::istream& in) : in_(in.rdbuf()) {}

    enum class Got { Line, End, TooLong };

    // The next line into line: Line, or End when there is none, or TooLong for a line longer
    // than kMaxLineBytes, whose text is not kept.
    Got Get(std::string& line);

    // The byte offset at which the NUL bytes at the end of the input begin, -1 when there are
    // none (known once Get has returned End).
    int64_t NulTailAt() const
    {
        return nulTailAt_;
    }

  private:
    int64_t nulTailAt_ = -1;
    int64_t offset_ = 0; // bytes of the stream read
    std::string_view text_;
    std::size_t pos_ = 0;
    std::streambuf* in_ = nullptr;
    bool atEnd_ = false;
};

} // namespace ctrace
