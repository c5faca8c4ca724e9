// SPDX-License-Identifier: MIT
// A buffer whose last byte is followed by an inaccessible page, so a read or write one byte past
// its end faults at once, with or without a sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class guarded_buffer {
public:
    // size bytes (0 allowed) ending right before the guard page; their content is zero.
    explicit guarded_buffer(std::size_t size);
    // A copy of bytes, ending right before the guard page.
    explicit guarded_buffer(const std::vector<std::uint8_t>& bytes);
    ~guarded_buffer();
    guarded_buffer(const guarded_buffer&) = delete;
    guarded_buffer& operator=(const guarded_buffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};
