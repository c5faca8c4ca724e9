// SPDX-License-Identifier: MIT
#include "guarded_buffer.h"

#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

std::size_t page_size()
{
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// Pages readable and writable, then the last one made inaccessible; nullptr when the system
// gives none.
void* map_guarded(std::size_t size, std::size_t page)
{
#if defined(_WIN32)
    void* m = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old = 0;
    if (m != nullptr && !VirtualProtect(static_cast<std::uint8_t*>(m) + size - page, page, PAGE_NOACCESS, &old)) {
        VirtualFree(m, 0, MEM_RELEASE);
        return nullptr;
    }
    return m;
#else
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    if (mprotect(static_cast<std::uint8_t*>(m) + size - page, page, PROT_NONE) != 0) {
        munmap(m, size);
        return nullptr;
    }
    return m;
#endif
}

}  // namespace

guarded_buffer::guarded_buffer(std::size_t size) : size_(size)
{
    const std::size_t page = page_size();
    const std::size_t data_pages = (size + page - 1) / page;
    mapping_size_ = (data_pages + 1) * page;
    mapping_ = map_guarded(mapping_size_, page);
    if (mapping_ == nullptr)
        throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(mapping_) + data_pages * page - size;
}

guarded_buffer::guarded_buffer(const std::vector<std::uint8_t>& bytes) : guarded_buffer(bytes.size())
{
    if (!bytes.empty())
        std::memcpy(data_, bytes.data(), bytes.size());
}

guarded_buffer::~guarded_buffer()
{
#if defined(_WIN32)
    VirtualFree(mapping_, 0, MEM_RELEASE);
#else
    munmap(mapping_, mapping_size_);
#endif
}
