// SPDX-License-Identifier: MIT
// Packer for one block in the format the block decoder reads. Pure: bytes in, block out; no
// global state, so blocks may be packed on several threads at once.
#pragma once

#include "common/format.h"

#include <cstddef>
#include <cstdint>
#include <vector>



// The size of a block that holds size bytes as literals only; no level writes more.
std::size_t literal_block_size(std::size_t size);

// Called now and then with the input bytes packed so far (monotone, ends at size).
using pack_progress = void (*)(void* context, std::size_t done, std::size_t size);

// Packs size bytes (at most largest_input) at a level from fastest_level to best_level into
// out, which holds at least literal_block_size(size) bytes (it need not be initialised: only
// what is written is touched); returns the block's length. The tables it needs are bounded
// (under 4 MiB) whatever the size. Throws std::bad_alloc when they cannot be had.
//   1     greedy: two probes of a 4-byte hash, probes thinned out where nothing matches,
//         literals in whole runs, each group's window mode chosen as it opens from the
//         matches seen since the group before;
//   2..8  greedy or lazy over hash chains (4-byte chains from 2 steps deep at level 2 to 128
//         at level 8, and from level 3 on the nearest 3-byte copy), searched only where a
//         token can start.
//         Levels 2 to 4 parse each group once, greedily, in the window mode that the matches
//         met in the group before favour, a copy cut short by its mode going on at the same
//         distance; levels 5 to 8 parse each group in 2, 3, 4 and 4 modes (the group
//         before's first, then the best by the matches its parse met) from one shared set of
//         searches, a mode given up as soon as it cannot beat the best, and keep the fewest
//         packed bytes per input byte; levels 6 to 8 are lazy (see settings_of);
//   9     the smallest block for level 8's matches, by dynamic programming over the position,
//         the token's place in its group and the group's window mode, trying for each copy
//         only the lengths that can matter; never larger than level 8's block.
std::size_t pack_block_into(const std::uint8_t* data, std::size_t size, int level, std::uint8_t* out,
                            pack_progress progress = nullptr, void* context = nullptr);

// The same block in a vector of its own length.
std::vector<std::uint8_t> pack_block(const std::uint8_t* data, std::size_t size, int level);

// The input bytes of each segment a block is packed in at a level, a multiple of
// tokens_per_group. Segments are packed apart, each with the history_size bytes before it as
// history, and joined on full groups, so that the block is the same for any number of threads.
std::size_t segment_size(int level);

// Packs data[start, end) as groups into out, which holds literal_groups_size(end - start)
// bytes; unless last, (end - start) is a multiple of tokens_per_group and the last group is
// full. Returns the bytes written. Throws std::bad_alloc when the tables cannot be had.
std::size_t pack_segment(const std::uint8_t* data, std::size_t start, std::size_t end, bool last, int level,
                         std::uint8_t* out);
