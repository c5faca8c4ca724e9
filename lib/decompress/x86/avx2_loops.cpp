// SPDX-License-Identifier: MIT
// The AVX2 level's loops. Each function carries its own target attribute, so this file is built
// for any x86-64 like the rest of the library, and nothing here runs unless the processor has
// the instructions (cpu_level.cpp).
#include "decompress/group_loops.h"

#if defined(__x86_64__)

#include <algorithm>
#include <array>
#include <cstring>
#include <immintrin.h>

#define AVX2_LEVEL __attribute__((target("avx2,bmi,bmi2,popcnt,movbe")))
#define AVX2_INLINE __attribute__((target("avx2,bmi,bmi2,popcnt,movbe"), always_inline)) inline

namespace {

// Each byte with its bits in the opposite order.
constexpr std::array<std::uint8_t, 256> reversed_bits = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i)
            t[b] |= static_cast<std::uint8_t>((b >> i & 1) << (7 - i));
    return t;
}();

// The group's flags with token k's in bit k - 1 (the control word's bits reversed: its bytes in
// stored order, each byte's bits reversed), the two mode bits left out.
AVX2_INLINE std::uint32_t token_flags(const std::uint8_t* word)
{
    return (reversed_bits[word[0]] | reversed_bits[word[1]] << 8 | reversed_bits[word[2]] << 16 |
            std::uint32_t{reversed_bits[word[3]]} << 24) &
           0x3FFFFFFFu;
}

