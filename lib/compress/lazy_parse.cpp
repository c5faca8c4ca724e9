// SPDX-License-Identifier: MIT
#include "compress/lazy_parse.h"

#include <algorithm>

namespace packing {

namespace {

// Whether cost a over covered bytes in mode ma packs better than cost b over cb in mode mb:
// fewer packed bytes per input byte, the lower mode on a tie.
bool beats(std::size_t a, std::size_t ca, unsigned ma, std::size_t b, std::size_t cb, unsigned mb)
{
    return a * cb < b * ca || (a * cb == b * ca && ma < mb);
}

// The lazy parse of the group at p in one mode. Given a rival, the parse stops (returning
// false) once it cannot beat it: every token costs at least 2 bytes for max_length[mode], so
// the group's rate can fall no lower than its rate so far or than all copies of that length
// to the end of the group would bring it.
bool plan_group(match_cache& c, std::size_t p, unsigned mode, group_plan& g, const group_plan* rival, unsigned rival_mode)
{
    // Only the first count tokens are ever read, so the arrays are left as they are.
    g.count = 0;
    g.covered = 0;
    g.cost = 4;
    const std::size_t size = c.finder.size;
    std::size_t q = p;
    while (g.count < tokens_per_group && q < size) {
        if (rival != nullptr) {
            const std::size_t left = tokens_per_group - g.count, covered = q - p;
            if ((covered == 0 || !beats(g.cost, covered, mode, rival->cost, rival->covered, rival_mode)) &&
                !beats(g.cost + 2 * left, covered + left * longest_copy_in(mode), mode, rival->cost, rival->covered, rival_mode))
                return false;
        }
        match m = c.at(q).by_mode[mode];
        // Lazy: a longer match one byte on is worth a literal first.
        if (m.length >= 3 && m.length < std::min(longest_copy_in(mode), c.finder.lazy_below) && q + 1 < size &&
            c.at(q + 1).by_mode[mode].length > m.length)
            m.length = 0;
        if (m.length >= 3) {
            g.length[g.count] = m.length;
            g.distance[g.count] = m.distance;
            q += m.length;
            g.cost += 2;
        } else {
            g.length[g.count] = 1;
            ++q;
            g.cost += 1;
        }
        ++g.count;
    }
    g.covered = q - p;
    return rival == nullptr || beats(g.cost, g.covered, mode, rival->cost, rival->covered, rival_mode);
}

}  // namespace

// The group at p in the mode with the fewest packed bytes per input byte (the lower mode on a
// tie). The mode of the group before (best_mode on entry) is tried first, as the likely
// winner, so that the others mostly stop early.
group_plan best_group(match_cache& c, std::size_t p, unsigned& best_mode)
{
    group_plan best, g;
    plan_group(c, p, best_mode, best, nullptr, 0);
    if (best.cost == 4 + best.count) {
        // All literals, and where no mode has a match at any of them, every mode parses the
        // same: the lowest wins the tie.
        bool any = false;
        for (std::size_t q = p; q < p + best.covered && !any; ++q)
            for (const match& m : c.at(q).by_mode)
                any |= m.length >= 3;
        if (!any) {
            best_mode = 0;
            return best;
        }
    }
    const unsigned first = best_mode;
    for (unsigned mode = 0; mode < 4; ++mode)
        if (mode != first && plan_group(c, p, mode, g, &best, best_mode)) {
            best = g;
            best_mode = mode;
        }
    return best;
}

void pack_lazy(match_cache& c, block_writer& w)
{
    const std::uint8_t* data = c.finder.data;
    std::size_t p = c.finder.start;
    unsigned mode = 0;
    while (p < c.finder.size) {
        const group_plan best = best_group(c, p, mode);
        open_group(w, mode);
        for (unsigned t = 0; t < best.count; ++t) {
            if (best.length[t] == 1)
                put_literal(w, data[p]);
            else
                put_copy(w, best.distance[t], best.length[t]);
            p += best.length[t];
        }
    }
}

}  // namespace packing
