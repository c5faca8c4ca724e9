// SPDX-License-Identifier: MIT
// Windows: the standard streams and the input file (the POSIX side is in files/file_io.cpp).
#include "file_io.h"

#include "system_calls.h"

#include <windows.h>

#include <cerrno>

void keep_standard_descriptors_open()
{
    // A stream the process was started without: NUL in its place, the other way round (standard
    // input for writing, the outputs for reading), so that reading or writing there still fails
    // as on a closed stream and no file the run opens takes its number.
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2)
            continue;
        const int opened = _open("NUL", fd == 0 ? _O_WRONLY : _O_RDONLY);
        if (opened >= 0 && opened != fd) {
            _dup2(opened, fd);
            _close(opened);
        }
    }
}

int open_input(const char* name)
{
    return open_named(name, _O_RDONLY);
}
