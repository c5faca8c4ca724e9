// SPDX-License-Identifier: MIT
#include "options.h"

#include <trovik/trovik.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

// Command line arguments become two names in fixed global buffers, plus calls to the functions a
// program passes in. walk_options goes through the arguments in order and stores names through
// set_name, so a repeated option replaces the earlier name. Refusals come back as failure values,
// and an empty failure means carry on. The buffers start zeroed, and an empty string in one means
// that no name was given. help_or_version is a separate pass that leaves the buffers alone.
char input_name[name_buffer_size];
char output_name[name_buffer_size];

void print_unknown_option(const char* arg)
{
    report(named_failure(failed::unknown_option, arg));
}

request help_or_version(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // is_option must come before is_help, which skips the first character unseen: "xhelp"
        // would otherwise count as help. The first match wins, so "-V -h" asks for the version.
        if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "/?") == 0 ||
            std::strcmp(arg, "-?") == 0 || (is_option(arg) && is_help(arg)))
            return request::help;
        if (std::strcmp(arg, "-V") == 0 || std::strcmp(arg, "--version") == 0)
            return request::version;
    }
    return request::run;
}

void print_version(const char* program)
{
    std::printf("%s %s\n", program, trovik_version_string());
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
    // Both characters are tested so that arg + 3 stays within the string. "-i=a.bin" gives
    // "a.bin", whatever the third character is, and "-i" gives "".
    return arg[1] != '\0' && arg[2] != '\0' ? arg + 3 : "";
}

failure set_name(char* buffer, const char* name)
{
    // The comparison leaves room for the terminator: 255 characters fit, 256 do not. buffer must
    // hold name_buffer_size bytes.
    if (std::strlen(name) >= name_buffer_size)
        return named_failure(failed::name_too_long, name);
    std::strcpy(buffer, name);
    return {};
}

failure set_default_name(char* buffer, const char* input, const char* suffix)
{
    // With the suffix ".out", "data.tar.tk" becomes "data.out".
    const std::string name = std::string(input, std::strcspn(input, ".")) + suffix;
    return set_name(buffer, name.c_str());
}

failure walk_options(int argc, char** argv, void (*usage)(), failure (*default_name)(const char* input),
                     bool (*other)(const char* arg, failure* refused), failure (*stray)(const char* arg),
                     failure (*unknown)(const char* arg))
{
    const auto not_known = [unknown](const char* arg) {
        if (unknown != nullptr)
            return unknown(arg);
        print_unknown_option(arg);
        return failure{};
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        failure refused;
        if (!is_option(arg)) {
            if (stray != nullptr)
                refused = stray(arg);
            if (refused)
                return refused;
            // This leaves the loop, not the function, so the checks for missing names still run.
            break;
        }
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
                refused = not_known(arg);
            break;
        case 'i':
        case 'I':
            refused = set_name(input_name, option_value(arg));
            break;
        case 'o':
        case 'O':
            refused = set_name(output_name, option_value(arg));
            break;
        default:
            // other must return true for a letter it knows even when it refuses the value; on
            // false, its refusal is overwritten by the result of not_known.
            if (other == nullptr || !other(arg, &refused))
                refused = not_known(arg);
            break;
        }
        if (refused)
            return refused;
    }
    if (input_name[0] == '\0')
        usage();
    // The default waits until the loop is over because the input name may come after other
    // options.
    if (output_name[0] == '\0')
        return default_name(input_name);
    return {};
}
