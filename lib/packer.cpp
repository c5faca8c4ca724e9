#include "packer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr unsigned group_tokens = 30;
constexpr unsigned farthest = 16384;
constexpr unsigned longest = 34;
constexpr unsigned max_distance[4] = {16384, 8192, 4096, 2048};
constexpr unsigned max_length[4] = {6, 10, 18, 34};

// Appends tokens and groups to a buffer sized for the all-literal block.
struct block_writer {
    std::uint8_t* out;
    std::uint8_t* control = nullptr;
    std::uint32_t word = 0;
    unsigned count = group_tokens;  // tokens in the open group; full means none is open
    unsigned mode = 0;
};

void close_group(block_writer& w)
{
    if (w.control != nullptr) {
        w.control[0] = static_cast<std::uint8_t>(w.word >> 24);
        w.control[1] = static_cast<std::uint8_t>(w.word >> 16);
        w.control[2] = static_cast<std::uint8_t>(w.word >> 8);
        w.control[3] = static_cast<std::uint8_t>(w.word);
    }
}

void open_group(block_writer& w, unsigned mode)
{
    close_group(w);
    w.control = w.out;
    w.out += 4;
    w.word = mode;
    w.count = 0;
    w.mode = mode;
}

void put_literal(block_writer& w, std::uint8_t byte)
{
    *w.out++ = byte;
    ++w.count;
}

// distance 1 to max_distance[mode], length 3 to max_length[mode].
void put_copy(block_writer& w, unsigned distance, unsigned length)
{
    const unsigned value = (length - 3) << (14 - w.mode) | (distance - 1);
    w.word |= 1u << (31 - w.count);
    w.out[0] = static_cast<std::uint8_t>(value >> 8);
    w.out[1] = static_cast<std::uint8_t>(value);
    w.out += 2;
    ++w.count;
}

