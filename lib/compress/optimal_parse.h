// SPDX-License-Identifier: MIT
// Level 9: the smallest block for level 8's matches, by dynamic programming.
#pragma once

#include "compress/block_writer.h"
#include "compress/match_finder.h"

#include <cstddef>

namespace packing {

// The positions whose searches pack_optimal needs at once: its window and the lazy parse
// behind it.
inline constexpr std::size_t optimal_cache_entries = 16384;

// Packs by the optimal parse; returns the bytes of the groups level 8 would write for the same
// matches, found alongside from the same searches.
std::size_t pack_optimal(match_cache& matches, block_writer& w);

}  // namespace packing
