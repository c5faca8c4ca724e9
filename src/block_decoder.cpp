#include "block_decoder.h"

block_decoder_state decoder_state;

decode_verdict read_block_header(const std::uint8_t* block, std::size_t block_length)
{
    decoder_state.cursor = block;
    decoder_state.block_end = block + block_length;
    if (block_length < 4)
        return decode_verdict::block_too_short;
    const std::uint32_t size = block[0] | block[1] << 8 | block[2] << 16 | std::uint32_t{block[3]} << 24;
    decoder_state.unpacked_size = static_cast<std::int32_t>(size);
    decoder_state.cursor = block + 4;
    if (size > 0x7FFFFFFF)
        return decode_verdict::size_too_large;
    return decode_verdict::ok;
}

void load_control_word()
{
    const std::uint8_t* p = decoder_state.cursor;
    const std::uint32_t word = std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
    const std::uint32_t mode = word & 3;
    decoder_state.cursor = p + 4;
    decoder_state.control_word = word;
    decoder_state.offset_mask = 0x3FFFu >> mode;
    decoder_state.length_shift = 14 - mode;
}

decode_verdict unpack_block(std::uint8_t* output)
{
    block_decoder_state& s = decoder_state;
    const std::size_t size = static_cast<std::uint32_t>(s.unpacked_size);
    std::uint8_t* out = output;
    unsigned tokens_left = 0;

    // A size of 0 needs no token: nothing is read.
    while (static_cast<std::size_t>(out - output) < size) {
        if (tokens_left == 0) {
            if (s.block_end - s.cursor < 4)
                return decode_verdict::packed_data_ends;
            load_control_word();
            tokens_left = tokens_per_group;
        }
        const std::uint8_t* token = s.cursor;
        if (token == s.block_end)
            return decode_verdict::packed_data_ends;
        if (s.control_word & 0x80000000u) {
            if (s.block_end - token < 2)
                return decode_verdict::packed_data_ends;
            const std::uint32_t value = token[0] << 8 | token[1];
            const std::size_t distance = (value & s.offset_mask) + 1;
            const std::size_t length = (value >> s.length_shift) + 3;
            if (distance > static_cast<std::size_t>(out - output))
                return decode_verdict::copy_before_start;
            // Byte by byte, ascending: with a distance below the length the copy repeats a
            // pattern, each byte serving as the source of a later one.
            const std::uint8_t* from = out - distance;
            for (std::size_t i = 0; i < length; ++i)
                out[i] = from[i];
            out += length;
            s.cursor = token + 2;
        } else {
            *out++ = *token;
            s.cursor = token + 1;
        }
        --tokens_left;
        s.control_word <<= 1;
    }
    return decode_verdict::ok;
}

const char* verdict_message(decode_verdict verdict)
{
    switch (verdict) {
    case decode_verdict::ok:
        return "ok";
    case decode_verdict::block_too_short:
        return "packed block too short for its header";
    case decode_verdict::size_too_large:
        return "unpacked size too large";
    case decode_verdict::packed_data_ends:
        return "packed data ends before the unpacked size is reached";
    case decode_verdict::copy_before_start:
        return "copy reaches before the start of the unpacked data";
    }
    return "unknown fault";
}
