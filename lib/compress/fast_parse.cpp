// SPDX-License-Identifier: MIT
#include "compress/fast_parse.h"

#include "compress/match_finder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace packing {

namespace {

// What a match of length bytes saves in mode m: its length less two bytes a token.
constexpr int saving(unsigned m, unsigned length)
{
    return static_cast<int>(length) - 2 * static_cast<int>((length + longest_copy_in(m) - 1) / longest_copy_in(m));
}

// The same for the lengths most matches have, looked up rather than divided.
constexpr auto short_saving = [] {
    std::array<std::array<std::int8_t, longest_copy + 1>, 4> t{};
    for (unsigned m = 0; m < 4; ++m)
        for (unsigned l = 0; l <= longest_copy; ++l)
            t[m][l] = static_cast<std::int8_t>(saving(m, l));
    return t;
}();

// Level 1's writer: literals go out in whole runs, and each group's mode is chosen when the
// group opens, from what the matches seen since the last group opened would have saved in each.
struct greedy_writer {
    block_writer& w;
    const std::uint8_t* end;     // of the output buffer
    const std::uint8_t* in_end;  // of the input
    std::array<int, 4> saved{};

    // Makes room for one more token, opening a group when the last is full.
    void begin_token()
    {
        if (w.count < tokens_per_group)
            return;
        unsigned mode = w.control == nullptr ? 2 : w.mode;
        int best = 0;
        for (unsigned m = 4; m-- > 0;)  // on a tie, the mode with the longer copies
            if (saved[m] > best) {
                best = saved[m];
                mode = m;
            }
        saved = {};
        open_group(w, mode);
    }
    void literals(const std::uint8_t* from, std::size_t n)
    {
        // Most runs are short, none at all between two matches, and fit in the open group: one
        // wide move without a branch on the run's length.
        if (n <= 16 && w.count + n <= tokens_per_group && end - w.out >= 16 && in_end - from >= 16) {
            std::memcpy(w.out, from, 16);
            w.out += n;
            w.count += static_cast<unsigned>(n);
            return;
        }
        while (n > 0) {
            begin_token();
            const std::size_t take = std::min<std::size_t>(n, tokens_per_group - w.count);
            if (take <= 16 && end - w.out >= 16 && in_end - from >= 16)
                std::memcpy(w.out, from, 16);  // one wide move; what lies past take is written over later
            else
                std::memcpy(w.out, from, take);
            w.out += take;
            w.count += static_cast<unsigned>(take);
            from += take;
            n -= take;
        }
    }
};

}  // namespace

