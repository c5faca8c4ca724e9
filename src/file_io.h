// Whole reads and writes on file descriptors, and the error report form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reads exactly length bytes at offset, looping over short reads. On false, errno holds the
// cause, or 0 when the file ended first.
bool read_exactly(int fd, void* buffer, std::size_t length, std::uint64_t offset);

// Writes all length bytes, looping over short writes. On false, errno holds the cause.
bool write_all(int fd, const void* buffer, std::size_t length);

// Prints message and a newline on standard error and returns the failure status, -1.
int fail(const std::string& message);

// "<message>: <system text for errno>".
std::string system_report(const char* message);

// The report for a failed read_exactly: "<message>: " and the system's text, or "unexpected end
// of file" when the file ended first.
std::string read_failure_report(const char* message);
