// SPDX-License-Identifier: MIT
// trace_lines.cpp - reading a trace's lines from a text or a stream, a bounded line at a time.
#include "trace_lines.h"

#include <algorithm>

namespace ctrace
{

LineSource::Got LineSource::Get(std::string& line)
{
    line.clear();
    if (in_ == nullptr) {
        if (pos_ > text_.size())
            return Got::End;
        std::size_t end = std::min(text_.find('\n', pos_), text_.size());
        if (end - pos_ > kMaxLineBytes) {
            pos_ = text_.size() + 1;
            return Got::TooLong;
        }
        line.assign(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return Got::Line;
    }
    if (atEnd_)
        return Got::End;
    for (;;) {
        int c = in_->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            atEnd_ = true;
            return Got::Line; // the text after the last newline, maybe empty
        }
        if (c == '\n')
            return Got::Line;
        if (line.size() == kMaxLineBytes)
            return Got::TooLong;
        line.push_back(static_cast<char>(c));
    }
}

} // namespace ctrace
