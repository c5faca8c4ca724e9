// SPDX-License-Identifier: MIT
// Windows: the output file. The final name is opened as cmd's `>` opens it (for writing, shared
// for reading and writing), without the truncation, so that a read-only file, a folder, a name
// that cannot be made and a file another program holds without sharing are refused as there,
// before anything is written. Then, so that a failed or interrupted run keeps the old content:
// - a name the run creates is written in place and removed if the run fails;
// - an existing file with one name is replaced by a new file in the same folder, made with the
//   old one's attributes, and moved over it (MoveFileExW, replacing, written through) once
//   every byte is written: the one step in which the name goes from the old content to the new;
// - everything else is written straight, after the caller has proved the bytes good: a file
//   with several hard links (the other names must see the new content), a folder where no new
//   file can be made or with no room for a second copy, and a device (CON, COMn, LPTn, ...);
// - NUL keeps nothing: the run checks the data and writes nothing.
#pragma once

#include "messages.h"
#include "system_calls.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

struct output_file {
    int fd = -1;              // where the bytes go
    std::wstring name;        // the final name
    std::string temp_name;    // the new file's name (UTF-8), or "" when there is none
    std::wstring temp_wide;   // the same, for the system's calls
    struct stat opened {};    // the final file as opened: a regular file or a device
    unsigned long attributes = 0;  // the old file's, given to the new one
    bool created = false;     // the run created the final name: a failure removes it
    bool regular = false;     // the bytes go straight into a regular file
    bool cut_at_end = false;  // a named file written straight: cut to the new length at the end
    bool null_device = false; // NUL
    file_identity identity;   // of the final file as opened

    output_file() = default;
    ~output_file();  // abandons what was not finished
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
};

// Windows has no names for the process's own descriptors: nothing to settle before the run.
inline void claim_output(output_file&, const char*) {}

failure open_output(output_file& out, const char* name, std::uint64_t size);

inline bool writes_straight(const output_file& out)
{
    return out.temp_name.empty() && !out.created;
}

// NUL: the check pass alone, then the run ends as a write there would.
inline bool is_null_output(const output_file& out)
{
    return out.null_device;
}

// Whether the file open at fd is the final file as opened.
inline bool is_output_file(const output_file& out, int fd)
{
    return identity_of(fd) == out.identity;
}

void write_straight_instead(output_file& out);
failure start_output(output_file& out, std::uint64_t size);
failure finish_output(output_file& out, std::uint64_t size);
void abandon_output(output_file& out);
