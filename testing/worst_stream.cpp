// SPDX-License-Identifier: MIT
#include "worst_stream.h"

// Writes the size, low byte first, then groups of a control word and up to 30 tokens until the
// size is reached. The word's four bytes are reserved first and filled in, high byte first, once
// its tokens are known.
std::vector<std::uint8_t> worst_block(std::size_t size)
{
    std::vector<std::uint8_t> block = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                                       static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
    std::uint32_t seed = 7;
    std::size_t produced = 0;
    while (produced < size) {
        // One group in window mode 0: literals while fewer than 7 bytes are out, then copies.
        const std::size_t word_at = block.size();
        block.insert(block.end(), 4, 0);
        std::uint32_t word = 0;
        for (unsigned k = 0; k < 30 && produced < size; ++k) {
            if (produced < 7) {
                block.push_back(static_cast<std::uint8_t>(0x41 + produced * 5));
                ++produced;
                continue;
            }
            seed = seed * 1103515245u + 12345u;
            // Distances stop at 7 because the first copy has only the seven literals behind it.
            const unsigned distance = 3 + (seed >> 16) % 5;
            word |= 1u << (31 - k);
            block.push_back(0);  // length 3: the two length bits are 0
            block.push_back(static_cast<std::uint8_t>(distance - 1));
            // May pass size by one or two; the decoder cuts the last copy there.
            produced += 3;
        }
        for (unsigned i = 0; i < 4; ++i)
            block[word_at + i] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
    }
    return block;
}
