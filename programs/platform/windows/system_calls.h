// SPDX-License-Identifier: MIT
// Windows: the POSIX calls the programs make that the C runtime lacks (pread, pwrite), or
// that must take UTF-8 names (the runtime's own take the ANSI code page). Descriptors are the
// runtime's, each over a HANDLE; every file is opened in binary mode and not inherited.
#pragma once

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

// Errors of POSIX systems that Windows' C runtime has no number for, as the nearest it has.
inline constexpr int EDQUOT = ENOSPC;  // a quota: as a full disk
inline constexpr int ESTALE = EIO;     // a file that changed under the run

// The errno for a Windows error code (GetLastError), as the C runtime maps its own calls'; a
// sharing or lock violation (a file another program holds) has none that says so and stays the
// Windows code, negated: a failure's error is then a negative number.
int errno_of(unsigned long windows_error);

// The system's text for an errno, or for a negated Windows error code (FormatMessageW, in
// UTF-8, without its closing period and line end).
std::string error_text(int error);

ssize_t pread(int fd, void* buffer, std::size_t length, off_t offset);
ssize_t pwrite(int fd, const void* buffer, std::size_t length, off_t offset);
// write with the POSIX signature (the runtime's takes and returns int).
ssize_t write_some(int fd, const void* buffer, std::size_t length);

// open and stat on a UTF-8 name.
int open_named(const char* name, int flags, int mode = 0);
int stat_named(const char* name, struct stat* status);

// What names a file on Windows, where struct stat has no inode: the volume and the file's index.
struct file_identity {
    std::uint64_t volume = 0, index = 0;
    bool known = false;
    bool operator==(const file_identity& other) const
    {
        return known && other.known && volume == other.volume && index == other.index;
    }
};
file_identity identity_of(int fd);
file_identity identity_of_name(const char* name);

// The HANDLE behind a descriptor.
void* handle_of(int fd);

// A copy of fd, not inherited.
int duplicate_descriptor(int fd);

// Writes UTF-8 text to fd: to a console as UTF-16, which it then shows whatever its code page;
// to a file or pipe as the bytes themselves. Gives up on an error.
void write_text(int fd, const char* text, std::size_t length);

// Windows: a write to a closed pipe fails already (EPIPE); nothing to do.
inline void ignore_broken_pipes() {}

// Whether name is the file open at fd (the same volume and file index).
bool name_is_file(const char* name, int fd);

// What ends a directory part of a name: either slash.
inline constexpr char directory_separators[] = "/\\";
