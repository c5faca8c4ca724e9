/*
 * Turns the command line into the names and level that pack_run reads from globals. The first
 * argument that is not an option ends the scan; an unknown option is reported and passed over. A
 * name that does not fit or a bad level returns at once, before a default output name is derived.
 */
#include "pack_options.h"

#include "packer.h"

#include <cstdio>

char template_name[name_buffer_size];
int pack_level = default_level;
bool bad_level;

namespace {
constexpr char pack_usage_text[] = "trovik-pack - packs files for trovik \n"
                                   "usage: trovik-pack /i:infile [/o:outfile] [/t:template] [/l:1-9] \n";
}

void print_pack_usage()
{
    // sizeof counts the terminating null, which is not printed.
    write_error_text(pack_usage_text, sizeof pack_usage_text - 1);
}

void parse_pack_options(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!is_option(arg))
            break;
        bool fits = true;
        switch (arg[1]) {
        case '?':
            print_pack_usage();
            break;
        case 'h':
        case 'H':
            if (is_help(arg))
                print_pack_usage();
            else
                std::fprintf(stderr, "unknown option %s\n", arg);
            break;
        case 'i':
        case 'I':
            fits = set_name(input_name, option_value(arg));
            break;
        case 'o':
        case 'O':
            fits = set_name(output_name, option_value(arg));
            break;
        case 't':
        case 'T':
            fits = set_name(template_name, option_value(arg));
            break;
        case 'l':
        case 'L': {
            const char* value = option_value(arg);
            // Exactly one digit passes: 10 fails on its second character, and an empty value fails
            // on value[0], before value[1] is read.
            if (value[0] >= '1' && value[0] <= '9' && value[1] == '\0') {
                pack_level = value[0] - '0';
            } else {
                std::fprintf(stderr, "level must be 1 to 9: %s\n", arg);
                bad_level = true;
                return;
            }
            break;
        }
        default:
            std::fprintf(stderr, "unknown option %s\n", arg);
            break;
        }
        if (!fits)
            return;
    }
    if (input_name[0] == '\0')
        print_pack_usage();
    // Waits until the scan is over, so that /o: counts wherever it stands. pack_run refuses a
    // default that turns out to be the input file.
    if (output_name[0] == '\0')
        set_default_name(output_name, input_name, ".pak");
}
