// SPDX-License-Identifier: MIT
// trovik's decoder record: one process-wide decoder_state for the one block a run decodes, over
// the library's reentrant decoder, which does the work. The block comes in pieces: cursor is
// the next byte to read of the piece at hand.
#pragma once

#include <trovik/trovik.h>

#include <cstddef>
#include <cstdint>

struct block_decoder_state {
    const std::uint8_t* cursor;  // next byte to read of the piece at hand
    std::int32_t unpacked_size;
    trovik_decoder stream;       // the library's record of the block
};

extern block_decoder_state decoder_state;

// Starts the block whose first piece is [piece, piece + length) (last: the block ends there):
// reads the unpacked size from the block header and points the cursor behind it. Returns a
// libtrovik result code: TROVIK_OK, TROVIK_STREAM_END for an empty output, or a fault.
int read_block_header(const std::uint8_t* piece, std::size_t length, bool last);

// Decodes from the cursor up to piece_end into output[0, capacity), as trovik_decode_stream
// does, and moves the cursor past what was taken; the history before output is the caller's to
// carry. *written receives the bytes stored.
int unpack_block(const std::uint8_t* piece_end, bool last, std::uint8_t* output, std::size_t capacity,
                 std::size_t* written);

// As unpack_block, without storing anything: the check of a first pass.
int check_block(const std::uint8_t* piece_end, bool last);
