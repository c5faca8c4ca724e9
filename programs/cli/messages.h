// SPDX-License-Identifier: MIT
// What went wrong in a run, as one value that the functions of the programs hand up to the
// place that prints it, and the one place that turns it into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class failed {
    nothing,
    open_input,       // "open failed on input file"
    read_input,       // "read failed on input file"
    open_output,      // "open failed on output file"
    write_output,     // "write failed on output file"
    open_template,    // "open failed on template file"
    read_template,    // "read failed on template file"
    write_report,     // "write failed on standard output"
    open_spool,       // "open failed on temporary file": the unnamed file a stream goes to
    write_spool,      // "write failed on temporary file"
    packed_data,      // a fault of the packed file: result, at
    template_layout,  // a fault of the template's layout: result, at
    out_of_memory,
    input_too_large,
    replaces_input,  // name: the default output name, which is the input's own
    name_too_long,   // name: the name that does not fit its buffer
    bad_level,       // name: the argument
    bad_threads,     // name: the argument
    stray_argument,  // name: the argument that is not an option
    unknown_option,  // name: the argument
};

struct failure {
    failed what = failed::nothing;
    int error = 0;          // the errno of the call that failed; 0 for a read that found the end first
    int result = 0;         // packed_data, template_layout: the library's result code
    std::uint64_t at = 0;   // packed_data, template_layout: the number the message names
    std::string name;

    explicit operator bool() const { return what != failed::nothing; }
};

// A failure that needs nothing more than what failed.
failure failure_of(failed what);

// A failed system call, with errno as the call left it.
failure system_failure(failed what);

// A fault of a packed file (what is packed_data or template_layout) for a library result code,
// with the number its message names: the block offset, the unpacked size or the byte at fault.
failure data_failure(int result, std::uint64_t block_offset, std::uint64_t unpacked_size, std::uint64_t fault_at,
                     failed what = failed::packed_data);

failure named_failure(failed what, std::string name);

// The text a failure prints, without its line end, as printable gives it.
std::string message_of(const failure& f);

// text with each control character written as \xHH (two lowercase hex digits a byte), so that
// no name or argument in a message can move the cursor, retitle a terminal or break the one
// line a message takes: a byte below 0x20, 0x7f, and the controls 0x80 to 0x9f, which a
// terminal acts on both as UTF-8 (c2 80 to c2 9f, both bytes written) and as single bytes
// outside valid UTF-8 (a terminal in an 8-bit mode takes 0x9b as CSI). Every other byte, the
// backslash included, stays as it is: a text without such bytes comes out unchanged.
std::string printable(std::string_view text);

// The length of the UTF-8 character at text[i], or 0 where the bytes there are not valid UTF-8
// (a stray continuation byte, a cut sequence, an overlong form, a surrogate, a code point past
// U+10FFFF, or a lead byte F5 to FF).
std::size_t utf8_length(std::string_view text, std::size_t i);

// The status of a failed run: -1, which the shell sees as 255 (only the low eight bits reach it).
inline constexpr int failed_run_status = -1;

// Prints the failure's text and a newline on standard error, once, and returns
// failed_run_status.
int report(const failure& f);

// Flushes standard output; 0 when all that was printed there got out, else reports the
// failed write (write_report) and returns report's status.
int finish_standard_output();

// Writes text to standard error in one write, retrying a short one.
void write_error_text(const char* text, std::size_t length);
