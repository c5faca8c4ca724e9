// SPDX-License-Identifier: MIT
#include "block_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The most one group can read: a control word and 30 copy tokens, plus the 32 bytes that a
// literal run is moved with.
constexpr std::size_t group_read_max = 4 + 2 * tokens_per_group + 32;

// Every copy stores only within this many bytes of its first byte; a literal run in the fast
// loop stores within 32 bytes of its first.
constexpr std::size_t copy_reach = 48;

// The room a whole group needs in the fast loop: it writes at most group_write_max bytes, and its
// wide stores go at most copy_reach past them. With that much room left before the unpacked
// size, the group also cannot be the one that reaches it, so it needs no stop test.
constexpr std::size_t fast_out_room = group_write_max + copy_reach;

std::uint32_t load_be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Wide moves through byte arrays: a move may carry bytes not yet written, which is fine for
// bytes and stays so, as they are overwritten before anything uses them.
[[gnu::always_inline]] inline void move8(std::uint8_t* to, const std::uint8_t* from)
{
    std::uint8_t v[8];
    std::memcpy(v, from, 8);
    std::memcpy(to, v, 8);
}

[[gnu::always_inline]] inline void move16(std::uint8_t* to, const std::uint8_t* from)
{
    std::uint8_t v[16];
    std::memcpy(v, from, 16);
    std::memcpy(to, v, 16);
}

// Stores the 8-byte pattern repeated over length bytes at out, 16 at a time.
[[gnu::always_inline]] inline void store_fill(std::uint8_t* out, std::uint64_t pattern, std::size_t length)
{
    std::uint8_t wide[16];
    std::memcpy(wide, &pattern, 8);
    std::memcpy(wide + 8, &pattern, 8);
    for (std::size_t i = 0; i < length; i += 16)
        std::memcpy(out + i, wide, 16);
}

// Stores the length (3 to 34) bytes that begin distance bytes back at out, exactly as copying
// them one at a time in ascending order would, also where distance < length. It reads only
// bytes from out - distance on and stores only within copy_reach bytes of out; bytes it reads at
// or past out are only carried into stores that later ones overwrite.
template <std::size_t max_length>
[[gnu::always_inline]] inline void copy_match(std::uint8_t* out, std::size_t distance, std::size_t length)
{
    const std::uint8_t* from = out - distance;
    if (max_length > 32 && distance >= 48) [[likely]] {
        // Moves without a test of the length: each load ends where the first store begins or
        // before, so it neither overlaps a store of this copy nor reads a byte not final.
        move16(out, from);
        move16(out + 16, from + 16);
        move16(out + 32, from + 32);
    } else if (max_length > 16 && distance >= 32) [[likely]] {
        move16(out, from);
        move16(out + 16, from + 16);
        if (max_length > 32 && length > 32)
            move16(out + 32, from + 32);
    } else if (distance >= length) [[likely]] {
        // No byte of the copy is the source of another: one wide move, 8 bytes in window mode 0.
        if constexpr (max_length <= 8) {
            move8(out, from);
        } else {
            move16(out, from);
            if (max_length > 16 && length > 16) {
                move16(out + 16, from + 16);
                if (max_length > 32 && length > 32)
                    move16(out + 32, from + 32);
            }
        }
    } else if (distance >= 16) {
        // Overlapping from here on: each load ends at or before the store it feeds begins.
        for (std::size_t i = 0; i < length; i += 16)
            move16(out + i, from + i);
    } else if (distance >= 8) {
        for (std::size_t i = 0; i < length; i += 8)
            move8(out + i, from + i);
    } else if constexpr (std::endian::native == std::endian::little) {
        // Widen the distance-byte pattern to 8 bytes, then store it at every multiple of the
        // distance that fits in 8. The pattern's bytes were stored just now, so they are loaded
        // a byte at a time: a wider load that spans two stores would wait for both to finish.
        std::uint64_t pattern;
        if (distance == 1) {
            pattern = from[0] * 0x0101010101010101ull;
        } else if (distance == 2) {
            pattern = (from[0] | from[1] << 8) * 0x0001000100010001ull;
        } else {
            pattern = 0;
            for (std::size_t k = 0; k < distance; ++k)
                pattern |= std::uint64_t{from[k]} << (8 * k);
            const unsigned bits = 8 * static_cast<unsigned>(distance);
            pattern |= pattern << bits;
            if (distance < 4)
                pattern |= pattern << (2 * bits);
        }
        if (8 % distance == 0) {
            store_fill(out, pattern, length);  // the pattern repeats every 8 bytes
        } else {
            const std::size_t step = 8 - 8 % distance;
            for (std::size_t i = 0; i < length; i += step)
                std::memcpy(out + i, &pattern, 8);
        }
    } else {
        for (std::size_t i = 0; i < length; ++i)
            out[i] = from[i];
    }
}

