// SPDX-License-Identifier: MIT
// Windows: the side of files/platform.h that the Windows build calls (its output, unnamed
// files and folders are Windows' own: output_file.cpp, temporary_files.cpp).
#include "platform.h"

#include "system_calls.h"

#include <windows.h>

int reserve_room(int fd, std::uint64_t offset, std::uint64_t size)
{
    // The allocation covers the file from its start, without changing its length.
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = static_cast<LONGLONG>(offset + size);
    if (!SetFileInformationByHandle(handle_of(fd), FileAllocationInfo, &room, sizeof room))
        return errno_of(GetLastError());
    return 0;
}

bool reservation_pays(int)
{
    return true;
}

bool more_than_one_processor()
{
    DWORD_PTR process = 0, system = 0;
    return !GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || (process & (process - 1)) != 0;
}
