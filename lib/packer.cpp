// SPDX-License-Identifier: MIT
#include "packer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TROVIK_AVX2 1
#endif

namespace {

// The format's limits (format.h) under the names the parses use.
constexpr unsigned group_tokens = tokens_per_group;
constexpr unsigned farthest = farthest_distance(0);
constexpr unsigned longest = longest_copy;
constexpr unsigned max_distance[4] = {farthest_distance(0), farthest_distance(1), farthest_distance(2), farthest_distance(3)};
constexpr unsigned max_length[4] = {longest_copy_in(0), longest_copy_in(1), longest_copy_in(2), longest_copy_in(3)};

// Appends tokens and groups to a buffer that holds the all-literal block: a copy token takes
// the place of at least three literals and no parse has more groups than that block.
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

// Reports progress about once a MiB; the last report, of the whole size, comes from the caller.
struct progress_report {
    static constexpr std::size_t step = std::size_t{1} << 20;
    pack_progress call;
    void* context;
    std::size_t size;
    std::size_t next = step;
    void operator()(std::size_t done)
    {
        if (call != nullptr && done >= next && done < size) {
            call(context, done, size);
            next = done + step;
        }
    }
};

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

// How many of the first limit bytes at a and b agree.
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

// ---- level 1: greedy, two probes --------------------------------------------------------------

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
        if (w.count < group_tokens)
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
        while (n > 0) {
            begin_token();
            const std::size_t take = std::min<std::size_t>(n, group_tokens - w.count);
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

void pack_greedy(const std::uint8_t* data, std::size_t size, block_writer& out, const std::uint8_t* out_end,
                 progress_report& report)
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
    std::size_t p = 0, anchor = 0;  // literals from anchor to p wait to go out
    while (p < hashed_end) {
        // Probes thin out after a stretch without matches, so data that does not pack goes by
        // quickly.
        unsigned length[4] = {}, distance[4] = {};
        for (unsigned attempts = 0; p < hashed_end; p += 1 + (attempts++ >> 5)) {
            std::uint32_t* slot = bucket(p);
            // A match is followed to the end of a full group, so that runs cost one probe a group.
            const auto limit = static_cast<unsigned>(std::min<std::size_t>(group_tokens * longest, size - p)) - 4;
            const std::uint32_t here = load32(data + p);
            bool any = false;
            for (unsigned way = 0; way < 2; ++way) {
                const std::size_t candidate = slot[way];
                // A zero slot is position 0 or empty; the bytes tell which.
                if (candidate >= p || p - candidate > farthest || load32(data + candidate) != here)
                    continue;
                const auto d = static_cast<unsigned>(p - candidate);
                const unsigned l = 4 + match_length(data + p + 4, data + candidate + 4, limit);
                for (unsigned m = 0; m < 4; ++m)
                    if (d <= max_distance[m] && l > length[m]) {
                        length[m] = l;
                        distance[m] = d;
                    }
                any = true;
            }
            slot[1] = slot[0];
            slot[0] = static_cast<std::uint32_t>(p);
            if (any)
                break;
        }
        if (p >= hashed_end)
            break;
        report(p);
        for (unsigned m = 0; m < 4; ++m)
            w.saved[m] += static_cast<int>(length[m]) -
                          2 * static_cast<int>((length[m] + max_length[m] - 1) / max_length[m]);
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
            if (out.mode != mode && d > max_distance[out.mode])
                break;
            mode = out.mode;
            const unsigned take = std::min(left, max_length[mode]);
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

// ---- match finder for levels 2 to 9 -----------------------------------------------------------

// The longest match within each window mode's reach and length.
struct match {
    std::uint16_t distance;
    std::uint8_t length;  // 0: none of 3 bytes or more
};
struct match_set {
    match by_mode[4];
};

// Hash chains over 4-byte prefixes for copies of 4 bytes or more, and over 3-byte prefixes
// for the nearest copy of 3. Every position goes into the chains (cheap); a search, which walks
// them, runs only where a parse may start a token.
// The tables are kept small (512 KiB) so that they stay near the second-level cache: the chains
// hold how far back the previous position with the same hash lies (0: none within 65535).
struct chain_finder {
    static constexpr unsigned hash3_bits = 16, hash4_bits = 15;
    static constexpr std::size_t chain_size = std::size_t{1} << 15;  // twice the farthest distance
    static constexpr std::size_t chain_mask = chain_size - 1;

    const std::uint8_t* data;
    std::size_t size;
    unsigned depth;       // chain steps a search takes at most
    unsigned lazy_below;  // the lazy parse looks a byte on for a longer match below this length
    std::size_t inserted = 0;  // positions [0, inserted) are in the chains
    std::unique_ptr<std::int32_t[]> head3 = std::make_unique<std::int32_t[]>(std::size_t{1} << hash3_bits);
    std::unique_ptr<std::int32_t[]> head4 = std::make_unique<std::int32_t[]>(std::size_t{1} << hash4_bits);
    std::unique_ptr<std::uint16_t[]> chain3 = std::make_unique<std::uint16_t[]>(chain_size);
    std::unique_ptr<std::uint16_t[]> chain4 = std::make_unique<std::uint16_t[]>(chain_size);

    chain_finder(const std::uint8_t* d, std::size_t n, int level)
        : data(d), size(n), depth(level >= 8 ? 128u : 2u << (level - 2)), lazy_below(level >= 7 ? 12 : 8)
    {
        std::fill_n(head3.get(), std::size_t{1} << hash3_bits, -1);
        std::fill_n(head4.get(), std::size_t{1} << hash4_bits, -1);
    }
};

std::uint32_t hash3(const std::uint8_t* p)
{
    return (p[0] | p[1] << 8 | p[2] << 16) * 2654435761u >> (32 - chain_finder::hash3_bits);
}

std::uint32_t hash4(const std::uint8_t* p)
{
    return load32(p) * 2654435761u >> (32 - chain_finder::hash4_bits);
}

// Puts q at the head of a chain.
void link(std::int32_t* head, std::uint16_t* chain, std::size_t q)
{
    const std::int32_t previous = *head;
    const std::size_t back = previous < 0 ? 0 : q - static_cast<std::size_t>(previous);
    chain[q & chain_finder::chain_mask] = static_cast<std::uint16_t>(back <= 0xFFFF ? back : 0);
    *head = static_cast<std::int32_t>(q);
}

// The position before candidate in its chain, or -1.
std::int32_t next_in(const std::uint16_t* chain, std::int32_t candidate)
{
    const unsigned back = chain[static_cast<std::size_t>(candidate) & chain_finder::chain_mask];
    return back == 0 ? -1 : candidate - static_cast<std::int32_t>(back);
}

void insert_up_to(chain_finder& f, std::size_t end)
{
    end = std::min(end, f.size >= 3 ? f.size - 2 : 0);
    for (; f.inserted < end; ++f.inserted) {
        const std::size_t q = f.inserted;
        link(&f.head3[hash3(f.data + q)], f.chain3.get(), q);
        if (f.size - q >= 4)
            link(&f.head4[hash4(f.data + q)], f.chain4.get(), q);
    }
}

// The first position before q in a chain that starts at candidate.
std::int32_t before(const std::uint16_t* chain, std::int32_t candidate, std::size_t q)
{
    while (candidate >= static_cast<std::int64_t>(q))
        candidate = next_in(chain, candidate);
    return candidate;
}

// The modes that a copy from `distance` back can be in: 0 up to the result.
unsigned widest_mode(std::size_t distance)
{
    return distance <= 2048 ? 3 : distance <= 4096 ? 2 : distance <= 8192 ? 1 : 0;
}

// The shortest copy that would improve one of modes 0 to top; above longest when none can be.
unsigned needed(const match_set& found, const unsigned* cap, unsigned top)
{
    unsigned need = longest + 1;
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

// The matches at q: the nearest of 3 bytes, and the longest for each mode among the depth
// nearest earlier positions with the same 4-byte hash. The chains may already hold later
// positions; they are passed over, so the result depends on q alone. That holds while q is
// less than chain_size - farthest behind the last position inserted.
match_set search(chain_finder& f, std::size_t q)
{
    match_set found{};
    insert_up_to(f, q + 1);
    if (f.size - q < 3)
        return found;
    const std::uint8_t* here = f.data + q;
    const auto limit = static_cast<unsigned>(std::min<std::size_t>(longest, f.size - q));
    unsigned cap[4];
    for (unsigned m = 0; m < 4; ++m)
        cap[m] = std::min(limit, max_length[m]);

    // The nearest copy of 3 bytes (or more) serves every mode it reaches; a few tries pass
    // over collisions of the hash.
    std::int32_t candidate = before(f.chain3.get(), f.head3[hash3(here)], q);
    unsigned tries = 8;
    for (; candidate >= 0 && tries > 0; --tries) {
        const std::size_t distance = q - static_cast<std::size_t>(candidate);
        if (distance > farthest) {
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

    // Along the 4-byte chain the distance grows, so modes drop out of reach one by one.
    const std::uint32_t first4 = load32(here);
    unsigned top = 3;
    unsigned need = std::max(4u, needed(found, cap, top));
    candidate = before(f.chain4.get(), f.head4[hash4(here)], q);
    for (unsigned steps = f.depth; candidate >= 0 && steps > 0; --steps) {
        const std::size_t distance = q - static_cast<std::size_t>(candidate);
        if (distance > farthest)
            break;
        if (distance > max_distance[top]) {
            top = widest_mode(distance);
            need = std::max(4u, needed(found, cap, top));
        }
        if (need > longest)
            break;  // every mode still in reach is as long as it can be
        const std::uint8_t* there = f.data + candidate;
        if (load32(there + need - 4) == load32(here + need - 4) && load32(there) == first4) {
            offer(found, cap, top, distance, 4 + match_length(here + 4, there + 4, limit - 4));
            need = std::max(4u, needed(found, cap, top));
        }
        candidate = next_in(f.chain4.get(), candidate);
    }
    return found;
}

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

// ---- levels 2 to 8: lazy parse, each group's mode tried four ways -----------------------------

struct group_plan {
    unsigned count = 0;
    std::size_t covered = 0;
    unsigned cost = 4;
    std::array<std::uint8_t, group_tokens> length{};  // 1: a literal
    std::array<std::uint16_t, group_tokens> distance{};
};

// The furthest a group reaches past its start, and one more byte for the lazy look.
constexpr std::size_t group_reach = group_tokens * longest + 1;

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
    g = group_plan{};
    const std::size_t size = c.finder.size;
    std::size_t q = p;
    while (g.count < group_tokens && q < size) {
        if (rival != nullptr) {
            const std::size_t left = group_tokens - g.count, covered = q - p;
            if ((covered == 0 || !beats(g.cost, covered, mode, rival->cost, rival->covered, rival_mode)) &&
                !beats(g.cost + 2 * left, covered + left * max_length[mode], mode, rival->cost, rival->covered, rival_mode))
                return false;
        }
        match m = c.at(q).by_mode[mode];
        // Lazy: a longer match one byte on is worth a literal first.
        if (m.length >= 3 && m.length < std::min(max_length[mode], c.finder.lazy_below) && q + 1 < size &&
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

void pack_lazy(match_cache& c, block_writer& w, progress_report& report)
{
    const std::uint8_t* data = c.finder.data;
    std::size_t p = 0;
    unsigned mode = 0;
    while (p < c.finder.size) {
        report(p);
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

// ---- level 9: the smallest block for the matches found -----------------------------------------

// Costs of the states (position i, mode m, place k of the last token in its group), 30 places
// padded to 32 so that one relaxation is a few vector operations. Costs are counted from the
// start of a window and stay far below unreached there; min() with a state that starts at
// unreached keeps every value at most unreached, so no sum wraps.
constexpr unsigned lanes = 32;
constexpr std::size_t states = 4 * lanes;
constexpr std::uint16_t unreached = 0x7FFF;

// The parse is solved over a window of the input and kept up to the window's first `commit`
// bytes; the next window starts where the kept tokens end, in the state they left.
constexpr std::size_t commit = 8192;
constexpr std::size_t window = commit + 2048;
static_assert(window * 2 < unreached, "the costs of a window fit below unreached");

// One more token at each place of a group: to[k] from from[k - 1] plus the token's cost, over
// all 32 lanes at once; add holds 0x8000 in lanes 0, 30 and 31, so that what comes in there
// (from the lane before the row, or past the last place) stays above unreached and changes
// nothing. to[0], a new group, comes from the cheapest full group.
struct lane_adds {
    std::uint16_t literal[lanes], copy[lanes];
    lane_adds()
    {
        for (unsigned k = 0; k < lanes; ++k) {
            const bool place = k >= 1 && k < group_tokens;
            literal[k] = place ? 1 : 0x8000;
            copy[k] = place ? 2 : 0x8000;
        }
    }
};

inline __attribute__((always_inline)) void relax(std::uint16_t* __restrict to, const std::uint16_t* __restrict from,
                                                 const std::uint16_t* __restrict add, unsigned first)
{
    // (from[-1] loaded unaligned right after the stores to the row would defeat store
    // forwarding; the AVX2 version below shifts in registers.)
    const std::uint16_t* before = from - 1;
    for (unsigned k = 0; k < lanes; ++k)
        to[k] = std::min<std::uint16_t>(to[k], static_cast<std::uint16_t>(before[k] + add[k]));
    to[0] = std::min<std::uint16_t>(to[0], static_cast<std::uint16_t>(first));
}

#ifdef TROVIK_AVX2
// A row of one mode in two halves, shifted by one lane (from[k - 1] in lane k) in registers:
// an unaligned load right after the stores to the row would defeat store forwarding.
struct shifted_row {
    __m256i lo, hi;
};

__attribute__((target("avx2"), always_inline)) inline shifted_row shift_row(const std::uint16_t* from)
{
    const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(from));
    const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(from + 16));
    return {_mm256_alignr_epi8(lo, _mm256_permute2x128_si256(lo, lo, 0x08), 14),
            _mm256_alignr_epi8(hi, _mm256_permute2x128_si256(hi, lo, 0x03), 14)};
}

__attribute__((target("avx2"), always_inline)) inline void relax_avx2(std::uint16_t* to, __m256i lo, __m256i hi)
{
    auto* out = reinterpret_cast<__m256i*>(to);
    _mm256_store_si256(out, _mm256_min_epu16(_mm256_load_si256(out), lo));
    _mm256_store_si256(out + 1, _mm256_min_epu16(_mm256_load_si256(out + 1), hi));
}
#endif

struct chosen {
    std::size_t position;
    unsigned mode, length, distance, slot;
};

struct optimal_parser {
    match_cache& matches;
    // The rows being relaxed, ring_rows of them from the row at hand on, so that the work stays
    // in the first-level cache; each row, once final, is kept in cost for the way back. One row
    // before the ring, at unreached, for the lane before its first row; rows aligned to 32 bytes.
    // The ring's rows lie 288 bytes apart, so that no two rows a copy joins lie a multiple of
    // 4 KiB apart (which the processor would take for the same place).
    static constexpr std::size_t ring_rows = 64, ring_stride = states + 16;
    static_assert(ring_rows > longest);
    std::unique_ptr<std::uint16_t[]> ring_store = std::make_unique<std::uint16_t[]>((ring_rows + 1) * ring_stride + 16);
    std::uint16_t* ring =
        ring_store.get() + ring_stride + (16 - reinterpret_cast<std::uintptr_t>(ring_store.get()) / 2 % 16) % 16;
    std::unique_ptr<std::uint16_t[]> cost_store = std::make_unique<std::uint16_t[]>((window + 1) * states);
    std::uint16_t* cost = cost_store.get();
    std::uint16_t* row(std::size_t i) { return ring + (i % ring_rows) * ring_stride; }
    std::unique_ptr<std::uint16_t[]> full = std::make_unique<std::uint16_t[]>(window + 1);
    std::unique_ptr<std::uint8_t[]> full_mode = std::make_unique<std::uint8_t[]>(window + 1);
    std::unique_ptr<match_set[]> found = std::make_unique<match_set[]>(window);
    // For each mode, the first position at or after j where a copy may usefully end (below).
    std::unique_ptr<std::uint16_t[]> next_landing = std::make_unique<std::uint16_t[]>(4 * (window + 2));
    std::vector<chosen> tokens;
    lane_adds adds;

    explicit optimal_parser(match_cache& m) : matches(m)
    {
        std::fill_n(ring - ring_stride, (ring_rows + 1) * ring_stride, unreached);
    }
};

// Where a copy in mode m may usefully end. A copy token costs the same at every length, so a
// copy from i that ends at j, short of its longest, need not be tried when the match at j is
// the one at j - 1 carried on (one shorter, or both at the mode's longest): ending one byte
// earlier or later, the next token covers the same bytes (a literal next would be beaten by a
// one longer copy). So the shortest copy, the longest, and those that end where another match
// starts suffice.
void find_landings(optimal_parser& o, std::size_t span)
{
    for (unsigned m = 0; m < 4; ++m) {
        std::uint16_t* next = o.next_landing.get() + m * (window + 2);
        next[span + 1] = next[span] = static_cast<std::uint16_t>(span);
        for (std::size_t j = span; j-- > 1;) {
            const unsigned here = o.found[j].by_mode[m].length, before = o.found[j - 1].by_mode[m].length;
            const bool carried = here < 3 || here + 1 == before || (here == max_length[m] && before == here);
            next[j] = carried ? next[j + 1] : static_cast<std::uint16_t>(j);
        }
        next[0] = 0;
    }
}

// Row i is final: keeps it, and its cheapest full group (the state before a new group), for
// the way back.
unsigned full_group(optimal_parser& o, std::size_t i, unsigned open_tokens)
{
    const std::uint16_t* here = o.row(i);
    std::memcpy(o.cost + i * states, here, states * sizeof *here);
    unsigned h = (i == 0 && open_tokens == group_tokens) ? 0 : unreached, hm = 0;
    for (unsigned m = 0; m < 4; ++m)
        if (here[m * lanes + group_tokens - 1] < h) {
            h = here[m * lanes + group_tokens - 1];
            hm = m;
        }
    o.full[i] = static_cast<std::uint16_t>(h);
    o.full_mode[i] = static_cast<std::uint8_t>(hm);
    return h;
}

// The lengths tried for a copy from i in mode m (see find_landings); returns how many.
unsigned copy_lengths(const optimal_parser& o, std::size_t i, unsigned m, std::size_t span, unsigned* lengths)
{
    const auto reach = static_cast<unsigned>(std::min<std::size_t>(o.found[i].by_mode[m].length, span - i));
    if (reach < 3)
        return 0;
    unsigned n = 0;
    lengths[n++] = 3;
    if (reach > 3) {
        const std::uint16_t* next = o.next_landing.get() + m * (window + 2);
        for (std::size_t j = next[i + 4]; j < i + reach; j = next[j + 1])
            lengths[n++] = static_cast<unsigned>(j - i);
        lengths[n++] = reach;
    }
    return n;
}

// The ring's rows are all unreached between windows: each is set back once it is kept.
void start_window(optimal_parser& o, unsigned open_tokens, unsigned open_mode)
{
    if (open_tokens < group_tokens)
        o.row(0)[open_mode * lanes + open_tokens - 1] = 0;
}

void finish_row(optimal_parser& o, std::size_t i)
{
    std::fill_n(o.row(i), states, unreached);
}

// Fills the states of the window from the matches found: open_tokens tokens of a group in
// open_mode are already written (group_tokens: no group is open). Two versions of the same
// loop, one for any x86-64 (or other) processor, one for AVX2.
void relax_window_plain(optimal_parser& o, std::size_t span, unsigned open_tokens, unsigned open_mode)
{
    start_window(o, open_tokens, open_mode);
    unsigned lengths[longest];
    for (std::size_t i = 0;; ++i) {
        const unsigned h = full_group(o, i, open_tokens);
        if (i == span)
            break;
        for (unsigned m = 0; m < 4; ++m) {
            std::uint16_t* from = o.row(i) + m * lanes;
            relax(o.row(i + 1) + m * lanes, from, o.adds.literal, h + 5);
            for (unsigned t = 0, n = copy_lengths(o, i, m, span, lengths); t < n; ++t)
                relax(o.row(i + lengths[t]) + m * lanes, from, o.adds.copy, h + 6);
        }
        finish_row(o, i);
    }
    finish_row(o, span);
}

#ifdef TROVIK_AVX2
__attribute__((target("avx2"))) void relax_window_avx2(optimal_parser& o, std::size_t span, unsigned open_tokens,
                                                       unsigned open_mode)
{
    start_window(o, open_tokens, open_mode);
    const __m256i literal_base = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o.adds.literal));
    const __m256i literal_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o.adds.literal + 16));
    const __m256i copy_base = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o.adds.copy));
    const __m256i copy_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o.adds.copy + 16));
    unsigned lengths[longest];
    for (std::size_t i = 0;; ++i) {
        const unsigned h = full_group(o, i, open_tokens);
        if (i == span)
            break;
        // Lane 0 of the low half adds to nothing (a zero shifted in): it carries the new group.
        const __m256i literal_lo = _mm256_insert_epi16(literal_base, static_cast<short>(h + 5), 0);
        const __m256i copy_lo = _mm256_insert_epi16(copy_base, static_cast<short>(h + 6), 0);
        for (unsigned m = 0; m < 4; ++m) {
            const shifted_row from = shift_row(o.row(i) + m * lanes);
            relax_avx2(o.row(i + 1) + m * lanes, _mm256_add_epi16(from.lo, literal_lo), _mm256_add_epi16(from.hi, literal_hi));
            const __m256i lo = _mm256_add_epi16(from.lo, copy_lo), hi = _mm256_add_epi16(from.hi, copy_hi);
            for (unsigned t = 0, n = copy_lengths(o, i, m, span, lengths); t < n; ++t)
                relax_avx2(o.row(i + lengths[t]) + m * lanes, lo, hi);
        }
        finish_row(o, i);
    }
    finish_row(o, span);
}
#endif

