// SPDX-License-Identifier: MIT
// trovik's command line: the usage text, and parse_options over the shared option walk.
#pragma once

#include "options.h"

// Writes the usage text to standard error in one write.
void print_usage();

// Walks argv from element 1, fills the name buffers, prints the usage text and unknown-option
// messages where asked, and builds the default output name: the input name up to its first "."
// (anywhere in it), then ".bin". It never ends the process; it returns the refusal of a name
// too long for its buffer, after which the run must end.
failure parse_options(int argc, char** argv);
