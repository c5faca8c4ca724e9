// SPDX-License-Identifier: MIT
// Decoder for one packed block: a 32-bit little-endian unpacked size, then token groups of one
// big-endian control word (30 flags from bit 31 down, window mode in bits 1..0) and up to 30
// tokens, each a literal byte or a two-byte big-endian copy token.
//
// The decoder is pure and reentrant: it reads the block, writes the output it is given and
// returns a verdict; all its state is the block_stream the caller owns. It never reads outside
// the block nor outside the output and the history before it, whatever the bytes.
#pragma once

#include "decompress/x86/cpu_level.h"
#include "common/format.h"

#include <cstddef>
#include <cstdint>


inline constexpr std::size_t group_write_max = tokens_per_group * longest_copy;

// decode_chunk decodes whole groups only; a chunk of this many bytes always holds the next one.
inline constexpr std::size_t min_chunk = group_write_max;
static_assert(TROVIK_MIN_CHUNK == min_chunk, "the header's least chunk is the most one group stores");
static_assert(TROVIK_LONGEST_COPY == longest_copy);
// The decoder's record keeps its size and layout for all of libtrovik.so.1.
static_assert(sizeof(void*) != 8 || sizeof(trovik_decoder) == 128);

enum class decode_verdict {
    ok,
    block_too_short,    // fewer than the 4 bytes of the unpacked size
    size_too_large,     // the unpacked size has bit 31 set
    packed_data_ends,   // a control word or token lies past the end of the block
    copy_before_start,  // a copy's distance exceeds the bytes produced before it
    output_too_small,   // the output cannot hold the rest of the unpacked data
};

// One block being decoded; plain data, owned by the caller. Between calls the cursor stands at
// a control word (or at the end of the stream), so nothing of a group is carried over. A data
// fault stays in s.fault: every later call returns it and does nothing else.
using block_stream = trovik_decoder;

// How a block_stream's block comes (its stream_state).
enum : std::uint8_t { not_begun = 0, in_memory = 1, streamed_header = 2, streamed = 3 };

// The verdict of a fault kept in a block_stream (ok for none).
decode_verdict verdict_of_fault(int fault);

// Whether a verdict is a fault of the data, which stays with the stream.
inline bool is_data_fault(decode_verdict verdict)
{
    return verdict != decode_verdict::ok && verdict != decode_verdict::output_too_small;
}

// Reads the block header: the stream is set up to decode from behind it. block_too_short when
// length < 4 (cursor at block); size_too_large when the size has bit 31 set (cursor behind it).
decode_verdict start_block(block_stream& s, const std::uint8_t* block, std::size_t length);

// Decodes into out[0, capacity) and sets *written to the bytes stored there. It stops at a group
// boundary when the next group might not fit in what is left of out (a capacity of min_chunk or
// more always makes progress), or at the end of the stream: s.produced == s.unpacked_size.
// When s.produced > 0, the min(s.produced, history_size) bytes before out must be the last bytes
// produced (the caller carries them from chunk to chunk); copies read them there.
// Stores only within out[0, capacity); reads only the block and out - min(produced, history_size)
// up to out + capacity. On a fault, *written counts the bytes before the token at fault.
// output_too_small, with nothing stored, when the rest does not fit and the next group might not.
// level: the loops to run (the tests try each); by default the fastest this processor runs.
decode_verdict decode_chunk(block_stream& s, std::uint8_t* out, std::size_t capacity, std::size_t* written,
                            cpu_level level = chosen_level());

// Decodes the whole rest of the stream into out, which holds capacity >= s.unpacked_size -
// s.produced bytes: no spare room is needed. On ok, s.produced == s.unpacked_size. (Given less
// room it is decode_chunk, and stops where the next group might not fit.)
decode_verdict unpack_whole(block_stream& s, std::uint8_t* out, std::size_t capacity, cpu_level level = chosen_level());

// Decodes whole groups from in while a group can neither read past in_end nor store past out_end;
// produced is the count of bytes before out, which hold the last min(produced, history_size) of
// them. Leaves in at the next control word and out behind the last byte stored; false when a
// copy reaches before the first byte, with in at that token and out before it. Stores up to 48
// bytes past out (within out_end), to be overwritten.
bool decode_fast(const std::uint8_t*& in, const std::uint8_t* in_end, std::uint8_t*& out, std::uint8_t* out_end,
                 std::uint64_t produced, cpu_level level);

// The input a group in decode_fast may read (its 64 bytes and the 32-byte literal move behind
// them), and the output room it needs (its most, and the 48 bytes a copy's moves may store).
inline constexpr std::size_t fast_in_room = 4 + 2 * tokens_per_group + 32;
inline constexpr std::size_t fast_out_room = group_write_max + 48;

// The most bytes a block of block_size bytes can unpack to (at most largest_unpacked_size).
std::size_t unpack_bound(std::size_t block_size);

// The message for a verdict other than ok, without a line end.
const char* verdict_message(decode_verdict verdict);

// The C API's result code for a verdict.
int result_of(decode_verdict verdict);
