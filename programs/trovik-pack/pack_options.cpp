// SPDX-License-Identifier: MIT
#include "pack_options.h"

#include <trovik/trovik.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "system_calls.h"

// Holds trovik-pack's settings and fills them from the command line. parse_pack_options passes its
// callbacks to walk_options: pack_letter stores the packer's own options in these globals, and
// pack_default_name derives an output name from the input's and clears output_named. Values here
// are the defaults that stand when an option is absent.
char template_name[name_buffer_size];
int pack_level = TROVIK_DEFAULT_LEVEL;
int pack_threads = 0;
bool output_named = true;
int pack_verbosity = 1;

namespace {
constexpr char pack_usage_text[] = "trovik-pack - packs files for trovik \n"
                                   "usage: trovik-pack /i:infile [/o:outfile] [/t:template] [/l:1-9] [/j:threads] [-q | -v] \n";
constexpr char pack_options_text[] =
    "  /i:infile    the file to pack\n"
    "  /o:outfile   the packed file (default: the input's name up to its first \".\", then \".pak\")\n"
    "  /t:template  a packed file whose layout the new one keeps\n"
    "  /l:N, -N     the level, 1 (fastest) to 9 (smallest); 6 by default\n"
    "  /j:N         the threads (default: one for each CPU this process may use)\n"
    "  -q           no progress and no summary line on a terminal\n"
    "  -v           the summary line also when standard error is no terminal\n"
    "  -h, --help   this text;  -V, --version  the version\n";
}

void print_pack_usage()
{
    write_error_text(pack_usage_text, sizeof pack_usage_text - 1);
}

void print_pack_help()
{
    std::fputs(pack_usage_text, stdout);
    std::fputs(pack_options_text, stdout);
}

namespace {

// The largest thread count taken; more than a machine has CPUs only costs memory.
constexpr long most_threads = 1024;

// trovik-pack's own letters: the template, the level (also as -1 to -9) and the threads.
bool pack_letter(const char* arg, failure* refused)
{
    // Exactly one digit counts: -6 sets level 6, while -10 falls through to the switch and is not
    // recognized.
    if (arg[1] >= '1' && arg[1] <= '9' && arg[2] == '\0') {
        pack_level = arg[1] - '0';
        return true;
    }
    switch (arg[1]) {
    case 'q':
    case 'Q':
    case 'v':
    case 'V':
        if (arg[2] != '\0')
            return false;
        pack_verbosity = arg[1] == 'q' || arg[1] == 'Q' ? 0 : 2;
        return true;
    case 'j':
    case 'J': {
        const char* value = option_value(arg);
        char* end = nullptr;
        // The digit test keeps out the blanks and signs strtol would accept, and leaves end null
        // if it is not called. So 8 is taken, 8x fails on the rest, 0 on the lower bound, and an
        // overflowing number comes back as LONG_MAX, above most_threads.
        const long n = value[0] >= '0' && value[0] <= '9' ? std::strtol(value, &end, 10) : 0;
        if (end == nullptr || *end != '\0' || n < 1 || n > most_threads)
            *refused = named_failure(failed::bad_threads, arg);
        else
            pack_threads = static_cast<int>(n);
        // True means the letter was recognized, even when its value was refused; the refusal
        // travels through refused, and pack_threads keeps its earlier value.
        return true;
    }
    case 't':
    case 'T':
        *refused = set_name(template_name, option_value(arg));
        return true;
    case 'l':
    case 'L': {
        const char* value = option_value(arg);
        // A single digit from 1 to 9 is required, so 10 is refused and pack_level stays as it was.
        if (value[0] >= '1' && value[0] <= '9' && value[1] == '\0') {
            pack_level = value[0] - '0';
        } else {
            *refused = named_failure(failed::bad_level, arg);
        }
        return true;
    }
    default:
        return false;
    }
}

failure pack_default_name(const char* input)
{
    output_named = false;
    const std::string_view whole(input);
    const std::size_t slash = whole.find_last_of(directory_separators);
    // The search for a "." starts after the last separator, so a dot in a directory name cuts
    // nothing: v1.2/a.tar.gz becomes v1.2/a.pak. A name without a dot is kept whole before .pak is
    // added.
    const std::size_t directory = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string name = std::string(input, directory) + std::string(input + directory, std::strcspn(input + directory, ".")) + ".pak";
    return set_name(output_name, name.c_str());
}

}  // namespace

failure parse_pack_options(int argc, char** argv)
{
    // An option trovik-pack does not know ends the run before any file is opened: a packer's
    // user who types -d or -c means something else than packing.
    return walk_options(
        argc, argv, print_pack_usage, pack_default_name, pack_letter,
        [](const char* arg) { return named_failure(failed::stray_argument, arg); },
        [](const char* arg) { return named_failure(failed::unknown_option, arg); });
}
