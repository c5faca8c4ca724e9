// SPDX-License-Identifier: MIT
// A program's entry point, which takes its arguments in UTF-8 on every system: TROVIK_MAIN(run)
// defines main (POSIX systems: the bytes as given) or wmain (Windows: the UTF-16 command line,
// converted), which calls int run(int argc, char** argv).
#pragma once

#if defined(_WIN32)
#include "windows/unicode.h"
#define TROVIK_MAIN(entry) \
    int wmain(int argc, wchar_t** argv) { return call_with_utf8_arguments(entry, argc, argv); }
#else
#define TROVIK_MAIN(entry) \
    int main(int argc, char** argv) { return entry(argc, argv); }
#endif