// Finds the matches of the window of span bytes at s and fills its states.
void solve_window(optimal_parser& o, std::size_t s, std::size_t span, unsigned open_tokens, unsigned open_mode)
{
    for (std::size_t i = 0; i < span; ++i)
        o.found[i] = o.matches.at(s + i);
    find_landings(o, span);
#ifdef TROVIK_AVX2
    if (__builtin_cpu_supports("avx2")) {
        relax_window_avx2(o, span, open_tokens, open_mode);
        return;
    }
#endif
    relax_window_plain(o, span, open_tokens, open_mode);
}

// The tokens of the cheapest parse of the window back to its start, last first. Any earlier
// state whose cost plus its token's gives this state's cost lies on a cheapest path.
void trace_back(optimal_parser& o, std::size_t s, std::size_t span, bool last)
{
    const std::uint16_t* cost = o.cost;
    // The cheapest state at the window's end. Free places left in the open group are worth a
    // share of its control word to what follows the window.
    std::size_t best = 0;
    unsigned best_worth = ~0u;
    for (unsigned m = 0; m < 4; ++m)
        for (unsigned k = 0; k < group_tokens; ++k) {
            const unsigned c = cost[span * states + m * lanes + k];
            if (c >= unreached)
                continue;
            const unsigned worth = c * group_tokens - (last ? 0 : 4 * (group_tokens - 1 - k));
            if (worth < best_worth) {
                best_worth = worth;
                best = m * lanes + k;
            }
        }
    unsigned m = static_cast<unsigned>(best / lanes), k = static_cast<unsigned>(best % lanes);
    unsigned c = cost[span * states + best];
    o.tokens.clear();
    for (std::size_t i = span; i > 0;) {
        // The cost before this token: the state at k - 1 in this group, or a full group.
        const auto before = [&](std::size_t j) -> unsigned {
            return k > 0 ? cost[j * states + m * lanes + k - 1] : o.full[j] + 4u;
        };
        unsigned length = 0;
        if (before(i - 1) + 1 == c) {
            length = 1;
        } else {
            for (unsigned l = 3; l <= std::min<std::size_t>(longest, i); ++l)
                if (o.found[i - l].by_mode[m].length >= l && before(i - l) + 2 == c) {
                    length = l;
                    break;
                }
        }
        if (length == 0)
            __builtin_trap();  // a state without a predecessor: the costs are inconsistent
        i -= length;
        o.tokens.push_back({s + i, m, length, length == 1 ? 0u : o.found[i].by_mode[m].distance, k});
        if (k > 0) {
            --k;
            c = cost[i * states + m * lanes + k];
        } else {
            c = o.full[i];
            m = o.full_mode[i];
            k = group_tokens - 1;
        }
    }
}