// Decodes one whole group at in, in window mode `mode`. The caller has made sure that the group
// cannot read past the block (group_read_max), nor reach the unpacked size or the end of the
// output (fast_out_room), so nothing here needs a bound check or a stop test. While
// check_distance, a copy reaching before base, the first byte of the output, is refused:
// returns false, with in at the token and out before it. Once history_size bytes are out, no
// distance can reach before the first.
template <bool check_distance, unsigned mode>
[[gnu::always_inline]] inline bool decode_group(const std::uint8_t*& in_ref, std::uint8_t*& out_ref,
                                                const std::uint8_t* base)
{
    constexpr std::uint32_t offset_mask = 0x3FFFu >> mode;
    constexpr unsigned length_shift = 14 - mode;
    constexpr std::size_t max_length = (std::size_t{4} << mode) + 2;
    const std::uint8_t* in = in_ref;
    std::uint8_t* out = out_ref;

    // The flags with token k's in bit k - 1: the control word's bits reversed, which is its
    // bytes in stored order with the bits of each byte reversed. The copies are then found
    // lowest bit first, and clearing the lowest bit is the only step one copy waits on.
    std::uint32_t flags = in[0] | in[1] << 8 | in[2] << 16 | std::uint32_t{in[3]} << 24;
    flags = (flags >> 1 & 0x55555555u) | (flags & 0x55555555u) << 1;
    flags = (flags >> 2 & 0x33333333u) | (flags & 0x33333333u) << 2;
    flags = (flags >> 4 & 0x0F0F0F0Fu) | (flags & 0x0F0F0F0Fu) << 4;
    flags &= 0x3FFFFFFFu;  // the mode bits, now bits 31 and 30, are no flags
    in += 4;

    unsigned done = 0;  // tokens decoded
    const std::uint8_t* fill_end = nullptr;  // where the last copy of distance 1 or 2 ended
    std::size_t fill_distance = 0;           // its distance
    std::uint64_t fill = 0;                  // its pattern, as it goes on from fill_end
    while (flags != 0) {
        const auto copy_at = static_cast<unsigned>(__builtin_ctz(flags));  // token copy_at + 1
        // The literals up to it move together, 16 or 32 bytes (the rest is overwritten).
        const unsigned run = copy_at - done;
        move16(out, in);
        if (run > 16) [[unlikely]]
            move16(out + 16, in + 16);
        out += run;
        in += run;
        const std::uint32_t value = in[0] << 8 | in[1];
        const std::size_t distance = (value & offset_mask) + 1;
        if (check_distance && distance > static_cast<std::size_t>(out - base)) [[unlikely]] {
            in_ref = in;
            out_ref = out;
            return false;
        }
        const std::size_t length = (value >> length_shift) + 3;
        if (distance > 2 || std::endian::native != std::endian::little) [[likely]] {
            copy_match<max_length>(out, distance, length);
        } else {
            // A run of one byte or of two alternating bytes, often copy after copy: the pattern
            // is carried from one copy to the next rather than loaded from the bytes just
            // stored, which would make each copy wait for the stores of the one before.
            if (out != fill_end || distance != fill_distance) {
                fill = distance == 1 ? out[-1] * 0x0101010101010101ull
                                     : (out[-2] | out[-1] << 8) * 0x0001000100010001ull;
                fill_distance = distance;
            }
            store_fill(out, fill, length);
            if (distance == 2 && length % 2 == 1)
                fill = fill >> 8 | fill << 56;  // the next byte is the pattern's second
            fill_end = out + length;
        }
        out += length;
        in += 2;
        done = copy_at + 1;
        flags &= flags - 1;
    }
    const unsigned run = tokens_per_group - done;
    move16(out, in);
    move16(out + 16, in + 16);
    in_ref = in + run;
    out_ref = out + run;
    return true;
}

// Decodes the group at in in its own window mode; see decode_group.
template <bool check_distance>
[[gnu::always_inline]] inline bool decode_any_group(const std::uint8_t*& in, std::uint8_t*& out,
                                                    const std::uint8_t* base)
{
    switch (in[3] & 3) {
    case 0:
        return decode_group<check_distance, 0>(in, out, base);
    case 1:
        return decode_group<check_distance, 1>(in, out, base);
    case 2:
        return decode_group<check_distance, 2>(in, out, base);
    default:
        return decode_group<check_distance, 3>(in, out, base);
    }
}

