// SPDX-License-Identifier: MIT
// trovik's decoder record: one process-wide decoder_state for the one block a run decodes, over
// the library's reentrant decoder, which does the work.
#pragma once

#include <trovik/trovik.h>

#include <cstddef>
#include <cstdint>

struct block_decoder_state {
    const std::uint8_t* cursor;  // next byte to read; on a fault, the control word or token at fault
    std::uint32_t control_word;  // the last control word loaded; bit 31 is the flag of its first token
    std::uint32_t offset_mask;   // 0x3FFF >> window mode
    std::uint32_t length_shift;  // 14 - window mode
    std::int32_t unpacked_size;
    trovik_decoder stream;       // the library's record of the block
};

extern block_decoder_state decoder_state;

// Reads the unpacked size of the block [block, block + length) and points the cursor behind it.
// Returns a libtrovik result code.
int read_block_header(const std::uint8_t* block, std::size_t length);

// Loads the control word at the cursor, which has 4 bytes behind it, and moves past it.
void load_control_word();

// Decodes the next chunk into output[0, capacity), as trovik_decode_chunk does: up to the
// unpacked size when the rest fits, else up to a group boundary; the history before output is
// the caller's to carry. *written receives the bytes stored.
int unpack_block(std::uint8_t* output, std::size_t capacity, std::size_t* written);
