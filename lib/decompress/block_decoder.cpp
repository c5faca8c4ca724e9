// SPDX-License-Identifier: MIT
#include "decompress/block_decoder.h"

#include "decompress/group_loops.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// The most one group can read: a control word and 30 copy tokens, plus the 32 bytes that a
// literal run is moved with.
constexpr std::size_t group_read_max = fast_in_room;

// Every copy stores only within this many bytes of its first byte; a literal run in the fast
// loop stores within 32 bytes of its first.
constexpr std::size_t copy_reach = 48;

// The room a whole group needs in the fast loop: it writes at most group_write_max bytes, and its
// wide stores go at most copy_reach past them. With that much room left before the unpacked
// size, the group also cannot be the one that reaches it, so it needs no stop test.
static_assert(fast_out_room == group_write_max + copy_reach);

// A copy token in one load.
[[gnu::always_inline]] inline std::uint32_t load_be16(const std::uint8_t* p)
{
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap16(v);
    return v;
}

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

// The largest multiple of a distance (1 to 7) that fits in 8: a pattern widened to 8 bytes is
// stored that far apart.
constexpr std::uint8_t pattern_step[8] = {0, 8, 8, 6, 8, 5, 6, 7};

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
        const std::size_t step = pattern_step[distance];
        if (step == 8) {
            store_fill(out, pattern, length);  // the pattern repeats every 8 bytes
        } else {
            for (std::size_t i = 0; i < length; i += step)
                std::memcpy(out + i, &pattern, 8);
        }
    } else {
        for (std::size_t i = 0; i < length; ++i)
            out[i] = from[i];
    }
}

// The 8 bytes that end at `end` in the output, the last in the top byte (little-endian), carried
// in a register from one short-distance copy to the next, so that such a copy does not load
// what the copies just before it stored: a load that spans several stores still in flight
// waits for all of them to finish.
struct recent_bytes {
    const std::uint8_t* end = nullptr;
    std::uint64_t bytes = 0;
};

__extension__ typedef unsigned __int128 u128;

// The 8 bytes that end n (0 to 8) bytes after those of low, when high holds the 8 that follow.
[[gnu::always_inline]] inline std::uint64_t shift_in(std::uint64_t low, std::uint64_t high, std::size_t n)
{
    return static_cast<std::uint64_t>((u128{high} << 64 | low) >> (8 * n));
}

// A pattern of distance bytes (1 to 7, in the low bytes) times this repeats it over 8 bytes.
constexpr std::uint64_t repeat_pattern[8] = {0,
                                             0x0101010101010101ull,
                                             0x0001000100010001ull,
                                             0x0001000001000001ull,
                                             0x0000000100000001ull,
                                             0x0000010000000001ull,
                                             0x0001000000000001ull,
                                             0x0100000000000001ull};

// A copy of distance 1 to 7 (the length 3 to 34) made from before, the bytes before out (the
// last in the top byte; the top known of them are valid, at least distance), rather than from
// memory. Stores only within copy_reach bytes of out, the same bytes as copying one at a time,
// and leaves in last the 8 bytes before its end when it can tell them.
[[gnu::always_inline]] inline void copy_short(std::uint8_t* out, std::uint64_t before, std::size_t known,
                                              std::size_t distance, std::size_t length, recent_bytes& last)
{
    const std::uint64_t seed = before >> (64 - 8 * distance);  // the distance bytes before out
    if (length <= distance) {
        std::memcpy(out, &seed, 8);
        last = {known + length >= 8 ? out + length : nullptr,
                before >> (8 * length) | seed << (64 - 8 * length)};  // length 3 to 7
        return;
    }
    const std::uint64_t pattern = seed * repeat_pattern[distance];
    const std::size_t step = pattern_step[distance];
    if (step == 8) {
        store_fill(out, pattern, length);
        // Its last 8 bytes: the pattern turned by the length, as it repeats every 8 bytes.
        last = {known + length >= 8 ? out + length : nullptr,
                length <= 8 ? shift_in(before, pattern, length) : std::rotr(pattern, static_cast<int>(8 * (length % 8)))};
    } else {
        for (std::size_t i = 0; i < length; i += step)
            std::memcpy(out + i, &pattern, 8);
        last = {length <= 8 && known + length >= 8 ? out + length : nullptr,
                shift_in(before, pattern, length <= 8 ? length : 0)};
    }
}

