// SPDX-License-Identifier: MIT
#include "reference_decoder.h"

std::uint32_t reference_unpacked_size(const std::uint8_t* block, std::size_t length)
{
    if (length < 4)
        return 0;
    return block[0] | block[1] << 8 | block[2] << 16 | std::uint32_t{block[3]} << 24;
}

reference_result reference_decode(const std::uint8_t* block, std::size_t length, std::uint8_t* out)
{
    if (length < 4)
        return {decode_verdict::block_too_short, 0, 0};
    const std::size_t size = reference_unpacked_size(block, length);
    if (size > 0x7FFFFFFF)
        return {decode_verdict::size_too_large, 4, 0};

    std::size_t at = 4;        // next byte of the block
    std::size_t produced = 0;  // next byte of out
    std::uint32_t word = 0;
    unsigned mode = 0;
    unsigned tokens_left = 0;
    // A size of 0 needs no token: nothing is read.
    while (produced < size) {
        if (tokens_left == 0) {
            if (length - at < 4)
                return {decode_verdict::packed_data_ends, at, produced};
            word = std::uint32_t{block[at]} << 24 | block[at + 1] << 16 | block[at + 2] << 8 | block[at + 3];
            mode = word & 3;
            at += 4;
            tokens_left = tokens_per_group;
        }
        if (at == length)
            return {decode_verdict::packed_data_ends, at, produced};
        if (word & 0x80000000u) {
            if (length - at < 2)
                return {decode_verdict::packed_data_ends, at, produced};
            const std::uint32_t value = block[at] << 8 | block[at + 1];
            const std::size_t distance = (value & (0x3FFFu >> mode)) + 1;
            const std::size_t copy_length = (value >> (14 - mode)) + 3;
            if (distance > produced)
                return {decode_verdict::copy_before_start, at, produced};
            // Byte by byte, ascending: with a distance below the length the copy repeats a
            // pattern, each byte serving as the source of a later one.
            for (std::size_t i = 0; i < copy_length && produced < size; ++i, ++produced)
                out[produced] = out[produced - distance];
            at += 2;
        } else {
            out[produced++] = block[at++];
        }
        --tokens_left;
        word <<= 1;
    }
    return {decode_verdict::ok, at, produced};
}
