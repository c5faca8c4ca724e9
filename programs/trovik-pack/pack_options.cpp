// SPDX-License-Identifier: MIT
#include "pack_options.h"

#include <trovik/trovik.h>

#include <cstring>
#include <string>

char template_name[name_buffer_size];
int pack_level = TROVIK_DEFAULT_LEVEL;
bool output_named = true;

namespace {
constexpr char pack_usage_text[] = "trovik-pack - packs files for trovik \n"
                                   "usage: trovik-pack /i:infile [/o:outfile] [/t:template] [/l:1-9] \n";
}

void print_pack_usage()
{
    write_error_text(pack_usage_text, sizeof pack_usage_text - 1);
}

namespace {

// trovik-pack's own letters: the template and the level.
bool pack_letter(const char* arg, failure* refused)
{
    switch (arg[1]) {
    case 't':
    case 'T':
        *refused = set_name(template_name, option_value(arg));
        return true;
    case 'l':
    case 'L': {
        const char* value = option_value(arg);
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
    const char* slash = std::strrchr(input, '/');
    const std::size_t directory = slash == nullptr ? 0 : static_cast<std::size_t>(slash - input) + 1;
    const std::string name = std::string(input, directory) + std::string(input + directory, std::strcspn(input + directory, ".")) + ".pak";
    return set_name(output_name, name.c_str());
}

}  // namespace

failure parse_pack_options(int argc, char** argv)
{
    return walk_options(argc, argv, print_pack_usage, pack_default_name, pack_letter);
}
