#include "reference_decoder.h"

decode_verdict reference_unpack_block(std::uint8_t* output, std::size_t* produced)
{
    block_decoder_state& s = decoder_state;
    const std::size_t size = static_cast<std::uint32_t>(s.unpacked_size);
    std::uint8_t* out = output;
    unsigned tokens_left = 0;

    // A size of 0 needs no token: nothing is read.
    *produced = 0;
    while (static_cast<std::size_t>(out - output) < size) {
        *produced = static_cast<std::size_t>(out - output);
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
    *produced = static_cast<std::size_t>(out - output);
    return decode_verdict::ok;
}

