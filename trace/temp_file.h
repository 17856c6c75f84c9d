// SPDX-License-Identifier: MIT
// temp_file.h - an unlinked temporary file, for what the command cannot hold in memory nor read
// twice from where it came: standard input, a compact trace's text, a long summary's body.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace ctrace
{

// A file made in $TMPDIR (or /tmp) whose name is removed as soon as it is made, so that nothing
// is left behind however the program ends; it lives as long as its descriptor.
class TempFile
{
  public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Makes the file; false with errno set when it cannot be made.
    bool Make();
    bool Made() const
    {
        return fd_ >= 0;
    }
    // The folder it is made in, for messages.
    static std::string Folder();
    int Fd() const
    {
        return fd_;
    }
    // Appends bytes; false with errno set when they cannot all be written.
    bool Write(std::string_view bytes);
    // Writes all its bytes, from its first, to out; false with errno set when they cannot be
    // read (out's own state tells whether the writing failed).
    bool CopyTo(std::ostream& out) const;

  private:
    int fd_ = -1;
    long long size_ = 0;
};

} // namespace ctrace
