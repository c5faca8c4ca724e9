// SPDX-License-Identifier: MIT
// Joining segments packed apart. Every group of a block but the last holds exactly
// tokens_per_group tokens, so a segment that another follows must end on a full group.
#pragma once

#include "common/format.h"

#include <cstddef>
#include <cstdint>

namespace packing {

// The bytes of the all-literal groups for n input bytes: room enough for any parse of them.
inline constexpr std::size_t literal_groups_size(std::size_t n)
{
    return n + control_word_size * ((n + tokens_per_group - 1) / tokens_per_group);
}

// The groups at [groups, groups_end) pack data[start, end), whose length is a multiple of
// tokens_per_group; every group is full but maybe the last. Rewrites the stream's tail so that
// its last group is full too, splitting copies in its last groups: a copy of length L >= 4 into
// a literal and a copy of L - 1, one of length 3 into three literals. The buffer at groups holds
// literal_groups_size(end - start) bytes. Returns the stream's new end.
std::uint8_t* fill_last_group(const std::uint8_t* data, std::size_t start, std::size_t end, std::uint8_t* groups,
                              std::uint8_t* groups_end);

}  // namespace packing