// Packs by the optimal parse; returns the size of the block level 8 would write for the same
// matches, found alongside from the same searches.
std::size_t pack_optimal(match_cache& matches, block_writer& w, progress_report& report)
{
    const std::size_t size = matches.finder.size;
    optimal_parser o(matches);
    std::size_t lazy_at = 0, lazy_size = 4;
    unsigned lazy_mode = 0;
    unsigned open_tokens = group_tokens, open_mode = 0;  // the state the last window left
    for (std::size_t s = 0; s < size;) {
        report(s);
        const std::size_t span = std::min(window, size - s);
        const bool last = s + span == size;
        const std::size_t window_end = s + span;
        solve_window(o, s, span, open_tokens, open_mode);
        trace_back(o, s, span, last);
        const std::size_t keep_end = last ? size : s + commit;
        for (auto t = o.tokens.rbegin(); t != o.tokens.rend() && t->position < keep_end; ++t) {
            if (t->slot == 0)
                open_group(w, t->mode);
            if (t->length == 1)
                put_literal(w, matches.finder.data[t->position]);
            else
                put_copy(w, t->distance, t->length);
            open_mode = t->mode;
            open_tokens = t->slot + 1;
            s = t->position + t->length;
        }
        // The lazy parse follows behind, mostly over positions searched already.
        while (lazy_at < size && (last || lazy_at + group_reach <= window_end)) {
            const group_plan g = best_group(matches, lazy_at, lazy_mode);
            lazy_at += g.covered;
            lazy_size += g.cost;
        }
    }
    return lazy_size;
}

