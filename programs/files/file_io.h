// SPDX-License-Identifier: MIT
// Whole reads and writes on file descriptors, and whole-stream input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "messages.h"

#include <sys/types.h>

// An open descriptor, closed however the scope ends.
class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor();
    file_descriptor(const file_descriptor&) = delete;
    file_descriptor& operator=(const file_descriptor&) = delete;
    int get() const { return fd_; }
    void close_now();
    void reset(int fd)
    {
        close_now();
        fd_ = fd;
    }
    // Gives up the descriptor without closing it.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// The system calls that the loops below make; a test may give others that move fewer bytes.
using read_call = ssize_t (*)(int fd, void* buffer, std::size_t length, off_t offset);
using write_call = ssize_t (*)(int fd, const void* buffer, std::size_t length);

// Reads exactly length bytes at offset, looping over short reads. A failure is `what` with the
// cause, or with error 0 when the file ended first.
failure read_exactly(int fd, void* buffer, std::size_t length, std::uint64_t offset, failed what,
                     read_call call = nullptr);

// Writes all length bytes, looping over short writes; a write that moves nothing is ENOSPC.
failure write_all(int fd, const void* buffer, std::size_t length, failed what = failed::write_output,
                  write_call call = nullptr);

// One read of at most length bytes from where fd stands, retried when a signal interrupts it;
// got is 0 at the end. Fails with read_input.
failure read_some(int fd, void* buffer, std::size_t length, std::size_t& got);

// What read_stream read: the stream's bytes in data (malloc'd, owned).
struct stream_contents {
    std::uint8_t* data = nullptr;
    std::size_t kept = 0;
    stream_contents() = default;
    ~stream_contents();
    stream_contents(const stream_contents&) = delete;
    stream_contents& operator=(const stream_contents&) = delete;
};

// Reads fd from where it stands to its end: a pipe, a device or a file whose size is not known
// beforehand. size_hint is the expected length, or 0. Fails with read_input, out_of_memory, or
// input_too_large once more than `keep` bytes come.
failure read_stream(int fd, std::size_t keep, std::uint64_t size_hint, stream_contents& out);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no file the run
// opens becomes one of them (and receives its messages); reading or writing there fails as on
// the closed descriptor.
void keep_standard_descriptors_open();

// Opens an input file for reading. A name for one of descriptors 0 to 2 that was closed when
// keep_standard_descriptors_open ran (/dev/stdin, a link to /dev/fd/0) fails as the shell's open
// of it would, with ENOENT, instead of reading the /dev/null put there.
int open_input(const char* name);
