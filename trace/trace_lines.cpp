// SPDX-License-Identifier: MIT
// trace_lines.cpp - reading a trace's bytes a block at a time, and its lines a bounded line at a
// time where they lie in the block.
#include "trace_lines.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace ctrace
{

namespace
{

// The most bytes a block carries into the next: a line, its newline, and a little room.
constexpr std::size_t kCarryMost = kMaxLineBytes + 64;

} // namespace

InputBlocks::InputBlocks(std::string_view text) : data_(text.data()), size_(text.size()) {}

InputBlocks::InputBlocks(std::istream& in) : in_(in.rdbuf())
{
    First();
}

InputBlocks::InputBlocks(int fd) : fd_(fd)
{
    struct stat st {
    };
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        regular_ = true;
        fileSize_ = st.st_size;
    }
    First();
}

void InputBlocks::First()
{
    buffers_[0] = std::make_unique<char[]>(kBlock + kCarryMost);
    data_ = buffers_[0].get();
    size_ = ReadSome(buffers_[0].get(), kBlock);
    last_ = size_ < kBlock || (regular_ && readAt_ == fileSize_) || error_ != 0;
}

std::size_t InputBlocks::ReadSome(char* p, std::size_t n)
{
    if (in_ != nullptr) {
        const std::streamsize got = in_->sgetn(p, static_cast<std::streamsize>(n));
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    if (regular_)
        n = static_cast<std::size_t>(
            std::min<int64_t>(static_cast<int64_t>(n), fileSize_ - readAt_));
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r =
            regular_ ? pread(fd_, p + got, n - got, readAt_) : read(fd_, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            error_ = errno;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
        readAt_ += r;
    }
    return got;
}

bool InputBlocks::Advance(std::size_t keep)
{
    if (last_)
        return false;
    keep = std::min(keep, size_);
    const std::size_t carry = std::min(size_ - keep, kCarryMost);
    const int slot = 1 - slot_;
    if (!buffers_[slot])
        buffers_[slot] = std::make_unique<char[]>(kBlock + kCarryMost);
    char* to = buffers_[slot].get();
    std::memcpy(to, data_ + (size_ - carry), carry);
    const std::size_t got = ReadSome(to + carry, kBlock);
    offset_ += static_cast<int64_t>(size_ - carry);
    data_ = to;
    size_ = carry + got;
    slot_ = slot;
    // A regular file that ends before the size it had is read as far as it goes.
    last_ = got < kBlock || (regular_ && readAt_ == fileSize_) || error_ != 0;
    return true;
}

LineSource::Got LineSource::GetRest(std::string_view& line)
{
    if (atEnd_)
        return Got::End;
    for (;;) {
        const char* begin = blocks_.Data() + at_;
        const std::size_t left = blocks_.Size() - at_;
        const auto* newline =
            left == 0 ? nullptr : static_cast<const char*>(std::memchr(begin, '\n', left));
        if (newline != nullptr) {
            const auto n = static_cast<std::size_t>(newline - begin);
            if (n > kMaxLineBytes)
                return Got::TooLong;
            line = std::string_view(begin, n);
            at_ += n + 1;
            return Got::Line;
        }
        if (left > kMaxLineBytes)
            return LongPiece(line);
        if (!blocks_.Last()) {
            blocks_.Advance(at_);
            at_ = 0;
            continue;
        }
        // The text after the last newline, without the NUL bytes it ends in.
        std::size_t n = left;
        while (n > 0 && begin[n - 1] == '\0')
            --n;
        if (n < left)
            nulTailAt_ = blocks_.Offset() + static_cast<int64_t>(at_ + n);
        atEnd_ = true;
        line = std::string_view(begin, n);
        return Got::Line;
    }
}

LineSource::Got LineSource::LongPiece(std::string_view& line)
{
    const char* begin = blocks_.Data() + at_;
    const std::size_t left = blocks_.Size() - at_;
    std::size_t n = left;
    while (n > 0 && begin[n - 1] == '\0')
        --n;
    if (n > kMaxLineBytes)
        return Got::TooLong;
    const int64_t nulAt = blocks_.Offset() + static_cast<int64_t>(at_ + n);
    // The text is kept aside while the blocks after it are looked through.
    lastPiece_.assign(begin, n);
    std::size_t keep = blocks_.Size();
    while (blocks_.Advance(keep)) {
        const char* p = blocks_.Data();
        const char* end = p + blocks_.Size();
        if (std::find_if(p, end, [](char c) { return c != '\0'; }) != end)
            return Got::TooLong;
        keep = blocks_.Size();
    }
    nulTailAt_ = nulAt;
    atEnd_ = true;
    line = lastPiece_;
    return Got::Line;
}

} // namespace ctrace