AVX2_INLINE __m256i load32(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

AVX2_INLINE void store32(std::uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

AVX2_INLINE __m128i load16(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

AVX2_INLINE void store16(std::uint8_t* p, __m128i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// A copy of distance d (1 to 7) is made from a register that holds the 8 bytes before it (the
// last in the top byte), and leaves in it the 8 bytes before its end: each is a byte of those 8,
// so each is one shuffle. A run of such copies then waits on the register alone, not on the
// stores of the copies before it (a load that spans several stores still in flight waits for
// all of them).

// Where byte k of "the 8 bytes before a copy of distance d, then the copy" comes from among the
// first 8: the copy repeats the last d of them.
constexpr std::uint8_t source_of(unsigned k, unsigned d)
{
    return static_cast<std::uint8_t>(k < 8 ? k : 8 - d + (k - 8) % d);
}

struct short_copy_shuffles {
    // copy[d][r]: bytes 16r to 16r + 15 of a copy of distance d.
    std::array<std::array<std::array<std::uint8_t, 16>, 3>, 8> copy{};
    // after[d][length]: the 8 bytes before the end of a copy of distance d (then zeros).
    std::array<std::array<std::array<std::uint8_t, 16>, longest_copy + 1>, 8> after{};
};

constexpr short_copy_shuffles short_copies = [] {
    short_copy_shuffles t;
    for (unsigned d = 1; d < 8; ++d) {
        for (unsigned r = 0; r < 3; ++r)
            for (unsigned i = 0; i < 16; ++i)
                t.copy[d][r][i] = source_of(8 + 16 * r + i, d);
        for (unsigned length = shortest_copy; length <= longest_copy; ++length)
            for (unsigned j = 0; j < 16; ++j)
                t.after[d][length][j] = j < 8 ? source_of(length + j, d) : 0x80;  // 0x80: a zero
    }
    return t;
}();

// The 8 bytes before a run of short copies: valid in their top `known` bytes, and only while
// the next copy begins at end.
struct recent_bytes {
    __m128i bytes;
    const std::uint8_t* end;
    std::size_t known;
};

// A copy of distance 1 to 7 (length 3 to 34), the same bytes as copying one at a time in
// ascending order: its pattern, the distance bytes before out, repeated. They come from the
// register when the copy before left them there; else each is loaded alone, since a byte load
// is served from the one store that holds it. Stores only within 48 bytes of out.
AVX2_INLINE void copy_pattern(std::uint8_t* out, std::size_t distance, std::size_t length, recent_bytes& recent)
{
    if (out != recent.end || distance > recent.known) {
        const std::uint8_t* from = out - distance;
        std::uint64_t seed = 0;
        for (std::size_t k = 0; k < distance; ++k)
            seed |= std::uint64_t{from[k]} << (8 * (8 - distance + k));
        recent.bytes = _mm_cvtsi64_si128(static_cast<long long>(seed));
        recent.known = distance;
    }
    const auto& copy = short_copies.copy[distance];
    store16(out, _mm_shuffle_epi8(recent.bytes, load16(copy[0].data())));
    store16(out + 16, _mm_shuffle_epi8(recent.bytes, load16(copy[1].data())));
    store16(out + 32, _mm_shuffle_epi8(recent.bytes, load16(copy[2].data())));
    recent.bytes = _mm_shuffle_epi8(recent.bytes, load16(short_copies.after[distance][length].data()));
    recent.known = std::min<std::size_t>(8, recent.known + length);
    recent.end = out + length;
}

// A copy of distance 8 to 33 that is shorter than its length, so that it repeats bytes it stores
// itself: each load ends at or before the end of the store before it, so it reads only bytes
// already final. Stores only within 48 bytes of out.
AVX2_INLINE void copy_overlapping(std::uint8_t* out, std::size_t distance, std::size_t length)
{
    const std::uint8_t* from = out - distance;
    if (distance >= 16) {
        for (std::size_t i = 0; i < length; i += 16)
            store16(out + i, load16(from + i));
    } else {
        for (std::size_t i = 0; i < length; i += 8) {
            std::uint64_t v;
            std::memcpy(&v, from + i, 8);
            std::memcpy(out + i, &v, 8);
        }
    }
}

// For a copy of distance 1 to 7 and length field + 3, entry[field << 3 | (distance - 1)]
// holds the shuffles for its first 16 bytes and for the 8 bytes before its end: that index is
// one PEXT of the copy's word in any window mode.
struct short_copy_entry {
    std::array<std::uint8_t, 16> first;
    std::array<std::uint8_t, 16> after;
};

constexpr std::array<short_copy_entry, 256> short_entries = [] {
    std::array<short_copy_entry, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        const unsigned d = (i & 7) + 1, length = (i >> 3) + shortest_copy;
        if (d == 8)
            continue;
        for (unsigned j = 0; j < 16; ++j) {
            t[i].first[j] = source_of(8 + j, d);
            t[i].after[j] = j < 8 ? source_of(length + j, d) : 0x80;
        }
    }
    return t;
}();

// A whole group of copies only, at in (its control word), for any window mode, as in
// decode_groups. A copy of distance 1 to 7 is made from the register of the 8 bytes before it
// (see copy_pattern), valid while the copy begins at bytes_end; so a run of them waits on the
// register alone. It stores 16 bytes, 48 only where it is longer than 16.
template <bool check_distance>
AVX2_INLINE bool copies_group(const std::uint8_t*& in_ref, std::uint8_t*& out_ref, const std::uint8_t* base,
                              recent_bytes& recent)
{
    const unsigned mode = in_ref[3] & 3u;
    const unsigned distance_field = 16u | (14u - mode) << 8;
    const unsigned length_shift = 30 - mode;
    const std::uint32_t entry_bits = ~0u << length_shift | 7u << 16;  // the length field, the distance's low 3 bits
    const std::uint8_t* in = in_ref + control_word_size;
    std::uint8_t* out = out_ref;
    __m128i bytes = recent.bytes;
    const std::uint8_t* bytes_end = recent.known == 8 ? recent.end : nullptr;
    bool ok = true;
    for (const std::uint8_t* const end = in + 2 * tokens_per_group; in != end; in += 2) {
        std::uint32_t word;
        std::memcpy(&word, in, 4);  // the last token's 2 and 2 more: within fast_in_room
        word = __builtin_bswap32(word);
        const std::size_t distance = __bextr_u32(word, distance_field) + 1;
        const std::size_t length = (word >> length_shift) + shortest_copy;
        if (check_distance && distance > static_cast<std::size_t>(out - base)) [[unlikely]] {
            ok = false;
            break;
        }
        // The 8 bytes before out lie in the output once 8 are out (always so past the first
        // history_size bytes).
        if (distance < 8 && (!check_distance || out - base >= 8)) [[likely]] {
            if (out != bytes_end) [[unlikely]]
                bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out - 8));
            const short_copy_entry& e = short_entries[_pext_u32(word, entry_bits)];
            store16(out, _mm_shuffle_epi8(bytes, load16(e.first.data())));
            if (length > 16) [[unlikely]] {
                const auto& copy = short_copies.copy[distance];
                store16(out + 16, _mm_shuffle_epi8(bytes, load16(copy[1].data())));
                store16(out + 32, _mm_shuffle_epi8(bytes, load16(copy[2].data())));
            }
            bytes = _mm_shuffle_epi8(bytes, load16(e.after.data()));
            bytes_end = out + length;
        } else if (distance >= length) {
            const __m256i head = load32(out - distance);
            const __m128i tail = load16(out - distance + 32);
            store32(out, head);
            store16(out + 32, tail);
        } else if (distance >= 8) {
            copy_overlapping(out, distance, length);
        } else {
            for (std::size_t i = 0; i < length; ++i)  // fewer than 8 bytes out
                out[i] = out[i - distance];
        }
        out += length;
    }
    recent = {bytes, bytes_end, bytes_end != nullptr ? std::size_t{8} : 0};
    in_ref = in;
    out_ref = out;
    return ok;
}

// Whole groups while both ends are far: see decode_fast. One iteration per copy, for every
// window mode. Token k (from 0) of a group, with j copies before it, lies at t + k + j, t being
// the group's first token; its output lies at out + k + j + the sum of length - 2 over the
// copies before it. So the literals between two copies are found without a count of
// their own and move as one 32-byte load and store; the copy moves as 32 + 2 bytes, both
// loaded before either is stored. While check_distance, a copy reaching before base is refused.
template <bool check_distance>
AVX2_INLINE bool decode_groups(const std::uint8_t*& in_ref, const std::uint8_t* in_end, std::uint8_t*& out_ref,
                               std::uint8_t* out_end, const std::uint8_t* base)
{
    const std::uint8_t* in = in_ref;
    std::uint8_t* out = out_ref;
    recent_bytes recent{_mm_setzero_si128(), nullptr, 0};
    // The flags and window mode of the group at in. Each group reads those of the next before
    // its copies (the next control word lies 34 + copies bytes on, within fast_in_room): the
    // end of a group's copies is seldom foreseen, and the work after it then starts with them
    // at hand, not with their loads.
    std::uint32_t flags = 0;
    unsigned mode = 0;
    if (static_cast<std::size_t>(in_end - in) >= fast_in_room) {
        flags = token_flags(in);
        mode = in[3] & 3u;
    }
    while (static_cast<std::size_t>(in_end - in) >= fast_in_room &&
           static_cast<std::size_t>(out_end - out) >= fast_out_room &&
           (!check_distance || static_cast<std::size_t>(out - base) < history_size)) {
        const std::uint8_t* const next = in + control_word_size + tokens_per_group + _mm_popcnt_u32(flags);
        const std::uint32_t next_flags = token_flags(next);
        const unsigned next_mode = next[3] & 3u;
        if (flags == 0x3FFFFFFFu) [[unlikely]] {
            if (!copies_group<check_distance>(in, out, base, recent)) {
                in_ref = in;
                out_ref = out;
                return false;
            }
            flags = next_flags;
            mode = next_mode;
            continue;
        }
        // A copy token and the two bytes behind it, loaded as one big-endian word: the length
        // field is its top 2 + mode bits, the distance field the rest of its top half.
        const unsigned distance_field = 16u | (14u - mode) << 8;  // BEXTR's start and width
        const unsigned length_shift = 30 - mode;
        const std::uint8_t* const t = in + control_word_size;
        const std::uint8_t* literals = t;  // the first literal of the run under way
        const std::uint8_t* after_copies = t;  // t + the copies so far
        // The output of input byte x (an address) is x + delta: the two differ by the copies'
        // lengths - 2 so far, added up. (Addresses as integers, since in and out are apart.)
        std::uintptr_t delta = reinterpret_cast<std::uintptr_t>(out) - reinterpret_cast<std::uintptr_t>(t);
        const auto output_of = [&delta](const std::uint8_t* x) {
            return reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(x) + delta);
        };
        while (flags != 0) {
            const std::uint8_t* const token = after_copies + static_cast<unsigned>(__builtin_ctz(flags));
            flags &= flags - 1;
            store32(output_of(literals), load32(literals));
            std::uint8_t* const o = output_of(token);
            // A token lies at most 58 bytes behind t, so these 4 end well within fast_in_room.
            std::uint32_t word;
            std::memcpy(&word, token, 4);
            word = __builtin_bswap32(word);
            const std::size_t field = word >> length_shift;
            const std::size_t distance = __bextr_u32(word, distance_field) + 1;
            const std::size_t length = field + shortest_copy;
            if (check_distance && distance > static_cast<std::size_t>(o - base)) [[unlikely]] {
                in_ref = token;
                out_ref = o;
                return false;
            }
            const std::uint8_t* const from = o - distance;
            if (distance >= length) [[likely]] {
                // Every byte it needs lies before o; what it carries past them is stored over
                // later. Also for distances below 8: a load over the stores just made waits for
                // them, but a test to avoid that cost more than the wait on real files. The
                // last 2 of the longest copy move alone: the stores then reach no further than
                // the copy can (34 bytes), and a later load over the bytes behind a copy finds
                // fewer stores still in flight there.
                const __m256i head = load32(from);
                std::uint16_t tail;
                std::memcpy(&tail, from + 32, 2);
                store32(o, head);
                std::memcpy(o + 32, &tail, 2);
            } else if (distance < 8) {
                copy_pattern(o, distance, length, recent);
            } else {
                copy_overlapping(o, distance, length);
            }
            delta += field + 1;  // length - 2
            literals = token + 2;
            ++after_copies;
        }
        const std::uint8_t* const end = after_copies + tokens_per_group;
        store32(output_of(literals), load32(literals));
        out = output_of(end);
        in = end;
        flags = next_flags;
        mode = next_mode;
    }
    in_ref = in;
    out_ref = out;
    return true;
}

