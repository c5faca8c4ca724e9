// SPDX-License-Identifier: MIT
#include "file_io.h"

#include "descriptor_names.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "system_calls.h"

namespace {
// One request at most this large: the kernel moves at most about 2 GiB per call anyway.
constexpr std::size_t largest_request = std::size_t{1} << 30;
constexpr std::size_t first_capacity = std::size_t{1} << 20;
}  // namespace

file_descriptor::~file_descriptor()
{
    close_now();
}

void file_descriptor::close_now()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

failure read_exactly(int fd, void* buffer, std::size_t length, std::uint64_t offset, failed what, read_call call)
{
    if (call == nullptr)
        call = pread;
    auto* at = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t n = call(fd, at, std::min(length, largest_request), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            return system_failure(what);
        }
        at += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

failure write_all(int fd, const void* buffer, std::size_t length, failed what, write_call call)
{
    if (call == nullptr)
        call = write_some;
    const auto* at = static_cast<const char*>(buffer);
    while (length > 0) {
        const ssize_t n = call(fd, at, std::min(length, largest_request));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return system_failure(what);
        }
        at += n;
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

stream_contents::~stream_contents()
{
    std::free(data);
}

failure read_some(int fd, void* buffer, std::size_t length, std::size_t& got)
{
    for (;;) {
        const ssize_t n = read(fd, buffer, std::min(length, largest_request));
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return {};
        }
        if (errno != EINTR)
            return system_failure(failed::read_input);
    }
}

failure read_stream(int fd, std::size_t keep, std::uint64_t size_hint, stream_contents& out)
{
    // The buffer grows by doubling (realloc moves large blocks by remapping, not copying); room
    // for one byte past the hint, and past keep, shows the end without a second allocation.
    std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(keep + std::uint64_t{1}, std::max<std::uint64_t>(size_hint + 1, first_capacity)));
    for (;;) {
        if (out.kept == capacity || out.data == nullptr) {
            const std::size_t grown = out.data == nullptr ? capacity : static_cast<std::size_t>(std::min<std::uint64_t>(keep + std::uint64_t{1}, std::uint64_t{capacity} * 2));
            auto* bigger = static_cast<std::uint8_t*>(std::realloc(out.data, grown));
            if (bigger == nullptr)
                return failure_of(failed::out_of_memory);
            out.data = bigger;
            capacity = grown;
        }
        std::size_t got = 0;
        if (failure f = read_some(fd, out.data + out.kept, capacity - out.kept, got))
            return f;
        if (got == 0)
            return {};
        out.kept += got;
        if (out.kept > keep)
            return failure_of(failed::input_too_large);
    }
}

#if !defined(_WIN32)  // Windows: platform/windows/standard_files.cpp
namespace {
bool closed_at_start[3] = {};
}  // namespace

void keep_standard_descriptors_open()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open takes the lowest free descriptor, which is this one. /dev/null is opened the
        // other way round (standard input for writing, the outputs for reading), so that a
        // read or write there still fails as on a closed descriptor (EBADF), and a report meant
        // for standard output is found undelivered.
        const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd)
            close(opened);
        closed_at_start[fd] = true;
    }
}

int open_input(const char* name)
{
    int fd = descriptor_named(name);
    if (fd < 0)
        fd = descriptor_behind(name);
    if (fd >= 0 && fd <= 2 && closed_at_start[fd]) {
        errno = ENOENT;  // as opening /proc/self/fd/N of a closed descriptor fails
        return -1;
    }
    return open(name, O_RDONLY | O_CLOEXEC);
}
#endif