void pack_greedy(const std::uint8_t* data, std::size_t start, std::size_t size, block_writer& out,
                 const std::uint8_t* out_end)
{
    // Two ways a bucket, the newer first: 16 K buckets, 128 KiB.
    constexpr unsigned hash_bits = 14;
    const auto table = std::make_unique<std::uint32_t[]>(std::size_t{2} << hash_bits);
    const auto bucket = [&](std::size_t p) { return &table[((load32(data + p) * 2654435761u) >> (32 - hash_bits)) * 2]; };
    const auto remember = [&](std::size_t p) {
        std::uint32_t* slot = bucket(p);
        slot[1] = slot[0];
        slot[0] = static_cast<std::uint32_t>(p);
    };
    greedy_writer w{out, out_end, data + size};
    const std::size_t hashed_end = size >= 4 ? size - 3 : 0;  // positions with four bytes behind
    // The history before start goes into the table whole, so that what the parse finds depends
    // on the bytes alone, not on how an earlier parse went over them.
    for (std::size_t q = start - std::min(start, history_size); q < std::min(start, hashed_end); ++q)
        remember(q);
    std::size_t p = start, anchor = start;  // literals from anchor to p wait to go out
    while (p < hashed_end) {
        // Probes thin out after a stretch without matches, so data that does not pack goes by
        // quickly.
        unsigned length[4] = {}, distance[4] = {};
        for (unsigned attempts = 0; p < hashed_end; p += 1 + (attempts++ >> 5)) {
            std::uint32_t* slot = bucket(p);
            // A match is followed to the end of a full group, so that runs cost one probe a group.
            const auto limit = static_cast<unsigned>(std::min<std::size_t>(tokens_per_group * longest_copy, size - p)) - 4;
            const std::uint32_t here = load32(data + p);
            // Both ways tested with arithmetic, not a branch each on distance and bytes: where
            // matches come and go at random, those would mostly be mispredicted. (g++ still
            // branches on way 0's result, then way 1's, which measured faster than one branch
            // on both: way 0's loads resolve first.) A zero slot is position 0 or empty; the
            // bytes tell which. A slot at or after p wraps to a distance out of reach.
            const std::size_t c0 = slot[0], c1 = slot[1];
            const unsigned hit0 = unsigned{p - c0 - 1 < farthest_distance(0)} & unsigned{load32(data + c0) == here};
            const unsigned hit1 = unsigned{p - c1 - 1 < farthest_distance(0)} & unsigned{load32(data + c1) == here};
            const bool any = (hit0 | hit1) != 0;
            // The next probe after a match is a few positions on; its bucket, which depends on
            // the bytes alone, is fetched now rather than once the match is measured.
            if (any && p + 10 <= size) {
                __builtin_prefetch(bucket(p + 4));
                __builtin_prefetch(bucket(p + 5));
                __builtin_prefetch(bucket(p + 6));
            }
            if (any) {
                // Both ways' lengths and each mode's pick without a branch on which way hit or
                // which modes reach it: those change at random from one match to the next. A
                // way that missed is measured against p itself (in bounds) and masked out. The
                // picks are written as masks: g++ turns plain selects back into branches here.
                // Most matches end within their first 12 bytes, so the first 8 after the
                // 4 tested go in one compare each.
                const std::size_t s0 = hit0 != 0 ? c0 : p, s1 = hit1 != 0 ? c1 : p;
                unsigned l0, l1;
                if (limit >= 8) {
                    const std::uint64_t next = load64(data + p + 4);
                    l0 = (4 + static_cast<unsigned>(std::countr_zero(next ^ load64(data + s0 + 4)) >> 3)) & -hit0;
                    l1 = (4 + static_cast<unsigned>(std::countr_zero(next ^ load64(data + s1 + 4)) >> 3)) & -hit1;
                    if (l0 == 12)
                        l0 += match_length(data + p + 12, data + s0 + 12, limit - 8);
                    if (l1 == 12)
                        l1 += match_length(data + p + 12, data + s1 + 12, limit - 8);
                } else {
                    l0 = (4 + match_length(data + p + 4, data + s0 + 4, limit)) & -hit0;
                    l1 = (4 + match_length(data + p + 4, data + s1 + 4, limit)) & -hit1;
                }
                const auto d0 = static_cast<unsigned>(p - s0), d1 = static_cast<unsigned>(p - s1);
                for (unsigned m = 0; m < 4; ++m) {  // on a tie, the newer way, as it is tested first
                    const unsigned a = l0 & -unsigned{d0 <= farthest_distance(m)};
                    const unsigned b = l1 & -unsigned{d1 <= farthest_distance(m)};
                    const unsigned second = -unsigned{b > a};
                    length[m] = a ^ ((a ^ b) & second);
                    distance[m] = d0 ^ ((d0 ^ d1) & second);
                }
            }
            slot[1] = slot[0];
            slot[0] = static_cast<std::uint32_t>(p);
            if (any)
                break;
        }
        if (p >= hashed_end)
            break;
        if (length[0] <= longest_copy)  // the longest of the four: mode 0 reaches every match
            for (unsigned m = 0; m < 4; ++m)
                w.saved[m] += short_saving[m][length[m]];
        else
            for (unsigned m = 0; m < 4; ++m)
                w.saved[m] += saving(m, length[m]);
        w.literals(data + anchor, p - anchor);
        anchor = p;
        w.begin_token();
        unsigned mode = out.mode, left = length[mode];
        if (left == 0) {  // nothing within this group's reach
            ++p;
            continue;
        }
        const unsigned d = distance[mode];
        const std::size_t end = p + left;
        // The match in as many tokens as the mode needs, up to a group whose mode cannot reach.
        while (left >= 3) {
            w.begin_token();
            if (out.mode != mode && d > farthest_distance(out.mode))
                break;
            mode = out.mode;
            const unsigned take = std::min(left, longest_copy_in(mode));
            put_copy(out, d, take);
            p += take;
            left -= take;
        }
        if (end - 2 < hashed_end && end - 2 > p - 3)
            remember(end - 2);
        anchor = p;
    }
    w.literals(data + anchor, size - anchor);
}

}  // namespace packing
