// SPDX-License-Identifier: MIT
// Packer for one block in the format the block decoder reads. Pure: bytes in, block out.
#pragma once

#include "format.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The size of a block that holds size bytes as literals only; no level writes more.
std::size_t literal_block_size(std::size_t size);

// Packs size bytes (at most largest_input) at a level from fastest_level to best_level:
//   1     greedy parse, one hash probe per position, window mode guessed from the last group;
//   2..8  lazy parse over hash chains 2 << (level - 2) deep, each group's mode tried four ways;
//   9     the smallest block for the matches found over chains 48 deep: dynamic programming
//         over the position, the token's place in its group and the group's window mode.
std::vector<std::uint8_t> pack_block(const std::uint8_t* data, std::size_t size, int level);

// Called now and then with the input bytes packed so far (monotone, ends at size).
using pack_progress = void (*)(void* context, std::size_t done, std::size_t size);

// Packs into out, which holds at least literal_block_size(size) bytes (it need not be
// initialised: only what is written is touched); returns the block's length. Throws
// std::bad_alloc when its tables cannot be had.
std::size_t pack_block_into(const std::uint8_t* data, std::size_t size, int level, std::uint8_t* out,
                            pack_progress progress = nullptr, void* context = nullptr);