void pack_at_lazy_level(const std::uint8_t* data, std::size_t size, int level, block_writer& w, progress_report& report)
{
    chain_finder f{data, size, level};
    match_cache c{f, 4096};
    static_assert(4096 > 2 * group_reach);
    pack_lazy(c, w, report);
}

}  // namespace

std::size_t literal_block_size(std::size_t size)
{
    return 4 + size + 4 * ((size + group_tokens - 1) / group_tokens);
}

std::size_t pack_block_into(const std::uint8_t* data, std::size_t size, int level, std::uint8_t* out,
                            pack_progress progress, void* context)
{
    level = std::clamp(level, fastest_level, best_level);
    for (unsigned i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(size >> (8 * i));
    block_writer w{out + 4};
    progress_report report{progress, context, size};
    if (level == fastest_level) {
        pack_greedy(data, size, w, out + literal_block_size(size), report);
    } else if (level < best_level) {
        pack_at_lazy_level(data, size, level, w, report);
    } else {
        std::size_t lazy_size;
        {
            chain_finder f{data, size, best_level - 1};  // level 8's searches
            match_cache c{f, 16384};
            static_assert(16384 > window + 3 * group_reach);
            lazy_size = pack_optimal(c, w, report);
        }
        close_group(w);
        if (lazy_size < static_cast<std::size_t>(w.out - out)) {
            // The windows' seams cost more than the lazy parse gained: write that one instead.
            w = block_writer{out + 4};
            progress_report quiet{nullptr, nullptr, size};
            pack_at_lazy_level(data, size, best_level - 1, w, quiet);
        }
    }
    close_group(w);
    if (progress != nullptr)
        progress(context, size, size);
    return static_cast<std::size_t>(w.out - out);
}

std::vector<std::uint8_t> pack_block(const std::uint8_t* data, std::size_t size, int level)
{
    const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(literal_block_size(size));
    const std::size_t length = pack_block_into(data, size, level, block.get());
    return std::vector<std::uint8_t>(block.get(), block.get() + length);
}
