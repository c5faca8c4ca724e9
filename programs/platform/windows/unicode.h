// SPDX-License-Identifier: MIT
// Windows: names and texts are UTF-8 inside the programs and UTF-16 at the system's calls.
#pragma once

#include <string>
#include <string_view>

// UTF-16 from UTF-8 and back; a sequence that does not convert becomes U+FFFD.
std::wstring wide_of(std::string_view utf8);
std::string utf8_of(std::wstring_view wide);

// The name for the system's wide calls: UTF-16, and where the whole name would pass the
// 260 characters of MAX_PATH, its full form behind the \\?\ prefix, which takes up to 32,767
// (names in such a form must not hold "." or ".." parts, which the full form has resolved).
std::wstring system_name(std::string_view utf8);
std::wstring system_name(const std::wstring& wide);

// Converts the arguments to UTF-8 and calls entry with them (argv[argc] is null, as in main);
// puts the standard streams in binary mode first, so that bytes pass through them unchanged.
int call_with_utf8_arguments(int (*entry)(int, char**), int argc, wchar_t** argv);