// Stores the length bytes (at most longest_copy) that begin distance bytes back at out, but
// none at or past end; the same as copying them one at a time.
[[gnu::always_inline]] inline std::size_t copy_cut(std::uint8_t* out, std::uint8_t* end, std::size_t distance,
                                                   std::size_t length)
{
    const auto room = static_cast<std::size_t>(end - out);
    if (room >= copy_reach) {
        copy_match<longest_copy>(out, distance, length);
        return length;
    }
    const std::size_t n = std::min(length, room);
    const std::uint8_t* from = out - distance;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = from[i];
    return n;
}

}  // namespace

decode_verdict start_block(block_stream& s, const std::uint8_t* block, std::size_t length)
{
    s = {block, block, block + length, 0, 0};
    if (length < 4)
        return decode_verdict::block_too_short;
    s.unpacked_size = block[0] | block[1] << 8 | block[2] << 16 | std::uint32_t{block[3]} << 24;
    s.cursor = block + 4;
    return s.unpacked_size > 0x7FFFFFFF ? decode_verdict::size_too_large : decode_verdict::ok;
}

decode_verdict decode_chunk(block_stream& s, std::uint8_t* const out_start, std::size_t capacity, std::size_t* written)
{
    const std::uint8_t* const in_end = s.end;
    const std::uint64_t rest = s.unpacked_size - s.produced;
    // Nothing is stored at or past out_end; when the rest of the stream fits, it is where the
    // stream ends, and every group fits in front of it.
    const bool rest_fits = rest <= capacity;
    std::uint8_t* const out_end = out_start + (rest_fits ? rest : capacity);
    const std::uint8_t* in = s.cursor;
    std::uint8_t* out = out_start;
    decode_verdict verdict = decode_verdict::ok;

    // Fast loops, a whole group at a time, while the group can neither read past the block nor
    // store past out_end nor reach the unpacked size.
    const auto room = [&] {
        return static_cast<std::size_t>(in_end - in) >= group_read_max &&
               static_cast<std::size_t>(out_end - out) >= fast_out_room;
    };
    if (s.produced < history_size) {
        const std::uint8_t* const base = out_start - s.produced;  // the first byte produced
        while (room() && static_cast<std::size_t>(out - base) < history_size) {
            if (!decode_any_group<true>(in, out, base)) {
                verdict = decode_verdict::copy_before_start;
                goto done;
            }
        }
    }
    while (room())
        decode_any_group<false>(in, out, nullptr);

    // Careful loop for the rest, a token at a time with every bound checked.
    while (out != out_end) {
        if (!rest_fits && static_cast<std::size_t>(out_end - out) < group_write_max)
            break;  // the next group might not fit: the caller goes on with another chunk
        if (in_end - in < 4) {
            verdict = decode_verdict::packed_data_ends;
            goto done;
        }
        std::uint32_t word = load_be32(in);
        const unsigned mode = word & 3;
        in += 4;
        for (std::size_t k = 0; k < tokens_per_group && out != out_end; ++k, word <<= 1) {
            if (in == in_end) {
                verdict = decode_verdict::packed_data_ends;
                goto done;
            }
            if (word & 0x80000000u) {
                if (in_end - in < 2) {
                    verdict = decode_verdict::packed_data_ends;
                    goto done;
                }
                const std::uint32_t value = in[0] << 8 | in[1];
                const std::size_t distance = (value & (0x3FFFu >> mode)) + 1;
                if (distance > s.produced + static_cast<std::size_t>(out - out_start)) {
                    verdict = decode_verdict::copy_before_start;
                    goto done;
                }
                out += copy_cut(out, out_end, distance, (value >> (14 - mode)) + 3);
                in += 2;
            } else {
                *out++ = *in++;
            }
        }
        // A group cut short by the end of the stream leaves out at out_end: the loop ends.
    }
done:
    // On a fault, in stands at the control word or token at fault; out before that token.
    s.cursor = in;
    s.produced += static_cast<std::size_t>(out - out_start);
    *written = static_cast<std::size_t>(out - out_start);
    return verdict;
}

decode_verdict unpack_whole(block_stream& s, std::uint8_t* out, std::size_t capacity)
{
    if (capacity < s.unpacked_size - s.produced)
        return decode_verdict::output_too_small;
    std::size_t written = 0;
    return decode_chunk(s, out, capacity, &written);
}

const char* verdict_message(decode_verdict verdict)
{
    switch (verdict) {
    case decode_verdict::ok:
        return "ok";
    case decode_verdict::block_too_short:
        return "packed block too short for its header";
    case decode_verdict::size_too_large:
        return "unpacked size is too large";
    case decode_verdict::packed_data_ends:
        return "packed data ends before the unpacked size is reached";
    case decode_verdict::copy_before_start:
        return "copy reaches before the start of the unpacked data";
    case decode_verdict::output_too_small:
        return "output buffer too small";
    }
    return "unknown fault";
}
