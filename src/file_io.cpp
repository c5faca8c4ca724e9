/*
 * Loops pread and write until the whole length has moved, and builds the message and status a
 * failed run ends with. The two halves meet in errno: a failed transfer leaves its cause there, so
 * the report must be made before another call changes it.
 */
#include "file_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {
// One request at most this large: the kernel moves at most about 2 GiB per call anyway.
constexpr std::size_t largest_request = std::size_t{1} << 30;
}

bool read_exactly(int fd, void* buffer, std::size_t length, std::uint64_t offset)
{
    auto* at = static_cast<char*>(buffer);
    while (length > 0) {
        // pread takes its own offset and leaves the descriptor's position alone, so calls may come
        // in any order.
        const ssize_t n = pread(fd, at, std::min(length, largest_request), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        // At the end of the file pread sets no errno; the 0 stored here is what
        // read_failure_report tests for.
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            return false;
        }
        at += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const void* buffer, std::size_t length)
{
    const auto* at = static_cast<const char*>(buffer);
    while (length > 0) {
        const ssize_t n = write(fd, at, std::min(length, largest_request));
        if (n < 0 && errno == EINTR)
            continue;
        // A write that moves nothing sets no errno, and system_report would otherwise print a
        // stale cause.
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    return -1;
}

std::string system_report(const char* message)
{
    return std::string(message) + ": " + std::strerror(errno);
}

std::string read_failure_report(const char* message)
{
    if (errno == 0)
        return std::string(message) + ": unexpected end of file";
    return system_report(message);
}
