// SPDX-License-Identifier: MIT
// Whole reads and writes on file descriptors, whole-stream input, and the error report form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

private:
    int fd_;
};

// The system calls that the loops below make; a test may give others that move fewer bytes.
using read_call = ssize_t (*)(int fd, void* buffer, std::size_t length, off_t offset);
using write_call = ssize_t (*)(int fd, const void* buffer, std::size_t length);

// Reads exactly length bytes at offset, looping over short reads. On false, errno holds the
// cause, or 0 when the file ended first.
bool read_exactly(int fd, void* buffer, std::size_t length, std::uint64_t offset, read_call call = nullptr);

// Writes all length bytes, looping over short writes. On false, errno holds the cause.
bool write_all(int fd, const void* buffer, std::size_t length, write_call call = nullptr);

// What read_stream read: the first `kept` bytes of the stream in data (malloc'd, owned), its
// whole length, and its last bytes in tail (all of them when it is shorter than the tail).
struct stream_contents {
    static constexpr std::size_t tail_size = 64;
    std::uint8_t* data = nullptr;
    std::size_t kept = 0;
    std::uint64_t length = 0;
    std::uint8_t tail[tail_size] = {};
    stream_contents() = default;
    ~stream_contents();
    stream_contents(const stream_contents&) = delete;
    stream_contents& operator=(const stream_contents&) = delete;
};

enum class stream_result { ok, read_failed, out_of_memory, too_long };

// Reads fd from where it stands to its end: a pipe, a device or a file whose size is not known
// beforehand. The first `keep` bytes are kept; past them, too_long when refuse_beyond, otherwise
// the bytes are only counted (and the tail kept). size_hint is the expected length, or 0.
// On read_failed errno holds the cause.
stream_result read_stream(int fd, std::size_t keep, bool refuse_beyond, std::uint64_t size_hint,
                          stream_contents& out);

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that no file the run
// opens becomes one of them (and receives its messages).
void keep_standard_descriptors_open();

// Prints message and a newline on standard error and returns the failure status, -1.
int fail(const std::string& message);

// "<message>: <system text for errno>".
std::string system_report(const char* message);

// The report for a failed read_exactly: "<message>: " and the system's text, or "unexpected end
// of file" when the file ended first.
std::string read_failure_report(const char* message);
