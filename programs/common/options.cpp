// SPDX-License-Identifier: MIT
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

// Options are read in order into two global name buffers, with unfamiliar letters offered to the
// program's own other function. Unknown options are printed and passed over, but a name that does
// not fit is reported at once and ends the walk. Since walk_options returns nothing, name_too_long
// is what tells the caller of such a refusal.
char input_name[name_buffer_size];
char output_name[name_buffer_size];
bool name_too_long;

void write_error_text(const char* text, std::size_t length)
{
    while (length > 0) {
        const ssize_t n = write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

bool is_option(const char* arg)
{
    return arg[0] == '/' || arg[0] == '-';
}

bool is_help(const char* arg)
{
    return strcasecmp(arg + 1, "help") == 0;
}

const char* option_value(const char* arg)
{
    // The tests run left to right and stop at the terminator, so "-" and "-o" both give "", while
    // "-o:b" gives "b".
    return arg[1] != '\0' && arg[2] != '\0' ? arg + 3 : "";
}

bool set_name(char* buffer, const char* name)
{
    // A name is never cut: a cut name could name, and overwrite, another file.
    if (std::strlen(name) >= name_buffer_size) {
        std::fprintf(stderr, "file name too long: %s\n", name);
        name_too_long = true;
        return false;
    }
    // The length check above is what makes this copy fit, provided that buffer has
    // name_buffer_size bytes.
    std::strcpy(buffer, name);
    return true;
}

bool set_default_name(char* buffer, const char* input, const char* suffix)
{
    const std::string name = std::string(input, std::strcspn(input, ".")) + suffix;
    return set_name(buffer, name.c_str());
}

void walk_options(int argc, char** argv, void (*usage)(), bool (*default_name)(const char* input),
                  bool (*other)(const char* arg, bool* fits))
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!is_option(arg))
            break;
        bool fits = true;
        // A lone "-" has the terminator here and so reaches the default case.
        switch (arg[1]) {
        case '?':
            usage();
            break;
        case 'h':
        case 'H':
            // Anything but "help" is refused rather than read as an input name, which would
            // quietly unpack an unintended file.
            if (is_help(arg))
                usage();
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
        default:
            // other returns whether it knows the letter and clears fits to end the walk; these are
            // separate answers.
            if (other == nullptr || !other(arg, &fits))
                std::fprintf(stderr, "unknown option %s\n", arg);
            break;
        }
        // Returning here skips the default output name, which must not replace one that was
        // refused.
        if (!fits)
            return;
    }
    // "-i" with no value leaves the buffer empty and counts as no input.
    if (input_name[0] == '\0')
        usage();
    if (output_name[0] == '\0')
        default_name(input_name);
}
