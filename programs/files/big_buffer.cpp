// SPDX-License-Identifier: MIT
#include "big_buffer.h"

#include <cstdlib>
#include <sys/mman.h>

namespace {
// Requests under 2 MiB go to malloc and larger ones to mmap, and release_buffer picks free or
// munmap by the same size test, so it must be given the size that was allocated.
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t round_up(std::size_t size)
{
    return (size + huge_page - 1) & ~(huge_page - 1);
}
}  // namespace

std::uint8_t* allocate_buffer(std::size_t size)
{
    if (size < huge_page)
        return static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
    const std::size_t length = round_up(size);
    // A size near the top of the range wraps round_up to 0, or wraps this sum; either way the
    // result falls below size and is refused.
    if (length + huge_page < size)
        return nullptr;
    // Map one huge page more than needed, then trim both ends to an aligned stretch.
    void* mapped = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return nullptr;
    auto* start = static_cast<std::uint8_t*>(mapped);
    // A mapping at 5 MiB gives a head of 1 MiB, so the buffer starts at 6 MiB and 1 MiB is trimmed
    // behind it. The outer remainder turns the 2 MiB of an aligned start into 0.
    const std::size_t head = (huge_page - reinterpret_cast<std::uintptr_t>(start) % huge_page) % huge_page;
    if (head != 0)
        munmap(start, head);
    if (huge_page - head != 0)
        munmap(start + head + length, huge_page - head);
    madvise(start + head, length, MADV_HUGEPAGE);
    return start + head;
}

void release_buffer(std::uint8_t* buffer, std::size_t size)
{
    if (size < huge_page)
        std::free(buffer);
    else if (buffer != nullptr)
        munmap(buffer, round_up(size));
}
