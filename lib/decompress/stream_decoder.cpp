// SPDX-License-Identifier: MIT
#include "decompress/stream_decoder.h"

#include "decompress/group_loops.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr std::size_t copy_token_size = 2;

// Where one call stands in its piece and its output.
struct cursor_pair {
    const std::uint8_t* in;
    const std::uint8_t* in_end;
    std::uint64_t out;    // bytes stored (or, checking, counted) by this call
    std::uint64_t limit;  // where this call's output must stop: the stream's end or the room's
};

// The next n (1 to 4) bytes of the stream, from what is held and then from the piece. When the
// piece holds the rest of them, they go to bytes and true is returned; nothing is taken until
// take() says so. Otherwise what the piece has is held for the next one, and false returned.
class next_bytes {
public:
    next_bytes(block_stream& s, cursor_pair& c) : s_(s), c_(c) {}

    bool peek(std::size_t n, std::uint8_t* bytes)
    {
        // At most 3 bytes are held (part of a header, control word or token); taken modulo 4,
        // a record that the caller damaged cannot make this store outside stream_bytes.
        const std::size_t held = s_.stream_held % control_word_size;
        const auto avail = static_cast<std::size_t>(c_.in_end - c_.in);
        if (held + avail < n) {
            // Fewer than n (at most 4) bytes, one at a time: an empty piece may be null.
            for (std::size_t i = 0; i < avail && i < control_word_size; ++i)
                s_.stream_bytes[held + i] = c_.in[i];
            s_.stream_held = static_cast<std::uint8_t>(held + avail);
            c_.in = c_.in_end;
            return false;
        }
        std::memcpy(bytes, s_.stream_bytes, held);
        std::memcpy(bytes + held, c_.in, n - held);
        return true;
    }

    // Takes the n bytes that peek gave.
    void take(std::size_t n)
    {
        c_.in += n - s_.stream_held;
        s_.stream_held = 0;
        s_.consumed += n;
    }

private:
    block_stream& s_;
    cursor_pair& c_;
};

std::uint32_t load_be32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Whole groups counted in one sweep while they lie in the piece, cannot reach the call's limit
// and no copy can reach before the first byte (history_size bytes are out).
void check_fast(block_stream& s, cursor_pair& c, cpu_level level)
{
    if (s.produced + c.out < history_size)
        return;
    const std::uint8_t* const from = c.in;
    c.out += check_groups(c.in, c.in_end, c.limit - c.out, level);
    s.consumed += static_cast<std::uint64_t>(c.in - from);
}

// Copies length bytes from distance back, one at a time (it may overlap), none past limit.
std::size_t copy_bytes(std::uint8_t* out, std::size_t distance, std::size_t length, std::uint64_t room)
{
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, room));
    const std::uint8_t* from = out - distance;
    for (std::size_t i = 0; i < n; ++i)
        out[i] = from[i];
    return n;
}

decode_verdict fault(block_stream& s, decode_verdict verdict)
{
    s.fault = result_of(verdict);
    return verdict;
}

