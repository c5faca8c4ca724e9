// SPDX-License-Identifier: MIT
#include "compress/match_finder.h"

namespace packing {

namespace {

std::uint32_t hash3(const std::uint8_t* p)
{
    return (p[0] | p[1] << 8 | p[2] << 16) * 2654435761u >> (32 - chain_finder::hash3_bits);
}

std::uint32_t hash4(const std::uint8_t* p)
{
    return load32(p) * 2654435761u >> (32 - chain_finder::hash4_bits);
}

// Puts q at the head of a chain. A link further back than 0xFFFF holds 0xFFFF, beyond every
// mode's reach as the real distance is, so that a walk ends on the distance alone. An empty
// head lies further back than any link can hold, so it needs no test of its own.
void link(std::int32_t* head, std::uint16_t* chain, std::size_t q)
{
    const std::size_t back = q - static_cast<std::size_t>(std::int64_t{*head});
    chain[q & chain_finder::chain_mask] = static_cast<std::uint16_t>(std::min<std::size_t>(back, 0xFFFF));
    *head = static_cast<std::int32_t>(q);
}

// The position before candidate in its chain: beyond the farthest distance, or below 0, when
// there is none within reach.
std::int32_t next_in(const std::uint16_t* chain, std::int32_t candidate)
{
    return candidate - std::int32_t{chain[static_cast<std::size_t>(candidate) & chain_finder::chain_mask]};
}

void insert_up_to(chain_finder& f, std::size_t end)
{
    end = std::min(end, f.size >= 3 ? f.size - 2 : 0);
    // The tables in locals that no store can alias, so that consecutive positions overlap.
    const std::uint8_t* const data = f.data;
    std::int32_t* __restrict const head3 = f.head3.get();
    std::int32_t* __restrict const head4 = f.head4.get();
    std::uint16_t* __restrict const chain3 = f.chain3.get();
    std::uint16_t* __restrict const chain4 = f.chain4.get();
    const std::size_t end4 = std::min(end, f.size >= 4 ? f.size - 3 : 0);  // with four bytes behind
    std::size_t q = f.inserted;
    if (f.settings.tries3 == 0) {  // copies of 4 bytes or more only: half the links to keep
        for (; q < end4; ++q)
            link(&head4[hash4(data + q)], chain4, q);
        f.inserted = std::max(f.inserted, end);
        return;
    }
    for (; q < end4; ++q) {
        // The first three of four bytes loaded at once hash as hash3 does.
        link(&head3[(load32(data + q) & 0xFFFFFF) * 2654435761u >> (32 - chain_finder::hash3_bits)], chain3, q);
        link(&head4[hash4(data + q)], chain4, q);
    }
    for (; q < end; ++q)
        link(&head3[hash3(data + q)], chain3, q);
    f.inserted = std::max(f.inserted, q);
}

// The modes that a copy from `distance` back can be in: 0 up to the result.
unsigned widest_mode(std::size_t distance)
{
    return distance <= 2048 ? 3 : distance <= 4096 ? 2 : distance <= 8192 ? 1 : 0;
}

// widest_mode without a branch, for a distance within mode 0's reach.
unsigned widest_mode_of(std::size_t distance)
{
    return unsigned{distance <= farthest_distance(3)} + unsigned{distance <= farthest_distance(2)} +
           unsigned{distance <= farthest_distance(1)};
}

void offer(match_set& found, const unsigned* cap, unsigned top, std::size_t distance, unsigned length)
{
    for (unsigned m = 0; m <= top; ++m) {
        match& best = found.by_mode[m];
        const unsigned l = std::min(length, cap[m]);
        if (l > best.length)
            best = {static_cast<std::uint16_t>(distance), static_cast<std::uint8_t>(l)};
    }
}

// The walk's distances in bands of 2048, the reach of mode 3: bands 0 to 7 are within mode 0's
// reach, and a link (at most 0xFFFF) from within it lands below band 40.
constexpr unsigned band_bits = 11;
constexpr std::size_t bands = ((farthest_distance(0) + 0xFFFF - 1) >> band_bits) + 1;
constexpr unsigned none = longest_copy + 1;

// need[b]: the shortest copy that would improve one of the modes that reach band b, at least 4;
// above longest_copy when none can be, as in every band beyond mode 0's reach (which the
// caller fills once). Inlined, so that a search's constant caps fold into it.
[[gnu::always_inline]] inline void needs(const match_set& found, const unsigned* cap, unsigned* need)
{
    unsigned n = none, by_top[4];
    for (unsigned m = 0; m < 4; ++m) {
        const unsigned l = found.by_mode[m].length;
        n = std::min(n, l < cap[m] ? l + 1 : none);
        by_top[m] = std::max(4u, n);
    }
    for (unsigned b = 0; b < farthest_distance(0) >> band_bits; ++b)
        need[b] = by_top[widest_mode_of(std::size_t{b} << band_bits | 1)];
}

// Positions put into the chains at once: far fewer than chain_size - farthest_distance(0), so
// that a search may still lag 14336 positions behind the furthest one (level 9's lazy parse
// follows its window by about 10 KiB). Longer stretches cost less a position: the loop's
// loads of the heads overlap better, and the searches find the chains ready more often.
constexpr std::size_t insert_ahead = 2048;
static_assert(insert_ahead + 14336 <= chain_finder::chain_size - farthest_distance(0));

}  // namespace

level_settings settings_of(int level)
{
    // Each level a step: level 2 costs about a third of level 6, and each level above it packs
    // smaller at a higher cost. Levels 2 to 4 parse each group once, in the mode the matches
    // seen so far favour (level 2 with copies of 4 bytes or more only); level 5 weighs a
    // second mode and level 6 a third; levels 7 and 8 try all four at deeper chains.
    static constexpr level_settings table[] = {
        {2, 0, 0, 1},       // 2
        {4, 2, 0, 1},       // 3
        {6, 2, 0, 1},       // 4
        {8, 2, 0, 2},       // 5
        {40, 4, 8, 3},      // 6
        {64, 8, 12, 4},     // 7
        {128, 8, 12, 4},    // 8
    };
    return table[std::clamp(level, 2, 8) - 2];
}

namespace {

// search at a q with 3 bytes or more before the end, its positions in the chains. With whole,
// every mode's longest copy fits before the end: the lengths' caps, and the limit of each
// comparison, are constants, which the compiler folds into the walk (3 % less time at the
// default level, the same bytes). Only the last 33 positions take the other.
template <bool whole>
match_set search_in(chain_finder& f, std::size_t q)
{
    match_set found{};
    const std::uint8_t* here = f.data + q;
    const auto limit = whole ? unsigned{longest_copy} : static_cast<unsigned>(std::min<std::size_t>(longest_copy, f.size - q));
    unsigned cap[4];
    for (unsigned m = 0; m < 4; ++m)
        cap[m] = std::min(limit, longest_copy_in(m));

    // The nearest copy of 3 bytes (or more) serves every mode it reaches; a few tries pass
    // over collisions of the hash.
    // q is in its chains already, and what comes after it there is every earlier position with
    // the same hash, the nearest first: later positions, which the chains may hold too, are
    // never walked over.
    // Without the 3-byte chain, the walk below is the only one (candidate 0 passes its test).
    std::int32_t candidate = f.settings.tries3 == 0 ? 0 : next_in(f.chain3.get(), static_cast<std::int32_t>(q));
    unsigned tries = f.settings.tries3;
    for (; candidate >= 0 && tries > 0; --tries) {
        const std::size_t distance = q - static_cast<std::size_t>(candidate);
        if (distance > farthest_distance(0)) {
            candidate = -1;
            break;
        }
        const std::uint8_t* there = f.data + candidate;
        if (there[0] == here[0] && there[1] == here[1] && there[2] == here[2]) {
            offer(found, cap, widest_mode(distance), distance, match_length(here, there, limit));
            break;
        }
        candidate = next_in(f.chain3.get(), candidate);
    }
    // With no copy of 3 bytes in reach there is none of 4 either.
    if (limit < 4 || (candidate < 0 && found.by_mode[0].length == 0))
        return found;

    // Along the 4-byte chain the distance grows, so modes drop out of reach one by one; the
    // walk goes by the links alone: each tells how far back the next candidate lies (0xFFFF:
    // none within reach). need[b] is the shortest copy that would improve one of the modes
    // that reach distance band b, at least 4; above longest_copy, every mode still in reach is
    // as long as it can be, and so beyond mode 0's reach. One lookup by the distance thus ends
    // the walk both where no mode reaches and where none can improve: the modes in reach
    // change at steps no branch predictor foresees.
    const std::uint32_t first4 = load32(here);
    unsigned need[bands];
    std::fill(need + (farthest_distance(0) >> band_bits), need + bands, none);
    needs(found, cap, need);
    const std::uint16_t* const chain4 = f.chain4.get();
    std::size_t candidate4 = q;
    unsigned back = chain4[q & chain_finder::chain_mask];
    for (unsigned steps = f.settings.depth; steps > 0; --steps) {
        candidate4 -= back;
        // The next link is loaded ahead of the tests, which mispredict now and then, so that
        // the walk's chain of loads does not wait for them (past the walk's end it is not used;
        // the mask keeps it within the table).
        const unsigned next = chain4[candidate4 & chain_finder::chain_mask];
        const std::size_t distance = q - candidate4;
        const unsigned n = need[(distance - 1) >> band_bits];
        if (n > longest_copy)
            break;
        const std::uint8_t* there = here - distance;
        if (load32(there + n - 4) == load32(here + n - 4) && load32(there) == first4) {
            offer(found, cap, widest_mode_of(distance), distance, 4 + match_length(here + 4, there + 4, limit - 4));
            needs(found, cap, need);
        }
        back = next;
    }
    return found;
}

}  // namespace

// The matches at q: the nearest of 3 bytes, and the longest for each mode among the depth
// nearest earlier positions with the same 4-byte hash. The chains may already hold later
// positions; the walk starts at q's own link, so the result depends on q alone. That holds
// while q is less than chain_size - farthest behind the last position inserted.
match_set search(chain_finder& f, std::size_t q)
{
    // Inserting a stretch ahead in one go keeps the loads of the chain heads off the search's
    // path, which starts at q's own links; the walk never reaches the positions after q.
    if (f.inserted <= q)
        insert_up_to(f, q + insert_ahead);
    if (f.size - q < 3)
        return match_set{};
    return f.size - q >= longest_copy ? search_in<true>(f, q) : search_in<false>(f, q);
}

}  // namespace packing
