// SPDX-License-Identifier: MIT
// trace_lines.cpp - reading a trace's lines from a text or a stream, a bounded line at a time.
#include "trace_lines.h"

#include <algorithm>
#include <cstring>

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
        if (at_ == got_ && !Fill()) {
            atEnd_ = true;
            return Got::Line; // the text after the last newline, maybe empty
        }
        const char* begin = chunk_.data() + at_;
        const char* nl = static_cast<const char*>(std::memchr(begin, '\n', got_ - at_));
        const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - begin) : got_ - at_;
        if (line.size() + n > kMaxLineBytes)
            return Got::TooLong;
        line.append(begin, n);
        at_ += n;
        if (nl != nullptr) {
            ++at_;
            return Got::Line;
        }
    }
}

bool LineSource::Fill()
{
    constexpr std::size_t kBlock = std::size_t{64} * 1024;
    chunk_.resize(kBlock);
    const std::streamsize n = in_->sgetn(chunk_.data(), static_cast<std::streamsize>(kBlock));
    at_ = 0;
    got_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    return got_ > 0;
}

} // namespace ctrace
