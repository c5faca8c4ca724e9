// SPDX-License-Identifier: MIT
// The slowest valid stream for the decoder: after seven literals, nothing but copies of length 3
// at distances 3 to 7, so that every copy reads bytes the copies just before it stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A packed block (header and stream, nothing behind it) that unpacks to size bytes.
std::vector<std::uint8_t> worst_block(std::size_t size);
