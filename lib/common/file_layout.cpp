// SPDX-License-Identifier: MIT
#include "common/file_layout.h"

unsigned block_offset_of(const std::uint8_t* trailer)
{
    return trailer[0] | trailer[1] << 8;
}

int check_layout(std::uint64_t file_length, std::uint64_t block_offset)
{
    if (file_length < trailer_size)
        return TROVIK_FILE_TOO_SHORT;
    if (block_offset > file_length)
        return TROVIK_OFFSET_PAST_END;
    return TROVIK_OK;
}

std::uint64_t block_reach(std::uint32_t unpacked_size)
{
    // Every token before the last produces at least one byte for each byte it takes (a copy
    // three for two), so at most n - 1 bytes of tokens come before the last token, which takes
    // at most 2; at most n tokens need ceil(n / 30) control words.
    if (unpacked_size > largest_unpacked_size)
        return block_header_size;
    const std::uint64_t n = unpacked_size;
    return block_header_size + n + 1 + control_word_size * ((n + tokens_per_group - 1) / tokens_per_group);
}
