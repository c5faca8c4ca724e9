// SPDX-License-Identifier: MIT
// Windows: the unnamed files a run keeps bytes in. Windows' counterpart of O_TMPFILE is a file
// that the system deletes when its last handle closes (FILE_FLAG_DELETE_ON_CLOSE), however the
// process ends.
#pragma once

#include <string>

// A new such file in folder (ending in its separator, or empty for the current folder), open
// for reading and writing as a descriptor; -1 with errno set when none can be made.
int make_delete_on_close_file(const std::wstring& folder);

// The folder for temporary files (TMP, TEMP, else the Windows folder), ending in its separator.
std::wstring temporary_folder();
