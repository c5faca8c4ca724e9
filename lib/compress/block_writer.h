// SPDX-License-Identifier: MIT
// Writes token groups into a buffer: each group's control word is filled in once the group
// is closed, so its tokens go out as they come.
#pragma once

#include "common/format.h"

#include <cstddef>
#include <cstdint>

namespace packing {

// Appends tokens and groups to a buffer that holds the all-literal block: a copy token takes
// the place of at least three literals and no parse has more groups than that block.
struct block_writer {
    std::uint8_t* out;
    std::uint8_t* control = nullptr;
    std::uint32_t word = 0;
    unsigned count = tokens_per_group;  // tokens in the open group; full means none is open
    unsigned mode = 0;
};

inline void close_group(block_writer& w)
{
    if (w.control != nullptr) {
        w.control[0] = static_cast<std::uint8_t>(w.word >> 24);
        w.control[1] = static_cast<std::uint8_t>(w.word >> 16);
        w.control[2] = static_cast<std::uint8_t>(w.word >> 8);
        w.control[3] = static_cast<std::uint8_t>(w.word);
    }
}

inline void open_group(block_writer& w, unsigned mode)
{
    close_group(w);
    w.control = w.out;
    w.out += 4;
    w.word = mode;
    w.count = 0;
    w.mode = mode;
}

inline void put_literal(block_writer& w, std::uint8_t byte)
{
    *w.out++ = byte;
    ++w.count;
}

// distance 1 to farthest_distance(mode), length 3 to longest_copy_in(mode).
inline void put_copy(block_writer& w, unsigned distance, unsigned length)
{
    const unsigned value = (length - 3) << (14 - w.mode) | (distance - 1);
    w.word |= 1u << (31 - w.count);
    w.out[0] = static_cast<std::uint8_t>(value >> 8);
    w.out[1] = static_cast<std::uint8_t>(value);
    w.out += 2;
    ++w.count;
}

}  // namespace packing
