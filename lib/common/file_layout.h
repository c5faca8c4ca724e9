// SPDX-License-Identifier: MIT
// Where the packed block lies in a packed file: the trailer's first two bytes, little-endian,
// give its offset, and it runs from there to the end of the file, the trailer included.
#pragma once

#include "common/format.h"

#include <cstddef>
#include <cstdint>

// The block offset from a trailer's first two bytes.
unsigned block_offset_of(const std::uint8_t* trailer);

// TROVIK_OK when a file of this length can hold a block at this offset, else why not.
int check_layout(std::uint64_t file_length, std::uint64_t block_offset);

// The most bytes of a block, header included, that decoding it can read for this unpacked size.
std::uint64_t block_reach(std::uint32_t unpacked_size);