// The common copy: when the distance allows, it is made in wide moves with no test of the
// length, and copy_wide returns true. One move in modes 0 and 1, where no byte of the copy is
// the source of another; in modes 2 and 3 the mode's longest copy in 16-byte moves, which a
// distance of 16 or more allows: each load ends at or before the end of the store before it, so
// it reads only bytes already final, as copying one at a time would leave them.
template <unsigned mode>
[[gnu::always_inline]] inline bool copy_wide(std::uint8_t* out, std::size_t distance, std::size_t length)
{
    if (mode <= 1 ? distance < length : distance < 16)
        return false;
    const std::uint8_t* from = out - distance;
    if constexpr (mode == 0) {
        move8(out, from);
    } else {
        move16(out, from);
        if constexpr (mode >= 2)
            move16(out + 16, from + 16);
        if constexpr (mode == 3)
            move16(out + 32, from + 32);
    }
    return true;
}

#if defined(__x86_64__)
// Groups of copies only, with byte shuffles (SSSE3, taken when the processor has it): the bytes
// of a short copy, and the 8 bytes before out after it, are all bytes of the 8 before it, so
// each is one shuffle of the register that holds those, and the register is the only thing one
// copy waits on from the one before.

// Where byte k of the sequence "8 bytes before a copy of distance d, then the copy" comes from
// among the first 8: the copy repeats the last d of them.
constexpr std::uint8_t source_of(std::size_t k, std::size_t d)
{
    return static_cast<std::uint8_t>(k < 8 ? k : 8 - d + (k - 8) % d);
}

// For a copy of distance d and length L, entry[d][L] holds the shuffles for its first 16 bytes
// and for the 8 bytes before its end; more[d] those for its bytes 16 to 47. (The length runs to
// 63 so that an entry is found with shifts.)
struct shuffle_entry {
    std::array<std::uint8_t, 16> copy;
    std::array<std::uint8_t, 16> after;
};

struct shuffle_tables {
    std::array<std::array<shuffle_entry, 64>, 8> entry{};
    std::array<std::array<std::array<std::uint8_t, 16>, 2>, 8> more{};
};

constexpr shuffle_tables make_shuffle_tables()
{
    shuffle_tables t;
    for (std::size_t d = 1; d < 8; ++d) {
        for (std::size_t length = 3; length <= longest_copy; ++length)
            for (std::size_t j = 0; j < 16; ++j) {
                t.entry[d][length].copy[j] = source_of(8 + j, d);
                t.entry[d][length].after[j] = j < 8 ? source_of(length + j, d) : 0x80;  // 0x80: a zero
            }
        for (std::size_t p = 0; p < 2; ++p)
            for (std::size_t j = 0; j < 16; ++j)
                t.more[d][p][j] = source_of(24 + 16 * p + j, d);
    }
    return t;
}

constexpr shuffle_tables shuffles = make_shuffle_tables();

[[gnu::always_inline]] __attribute__((target("ssse3"))) inline __m128i shuffle(__m128i bytes,
                                                                              const std::array<std::uint8_t, 16>& control)
{
    return _mm_shuffle_epi8(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(control.data())));
}

