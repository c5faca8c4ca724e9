// SPDX-License-Identifier: MIT
#include "decoder_state.h"

// Keeps one decoder state, shared by the three functions. read_block_header must come first, as it
// starts the stream and sets the cursor; unpack_block or check_block then goes on from there.
block_decoder_state decoder_state;

int read_block_header(const std::uint8_t* piece, std::size_t length, bool last)
{
    trovik_decoder& d = decoder_state.stream;
    trovik_stream_begin(&d);
    // Only the header: the rest of the piece is the stream's.
    const std::size_t header = length < 4 ? length : 4;
    std::size_t used = 0;
    // last is passed on only when nothing follows the header: a final piece of 10 bytes gives 4
    // bytes and false, one of 3 gives 3 and true.
    const int result = trovik_check_stream(&d, piece, header, last && length <= 4, &used);
    decoder_state.cursor = piece + used;
    decoder_state.unpacked_size = static_cast<std::int32_t>(d.unpacked_size);
    return result;
}

int unpack_block(const std::uint8_t* piece_end, bool last, std::uint8_t* output, std::size_t capacity,
                 std::size_t* written)
{
    std::size_t used = 0;
    const int result = trovik_decode_stream(&decoder_state.stream, decoder_state.cursor,
                                            static_cast<std::size_t>(piece_end - decoder_state.cursor), last, &used,
                                            output, capacity, written);
    // used counts from the old cursor, so the next call starts at the first byte not yet taken.
    decoder_state.cursor += used;
    return result;
}

int check_block(const std::uint8_t* piece_end, bool last)
{
    std::size_t used = 0;
    const int result = trovik_check_stream(&decoder_state.stream, decoder_state.cursor,
                                           static_cast<std::size_t>(piece_end - decoder_state.cursor), last, &used);
    decoder_state.cursor += used;
    return result;
}
