// SPDX-License-Identifier: MIT
#include "system_calls.h"

#include "unicode.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

// Puts POSIX-style calls over Windows handles and the wide C runtime, using runtime descriptors
// and UTF-8 names. Opens by name pass through open_named, which status and identity lookups reuse
// before closing their descriptor; the offset calls share at_offset. Windows errors pass through
// errno_of, which keeps a sharing or lock violation as a negative number: code 32 becomes -32, and
// error_text turns it back into 32 to fetch the system's message. Codes without a case of their
// own become EINVAL.
int errno_of(unsigned long windows_error)
{
    switch (windows_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return ENOENT;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return -static_cast<int>(windows_error);
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return EPIPE;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    default:
        return EINVAL;
    }
}

std::string error_text(int error)
{
    if (error >= 0)
        return std::strerror(error);
    // FormatMessageW allocates this buffer itself, so it must go back through LocalFree once
    // copied. When there is no message, n is 0, the text falls back to the bare number, and
    // LocalFree accepts the null pointer.
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(-error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = n > 0 ? std::wstring(text, n) : L"Windows error " + std::to_wstring(-error);
    LocalFree(text);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    return utf8_of(w);
}

void* handle_of(int fd)
{
    return reinterpret_cast<void*>(_get_osfhandle(fd));
}

namespace {

// One ReadFile or WriteFile at an offset; the descriptor's own position is left where it was.
ssize_t at_offset(int fd, void* buffer, std::size_t length, off_t offset, bool writing)
{
    const HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // A transfer with an OVERLAPPED offset on a synchronous handle still moves the file position,
    // so it is read here and put back afterwards.
    LARGE_INTEGER here{}, zero{};
    SetFilePointerEx(h, zero, &here, FILE_CURRENT);
    OVERLAPPED at{};
    // The 64-bit offset travels as two halves: 4294967301 (2^32 + 5) gives Offset 5 and OffsetHigh
    // 1.
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    // One call moves at most 1 GiB, since the system takes a 32-bit count. A longer request comes
    // back short, and the caller has to continue from there.
    const DWORD asked = length > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(length);
    DWORD moved = 0;
    const BOOL ok = writing ? WriteFile(h, buffer, asked, &moved, &at) : ReadFile(h, buffer, asked, &moved, &at);
    // Taken before the position is restored, because that call may overwrite the thread's last
    // error.
    const DWORD error = GetLastError();
    SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
    // Reading at or past the end is reported as ERROR_HANDLE_EOF; it returns 0 bytes, as POSIX
    // pread does, not a failure.
    if (!ok && error != ERROR_HANDLE_EOF) {
        errno = errno_of(error);
        return -1;
    }
    return static_cast<ssize_t>(moved);
}

}  // namespace

ssize_t pread(int fd, void* buffer, std::size_t length, off_t offset)
{
    return at_offset(fd, buffer, length, offset, false);
}

ssize_t pwrite(int fd, const void* buffer, std::size_t length, off_t offset)
{
    return at_offset(fd, const_cast<void*>(buffer), length, offset, true);
}

ssize_t write_some(int fd, const void* buffer, std::size_t length)
{
    // The cap keeps the count within the int that _write returns, so a large request is written in
    // part and not mistaken for an error.
    return _write(fd, buffer, static_cast<unsigned>(length > (std::size_t{1} << 30) ? (std::size_t{1} << 30) : length));
}

int open_named(const char* name, int flags, int mode)
{
    return _wopen(system_name(name).c_str(), flags | _O_BINARY | _O_NOINHERIT, mode);
}

int stat_named(const char* name, struct stat* status)
{
    const int fd = open_named(name, _O_RDONLY);
    if (fd < 0)
        return -1;
    const int r = fstat(fd, status);
    _close(fd);
    return r;
}

file_identity identity_of(int fd)
{
    file_identity id;
    BY_HANDLE_FILE_INFORMATION info;
    // If the query fails, known stays false, and such an identity equals nothing, not even another
    // unknown one.
    if (GetFileInformationByHandle(handle_of(fd), &info)) {
        id.volume = info.dwVolumeSerialNumber;
        id.index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
        id.known = true;
    }
    return id;
}

file_identity identity_of_name(const char* name)
{
    const int fd = open_named(name, _O_RDONLY);
    if (fd < 0)
        return {};
    const file_identity id = identity_of(fd);
    _close(fd);
    return id;
}

int duplicate_descriptor(int fd)
{
    return _dup(fd);
}

void write_text(int fd, const char* text, std::size_t length)
{
    const HANDLE h = handle_of(fd);
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, which makes it the test for console
    // against file or pipe.
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
        const std::wstring w = wide_of(std::string_view(text, length));
        DWORD written = 0;
        WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
        return;
    }
    // A write may take fewer bytes than asked, so text and length advance by what was taken until
    // nothing is left.
    while (length > 0) {
        const ssize_t n = write_some(fd, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

bool name_is_file(const char* name, int fd)
{
    // A name that cannot be opened yields an unknown identity, so the answer is then false.
    return identity_of_name(name) == identity_of(fd);
}
