// SPDX-License-Identifier: MIT
#include "temporary_files.h"

#include "system_calls.h"

#include <windows.h>

#include <cerrno>
#include <cwchar>

// Creates hidden scratch files that vanish when closed, and hands them to the caller's
// file_descriptor. make_spool puts one in the temporary folder and spool_beside in the output
// file's folder; both rely on make_delete_on_close_file, which tries up to 100 names and stops at
// once on an error other than a name already taken.
int make_delete_on_close_file(const std::wstring& folder)
{
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        wchar_t tail[40];
        swprintf(tail, 40, L".trovik-spool-%08lx", static_cast<unsigned long>((GetCurrentProcessId() * 2654435761u) ^ GetTickCount64() ^ (attempt * 40503u)));
        const std::wstring name = folder + tail;
        const HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            // On success the descriptor owns the handle, so closing it closes the handle and
            // deletes the file. On failure the handle is still ours to close.
            const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
            if (fd < 0)
                CloseHandle(h);
            return fd;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            errno = errno_of(GetLastError());
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

std::wstring temporary_folder()
{
    wchar_t path[MAX_PATH + 2];
    const DWORD n = GetTempPathW(MAX_PATH + 2, path);
    // On success n excludes the terminator; a larger n is the size needed. An empty result makes
    // the caller use the current folder.
    return n > 0 && n <= MAX_PATH + 1 ? std::wstring(path, n) : std::wstring();
}

// The Windows side of packed_input.h's and checked_copy.h's unnamed files.
#include "checked_copy.h"
#include "packed_input.h"

failure make_spool(file_descriptor& spool)
{
    const int made = make_delete_on_close_file(temporary_folder());
    if (made < 0)
        return system_failure(failed::open_spool);
    spool.reset(made);
    return {};
}

failure spool_beside(file_descriptor& copy, const output_file& out)
{
    const std::size_t cut = out.name.find_last_of(L"\\/:");
    const int made = make_delete_on_close_file(cut == std::wstring::npos ? std::wstring() : out.name.substr(0, cut + 1));
    if (made < 0)
        return system_failure(failed::open_spool);
    copy.reset(made);
    return {};
}
