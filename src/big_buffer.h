// The run's two large buffers. Large ones come straight from the system, 2 MiB-aligned and
// marked for huge pages, so that faulting in a fresh buffer takes one fault per 2 MiB.
#pragma once

#include <cstddef>
#include <cstdint>

// size bytes, uninitialised, or nullptr when there is no memory.
std::uint8_t* allocate_buffer(std::size_t size);

// Gives back a buffer from allocate_buffer of the same size.
void release_buffer(std::uint8_t* buffer, std::size_t size);
