// SPDX-License-Identifier: MIT
// Levels 2 to 8: a greedy or lazy parse over hash chains, each group's window mode chosen
// from one to four parses of it (see level_settings).
#pragma once

#include "compress/block_writer.h"
#include "compress/match_finder.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace packing {

struct group_plan {
    unsigned count = 0;
    std::size_t covered = 0;
    unsigned cost = 4;
    std::array<std::uint8_t, tokens_per_group> length{};  // 1: a literal
    std::array<std::uint16_t, tokens_per_group> distance{};
};

// The furthest a group reaches past its start, and one more byte for the lazy look.
constexpr std::size_t group_reach = tokens_per_group * longest_copy + 1;

// The group at p in the mode with the fewest packed bytes per input byte (the lower mode on a
// tie) among the finder's settings.modes modes tried; best_mode holds the mode of the group before on entry and the chosen one on return.
group_plan best_group(match_cache& c, std::size_t p, unsigned& best_mode);

// Packs the finder's data as groups into w.
void pack_lazy(match_cache& c, block_writer& w);

}  // namespace packing
