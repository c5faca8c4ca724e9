// SPDX-License-Identifier: MIT
#include "guarded_buffer.h"

#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

// Maps the pages the data needs plus one more, makes that last page inaccessible and lets the data
// end where it begins. With 4096-byte pages and size 5000, the data starts at 8192 - 5000 = 3192,
// so its start need not be aligned.
guarded_buffer::guarded_buffer(std::size_t size) : size_(size)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t data_pages = (size + page - 1) / page;
    mapping_size_ = (data_pages + 1) * page;
    void* m = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        throw std::bad_alloc();
    mapping_ = m;
    std::uint8_t* guard = static_cast<std::uint8_t*>(m) + data_pages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) {
        // A constructor that throws gets no destructor call, so the mapping is given back here.
        munmap(m, mapping_size_);
        throw std::bad_alloc();
    }
    data_ = guard - size;
}

guarded_buffer::guarded_buffer(const std::vector<std::uint8_t>& bytes) : guarded_buffer(bytes.size())
{
    if (!bytes.empty())
        std::memcpy(data_, bytes.data(), bytes.size());
}

guarded_buffer::~guarded_buffer() { munmap(mapping_, mapping_size_); }
