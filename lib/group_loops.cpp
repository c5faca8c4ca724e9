// SPDX-License-Identifier: MIT
#include "group_loops.h"

#include <bit>

namespace {

// A whole group's output length; its bytes lie before the input's end. The high byte of each
// copy token holds its length bits at the top.
std::uint64_t group_length(const std::uint8_t* in, std::size_t& group_bytes)
{
    const std::uint32_t word = std::uint32_t{in[0]} << 24 | in[1] << 16 | in[2] << 8 | in[3];
    const unsigned length_shift = 6 - (word & 3);
    // Token k's flag in bit k (0 to 29): then a copy's place is k + the copies before it.
    std::uint32_t flags = __builtin_bswap32(word);
    flags = (flags >> 1 & 0x55555555u) | (flags & 0x55555555u) << 1;
    flags = (flags >> 2 & 0x33333333u) | (flags & 0x33333333u) << 2;
    flags = (flags >> 4 & 0x0F0F0F0Fu) | (flags & 0x0F0F0F0Fu) << 4;
    flags &= 0x3FFFFFFFu;
    // (The copies are counted in the walk: a popcount instruction is not in every build's
    // target, and its stand-in is a call.)
    std::uint64_t length = tokens_per_group;
    unsigned copies = 0;
    for (; flags != 0; ++copies, flags &= flags - 1) {
        const auto k = static_cast<unsigned>(std::countr_zero(flags));
        length += (in[control_word_size + k + copies] >> length_shift) + shortest_copy - 1;
    }
    group_bytes = control_word_size + tokens_per_group + copies;
    return length;
}

}  // namespace

std::uint64_t check_groups_portable(const std::uint8_t*& in, const std::uint8_t* in_end, std::uint64_t room)
{
    std::uint64_t out = 0;
    while (static_cast<std::size_t>(in_end - in) >= check_in_room && room - out > group_write_max) {
        std::size_t group_bytes = 0;
        out += group_length(in, group_bytes);
        in += group_bytes;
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
