// SPDX-License-Identifier: MIT
#include "decompress/group_loops.h"

#include <array>
#include <cstring>

namespace {

// A control word's byte as flags of 8 tokens, the first in its top bit: firsts has a bit at the
// offset of each copy's first byte among the tokens' bytes, which number `bytes` (8 + copies).
struct flag_byte {
    std::uint16_t firsts;
    std::uint8_t bytes;
};

constexpr std::array<flag_byte, 256> flag_bytes = [] {
    std::array<flag_byte, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned at = 0, firsts = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if ((b >> (7 - i) & 1) != 0) {
                firsts |= 1u << at;
                at += 2;
            } else {
                at += 1;
            }
        }
        t[b] = {static_cast<std::uint16_t>(firsts), static_cast<std::uint8_t>(at)};
    }
    return t;
}();

// 0xFF in byte i of the word where bit i of the index is set.
constexpr std::array<std::uint64_t, 256> byte_masks = [] {
    std::array<std::uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned i = 0; i < 8; ++i)
            if ((b >> i & 1) != 0)
                t[b] |= std::uint64_t{0xFF} << (8 * i);
    return t;
}();

std::uint64_t load_le64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i)
        v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

std::uint64_t check_groups_portable(const std::uint8_t*& in, const std::uint8_t* in_end, std::uint64_t room)
{
    // A group produces 30 + 2 x copies + the sum of its copies' length fields, and takes
    // 34 + copies bytes. The length fields lie in the top bits of the copies' first bytes,
    // which the flags place (a table a byte of flags at a time); the fields are added a word of
    // 8 bytes at a time, each byte shifted down and masked to its field where it is a copy's
    // first byte. The group's 64 bytes behind its control word are read, its tokens among them.
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    std::uint64_t out = 0;
    while (static_cast<std::size_t>(in_end - in) >= check_in_room && room - out > group_write_max) {
        const flag_byte a = flag_bytes[in[0]], b = flag_bytes[in[1]], c = flag_bytes[in[2]],
                        d = flag_bytes[in[3] & 0xFCu];  // the mode bits, taken as two literals, are no flags
        const unsigned ab = a.bytes + b.bytes, abc = ab + c.bytes;
        const std::uint64_t firsts = a.firsts | std::uint64_t{b.firsts} << a.bytes | std::uint64_t{c.firsts} << ab |
                                     std::uint64_t{d.firsts} << abc;
        const unsigned copies = abc + d.bytes - 32;
        if (copies == 0) {
            // Literals only, as in data that does not pack: nothing to add up.
            out += tokens_per_group;
            in += control_word_size + tokens_per_group;
            continue;
        }
        const unsigned shift = 6 - (in[3] & 3u);
        const std::uint64_t field_mask = (0xFFu >> shift) * ones;
        // Each byte lane adds at most 8 fields of at most 31.
        std::uint64_t lanes = 0;
        for (unsigned w = 0; w < 8; ++w)
            lanes += (load_le64(in + control_word_size + 8 * w) >> shift) & field_mask & byte_masks[firsts >> (8 * w) & 0xFF];
        lanes = (lanes & 0x00FF00FF00FF00FFull) + (lanes >> 8 & 0x00FF00FF00FF00FFull);
        const std::uint64_t fields = (lanes * 0x0001000100010001ull) >> 48;
        out += tokens_per_group + 2 * copies + fields;
        in += control_word_size + tokens_per_group + copies;
    }
    return out;
}

std::uint64_t check_groups(const std::uint8_t*& in, const std::uint8_t* in_end, std::uint64_t room, cpu_level level)
{
#if defined(__x86_64__)
    if (level == cpu_level::avx2)
        return check_groups_avx2(in, in_end, room);
#endif
    (void)level;
    return check_groups_portable(in, in_end, room);
}
