// SPDX-License-Identifier: MIT
#include "unicode.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <vector>

// Converts between UTF-8 and UTF-16, prepares names for the wide calls and starts a program with
// UTF-8 arguments. Each conversion asks for the size first, then fills a string of that size;
// empty input returns early because the system calls reject a zero length.
std::wstring wide_of(std::string_view utf8)
{
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string utf8_of(std::wstring_view wide)
{
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring system_name(const std::wstring& wide)
{
    if (wide.rfind(L"\\\\?\\", 0) == 0)
        return wide;
    // With no buffer the call returns the size including the terminator; the second returns the
    // length without it, so got >= n means the path no longer fits.
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return wide;
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n)
        return wide;
    full.resize(got);
    // Room for the name of a new file beside it (.trovik-XXXXXXXX) as well.
    if (full.size() + 20 < MAX_PATH)
        return wide;
    // A share such as \\server\share\a becomes \\?\UNC\server\share\a, since the prefix replaces
    // its two leading backslashes.
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::wstring system_name(std::string_view utf8)
{
    return system_name(wide_of(utf8));
}

int call_with_utf8_arguments(int (*entry)(int, char**), int argc, wchar_t** argv)
{
    for (int fd = 0; fd <= 2; ++fd)
        _setmode(fd, _O_BINARY);
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i)
        texts.push_back(utf8_of(argv[i]));
    std::vector<char*> pointers;
    // Pointers are taken only once texts is complete, as growing it could move the strings. Both
    // vectors outlive the call to entry.
    for (std::string& t : texts)
        pointers.push_back(t.data());
    pointers.push_back(nullptr);
    // The status in eight bits, as DOS and a POSIX shell see it: a failed run's -1 is 255.
    return entry(argc, pointers.data()) & 0xFF;
}
