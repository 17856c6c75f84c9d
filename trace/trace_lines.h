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
    // Refills the buffer from the stream; false at its end.
    bool Fill();
    // The next byte of the stream without taking it, -1 at its end.
    int Peek();

    int64_t nulTailAt_ = -1;
    std::string_view text_;
    std::size_t pos_ = 0;
    std::streambuf* in_ = nullptr;
    bool atEnd_ = false;
    // The stream is read a block at a time into chunk_, of which chunk_[at_, got_) is not read;
    // chunk_[0] is byte base_ of the stream.
    std::string chunk_;
    std::size_t at_ = 0;
    std::size_t got_ = 0;
    int64_t base_ = 0;
    bool blockHasNul_ = false; // chunk_[0, got_) holds a NUL somewhere
};

} // namespace ctrace
