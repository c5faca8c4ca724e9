// SPDX-License-Identifier: MIT
// The block decoder written the plain way, one token at a time and copies byte by byte, with
// the same bound checks and verdicts as the fast one: the oracle it is checked against. It
// shares nothing with the fast decoder but the verdict type.
#pragma once

#include "decompress/block_decoder.h"

struct reference_result {
    decode_verdict verdict;
    std::size_t consumed;  // offset in the block of the next byte to read; on a fault, of the
                           // control word or token at fault
    std::size_t produced;  // bytes stored (on a fault, before the token at fault)
};

// The unpacked size in the header, or 0 when the block is shorter than the header.
std::uint32_t reference_unpacked_size(const std::uint8_t* block, std::size_t length);

// Decodes the block into out, which holds the unpacked size bytes (it may be null when that is
// 0 or the header is at fault); stores only there, the last copy cut at the unpacked size.
reference_result reference_decode(const std::uint8_t* block, std::size_t length, std::uint8_t* out);
