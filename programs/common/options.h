// SPDX-License-Identifier: MIT
// The option walk that the programs share: "/" or "-" options in either letter case, a name
// from the argument's fourth character on, and the two name buffers.
#pragma once

#include <cstddef>

inline constexpr std::size_t name_buffer_size = 256;  // 255 characters and the terminator

extern char input_name[name_buffer_size];
extern char output_name[name_buffer_size];

// Set by parse_options when a name did not fit its buffer; it printed why, and the run must end.
extern bool name_too_long;

// Whether arg is an option: its first character is "/" or "-".
bool is_option(const char* arg);

// Whether the whole argument after its prefix is "help" in any letter case.
bool is_help(const char* arg);

// The value of an option: the argument from its fourth character on ("" for a shorter one).
const char* option_value(const char* arg);

// Copies name into a name buffer; when it does not fit, prints "file name too long: <name>",
// sets name_too_long and returns false.
bool set_name(char* buffer, const char* name);

// Builds into buffer the part of input in front of its first "." (all of it when it has none)
// followed by suffix, with the same refusal as set_name.
bool set_default_name(char* buffer, const char* input, const char* suffix);

// The option walk of both programs: stops at the first argument that is not an option; "?" and
// "help" call usage; i and o fill input_name and output_name; any other letter goes to other,
// which returns whether it knows it and clears *fits when the run must end (it printed why);
// the rest are unknown options. Then usage when no input was named, and default_name, which
// builds output_name from the input name, when no output was named.
void walk_options(int argc, char** argv, void (*usage)(), bool (*default_name)(const char* input),
                  bool (*other)(const char* arg, bool* fits));

// Writes text to standard error in one write, retrying a short one.
void write_error_text(const char* text, std::size_t length);
