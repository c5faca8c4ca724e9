// SPDX-License-Identifier: MIT
#include "command_line.h"

namespace {
// Gives the shared option walk trovik's own usage text and its .bin default output name, and
// returns any refusal to the caller.
constexpr char usage_text[] = "trovik - by Halmbrek 2002 \n"
                              "usage: trovik /i:infile [/o:outfile] \n";
}

void print_usage()
{
    write_error_text(usage_text, sizeof usage_text - 1);
}

failure parse_options(int argc, char** argv)
{
    return walk_options(
        argc, argv, print_usage, [](const char* input) { return set_default_name(output_name, input, ".bin"); },
        nullptr);
}
