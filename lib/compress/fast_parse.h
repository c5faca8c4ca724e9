// SPDX-License-Identifier: MIT
// Level 1: a greedy parse over two probes of a 4-byte hash.
#pragma once

#include "compress/block_writer.h"

#include <cstddef>
#include <cstdint>

namespace packing {

// Packs data[start, size) as groups into out, whose buffer ends at out_end; copies reach into
// the history_size bytes before start, and none runs past size.
void pack_greedy(const std::uint8_t* data, std::size_t start, std::size_t size, block_writer& out,
                 const std::uint8_t* out_end);

}  // namespace packing
