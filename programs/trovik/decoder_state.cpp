// SPDX-License-Identifier: MIT
#include "decoder_state.h"

block_decoder_state decoder_state;

int read_block_header(const std::uint8_t* block, std::size_t length)
{
    const int result = trovik_decode_begin(&decoder_state.stream, block, length);
    decoder_state.unpacked_size = static_cast<std::int32_t>(decoder_state.stream.unpacked_size);
    decoder_state.cursor = decoder_state.stream.cursor;
    return result;
}

void load_control_word()
{
    const std::uint8_t* p = decoder_state.cursor;
    const std::uint32_t word = std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
    decoder_state.cursor = p + 4;
    decoder_state.control_word = word;
    decoder_state.offset_mask = 0x3FFFu >> (word & 3);
    decoder_state.length_shift = 14 - (word & 3);
}

int unpack_block(std::uint8_t* output, std::size_t capacity, std::size_t* written)
{
    const int result = trovik_decode_chunk(&decoder_state.stream, output, capacity, written);
    decoder_state.cursor = decoder_state.stream.cursor;
    return result;
}