std::uint32_t load32(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// How many of the first limit bytes at a and b agree (limit at most longest).
unsigned match_length(const std::uint8_t* a, const std::uint8_t* b, unsigned limit)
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

// ---- level 1: greedy, one probe -------------------------------------------------------------

void pack_greedy(const std::uint8_t* data, std::size_t size, block_writer& w)
{
    const unsigned hash_bits = static_cast<unsigned>(std::clamp<std::size_t>(std::bit_width(size), 8, 15));
    std::vector<std::uint32_t> table(std::size_t{1} << hash_bits, 0);
    unsigned mode = 2;
    std::size_t p = 0;
    std::size_t misses = 0;
    while (p < size) {
        open_group(w, mode);
        // For each mode, what the matches found in this group would have saved in it.
        std::array<long, 4> saved{};
        while (w.count < group_tokens && p < size) {
            unsigned length = 0, distance = 0;
            if (size - p >= 4) {
                const std::uint32_t here = load32(data + p);
                std::uint32_t& slot = table[(here * 2654435761u) >> (32 - hash_bits)];
                const std::size_t candidate = slot;
                slot = static_cast<std::uint32_t>(p);
                if (candidate < p && p - candidate <= farthest && load32(data + candidate) == here) {
                    distance = static_cast<unsigned>(p - candidate);
                    length = 4 + match_length(data + p + 4, data + candidate + 4,
                                              static_cast<unsigned>(std::min<std::size_t>(longest - 4, size - p - 4)));
                    for (unsigned m = 0; m < 4; ++m)
                        if (distance <= max_distance[m])
                            saved[m] += static_cast<long>(length) - 2 * ((length + max_length[m] - 1) / max_length[m]);
                }
            }
            if (length != 0 && distance <= max_distance[mode]) {
                // Take the match whole, in as many tokens as this group's mode needs.
                while (length >= 3 && w.count < group_tokens) {
                    const unsigned take = std::min(length, max_length[mode]);
                    put_copy(w, distance, take);
                    p += take;
                    length -= take;
                }
            } else {
                // After a long stretch without matches the probes thin out, so data that does
                // not pack goes by quickly; the bytes passed over go out as literals.
                const std::size_t stride = std::min<std::size_t>({1 + (misses >> 7), size - p, group_tokens - w.count});
                for (std::size_t i = 0; i < stride; ++i)
                    put_literal(w, data[p++]);
                misses += stride;
                continue;
            }
            misses = 0;
        }
        mode = static_cast<unsigned>(std::max_element(saved.rbegin(), saved.rend()) - saved.rbegin());
        mode = 3 - mode;  // on a tie, the mode with the longer copies
    }
}

// ---- match finder for levels 2 to 9 -------------------------------------------------------------

// The longest match within each window mode's reach and length, found over hash chains.
struct match {
    std::uint16_t distance;
    std::uint8_t length;  // 0: none of 3 bytes or more
};
struct match_set {
    match by_mode[4];
};

struct match_finder {
    static constexpr std::size_t ring_size = std::size_t{1} << 15;  // the most positions kept

    const std::uint8_t* data;
    std::size_t size;
    unsigned depth;
    // Tables grow with the input up to their full size, so that small inputs pack quickly.
    unsigned hash_bits = static_cast<unsigned>(std::clamp<std::size_t>(std::bit_width(size), 8, 16));
    std::size_t chain_mask = std::min(2 * std::size_t{farthest}, std::bit_ceil(size + 1)) - 1;  // beyond the farthest distance
    std::size_t ring_mask = std::min(ring_size, std::bit_ceil(size + 1)) - 1;
    std::size_t done = 0;  // positions [0, done) are found and hashed
    std::vector<std::int32_t> head = std::vector<std::int32_t>(std::size_t{1} << hash_bits, -1);
    std::vector<std::int32_t> chain = std::vector<std::int32_t>(chain_mask + 1, -1);
    std::vector<match_set> ring = std::vector<match_set>(ring_mask + 1);
};

void find_next(match_finder& f)
{
    const std::size_t q = f.done++;
    match_set& found = f.ring[q & f.ring_mask];
    found = {};
    if (f.size - q < 3)
        return;
    const std::uint8_t* here = f.data + q;
    const std::uint32_t key = (here[0] | here[1] << 8 | here[2] << 16) * 2654435761u >> (32 - f.hash_bits);
    const auto limit = static_cast<unsigned>(std::min<std::size_t>(longest, f.size - q));
    unsigned cap[4];
    for (unsigned m = 0; m < 4; ++m)
        cap[m] = std::min(limit, max_length[m]);
    std::int32_t candidate = f.head[key];
    for (unsigned steps = f.depth; candidate >= 0 && steps > 0; --steps) {
        const std::size_t distance = q - static_cast<std::size_t>(candidate);
        // The shortest length that would improve a mode that this distance still reaches.
        unsigned need = longest + 1;
        for (unsigned m = 0; m < 4; ++m)
            if (distance <= max_distance[m] && found.by_mode[m].length < cap[m])
                need = std::min<unsigned>(need, std::max(3u, found.by_mode[m].length + 1u));
        if (need > longest)
            break;  // every mode still in reach is as long as it can be
        const std::uint8_t* there = f.data + candidate;
        if (there[need - 1] == here[need - 1] && there[0] == here[0] && there[1] == here[1]) {
            const unsigned length = match_length(here, there, limit);
            for (unsigned m = 0; m < 4; ++m) {
                match& best = found.by_mode[m];
                if (distance <= max_distance[m] && std::min(length, cap[m]) > best.length)
                    best = {static_cast<std::uint16_t>(distance), static_cast<std::uint8_t>(std::min(length, cap[m]))};
            }
        }
        candidate = f.chain[static_cast<std::size_t>(candidate) & f.chain_mask];
    }
    f.chain[q & f.chain_mask] = f.head[key];
    f.head[key] = static_cast<std::int32_t>(q);
}

// The matches at q; q must not lie more than ring_size behind the farthest position found.
const match_set& matches_at(match_finder& f, std::size_t q)
{
    while (f.done <= q)
        find_next(f);
    return f.ring[q & f.ring_mask];
}

// ---- levels 2 to 8: lazy parse, each group's mode tried four ways -------------------------------

struct group_plan {
    unsigned count = 0;
    std::size_t covered = 0;
    unsigned cost = 4;
    std::array<std::uint8_t, group_tokens> length{};  // 1: a literal
    std::array<std::uint16_t, group_tokens> distance{};
};

group_plan plan_group(match_finder& f, std::size_t p, unsigned mode)
{
    group_plan g;
    std::size_t q = p;
    while (g.count < group_tokens && q < f.size) {
        match m = matches_at(f, q).by_mode[mode];
        // Lazy: a longer match one byte on is worth a literal first.
        if (m.length >= 3 && q + 1 < f.size && matches_at(f, q + 1).by_mode[mode].length > m.length)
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
    return g;
}

void pack_lazy(match_finder& f, block_writer& w)
{
    std::size_t p = 0;
    while (p < f.size) {
        unsigned best_mode = 0;
        group_plan best = plan_group(f, p, 0);
        for (unsigned mode = 1; mode < 4; ++mode) {
            group_plan g = plan_group(f, p, mode);
            // Fewer packed bytes per input byte wins.
            if (g.covered * best.cost > best.covered * g.cost) {
                best = g;
                best_mode = mode;
            }
        }
        open_group(w, best_mode);
        for (unsigned t = 0; t < best.count; ++t) {
            if (best.length[t] == 1)
                put_literal(w, f.data[p]);
            else
                put_copy(w, best.distance[t], best.length[t]);
            p += best.length[t];
        }
    }
}

// ---- level 9: the smallest block for the matches found -------------------------------------------

// State (position i, mode m, tokens k + 1 in the open group) holds cost << 6 | length of the token
// that reached it, so one unsigned min both relaxes the cost and records the step.
constexpr std::uint32_t unreached = 0x80000000u;
constexpr unsigned step_bits = 6;
constexpr std::uint32_t step_mask = (1u << step_bits) - 1;
constexpr std::size_t states = 4 * group_tokens;

// Built twice, for AVX2 and for any x86-64, when the compiler can choose at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx2", "default")))
#endif
void pack_optimal(match_finder& f, block_writer& w)
{
    // The parse is solved over a window of the input and kept up to the window's first
    // `commit` bytes; the next window starts where the kept tokens end, in the state they left.
    constexpr std::size_t commit = 8192;
    constexpr std::size_t window = commit + 2048;
    static_assert(window + longest < match_finder::ring_size);
    const std::size_t most = std::min(window, f.size);
    std::vector<std::uint32_t> cost((most + 1) * states);
    std::vector<std::uint32_t> full(most + 1);  // best cost with a full group at i, or unreached
    std::vector<std::uint8_t> full_mode(most + 1);
    struct chosen {
        std::size_t position;
        unsigned mode, length, slot;
    };
    std::vector<chosen> tokens;

    unsigned open_tokens = group_tokens, open_mode = 0;  // the state the last window left
    for (std::size_t s = 0; s < f.size;) {
        const std::size_t span = std::min(window, f.size - s);
        std::fill(cost.begin(), cost.begin() + static_cast<std::ptrdiff_t>((span + 1) * states), unreached);
        if (open_tokens < group_tokens)
            cost[open_mode * group_tokens + open_tokens - 1] = 0;

        for (std::size_t i = 0;; ++i) {
            std::uint32_t* here = &cost[i * states];
            std::uint32_t h = (i == 0 && open_tokens == group_tokens) ? 0 : unreached;
            unsigned hm = 0;
            for (unsigned m = 0; m < 4; ++m) {
                const std::uint32_t c = here[m * group_tokens + group_tokens - 1] & ~step_mask;
                if (c < h) {
                    h = c;
                    hm = m;
                }
            }
            full[i] = h;
            full_mode[i] = static_cast<std::uint8_t>(hm);
            if (i == span)
                break;
            const match_set& found = matches_at(f, s + i);
            for (unsigned m = 0; m < 4; ++m) {
                const std::uint32_t* from = here + m * group_tokens;
                unsigned reach = static_cast<unsigned>(std::min<std::size_t>(found.by_mode[m].length, span - i));
                if (reach < 3)
                    reach = 1;
                for (unsigned l = 1; l <= reach; l = l == 1 ? 3 : l + 1) {
                    const std::uint32_t add = (l == 1 ? 1u : 2u) << step_bits | l;
                    std::uint32_t* to = &cost[(i + l) * states + m * group_tokens];
                    for (unsigned k = 0; k + 1 < group_tokens; ++k)
                        to[k + 1] = std::min(to[k + 1], (from[k] & ~step_mask) + add);
                    to[0] = std::min(to[0], h + add + (4u << step_bits));
                }
            }
        }

        // The cheapest state at the window's end, then back to its start. Free places left in
        // the open group are worth a share of its control word to what follows the window.
        const bool last = s + span == f.size;
        const auto worth = [&](std::size_t st) {
            const std::uint32_t c = (cost[span * states + st] >> step_bits) * group_tokens;
            return last ? c : c - 4 * (group_tokens - 1 - st % group_tokens);
        };
        std::size_t best = 0;
        for (std::size_t st = 1; st < states; ++st)
            if (worth(st) < worth(best))
                best = st;
        unsigned m = static_cast<unsigned>(best / group_tokens), k = static_cast<unsigned>(best % group_tokens);
        tokens.clear();
        for (std::size_t i = span; i > 0;) {
            const unsigned l = cost[i * states + m * group_tokens + k] & step_mask;
            i -= l;
            tokens.push_back({s + i, m, l, k});
            if (k > 0) {
                --k;
            } else if (i > 0) {
                m = full_mode[i];
                k = group_tokens - 1;
            }
        }
        const std::size_t keep_end = s + span == f.size ? f.size : s + commit;
        for (auto t = tokens.rbegin(); t != tokens.rend() && t->position < keep_end; ++t) {
            if (t->slot == 0)
                open_group(w, t->mode);
            if (t->length == 1)
                put_literal(w, f.data[t->position]);
            else
                put_copy(w, matches_at(f, t->position).by_mode[t->mode].distance, t->length);
            open_mode = t->mode;
            open_tokens = t->slot + 1;
            s = t->position + t->length;
        }
    }
}

}  // namespace

std::size_t literal_block_size(std::size_t size)
{
    return 4 + size + 4 * ((size + group_tokens - 1) / group_tokens);
}

std::vector<std::uint8_t> pack_block(const std::uint8_t* data, std::size_t size, int level)
{
    level = std::clamp(level, fastest_level, best_level);
    std::vector<std::uint8_t> block(literal_block_size(size));
    for (unsigned i = 0; i < 4; ++i)
        block[i] = static_cast<std::uint8_t>(size >> (8 * i));
    block_writer w{block.data() + 4};
    if (level == fastest_level) {
        pack_greedy(data, size, w);
    } else {
        match_finder f{data, size, level == best_level ? 48u : 2u << (level - 2)};
        if (level == best_level)
            pack_optimal(f, w);
        else
            pack_lazy(f, w);
    }
    close_group(w);
    block.resize(static_cast<std::size_t>(w.out - block.data()));
    return block;
}

std::size_t pack_block_into(const std::uint8_t* data, std::size_t size, int level, std::uint8_t* out,
                            pack_progress progress, void* context)
{
    const std::vector<std::uint8_t> block = pack_block(data, size, level);
    std::memcpy(out, block.data(), block.size());
    if (progress != nullptr)
        progress(context, size, size);
    return block.size();
}
