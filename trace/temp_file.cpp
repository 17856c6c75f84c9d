// SPDX-License-Identifier: MIT
// temp_file.cpp - an unlinked temporary file.
#include "temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace ctrace
{

TempFile::~TempFile()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string TempFile::Folder()
{
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, since the file would otherwise land in the root folder.
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

bool TempFile::Make()
{
    std::string name = Folder() + "/coopkernel-trace.XXXXXX";
    // mkstemp overwrites the six X's in place, so name must be a writable string, and it then
    // holds the real path that unlink needs.
    const int fd = mkstemp(name.data());
    if (fd < 0)
        return false;
    if (unlink(name.c_str()) != 0) {
        // close may change errno, so the code of the failed unlink is kept for the caller.
        const int saved = errno;
        close(fd);
        errno = saved;
        return false;
    }
    fd_ = fd;
    return true;
}

bool TempFile::Write(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // write may take only part of the bytes; the rest goes round again, and size_ counts just
        // what was written.
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += n;
    }
    return true;
}

bool TempFile::CopyTo(std::ostream& out) const
{
    constexpr std::size_t kBlock = 1 << 20;
    const auto block = std::make_unique<char[]>(kBlock);
    for (long long at = 0; at < size_ && out;) {
        // pread leaves the descriptor's position alone, so a later Write still appends.
        const ssize_t n = pread(fd_, block.get(), kBlock, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO; // shorter than what was written to it
            return false;
        }
        out.write(block.get(), n);
        at += n;
    }
    return true;
}

} // namespace ctrace
