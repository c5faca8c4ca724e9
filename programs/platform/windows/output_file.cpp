// SPDX-License-Identifier: MIT
#include "output_file.h"

#include "platform.h"
#include "signals.h"
#include "system_calls.h"
#include "unicode.h"

#include <windows.h>

#include <cerrno>
#include <cwchar>

namespace {

failure windows_failure(failed what, DWORD error)
{
    errno = errno_of(error);
    return system_failure(what);
}

// Whether the last part of name is NUL, as Windows reads device names: in any case, with any
// extension, trailing blanks or a colon ("nul", "NUL.txt", "C:\dir\nul:").
bool names_null_device(std::wstring name)
{
    while (!name.empty() && (name.back() == L':' || name.back() == L' '))
        name.pop_back();
    const std::size_t cut = name.find_last_of(L"\\/:");
    std::wstring last = name.substr(cut == std::wstring::npos ? 0 : cut + 1);
    last = last.substr(0, last.find_first_of(L". "));
    return _wcsicmp(last.c_str(), L"NUL") == 0;
}

// The folder part of name, ending in its separator, or "" for a name in the current folder
// (a drive's current folder for "C:name").
std::wstring folder_of(const std::wstring& name)
{
    const std::size_t cut = name.find_last_of(L"\\/:");
    return cut == std::wstring::npos ? std::wstring() : name.substr(0, cut + 1);
}

// A new file in folder, named .trovik-XXXXXXXX, open for writing and shared for deletion so
// that a console event can remove it while it is open.
HANDLE make_beside(const std::wstring& folder, DWORD attributes, std::wstring& made)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        wchar_t tail[32];
        const unsigned long long tick = GetTickCount64();
        swprintf(tail, 32, L".trovik-%08lx", static_cast<unsigned long>((GetCurrentProcessId() * 2654435761u) ^ tick ^ (attempt * 40503u)));
        made = folder + tail;
        const HANDLE h = CreateFileW(made.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                     nullptr, CREATE_NEW, attributes, nullptr);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS)
            return h;
    }
    return INVALID_HANDLE_VALUE;
}

int descriptor_of(HANDLE h)
{
    return _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
}

}  // namespace

output_file::~output_file()
{
    abandon_output(*this);
}

failure open_output(output_file& out, const char* name, std::uint64_t size)
{
    out.name = system_name(name);
    if (names_null_device(wide_of(name))) {
        out.null_device = true;
        out.opened.st_mode = S_IFCHR;
        out.fd = open_named("NUL", _O_WRONLY);
        return out.fd < 0 ? system_failure(failed::open_output) : failure{};
    }
    HANDLE h;
    {
        const signals_deferred deferred;
        // Shared for deletion too, so that a console event can remove a file the run made.
        h = CreateFileW(out.name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return windows_failure(failed::open_output, GetLastError());
        out.created = GetLastError() != ERROR_ALREADY_EXISTS;
        if (out.created)
            remove_on_event(out.name);
    }
    const DWORD type = GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool disk = type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info);
    if (disk) {
        out.identity.volume = info.dwVolumeSerialNumber;
        out.identity.index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
        out.identity.known = true;
    }
    // A read-only file is refused as the open refuses it on Windows, whoever runs the program
    // (Wine, over a POSIX file system, lets its root write it).
    if (disk && !out.created && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        CloseHandle(h);
        return windows_failure(failed::open_output, ERROR_ACCESS_DENIED);
    }
    out.opened.st_mode = disk ? S_IFREG : S_IFCHR;
    if (out.created || !disk || info.nNumberOfLinks > 1) {
        out.fd = descriptor_of(h);
        out.regular = disk;
        out.cut_at_end = disk && !out.created;
        return {};
    }
    // One name: a new file beside it, where the folder takes one and has room for a second copy.
    const std::wstring folder = folder_of(out.name);
    ULARGE_INTEGER free_bytes{};
    const bool room = GetDiskFreeSpaceExW(folder.empty() ? nullptr : folder.c_str(), &free_bytes, nullptr, nullptr) &&
                      free_bytes.QuadPart > size;
    if (room) {
        out.attributes = info.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
        const signals_deferred deferred;
        const HANDLE made = make_beside(folder, out.attributes != 0 ? out.attributes : FILE_ATTRIBUTE_NORMAL, out.temp_wide);
        if (made != INVALID_HANDLE_VALUE) {
            remove_on_event(out.temp_wide);
            CloseHandle(h);
            out.temp_name = utf8_of(out.temp_wide);
            out.fd = descriptor_of(made);
            return {};
        }
    }
    out.temp_wide.clear();
    out.fd = descriptor_of(h);
    out.regular = true;
    out.cut_at_end = true;
    return {};
}

void write_straight_instead(output_file& out)
{
    _close(out.fd);
    out.fd = -1;
    DeleteFileW(out.temp_wide.c_str());
    forget_removal();
    out.temp_name.clear();
    out.temp_wide.clear();
    const HANDLE h = CreateFileW(out.name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE)
        out.fd = descriptor_of(h);
    out.regular = true;
    out.cut_at_end = true;
}

failure start_output(output_file& out, std::uint64_t size)
{
    if (!out.regular || out.created)
        return {};
    // The room for every byte first, so that a full disk fails with the old content whole; then
    // no console event stops the run part way.
    if (const int error = reserve_room(out.fd, 0, size)) {
        errno = error;
        return system_failure(failed::write_output);
    }
    hold_signals_to_end();
    return {};
}

failure finish_output(output_file& out, std::uint64_t size)
{
    const HANDLE h = handle_of(out.fd);
    if (out.cut_at_end) {
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(size);
        if (!SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !SetEndOfFile(h))
            return windows_failure(failed::write_output, GetLastError());
    }
    if (out.temp_name.empty()) {
        if (out.created)
            forget_removal();
        out.created = false;
        return {};
    }
    // Every byte on the disk before the name moves to them; the move itself is written through.
    if (!FlushFileBuffers(h))
        return windows_failure(failed::write_output, GetLastError());
    _close(out.fd);
    out.fd = -1;
    const signals_deferred deferred;
    if (!MoveFileExW(out.temp_wide.c_str(), out.name.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        abandon_output(out);
        return windows_failure(failed::write_output, error);
    }
    forget_removal();
    out.temp_name.clear();
    out.temp_wide.clear();
    return {};
}

void abandon_output(output_file& out)
{
    if (out.fd >= 0)
        _close(out.fd);
    out.fd = -1;
    if (!out.temp_wide.empty())
        DeleteFileW(out.temp_wide.c_str());
    else if (out.created)
        DeleteFileW(out.name.c_str());
    if (!out.temp_wide.empty() || out.created)
        forget_removal();
    out.temp_name.clear();
    out.temp_wide.clear();
    out.created = false;
}
