// SPDX-License-Identifier: MIT
// The option walk that the programs share: "/" or "-" options in either letter case, a name
// from the argument's fourth character on, and the two name buffers.
#pragma once

#include "messages.h"

#include <cstddef>

inline constexpr std::size_t name_buffer_size = 256;  // 255 characters and the terminator

extern char input_name[name_buffer_size];
extern char output_name[name_buffer_size];

// Whether arg is an option: its first character is "/" or "-".
bool is_option(const char* arg);

// Whether the whole argument after its prefix is "help" in any letter case.
bool is_help(const char* arg);

// The value of an option: the argument from its fourth character on ("" for a shorter one).
const char* option_value(const char* arg);

// Copies name into a name buffer; a name that does not fit is refused (name_too_long), never
// cut: a cut name could name, and overwrite, another file.
failure set_name(char* buffer, const char* name);

// Builds into buffer the part of input in front of its first "." (all of it when it has none)
// followed by suffix, with the same refusal as set_name.
failure set_default_name(char* buffer, const char* input, const char* suffix);

// What a command line asks for instead of a run, wherever on it: help (-h, --help, /?, -?,
// /help) or the version (-V, --version). trovik's own command line does not take these.
enum class request { run, help, version };
request help_or_version(int argc, char** argv);

// Prints "<program> <library version>" and a newline on standard output.
void print_version(const char* program);

// Prints "unknown option <arg>" on standard error; the run goes on.
void print_unknown_option(const char* arg);

// The option walk of the programs: stops at the first argument that is not an option, which
// goes to stray (when not null: it may refuse it); "?" and "help" call usage; i and o fill
// input_name and output_name; any other letter goes to other, which returns whether it knows
// it and sets *refused when the run must end; the rest are unknown options, printed as such
// and passed over, or refused through unknown when it is not null. Then usage when no input was
// named, and default_name, which builds output_name from the input name, when no output was
// named. Returns the first refusal, after which nothing more is looked at.
failure walk_options(int argc, char** argv, void (*usage)(), failure (*default_name)(const char* input),
                     bool (*other)(const char* arg, failure* refused), failure (*stray)(const char* arg) = nullptr,
                     failure (*unknown)(const char* arg) = nullptr);
