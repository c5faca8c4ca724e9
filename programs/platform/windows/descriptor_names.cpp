// SPDX-License-Identifier: MIT
// Windows: no name stands for one of the process's own descriptors (CON, NUL and the other
// devices are files there, opened as any other).
#include "descriptor_names.h"

int descriptor_named(const char*)
{
    return -1;
}

int descriptor_behind(const char*)
{
    return -1;
}
