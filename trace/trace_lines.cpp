// SPDX-License-Identifier: MIT
// trace_lines.cpp - reading a trace's lines from a text or a stream, a bounded line at a time.
#include "trace_lines.h"

#include <algorithm>

namespace ctrace
{

LineSource::LineSource(std::string_view text) : text_(text)
{
    std::size_t end = text_.find_last_not_of('\0');
    end = end == std::string_view::npos ? 0 : end + 1;
    if (end < text_.size()) {
        nulTailAt_ = static_cast<int64_t>(end);
        text_ = text_.substr(0, end);
    }
}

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
        ++offset_;
        if (c == '\0') {
            // NUL bytes up to the end are no part of the trace; others stay in the line.
            int64_t at = offset_ - 1;
            std::size_t nuls = 1;
            while (in_->sgetc() == 0) {
                in_->sbumpc();
                ++offset_;
                ++nuls;
            }
            if (in_->sgetc() == std::char_traits<char>::eof()) {
                nulTailAt_ = at;
                atEnd_ = true;
                return Got::Line;
            }
            if (line.size() + nuls > kMaxLineBytes)
                return Got::TooLong;
            line.append(nuls, '\0');
            continue;
        }
        if (c == '\n')
            return Got::Line;
        if (line.size() == kMaxLineBytes)
            return Got::TooLong;
        line.push_back(static_cast<char>(c));
    }
}

} // namespace ctrace