// The loop of decode_group over a group of copies only (see there), in and out past its
// control word. Short copies are made from the register of the 8 bytes before out.
template <bool check_distance, unsigned mode>
__attribute__((target("ssse3"))) bool decode_copies_ssse3(const std::uint8_t*& in_ref, std::uint8_t*& out_ref,
                                                           const std::uint8_t* in, std::uint8_t* out,
                                                           const std::uint8_t* base, recent_bytes& last)
{
    constexpr std::uint32_t offset_mask = 0x3FFFu >> mode;
    constexpr unsigned length_shift = 14 - mode;
    constexpr std::size_t max_length = (std::size_t{4} << mode) + 2;
    __m128i recent = _mm_cvtsi64_si128(static_cast<long long>(last.bytes));
    bool fresh = out == last.end;
    for (std::size_t k = 0; k < tokens_per_group; ++k) {
        const std::uint32_t value = load_be16(in);
        const std::size_t distance = (value & offset_mask) + 1;
        if (check_distance && distance > static_cast<std::size_t>(out - base)) [[unlikely]] {
            in_ref = in;
            out_ref = out;
            last = {fresh ? out : nullptr, static_cast<std::uint64_t>(_mm_cvtsi128_si64(recent))};
            return false;
        }
        const std::size_t length = (value >> length_shift) + 3;
        if (distance < 8 && (fresh || !check_distance || out - base >= 8)) [[likely]] {
            if (!fresh)
                recent = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out - 8));
            const shuffle_entry& e = shuffles.entry[distance][length];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), shuffle(recent, e.copy));
            if (max_length > 16 && length > 16) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), shuffle(recent, shuffles.more[distance][0]));
                if (max_length > 32 && length > 32)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), shuffle(recent, shuffles.more[distance][1]));
            }
            recent = shuffle(recent, e.after);
            fresh = true;
        } else {
            if (!copy_wide<mode>(out, distance, length))
                copy_match<max_length>(out, distance, length);
            fresh = false;
        }
        out += length;
        in += 2;
    }
    last = {fresh ? out : nullptr, static_cast<std::uint64_t>(_mm_cvtsi128_si64(recent))};
    in_ref = in;
    out_ref = out;
    return true;
}
#endif

// Whether the processor has SSSE3's byte shuffles, asked once per process.
bool has_ssse3()
{
#if defined(__x86_64__)
    static const bool ssse3 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return ssse3;
#else
    return false;
#endif
}