// The one loop of decoding and checking (store false: out is not used, nothing is stored).
template <bool store>
decode_verdict run(block_stream& s, const std::uint8_t* in, std::size_t in_size, bool last, std::size_t* in_used,
                   std::uint8_t* out, std::size_t capacity, std::size_t* written, cpu_level level)
{
    *in_used = 0;
    if (written != nullptr)
        *written = 0;
    if (s.fault != TROVIK_OK)
        return verdict_of_fault(s.fault);
    cursor_pair c{in, in + in_size, 0, 0};
    next_bytes next(s, c);
    decode_verdict verdict = decode_verdict::ok;
    bool room_short = false;  // stopped before a token that does not fit in what is left of out
    std::uint8_t bytes[4];
    if (s.stream_state == streamed_header) {
        if (next.peek(block_header_size, bytes)) {
            next.take(block_header_size);
            s.stream_state = streamed;
            s.unpacked_size = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24;
            if (s.unpacked_size > largest_unpacked_size)
                verdict = fault(s, decode_verdict::size_too_large);
        } else if (last) {
            verdict = fault(s, decode_verdict::block_too_short);
        }
    }
    if (s.stream_state != streamed_header && verdict == decode_verdict::ok) {
        const std::uint64_t rest = s.unpacked_size - s.produced;
        // Checking, or with room for the rest, the limit is the stream's end; else the room's.
        const bool rest_fits = !store || rest <= capacity;
        c.limit = rest_fits ? rest : capacity;
        for (;;) {
            if (rest_fits && c.out == c.limit)
                break;  // the end of the stream
            if (s.stream_tokens == 0) {
                if (s.stream_held == 0) {
                    // Whole groups where the piece and the room hold them.
                    const std::uint8_t* const from = c.in;
                    if constexpr (store) {
                        std::uint8_t* o = out + c.out;
                        const bool ok = decode_fast(c.in, c.in_end, o, out + c.limit, s.produced + c.out, level);
                        s.consumed += static_cast<std::uint64_t>(c.in - from);
                        c.out = static_cast<std::uint64_t>(o - out);
                        if (!ok) {
                            verdict = fault(s, decode_verdict::copy_before_start);
                            break;
                        }
                    } else {
                        check_fast(s, c, level);
                    }
                }
                if (!rest_fits && c.out == c.limit) {
                    room_short = true;
                    break;
                }
                if (!next.peek(control_word_size, bytes)) {
                    if (last)
                        verdict = fault(s, decode_verdict::packed_data_ends);
                    break;
                }
                next.take(control_word_size);
                s.stream_word = load_be32(bytes);
                s.stream_tokens = tokens_per_group;
            }
            // Token k (0 to 29) of the group has its flag in bit 31 - k.
            const std::uint32_t word = s.stream_word;
            const unsigned mode = word & 3;
            if (word >> (s.stream_tokens + 1) & 1) {
                if (!next.peek(copy_token_size, bytes)) {
                    if (last)
                        verdict = fault(s, decode_verdict::packed_data_ends);
                    break;
                }
                const std::uint32_t value = bytes[0] << 8 | bytes[1];
                const std::size_t distance = (value & (0x3FFFu >> mode)) + 1;
                const std::size_t length = (value >> (14 - mode)) + shortest_copy;
                if (!rest_fits && c.limit - c.out < length) {
                    room_short = true;
                    break;
                }
                if (distance > s.produced + c.out) {
                    verdict = fault(s, decode_verdict::copy_before_start);
                    break;
                }
                if constexpr (store)
                    c.out += copy_bytes(out + c.out, distance, length, c.limit - c.out);
                else
                    c.out += std::min<std::uint64_t>(length, c.limit - c.out);
                next.take(copy_token_size);
            } else {
                if (!rest_fits && c.out == c.limit) {
                    room_short = true;
                    break;
                }
                if (!next.peek(1, bytes)) {
                    if (last)
                        verdict = fault(s, decode_verdict::packed_data_ends);
                    break;
                }
                if constexpr (store)
                    out[c.out] = bytes[0];
                ++c.out;
                next.take(1);
            }
            --s.stream_tokens;
        }
    }
    s.produced += c.out;
    *in_used = static_cast<std::size_t>(c.in - in);
    if (written != nullptr)
        *written = static_cast<std::size_t>(c.out);
    if (verdict == decode_verdict::ok && room_short && *in_used == 0 && c.out == 0)
        verdict = decode_verdict::output_too_small;
    return verdict;
}

}  // namespace

void start_stream(block_stream& s)
{
    s = block_stream{};
    s.stream_state = streamed_header;
}

bool stream_finished(const block_stream& s)
{
    return s.fault == TROVIK_OK && s.stream_state != streamed_header && s.stream_state != not_begun &&
           s.produced == s.unpacked_size;
}

decode_verdict decode_stream(block_stream& s, const std::uint8_t* in, std::size_t in_size, bool last,
                             std::size_t* in_used, std::uint8_t* out, std::size_t capacity, std::size_t* written,
                             cpu_level level)
{
    return run<true>(s, in, in_size, last, in_used, out, capacity, written, level);
}

decode_verdict check_stream(block_stream& s, const std::uint8_t* in, std::size_t in_size, bool last,
                            std::size_t* in_used, cpu_level level)
{
    return run<false>(s, in, in_size, last, in_used, nullptr, 0, nullptr, level);
}

decode_verdict check_block(block_stream& s, cpu_level level)
{
    // A block in memory stands at a control word between calls: the same walk over the rest of
    // it as one last piece.
    std::size_t used = 0;
    const decode_verdict verdict = check_stream(s, s.cursor, static_cast<std::size_t>(s.end - s.cursor), true, &used, level);
    s.cursor = s.block + s.consumed;
    return verdict;
}
