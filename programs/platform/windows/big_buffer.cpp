// SPDX-License-Identifier: MIT
// Windows: large buffers straight from the system (VirtualAlloc), committed pages that it
// clears on first touch; small ones from malloc.
#include "big_buffer.h"

#include <windows.h>

#include <cstdlib>

namespace {
constexpr std::size_t large = std::size_t{2} << 20;
}  // namespace

std::uint8_t* allocate_buffer(std::size_t size)
{
    if (size < large)
        return static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    return static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void release_buffer(std::uint8_t* buffer, std::size_t size)
{
    if (size < large)
        std::free(buffer);
    else if (buffer != nullptr)
        VirtualFree(buffer, 0, MEM_RELEASE);
}
