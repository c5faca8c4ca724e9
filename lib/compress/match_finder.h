// SPDX-License-Identifier: MIT
// Finds earlier copies of the bytes at a position, for every parse but level 1's. The bytes
// compared and the tables are the caller's; nothing is shared between finders.
#pragma once

#include "common/format.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace packing {

// Words of input loaded little-endian on every machine: the hashes take their value, and
// match_length counts equal bytes from the low end, so a big-endian machine that loaded them
// natively would fill other buckets and pack other bytes. On a little-endian machine these are
// plain loads.
inline std::uint32_t load32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap32(v);
    return v;
}

inline std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big)
        v = __builtin_bswap64(v);
    return v;
}

// How many of the first limit bytes at a and b agree.
inline unsigned match_length(const std::uint8_t* a, const std::uint8_t* b, unsigned limit)
{
    unsigned n = 0;
    while (n + 8 <= limit) {
        const std::uint64_t diff = load64(a + n) ^ load64(b + n);
        if (diff != 0)
            return n + static_cast<unsigned>(__builtin_ctzll(diff) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n])
        ++n;
    return n;
}

// The longest match within each window mode's reach and length.
struct match {
    std::uint16_t distance;
    std::uint8_t length;  // 0: none of 3 bytes or more
};
struct match_set {
    match by_mode[4];
};

// How hard the parses of levels 2 to 8 (and level 9's lazy parse, with level 8's) work: the
// ladder of levels, from one probe a position and one parse a group up to deep chains and
// every window mode tried for each group.
struct level_settings {
    unsigned depth;       // steps a search takes at most along the 4-byte chain
    unsigned tries3;      // steps along the 3-byte chain for the nearest copy of 3; 0: no 3-byte chain
    unsigned lazy_below;  // the lazy parse looks a byte on for a longer match below this length; 0: greedy
    unsigned modes;       // window modes a group is parsed in: 1, the one the matches seen so far favour;
                          // 2 or 3, the group before's and the next best by the matches seen; 4, all
};

// Levels 2 to 8 (the level is clamped to them).
level_settings settings_of(int level);

// Hash chains over 4-byte prefixes for copies of 4 bytes or more, and over 3-byte prefixes
// for the nearest copy of 3. Every position goes into the chains (cheap); a search, which walks
// them, runs only where a parse may start a token.
// The tables are kept small (512 KiB) so that they stay near the second-level cache: the chains
// hold how far back the previous position with the same hash lies (0: none within 65535).
struct chain_finder {
    static constexpr unsigned hash3_bits = 16, hash4_bits = 15;
    static constexpr std::size_t chain_size = std::size_t{1} << 15;  // twice the farthest distance
    static constexpr std::size_t chain_mask = chain_size - 1;
    // A head with no position yet: more than 65535 before every position (which are below 2^31).
    static constexpr std::int32_t empty_head = INT32_MIN;

    const std::uint8_t* data;
    std::size_t start;  // the first position a parse packs; the history_size bytes before it are history
    std::size_t size;   // no match runs past this position
    level_settings settings;
    std::size_t inserted;  // positions [start - history, inserted) are in the chains
    std::unique_ptr<std::int32_t[]> head3 = std::make_unique<std::int32_t[]>(std::size_t{1} << hash3_bits);
    std::unique_ptr<std::int32_t[]> head4 = std::make_unique<std::int32_t[]>(std::size_t{1} << hash4_bits);
    std::unique_ptr<std::uint16_t[]> chain3 = std::make_unique<std::uint16_t[]>(chain_size);
    std::unique_ptr<std::uint16_t[]> chain4 = std::make_unique<std::uint16_t[]>(chain_size);

    chain_finder(const std::uint8_t* d, std::size_t from, std::size_t n, int level)
        : data(d), start(from), size(n), settings(settings_of(level)), inserted(from - std::min(from, history_size))
    {
        std::fill_n(head3.get(), std::size_t{1} << hash3_bits, empty_head);
        std::fill_n(head4.get(), std::size_t{1} << hash4_bits, empty_head);
    }
};

// The matches at q: the nearest of 3 bytes (among the tries3 nearest with the same 3-byte
// hash), and the longest for each mode among the depth nearest earlier positions with the same 4-byte hash (see match_finder.cpp).
match_set search(chain_finder& f, std::size_t q);

// Searches remembered by position, so that the parses of one group in four modes, and the
// optimal parse beside the lazy one, search each position once.
struct match_cache {
    chain_finder& finder;
    std::size_t mask;
    std::unique_ptr<std::size_t[]> tag;
    std::unique_ptr<match_set[]> sets;

    match_cache(chain_finder& f, std::size_t entries)
        : finder(f), mask(entries - 1), tag(std::make_unique<std::size_t[]>(entries)),
          sets(std::make_unique<match_set[]>(entries))
    {
        std::fill_n(tag.get(), entries, SIZE_MAX);
    }
    const match_set& at(std::size_t q)
    {
        const std::size_t slot = q & mask;
        if (tag[slot] != q) {
            sets[slot] = search(finder, q);
            tag[slot] = q;
        }
        return sets[slot];
    }
};

}  // namespace packing
