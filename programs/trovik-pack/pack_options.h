// SPDX-License-Identifier: MIT
// The command line of trovik-pack, in trovik's style: "/" or "-", the letter in either case, the
// name from the fourth character on. It fills trovik's input_name and output_name too.
#pragma once

#include "options.h"

extern char template_name[name_buffer_size];
extern int pack_level;
extern int pack_threads;  // 0: one for each CPU the process may run on
extern bool output_named;  // whether /o: gave the output name (else it is the default)
// -q: 0, no progress and no summary; 1 (default): both on a terminal; -v: 2, the summary also
// when standard error is no terminal. The last of -q and -v counts.
extern int pack_verbosity;

// The usage text on standard error (a run without arguments), or for help on standard output.
void print_pack_usage();
void print_pack_help();

// Like parse_options: prints the usage text when asked or when no input was given, and builds
// the default output name: the input's file name (after its last "/") up to its first ".",
// then ".pak", in the input's directory. Returns the refusal (a name too long, a level not 1
// to 9, a thread count that is no number, an argument that is not an option) after which the
// run must end; an unknown option is refused too (unknown_option), where trovik only warns.
failure parse_pack_options(int argc, char** argv);
