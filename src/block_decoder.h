// Decoder for one packed block: a 32-bit little-endian unpacked size, then token groups of one
// big-endian control word (30 flags from bit 31 down, window mode in bits 1..0) and up to 30
// tokens, each a literal byte or a two-byte big-endian copy token.
//
// The decoder is pure: it reads the block, writes the output buffer it is given and returns a
// verdict. It never reads outside the block nor before the output buffer, whatever the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// The output buffer must have this many spare bytes behind its unpacked_size bytes: the last
// copy token may run up to 33 bytes past the size, and the decoder stores in wide chunks.
inline constexpr std::size_t output_slop = 64;

// The largest copy a token can describe (window mode 3) and the most a group can produce.
inline constexpr std::size_t longest_copy = 34;
inline constexpr std::size_t tokens_per_group = 30;

enum class decode_verdict {
    ok,
    block_too_short,    // fewer than the 4 bytes of the unpacked size
    size_too_large,     // the unpacked size has bit 31 set
    packed_data_ends,   // a control word or token lies past the end of the block
    copy_before_start,  // a copy's distance exceeds the bytes produced before it
};

struct block_decoder_state {
    const std::uint8_t* cursor;     // next byte to read; on a fault, the start of what failed
    const std::uint8_t* block_end;  // one past the last byte of the block
    std::uint32_t control_word;     // bit 31 is the flag of the next token
    std::uint32_t offset_mask;      // 0x3FFF >> window mode
    std::uint32_t length_shift;     // 14 - window mode
    std::int32_t unpacked_size;
};

extern block_decoder_state decoder_state;

// Reads the unpacked size and points the cursor behind it.
decode_verdict read_block_header(const std::uint8_t* block, std::size_t block_length);

// Reads the control word at the cursor; the caller has made sure 4 bytes are there.
void load_control_word();

// Decodes from the cursor into output, which holds unpacked_size + output_slop bytes, until the
// bytes produced reach unpacked_size. On ok the first unpacked_size bytes are the unpacked data.
decode_verdict unpack_block(std::uint8_t* output);

// The message for a verdict other than ok, without a line end.
const char* verdict_message(decode_verdict verdict);