// Decodes one whole group at in, in window mode `mode`. The caller has made sure that the group
// cannot read past the block (group_read_max), nor reach the unpacked size or the end of the
// output (fast_out_room), so nothing here needs a bound check or a stop test. While
// check_distance, a copy reaching before base, the first byte of the output, is refused:
// returns false, with in at the token and out before it. Once history_size bytes are out, no
// distance can reach before the first.
template <bool check_distance, unsigned mode>
[[gnu::always_inline]] inline bool decode_group(const std::uint8_t*& in_ref, std::uint8_t*& out_ref,
                                                const std::uint8_t* base, recent_bytes& last,
                                                [[maybe_unused]] bool ssse3)  // used on x86-64 alone
{
    constexpr std::uint32_t offset_mask = 0x3FFFu >> mode;
    constexpr unsigned length_shift = 14 - mode;
    constexpr std::size_t max_length = (std::size_t{4} << mode) + 2;
    constexpr bool little_endian = std::endian::native == std::endian::little;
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

#if defined(__x86_64__)
    // Copies only: no literal moves, and runs of short copies made in the register.
    if (flags == 0x3FFFFFFFu && ssse3) [[unlikely]]
        return decode_copies_ssse3<check_distance, mode>(in_ref, out_ref, in, out, base, last);
#endif

    unsigned done = 0;  // tokens decoded
    while (flags != 0) {
        const auto copy_at = static_cast<unsigned>(__builtin_ctz(flags));  // token copy_at + 1
        // The literals up to it move together, 16 or 32 bytes (the rest is overwritten).
        const unsigned run = copy_at - done;
        move16(out, in);
        if (run > 16) [[unlikely]]
            move16(out + 16, in + 16);
        out += run;
        in += run;
        const std::uint32_t value = load_be16(in);
        const std::size_t distance = (value & offset_mask) + 1;
        if (check_distance && distance > static_cast<std::size_t>(out - base)) [[unlikely]] {
            in_ref = in;
            out_ref = out;
            return false;
        }
        const std::size_t length = (value >> length_shift) + 3;
        if (copy_wide<mode>(out, distance, length)) [[likely]] {
        } else if (little_endian && distance <= 2) {
            // A run of one byte or of two alternating bytes, often copy after copy: the pattern
            // goes on from the register rather than from the bytes just stored, which would make
            // each copy wait for the stores of the one before. Byte loads otherwise: each lies
            // within one store, so it need not wait for the store to finish.
            if (out == last.end)
                copy_short(out, last.bytes, 8, distance, length, last);
            else if (distance == 1)
                copy_short(out, std::uint64_t{out[-1]} << 56, 1, distance, length, last);
            else
                copy_short(out, std::uint64_t(out[-2] | out[-1] << 8) << 48, 2, distance, length, last);
        } else {
            copy_match<max_length>(out, distance, length);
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
                                                    const std::uint8_t* base, recent_bytes& last, bool ssse3)
{
    switch (in[3] & 3) {
    case 0:
        return decode_group<check_distance, 0>(in, out, base, last, ssse3);
    case 1:
        return decode_group<check_distance, 1>(in, out, base, last, ssse3);
    case 2:
        return decode_group<check_distance, 2>(in, out, base, last, ssse3);
    default:
        return decode_group<check_distance, 3>(in, out, base, last, ssse3);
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

decode_verdict verdict_of_fault(int fault)
{
    switch (fault) {
    case TROVIK_BLOCK_TOO_SHORT:
        return decode_verdict::block_too_short;
    case TROVIK_SIZE_TOO_LARGE:
        return decode_verdict::size_too_large;
    case TROVIK_DATA_ENDS:
        return decode_verdict::packed_data_ends;
    case TROVIK_COPY_BEFORE_START:
        return decode_verdict::copy_before_start;
    default:
        return decode_verdict::ok;
    }
}

decode_verdict start_block(block_stream& s, const std::uint8_t* block, std::size_t length)
{
    s = block_stream{};
    s.stream_state = in_memory;
    s.block = block;
    s.cursor = block;
    s.end = block + length;
    if (length < 4) {
        s.fault = TROVIK_BLOCK_TOO_SHORT;
        return decode_verdict::block_too_short;
    }
    s.unpacked_size = block[0] | block[1] << 8 | block[2] << 16 | std::uint32_t{block[3]} << 24;
    s.cursor = block + 4;
    s.consumed = 4;
    if (s.unpacked_size > largest_unpacked_size) {
        s.fault = TROVIK_SIZE_TOO_LARGE;
        return decode_verdict::size_too_large;
    }
    return decode_verdict::ok;
}

bool decode_fast(const std::uint8_t*& in, const std::uint8_t* in_end, std::uint8_t*& out, std::uint8_t* out_end,
                 std::uint64_t produced, cpu_level level)
{
    // Where no group fits, nothing is done, nor is the first byte's place (out - produced) worked
    // out: an output of no room may be null, with no history before it, and null - produced is
    // no pointer. One test a call; the loops' own tests are the same and stay as they are.
    if (static_cast<std::size_t>(out_end - out) < fast_out_room || static_cast<std::size_t>(in_end - in) < group_read_max) [[unlikely]]
        return true;
#if defined(__x86_64__)
    if (level == cpu_level::avx2)
        return decode_fast_avx2(in, in_end, out, out_end, produced);
#endif
    // A whole group at a time, while the group can neither read past in_end nor store past
    // out_end (and so cannot reach the unpacked size either).
    const auto room = [&] {
        return static_cast<std::size_t>(in_end - in) >= group_read_max &&
               static_cast<std::size_t>(out_end - out) >= fast_out_room;
    };
    recent_bytes last;
    // The portable loop is plain C++; the SSE2 level adds the byte shuffles where there are some.
    const bool ssse3 = level == cpu_level::sse2 && has_ssse3();
    if (produced < history_size) {
        const std::uint8_t* const base = out - produced;  // the first byte produced
        while (room() && static_cast<std::size_t>(out - base) < history_size) {
            if (!decode_any_group<true>(in, out, base, last, ssse3))
                return false;
        }
    }
    while (room())
        decode_any_group<false>(in, out, nullptr, last, ssse3);
    return true;
}

decode_verdict decode_chunk(block_stream& s, std::uint8_t* const out_start, std::size_t capacity, std::size_t* written,
                            cpu_level level)
{
    *written = 0;
    if (s.fault != TROVIK_OK)
        return verdict_of_fault(s.fault);
    const std::uint8_t* const in_end = s.end;
    const std::uint64_t rest = s.unpacked_size - s.produced;
    // Nothing is stored at or past out_end; when the rest of the stream fits, it is where the
    // stream ends, and every group fits in front of it.
    const bool rest_fits = rest <= capacity;
    std::uint8_t* const out_end = out_start + (rest_fits ? rest : capacity);
    const std::uint8_t* in = s.cursor;
    std::uint8_t* out = out_start;
    decode_verdict verdict = decode_verdict::ok;

    if (!decode_fast(in, in_end, out, out_end, s.produced, level)) {
        verdict = decode_verdict::copy_before_start;
        goto done;
    }

    // Careful loop for the rest, a token at a time with every bound checked.
    while (rest_fits ? out != out_end : true) {
        if (!rest_fits && static_cast<std::size_t>(out_end - out) < group_write_max) {
            // The next group might not fit: the caller goes on with another chunk, or, when
            // this one took nothing, learns that it must give more room.
            if (out == out_start)
                verdict = decode_verdict::output_too_small;
            break;
        }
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
    s.consumed = static_cast<std::uint64_t>(in - s.block);
    s.produced += static_cast<std::size_t>(out - out_start);
    *written = static_cast<std::size_t>(out - out_start);
    if (is_data_fault(verdict))
        s.fault = result_of(verdict);
    return verdict;
}

decode_verdict unpack_whole(block_stream& s, std::uint8_t* out, std::size_t capacity, cpu_level level)
{
    if (s.fault != TROVIK_OK)
        return verdict_of_fault(s.fault);
    if (capacity < s.unpacked_size - s.produced)
        return decode_verdict::output_too_small;
    std::size_t written = 0;
    return decode_chunk(s, out, capacity, &written, level);
}

std::size_t unpack_bound(std::size_t block_size)
{
    // The most comes from a first token that is a literal (no copy can come first) and every
    // other a copy of longest_copy bytes in 2, under as few control words as hold them. The
    // first group is then 63 bytes (987 out), every other full one 64 (1020 out); a last group
    // has a control word and copies, and one literal more when an odd byte is left. Any other
    // mix trades a copy for a literal or for a control word, which makes less.
    constexpr std::size_t literal = 1, copy = 2;
    constexpr std::size_t first_group = control_word_size + literal + copy * (tokens_per_group - 1);
    constexpr std::size_t full_group = control_word_size + copy * tokens_per_group;
    const auto last_group = [](std::size_t token_bytes) {
        return std::uint64_t{longest_copy} * (token_bytes / copy) + token_bytes % copy;
    };
    if (block_size < block_header_size + control_word_size + literal)
        return 0;
    const std::size_t r = block_size - block_header_size;
    if (r < first_group)
        return 1 + static_cast<std::size_t>(last_group(r - control_word_size - literal));
    const std::size_t rest = r - first_group;
    const std::size_t groups = rest / full_group;
    const std::size_t left = rest % full_group;
    std::uint64_t most = 1 + longest_copy * (tokens_per_group - 1) + std::uint64_t{groups} * group_write_max;
    if (left > control_word_size)
        most += last_group(left - control_word_size);
    return static_cast<std::size_t>(std::min<std::uint64_t>(most, largest_unpacked_size));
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
