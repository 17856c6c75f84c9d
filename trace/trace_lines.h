// SPDX-License-Identifier: MIT
// trace_lines.h - the bytes of a trace, a block at a time, from a text in memory, a stream or a
// file, and its lines one at a time, each bounded in length and framed where it lies in its block.
#pragma once

#include "trace_grammar.h"

#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace ctrace
{

// The input a block at a time. A text in memory is one block. A regular file is read by offset
// (pread), from its first byte whatever its descriptor's offset, up to the size it had when it
// was opened; a stream, or a descriptor that is no regular file, is read in turn. Blocks are
// read alternately into two buffers, so that the bytes of a block stay where they are until the
// second Advance after it: what was found in one block can still be looked at while the next is
// searched. A block is small enough to stay in the processor's cache while it is worked on.
class InputBlocks
{
  public:
    // The bytes a block holds past the ones carried into it, unless the input ends first.
    static constexpr std::size_t kBlock = std::size_t{128} << 10;

    explicit InputBlocks(std::string_view text);
    explicit InputBlocks(std::istream& in);
    // A descriptor open for reading, which stays the caller's.
    explicit InputBlocks(int fd);
    InputBlocks(const InputBlocks&) = delete;
    InputBlocks& operator=(const InputBlocks&) = delete;

    const char* Data() const
    {
        return data_;
    }
    std::size_t Size() const
    {
        return size_;
    }
    // The offset in the input of the block's first byte.
    int64_t Offset() const
    {
        return offset_;
    }
    // No byte follows the block.
    bool Last() const
    {
        return last_;
    }
    // Moves to the next block, which begins with this block's bytes from keep (at most Size())
    // and holds kBlock bytes more unless the input ends. False, the block left as it is, when
    // the input has no byte after this block.
    bool Advance(std::size_t keep);
    // The errno of a read that failed, which ends the input there; 0 when none did.
    int Error() const
    {
        return error_;
    }

  private:
    // Reads up to n bytes at p from the stream or the descriptor, as many as there are up to n;
    // fewer only at the end of the input or at an error.
    std::size_t ReadSome(char* p, std::size_t n);
    // The first block, read into the first buffer.
    void First();

    const char* data_ = nullptr;
    std::size_t size_ = 0;
    int64_t offset_ = 0;
    bool last_ = true;
    int error_ = 0;

    std::streambuf* in_ = nullptr;
    int fd_ = -1;
    bool regular_ = false; // fd_ is a regular file of fileSize_ bytes, read by offset
    int64_t fileSize_ = 0;
    int64_t readAt_ = 0; // the offset of the next byte to read
    std::unique_ptr<char[]> buffers_[2];
    int slot_ = 0; // the buffer that holds the block
};

// Hands out the lines of the input one at a time, without their newline, none longer than
// kMaxLineBytes. A line is a view of the input's block, valid while the next 31 lines are read
// at least (a block holds kBlock bytes, and a line no more than kMaxLineBytes and its newline).
class LineSource
{
  public:
    // NUL bytes that run to the end of the input are no part of it (a program killed while
    // writing its trace leaves them after its last line); NulTailAt says where they began.
    explicit LineSource(InputBlocks& blocks) : blocks_(blocks) {}

    enum class Got { Line, End, TooLong };

    // The next line into line: Line, or End when there is none, or TooLong for a line longer
    // than kMaxLineBytes, whose text is not kept. After the last newline comes one more line,
    // maybe empty.
    Got Get(std::string_view& line)
    {
        line = Quick();
        return line.data() != nullptr ? Got::Line : GetRest(line);
    }

    // The next line where it ends in the block, as most do, returned (in registers, inline)
    // and taken; a view without data, nothing taken, where Get must tell what comes next.
    std::string_view Quick()
    {
        // An empty text may have no bytes to point at, which memchr must not be given.
        if (atEnd_ || at_ == blocks_.Size())
            return {};
        const char* begin = blocks_.Data() + at_;
        const auto* newline =
            static_cast<const char*>(std::memchr(begin, '\n', blocks_.Size() - at_));
        if (newline == nullptr || static_cast<std::size_t>(newline - begin) > kMaxLineBytes)
            return {};
        const auto n = static_cast<std::size_t>(newline - begin);
        at_ += n + 1;
        return {begin, n};
    }

    // The byte offset at which the NUL bytes at the end of the input begin, -1 when there are
    // none (known once Get has returned End).
    int64_t NulTailAt() const
    {
        return atEnd_ ? nulTailAt_ : -1;
    }

  private:
    // Get for what Quick leaves: the end, a line too long, a line the block cuts.
    Got GetRest(std::string_view& line);
    // A piece longer than a line may be without a newline: the end of the input if all that
    // follows its last byte that is not NUL is NUL bytes, else a line too long.
    Got LongPiece(std::string_view& line);

    InputBlocks& blocks_;
    std::size_t at_ = 0; // the first byte of the block not yet handed out
    bool atEnd_ = false;
    int64_t nulTailAt_ = -1;
    std::string lastPiece_; // the last line, where LongPiece found it before a long NUL tail
};

} // namespace ctrace
