// SPDX-License-Identifier: MIT
// The output file, written so that a failed or interrupted run never destroys a file: the bytes
// go to a new file in the final file's directory, which is renamed over the final name only
// once every byte is written and the file closed. An existing file's permission bits (and,
// where the process may, its owner and group) pass to the new one. Where that cannot serve, the
// bytes go straight into the opened file as a plain open-and-truncate would: an output that is
// not a regular file (a device, a FIFO), a file with several hard links (the other names must
// see the new content), and a directory in which no file can be created while the existing file
// itself can be written.
#pragma once

#include <string>

struct output_file {
    int fd = -1;
    std::string final_path;  // the name given, or the file a symlink there points to
    std::string temp_path;   // the new file, or "" when writing straight
    bool truncate = false;   // a straight output that start_output must empty first

    output_file() = default;
    ~output_file();  // abandons what was not finished
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
};

// Opens name for writing; fails exactly where an open that creates or truncates it would, with
// the same errno, before anything is written. A file written straight keeps its content until
// start_output.
bool open_output(output_file& out, const char* name);

// Whether the bytes go straight into the final file, so that none may go out before all are
// known good.
inline bool writes_straight(const output_file& out)
{
    return out.temp_path.empty();
}

// Empties a regular file written straight, as the open that truncates would. On false errno
// holds the cause.
bool start_output(output_file& out);

// Closes the file and, for a new file, renames it over the final name. On false errno holds the
// cause and the new file is gone.
bool finish_output(output_file& out);

// Closes the file and removes a new file; the final name keeps what it had.
void abandon_output(output_file& out);

// For the whole run: SIGPIPE and SIGXFSZ no longer end the process (the write fails instead),
// and SIGINT, SIGTERM and SIGHUP remove a new file before they end it.
void prepare_signals();
