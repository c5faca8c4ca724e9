// SPDX-License-Identifier: MIT
// POSIX systems: the calls the programs make on descriptors and names, as the system has them.
// Windows has the same names in platform/windows/system_calls.h.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The system's text for an errno.
inline std::string error_text(int error)
{
    return std::strerror(error);
}

inline ssize_t write_some(int fd, const void* buffer, std::size_t length)
{
    return write(fd, buffer, length);
}

// A copy of fd at 3 or above, closed across exec.
inline int duplicate_descriptor(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// Writes text to fd, retrying a short write or one a signal interrupted; gives up on an error.
inline void write_text(int fd, const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// A write to a closed pipe fails (EPIPE) instead of ending the process.
inline void ignore_broken_pipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

// Whether name is the file open at fd.
inline bool name_is_file(const char* name, int fd)
{
    struct stat a {}, b {};
    return stat(name, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What ends a directory part of a name.
inline constexpr char directory_separators[] = "/";