// 0xFF in byte i where bit i of bits is set, 0 elsewhere.
AVX2_INLINE __m256i byte_mask(std::uint32_t bits)
{
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3,
                                            3, 3, 3, 3, 3, 3);
    const __m256i bit_of_byte = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    const __m256i b = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)), spread);
    return _mm256_cmpeq_epi8(_mm256_and_si256(b, bit_of_byte), bit_of_byte);
}

}  // namespace

AVX2_LEVEL bool decode_fast_avx2(const std::uint8_t*& in, const std::uint8_t* in_end, std::uint8_t*& out,
                                 std::uint8_t* out_end, std::uint64_t produced)
{
    if (produced < history_size) {
        const std::uint8_t* const base = out - produced;
        if (!decode_groups<true>(in, in_end, out, out_end, base))
            return false;
        if (static_cast<std::size_t>(out - base) < history_size)
            return true;  // stopped by an end
    }
    return decode_groups<false>(in, in_end, out, out_end, nullptr);
}

AVX2_LEVEL std::uint64_t check_groups_avx2(const std::uint8_t*& in_ref, const std::uint8_t* in_end,
                                           std::uint64_t room)
{
    // A group produces 30 + 2 x copies + the sum of its copies' length fields, and takes
    // 34 + copies bytes. The length fields lie in the top bits of the copies' first bytes: a
    // mask of those bytes among the 64 behind the control word picks them, and a byte sum adds
    // them. The mask: token k's flag spread to bits 2k (the token's first byte) and 2k + 1 (its
    // second, a copy's only), then the unused odd bits squeezed out.
    constexpr std::uint64_t even = 0x5555555555555555ull, odd = 0xAAAAAAAAAAAAAAAAull;
    const std::uint8_t* in = in_ref;
    std::uint64_t out = 0;
    while (room - out > group_write_max && static_cast<std::size_t>(in_end - in) >= check_in_room) {
        // As many groups as surely keep to both bounds, each group at most group_write_max out
        // and 64 bytes in, with no test between them.
        std::size_t n = static_cast<std::size_t>((room - out - 1) / group_write_max);
        n = std::min<std::size_t>(n, (static_cast<std::size_t>(in_end - in) - check_in_room) / 64 + 1);
        __m256i fields = _mm256_setzero_si256();
        std::uint64_t counted = 0;
        for (; n != 0; --n) {
            std::uint32_t word;
            std::memcpy(&word, in, 4);
            const auto copies = static_cast<unsigned>(_mm_popcnt_u32(word & 0xFCFFFFFFu));  // the mode bits left out
            if (copies == 0) {
                // Literals only, as in data that does not pack: nothing to add up.
                counted += tokens_per_group;
                in += control_word_size + tokens_per_group;
                continue;
            }
            const std::uint32_t flags = token_flags(in);
            const std::uint64_t firsts = _pext_u64(_pdep_u64(flags, even), even | _pdep_u64(flags, odd));
            const unsigned shift = 6 - (in[3] & 3u);
            const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
            const __m256i field_mask = _mm256_set1_epi8(static_cast<char>(0xFF >> shift));
            const __m256i low = _mm256_and_si256(_mm256_srl_epi16(load32(in + 4), count), field_mask);
            const __m256i high = _mm256_and_si256(_mm256_srl_epi16(load32(in + 36), count), field_mask);
            fields = _mm256_add_epi64(fields, _mm256_sad_epu8(_mm256_and_si256(low, byte_mask(static_cast<std::uint32_t>(firsts))),
                                                              _mm256_setzero_si256()));
            fields = _mm256_add_epi64(fields, _mm256_sad_epu8(_mm256_and_si256(high, byte_mask(static_cast<std::uint32_t>(firsts >> 32))),
                                                              _mm256_setzero_si256()));
            counted += tokens_per_group + 2 * copies;
            in += control_word_size + tokens_per_group + copies;
        }
        const __m128i sum = _mm_add_epi64(_mm256_castsi256_si128(fields), _mm256_extracti128_si256(fields, 1));
        out += counted + static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum)) +
               static_cast<std::uint64_t>(_mm_extract_epi64(sum, 1));
    }
    in_ref = in;
    return out;
}

#endif
