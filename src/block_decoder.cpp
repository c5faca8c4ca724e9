#include "block_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

block_decoder_state decoder_state;

namespace {

// The most one group can read (a control word and 30 copy tokens) plus the 32 bytes that a
// literal run is moved with, and the most one group can write.
constexpr std::size_t group_read_max = 4 + 2 * tokens_per_group + 32;
constexpr std::size_t group_write_max = tokens_per_group * longest_copy;

// Every copy stores at most this far past its last byte; literal runs in the fast loop store 32.
constexpr std::size_t copy_overrun = 15;
static_assert(longest_copy - 1 + copy_overrun < output_slop, "the last copy must fit the spare room");

std::uint32_t load_be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

void move8(std::uint8_t* to, const std::uint8_t* from)
{
    std::uint64_t v;
    std::memcpy(&v, from, 8);
    std::memcpy(to, &v, 8);
}

void move16(std::uint8_t* to, const std::uint8_t* from)
{
    std::uint8_t v[16];
    std::memcpy(v, from, 16);
    std::memcpy(to, v, 16);
}

// Stores the length (3 to 34) bytes that begin distance bytes back at out, exactly as copying
// them one at a time in ascending order would, also where distance < length. It reads only
// bytes from out - distance on, stores at most copy_overrun bytes past out + length, and reads
// bytes at or past out only where they are masked away.
void copy_match(std::uint8_t* out, std::size_t distance, std::size_t length)
{
    const std::uint8_t* from = out - distance;
    if (distance >= 16) {
        // Each 16-byte load ends at or before the store it feeds begins: the bytes are final.
        move16(out, from);
        if (length > 16) {
            move16(out + 16, from + 16);
            if (length > 32)
                move16(out + 32, from + 32);
        }
    } else if (distance >= 8) {
        for (std::size_t i = 0; i < length; i += 8)
            move8(out + i, from + i);
    } else if constexpr (std::endian::native == std::endian::little) {
        // Widen the distance-byte pattern to 8 bytes, then store it at every multiple of the
        // distance that fits in 8 (distance 1 becomes a fill).
        std::uint64_t pattern;
        std::memcpy(&pattern, from, 8);
        const unsigned bits = 8 * static_cast<unsigned>(distance);
        pattern &= (std::uint64_t{1} << bits) - 1;
        pattern |= pattern << bits;
        if (distance < 4)
            pattern |= pattern << (2 * bits);
        if (distance < 2)
            pattern |= pattern << (4 * bits);
        const std::size_t step = 8 - 8 % distance;
        for (std::size_t i = 0; i < length; i += step)
            std::memcpy(out + i, &pattern, 8);
    } else {
        for (std::size_t i = 0; i < length; ++i)
            out[i] = from[i];
    }
}

}  // namespace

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
    const std::uint32_t word = load_be32(decoder_state.cursor);
    const std::uint32_t mode = word & 3;
    decoder_state.cursor += 4;
    decoder_state.control_word = word;
    decoder_state.offset_mask = 0x3FFFu >> mode;
    decoder_state.length_shift = 14 - mode;
}

decode_verdict unpack_block(std::uint8_t* output)
{
    block_decoder_state& s = decoder_state;
    const std::uint8_t* const in_end = s.block_end;
    std::uint8_t* const out_end = output + static_cast<std::uint32_t>(s.unpacked_size);
    const std::uint8_t* in = s.cursor;
    std::uint8_t* out = output;

    // Fast loop, a whole group at a time. It runs while the group cannot read past the block
    // (at most group_read_max bytes) nor reach the unpacked size (at most group_write_max
    // bytes), so it needs neither bound checks nor stop tests; wide stores land in the room
    // between the group's end and out_end + output_slop.
    while (static_cast<std::size_t>(in_end - in) >= group_read_max &&
           static_cast<std::size_t>(out_end - out) > group_write_max) {
        const std::uint32_t word = load_be32(in);
        in += 4;
        const unsigned mode = word & 3;
        const std::uint32_t offset_mask = 0x3FFFu >> mode;
        const unsigned length_shift = 14 - mode;
        std::uint32_t flags = word & ~3u;  // token k's flag in bit 32 - k; the mode bits cleared
        unsigned left = tokens_per_group;
        for (;;) {
            // The literals up to the next copy move together (32 bytes; the rest is overwritten).
            const unsigned run = std::min<unsigned>(static_cast<unsigned>(std::countl_zero(flags)), left);
            move16(out, in);
            move16(out + 16, in + 16);
            out += run;
            in += run;
            left -= run;
            if (left == 0)
                break;
            flags <<= run;  // run < left <= 30
            const std::uint32_t value = in[0] << 8 | in[1];
            const std::size_t distance = (value & offset_mask) + 1;
            if (distance > static_cast<std::size_t>(out - output)) {
                s.cursor = in;
                return decode_verdict::copy_before_start;
            }
            const std::size_t length = (value >> length_shift) + 3;
            copy_match(out, distance, length);
            out += length;
            in += 2;
            flags <<= 1;
            if (--left == 0)
                break;
        }
    }

    // Careful loop for the rest, a token at a time with every bound checked. The groups so far
    // were whole, so a control word comes first.
    s.cursor = in;
    unsigned tokens_left = 0;
    while (out < out_end) {
        if (tokens_left == 0) {
            if (in_end - s.cursor < 4)
                return decode_verdict::packed_data_ends;
            load_control_word();
            tokens_left = tokens_per_group;
        }
        const std::uint8_t* token = s.cursor;
        if (token == in_end)
            return decode_verdict::packed_data_ends;
        if (s.control_word & 0x80000000u) {
            if (in_end - token < 2)
                return decode_verdict::packed_data_ends;
            const std::uint32_t value = token[0] << 8 | token[1];
            const std::size_t distance = (value & s.offset_mask) + 1;
            if (distance > static_cast<std::size_t>(out - output))
                return decode_verdict::copy_before_start;
            const std::size_t length = (value >> s.length_shift) + 3;
            copy_match(out, distance, length);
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
