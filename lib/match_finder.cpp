// SPDX-License-Identifier: MIT
#include "match_finder.h"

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

// Puts q at the head of a chain; its link goes into the half of q's entry at shift.
void link(std::int32_t* head, std::uint32_t* links, std::size_t q, unsigned shift)
{
    const std::int32_t previous = *head;
    const std::size_t back = previous < 0 ? 0 : q - static_cast<std::size_t>(previous);
    links[q & chain_finder::chain_mask] |= static_cast<std::uint32_t>(back <= 0xFFFF ? back : 0) << shift;
    *head = static_cast<std::int32_t>(q);
}

// The position before candidate in the chain whose links lie at shift, or -1.
std::int32_t next_in(const std::uint32_t* links, std::int32_t candidate, unsigned shift)
{
    const unsigned back = links[static_cast<std::size_t>(candidate) & chain_finder::chain_mask] >> shift & 0xFFFF;
    return back == 0 ? -1 : candidate - static_cast<std::int32_t>(back);
}

void insert_up_to(chain_finder& f, std::size_t end)
{
    end = std::min(end, f.size >= 3 ? f.size - 2 : 0);
    // The tables in locals that no store can alias, so that consecutive positions overlap.
    const std::uint8_t* const data = f.data;
    std::int32_t* __restrict const head3 = f.head3.get();
    std::int32_t* __restrict const head4 = f.head4.get();
    std::uint32_t* __restrict const links = f.links.get();
    const std::size_t end4 = std::min(end, f.size >= 4 ? f.size - 3 : 0);  // with four bytes behind
    std::size_t q = f.inserted;
    for (; q < end4; ++q) {
        links[q & chain_finder::chain_mask] = 0;
        // The first three of four bytes loaded at once hash as hash3 does.
        link(&head3[(load32(data + q) & 0xFFFFFF) * 2654435761u >> (32 - chain_finder::hash3_bits)], links, q, 0);
        link(&head4[hash4(data + q)], links, q, 16);
    }
    for (; q < end; ++q) {
        links[q & chain_finder::chain_mask] = 0;
        link(&head3[hash3(data + q)], links, q, 0);
    }
    f.inserted = std::max(f.inserted, q);
}

// The modes that a copy from `distance` back can be in: 0 up to the result.
unsigned widest_mode(std::size_t distance)
{
    return distance <= 2048 ? 3 : distance <= 4096 ? 2 : distance <= 8192 ? 1 : 0;
}

// The shortest copy that would improve one of modes 0 to top; above longest when none can be.
unsigned needed(const match_set& found, const unsigned* cap, unsigned top)
{
    unsigned need = longest_copy + 1;
    for (unsigned m = 0; m <= top; ++m)
        if (found.by_mode[m].length < cap[m])
            need = std::min(need, found.by_mode[m].length + 1u);
    return need;
}

void offer(match_set& found, const unsigned* cap, unsigned top, std::size_t distance, unsigned length)
{
    for (unsigned m = 0; m <= top; ++m) {
        match& best = found.by_mode[m];
        if (std::min(length, cap[m]) > best.length)
            best = {static_cast<std::uint16_t>(distance), static_cast<std::uint8_t>(std::min(length, cap[m]))};
    }
}

// Positions put into the chains at once: far fewer than chain_size - farthest_distance(0).
constexpr std::size_t insert_ahead = 256;

}  // namespace

void start_search(chain_finder& f, std::size_t q, search_state& s)
{
    s.found = {};
    s.candidate = -1;
    s.steps = static_cast<std::uint16_t>(f.depth);
    s.top = 3;
    s.limit = 0;
    // Inserting a stretch ahead in one go keeps the loads of the chain heads off the search's
    // path, which starts at q's own links; the walk never reaches the positions after q.
    if (f.inserted <= q)
        insert_up_to(f, q + insert_ahead);
    if (f.size - q < 3)
        return;
    const std::uint8_t* here = f.data + q;
    const auto limit = static_cast<unsigned>(std::min<std::size_t>(longest_copy, f.size - q));
    s.limit = static_cast<std::uint8_t>(limit);
    unsigned cap[4];
    for (unsigned m = 0; m < 4; ++m)
        cap[m] = std::min(limit, longest_copy_in(m));

    // The nearest copy of 3 bytes (or more) serves every mode it reaches; a few tries pass
    // over collisions of the hash.
    // q is in its chains already, and what comes after it there is every earlier position with
    // the same hash, the nearest first: later positions, which the chains may hold too, are
    // never walked over.
    const std::uint32_t* links = f.links.get();
    std::int32_t candidate = next_in(links, static_cast<std::int32_t>(q), 0);
    unsigned tries = 8;
    for (; candidate >= 0 && tries > 0; --tries) {
        const std::size_t distance = q - static_cast<std::size_t>(candidate);
        if (distance > farthest_distance(0)) {
            candidate = -1;
            break;
        }
        const std::uint8_t* there = f.data + candidate;
        if (there[0] == here[0] && there[1] == here[1] && there[2] == here[2]) {
            offer(s.found, cap, widest_mode(distance), distance, match_length(here, there, limit));
            break;
        }
        candidate = next_in(links, candidate, 0);
    }
    // With no copy of 3 bytes in reach there is none of 4 either.
    if (limit < 4 || (candidate < 0 && s.found.by_mode[0].length == 0))
        return;
    s.candidate = next_in(links, static_cast<std::int32_t>(q), 16);
    // The first 4-byte candidate beyond a mode's reach leaves it the copy of 3 alone.
    if (s.candidate >= 0 && q - static_cast<std::size_t>(s.candidate) > farthest_distance(0))
        s.candidate = -1;
}

void walk_until(chain_finder& f, std::size_t q, search_state& s, unsigned mode)
{
    // Along the 4-byte chain the distance grows, so modes drop out of reach one by one.
    const std::uint8_t* here = f.data + q;
    const unsigned limit = s.limit;
    unsigned cap[4];
    for (unsigned m = 0; m < 4; ++m)
        cap[m] = std::min(limit, longest_copy_in(m));
    const std::uint32_t first4 = load32(here);
    const std::uint32_t* links = f.links.get();
    unsigned top = s.top;
    unsigned need = std::max(4u, needed(s.found, cap, top));
    std::int32_t candidate = s.candidate;
    unsigned steps = s.steps;
    for (; candidate >= 0 && steps > 0; --steps) {
        const std::size_t distance = q - static_cast<std::size_t>(candidate);
        if (distance > farthest_distance(0)) {
            candidate = -1;
            break;
        }
        if (distance > farthest_distance(top)) {
            top = widest_mode(distance);
            need = std::max(4u, needed(s.found, cap, top));
        }
        if (need > longest_copy) {
            candidate = -1;  // every mode still in reach is as long as it can be
            break;
        }
        // The mode asked is known once the walk leaves its reach or its copy is as long as it can be.
        if (mode < window_modes && (distance > farthest_distance(mode) || s.found.by_mode[mode].length >= cap[mode]))
            break;
        const std::uint8_t* there = f.data + candidate;
        if (load32(there + need - 4) == load32(here + need - 4) && load32(there) == first4) {
            offer(s.found, cap, top, distance, 4 + match_length(here + 4, there + 4, limit - 4));
            need = std::max(4u, needed(s.found, cap, top));
        }
        candidate = next_in(links, candidate, 16);
    }
    s.candidate = steps == 0 ? -1 : candidate;
    s.steps = static_cast<std::uint16_t>(steps);
    s.top = static_cast<std::uint8_t>(top);
}

}  // namespace packing
