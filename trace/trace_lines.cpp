// SPDX-License-Identifier: MIT
// trace_lines.cpp - reading a trace's lines from a text or a stream, a bounded line at a time.
#include "trace_lines.h"

#include <algorithm>
#include <cstring>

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
        if (at_ == got_ && !Fill()) {
            atEnd_ = true;
            return Got::Line; // the text after the last newline, maybe empty
        }
        // The bytes up to a newline or a NUL, appended at once.
        const char* begin = chunk_.data() + at_;
        const char* end = chunk_.data() + got_;
        const auto* newline = static_cast<const char*>(
            std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
        const char* stop = newline != nullptr ? newline : end;
        // Most blocks hold no NUL at all, which Fill found out once for the whole block.
        const auto* nul = !blockHasNul_ ? nullptr
                                        : static_cast<const char*>(std::memchr(
                                              begin, '\0', static_cast<std::size_t>(stop - begin)));
        const char* p = nul != nullptr ? nul : stop;
        const auto n = static_cast<std::size_t>(p - begin);
        if (line.size() + n > kMaxLineBytes)
            return Got::TooLong;
        line.append(begin, n);
        at_ += n;
        if (p == end)
            continue;
        ++at_;
        if (*p == '\n')
            return Got::Line;
        // NUL bytes up to the end are no part of the trace; others stay in the line.
        const int64_t nulAt = base_ + static_cast<int64_t>(at_) - 1;
        std::size_t nuls = 1;
        while (Peek() == 0) {
            ++at_;
            ++nuls;
        }
        if (Peek() < 0) {
            nulTailAt_ = nulAt;
            atEnd_ = true;
            return Got::Line;
        }
        if (line.size() + nuls > kMaxLineBytes)
            return Got::TooLong;
        line.append(nuls, '\0');
    }
}

bool LineSource::Fill()
{
    constexpr std::size_t kBlock = std::size_t{1024} * 1024;
    base_ += static_cast<int64_t>(got_);
    chunk_.resize(kBlock);
    const std::streamsize n = in_->sgetn(chunk_.data(), static_cast<std::streamsize>(kBlock));
    at_ = 0;
    got_ = n > 0 ? static_cast<std::size_t>(n) : 0;
    blockHasNul_ = std::memchr(chunk_.data(), '\0', got_) != nullptr;
    return got_ > 0;
}

int LineSource::Peek()
{
    if (at_ == got_ && !Fill())
        return -1;
    return static_cast<unsigned char>(chunk_[at_]);
}

} // namespace ctrace
