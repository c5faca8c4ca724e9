// SPDX-License-Identifier: MIT
// A block that comes in pieces, and the check that walks a block's tokens without storing them.
//
// Between calls a streamed block may stand inside a group: the stream keeps the control word
// with the tokens left under it, and up to 3 bytes of a header, control word or copy token that
// the piece ended in. Everything lives in the block_stream; a piece is never read past its end.
#pragma once

#include "decompress/block_decoder.h"

#include <cstddef>
#include <cstdint>

// A stream with no block: its header is the first 4 bytes fed to it.
void start_stream(block_stream& s);

// Whether the stream has its header and every byte of its unpacked size.
bool stream_finished(const block_stream& s);

// Each call runs the loops of level (see cpu_level.h): by default the fastest this processor runs.
//
// Takes bytes from [in, in + in_size) and decodes them into out[0, capacity), token by token
// (whole groups where both have room), until the piece is used up, the next token does not fit
// in what is left of out, or the stream ends. *in_used receives the bytes taken (those held for
// the next piece among them), *written the bytes stored. last says that no piece follows: a
// header, control word or token that is cut short is then packed_data_ends (or block_too_short
// for the header). output_too_small when nothing could be taken nor stored for want of room.
// As with decode_chunk, the min(produced, history_size) bytes before out are the last produced.
decode_verdict decode_stream(block_stream& s, const std::uint8_t* in, std::size_t in_size, bool last,
                             std::size_t* in_used, std::uint8_t* out, std::size_t capacity, std::size_t* written,
                             cpu_level level = chosen_level());

// decode_stream without output: sums the tokens' lengths and checks each copy's distance where
// it can still reach before the first byte, with the same verdicts, counts and fault offsets.
decode_verdict check_stream(block_stream& s, const std::uint8_t* in, std::size_t in_size, bool last,
                            std::size_t* in_used, cpu_level level = chosen_level());

// Checks the rest of a block begun with start_block, to its end, without output: s.produced,
// s.consumed and s.cursor end as decoding would leave them.
decode_verdict check_block(block_stream& s, cpu_level level = chosen_level());
