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

// What a copy of the longest match at a position would save in each mode, so that the modes
// can be weighed from the searches one parse makes. A match within mode m's reach is within
// every lower mode's, so its length there is the longest of modes m to 3; a mode that caps
// it pays a token for each piece.
void weigh(const match_set& s, int* saved)
{
    unsigned longest = 0;
    for (unsigned m = 4; m-- > 0;) {
        longest = std::max<unsigned>(longest, s.by_mode[m].length);
        if (longest >= 3)
            saved[m] += static_cast<int>(longest - 2 * ((longest + longest_copy_in(m) - 1) / longest_copy_in(m)));
    }
}

// The lazy parse of the group at p in one mode. Given a rival, the parse stops (returning
// false) once it cannot beat it: every token costs at least 2 bytes for max_length[mode], so
// the group's rate can fall no lower than its rate so far or than all copies of that length
// to the end of the group would bring it. With saved, weighs the modes at each search.
bool plan_group(match_cache& c, std::size_t p, unsigned mode, group_plan& g, const group_plan* rival, unsigned rival_mode,
                int* saved = nullptr)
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
        const match_set& here = c.at(q);
        if (saved != nullptr)
            weigh(here, saved);
        match m = here.by_mode[mode];
        // Lazy: a longer match one byte on is worth a literal first.
        if (m.length >= 3 && m.length < std::min(longest_copy_in(mode), c.finder.settings.lazy_below) && q + 1 < size &&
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
// tie) among the modes tried. The mode of the group before (best_mode on entry) is tried
// first, as the likely winner; the others follow by what the matches its parse met would save
// in them, so that the best rival comes early and the rest mostly stop early. Which modes are
// tried changes the result; their order does not.
group_plan best_group(match_cache& c, std::size_t p, unsigned& best_mode)
{
    group_plan best, g;
    int saved[4] = {};
    plan_group(c, p, best_mode, best, nullptr, 0, saved);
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
    unsigned order[3], n = 0;
    for (unsigned mode = 0; mode < 4; ++mode)
        if (mode != first)
            order[n++] = mode;
    for (unsigned i = 1; i < 3; ++i)  // by saving, the lower mode first on a tie
        for (unsigned j = i; j > 0 && saved[order[j]] > saved[order[j - 1]]; --j)
            std::swap(order[j], order[j - 1]);
    for (unsigned i = 0; i + 1 < c.finder.settings.modes; ++i)
        if (plan_group(c, p, order[i], g, &best, best_mode)) {
            best = g;
            best_mode = order[i];
        }
    return best;
}

namespace {

// One parse a group, in the mode that the matches met in the group before would have saved
// the most in (the same mode on a tie). A copy cut short by its mode's longest length goes on
// at the same distance without a search, as long as it still fills a token.
void pack_one_mode(match_cache& c, block_writer& w)
{
    const std::uint8_t* data = c.finder.data;
    const std::size_t size = c.finder.size;
    const unsigned lazy_below = c.finder.settings.lazy_below;
    std::size_t p = c.finder.start;
    unsigned mode = 0, left = 0, distance = 0;  // left: bytes of the copy at distance still to go
    while (p < size) {
        open_group(w, mode);
        int saved[4] = {};
        for (unsigned t = 0; t < tokens_per_group && p < size; ++t) {
            if (left >= longest_copy_in(mode) && distance <= farthest_distance(mode)) {
                const unsigned take = longest_copy_in(mode);
                put_copy(w, distance, take);
                p += take;
                left -= take;
                continue;
            }
            // A greedy parse searches each position once at most: the cache would only cost.
            const match_set here = lazy_below == 0 ? search(c.finder, p) : c.at(p);
            weigh(here, saved);
            match m = here.by_mode[mode];
            if (m.length >= 3 && m.length < std::min(longest_copy_in(mode), lazy_below) && p + 1 < size &&
                c.at(p + 1).by_mode[mode].length > m.length)
                m.length = 0;
            if (m.length >= 3) {
                put_copy(w, m.distance, m.length);
                left = 0;
                if (m.length == longest_copy_in(mode)) {
                    // How far the copy goes on, up to a full group of the longest tokens.
                    distance = m.distance;
                    const auto limit = static_cast<unsigned>(std::min<std::size_t>(tokens_per_group * longest_copy, size - p - m.length));
                    left = match_length(data + p + m.length, data + p + m.length - distance, limit);
                }
                p += m.length;
            } else {
                put_literal(w, data[p]);
                ++p;
                left = 0;
            }
        }
        for (unsigned m = 0; m < 4; ++m)
            if (saved[m] > saved[mode])
                mode = m;
    }
}

}  // namespace

void pack_lazy(match_cache& c, block_writer& w)
{
    if (c.finder.settings.modes == 1) {
        pack_one_mode(c, w);
        return;
    }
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
