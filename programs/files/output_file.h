// SPDX-License-Identifier: MIT
// The output file. The final name is opened as the shell's `>` would open it, without the
// truncation, so the kernel applies every check it applies there; that descriptor is the file
// to replace from then on. Then, so that a failed or interrupted run keeps the old content:
// - a name the run creates is written in place and removed if the run fails;
// - an existing regular file is replaced by a new file beside it, renamed over it once every
//   byte is written, where the new file can be made the same as the old in owner, group, every
//   mode bit, extended attributes and ACLs, and flags, and the directory lets this process
//   rename over it; a rename that still fails at the end puts the finished bytes into the
//   opened file instead;
// - everything else is written straight, after the caller has proved the bytes good: a file
//   with several hard links (the other names must see the new content), one whose attributes
//   cannot all be copied or whose owner cannot be set, another's file in a sticky directory, a
//   directory where no new file can be made, a device or FIFO, and a name that is one of the
//   process's own descriptors (/dev/stdout, /dev/fd/N, ...), which is written at its offset as
//   it stands, as a redirection does.
#pragma once

#if defined(_WIN32)
#include "windows/output_file.h"
#else

#include "messages.h"

#include <cstdint>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/sysmacros.h>

// One of the descriptors the caller gave the process.
struct given_descriptor {
    int fd;
    struct stat file;
    bool writable;
};

struct output_file {
    int fd = -1;                // where the bytes go
    int target = -1;            // the final file as opened, while the bytes go to a new file
    int directory = -1;         // the final file's directory (O_PATH) while it may be renamed over or removed
    std::string name;           // the output's name as the run was given it
    std::string base;           // the final file's name in directory
    std::string temp_name;      // the new file's name in directory, or "" when there is none
    struct stat opened {};      // the final file as opened
    struct stat temp {};        // the new file
    bool created = false;       // the run created the final name: a failure removes it
    bool regular = false;       // the bytes go straight into a regular file
    bool cut_at_end = false;    // a named file written straight: cut to the new length at the end
    bool reserved = false;      // room was reserved in the file written straight
    bool claimed = false;       // fd is a descriptor the caller gave, named by the output name
    int claim_error = 0;        // the name is a descriptor the caller did not give: the open's errno
    std::vector<given_descriptor> given;  // the caller's descriptors, as the run began

    output_file() = default;
    ~output_file();  // abandons what was not finished
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
};

// Called before the run opens any file: a name for one of the process's own descriptors
// (/dev/stdout, /dev/fd/N, /proc/self/fd/N, ...) means the descriptor the caller gave, never one
// this run opens later; it is taken now. One the caller did not give fails as the plain open
// would (ENOENT), when open_output is called.
void claim_output(output_file& out, const char* name);

// Opens name for writing; fails exactly where the plain open would, with its errno, before
// anything is written. size is the number of bytes to come: a new file beside the final one is
// used only where there is room for it next to the old one. A file written straight keeps its
// content until start_output.
failure open_output(output_file& out, const char* name, std::uint64_t size);

// Whether the bytes go straight into a file whose old content a failure cannot give back, so
// that none may go out before all are known good.
inline bool writes_straight(const output_file& out)
{
    return out.temp_name.empty() && !out.created;
}

// For a new file beside the final one that the disk has no more room for, where the size was
// not known at the open: removes the new file (the caller has kept its bytes) and makes the
// final file the output, written straight, as open_output makes it where the disk holds only one
// copy. Nothing of the final file has changed yet.
void write_straight_instead(output_file& out);

// Called before the first byte of size bytes is written. Straight into a regular file: reserves
// their room (a full disk fails here, with the old content whole) and from then on holds the
// signals that would end the run, as the old content is being replaced.
failure start_output(output_file& out, std::uint64_t size);

// Once all size bytes are written: cuts a file written straight to its new length, or puts the
// new file in the final file's place. On failure the new file is gone.
failure finish_output(output_file& out, std::uint64_t size);

// Closes the files and removes what the run made; the final name keeps what it had.
void abandon_output(output_file& out);

// The null device (character device 1, 3) keeps nothing, so the check pass alone ends as
// writing to it would: the same faults, the same status.
inline bool is_null_output(const output_file& out)
{
    return S_ISCHR(out.opened.st_mode) && out.opened.st_rdev == makedev(1, 3);
}

// Whether the file open at fd is the final file as opened.
inline bool is_output_file(const output_file& out, int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && status.st_dev == out.opened.st_dev && status.st_ino == out.opened.st_ino;
}
#endif
