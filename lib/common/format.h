// SPDX-License-Identifier: MIT
// The format's constants, once. A packed file ends in a trailer whose first two bytes give the
// block offset; the block is a 32-bit little-endian unpacked size, then groups of a 32-bit
// big-endian control word (30 flags from bit 31 down, window mode in bits 1..0) and up to 30
// tokens, a literal byte or a two-byte big-endian copy token each.
#pragma once

#include "trovik/trovik.h"

#include <cstddef>
#include <cstdint>

// Plain constexpr, so each file has its own copy: an inline variable that a build without
// optimisation emits would be defined both in libtrovik.a and in the tests' own objects.
constexpr std::size_t trailer_size = TROVIK_TRAILER_SIZE;
constexpr std::size_t block_header_size = 4;
constexpr std::size_t control_word_size = 4;
constexpr std::size_t tokens_per_group = 30;
constexpr std::uint32_t largest_unpacked_size = TROVIK_LARGEST_SIZE;
constexpr std::size_t history_size = TROVIK_HISTORY_SIZE;

// Per window mode m: a copy reaches 1 to 16384 >> m bytes back and is 3 to (4 << m) + 2 long.
constexpr unsigned window_modes = 4;
constexpr unsigned shortest_copy = 3;
constexpr std::size_t longest_copy = 34;
inline constexpr unsigned farthest_distance(unsigned mode) { return 16384u >> mode; }
inline constexpr unsigned longest_copy_in(unsigned mode) { return (4u << mode) + 2; }

constexpr int fastest_level = TROVIK_FASTEST_LEVEL;
constexpr int default_level = TROVIK_DEFAULT_LEVEL;
constexpr int best_level = TROVIK_BEST_LEVEL;

// The largest input a block can describe: its size field must stay below 2^31.
constexpr std::size_t largest_input = largest_unpacked_size;
