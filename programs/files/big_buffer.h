// SPDX-License-Identifier: MIT
// The run's two large buffers. Large ones come straight from the system, 2 MiB-aligned and
// marked for huge pages, so that faulting in a fresh buffer takes one fault per 2 MiB.
#pragma once

#include <cstddef>
#include <cstdint>

// size bytes, uninitialised, or nullptr when there is no memory.
std::uint8_t* allocate_buffer(std::size_t size);

// Gives back a buffer from allocate_buffer of the same size.
void release_buffer(std::uint8_t* buffer, std::size_t size);

// A buffer from allocate_buffer, given back however the run ends.
struct held_buffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    explicit held_buffer(std::size_t n) : data(allocate_buffer(n)), size(n) {}
    ~held_buffer() { release_buffer(data, size); }
    held_buffer(const held_buffer&) = delete;
    held_buffer& operator=(const held_buffer&) = delete;
};
