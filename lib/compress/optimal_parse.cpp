// SPDX-License-Identifier: MIT
#include "compress/optimal_parse.h"

#include "compress/lazy_parse.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TROVIK_AVX2 1
#endif

namespace packing {

namespace {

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
            const bool place = k >= 1 && k < tokens_per_group;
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
    static_assert(ring_rows > longest_copy);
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
    // One pass for the four modes, each position's matches loaded once.
    std::uint16_t* next[4];
    unsigned after[4];  // next[m][j + 1]
    for (unsigned m = 0; m < 4; ++m) {
        next[m] = o.next_landing.get() + m * (window + 2);
        next[m][span + 1] = next[m][span] = static_cast<std::uint16_t>(span);
        after[m] = static_cast<unsigned>(span);
    }
    for (std::size_t j = span; j-- > 1;) {
        const match_set& here = o.found[j];
        const match_set& before = o.found[j - 1];
        for (unsigned m = 0; m < 4; ++m) {
            const unsigned h = here.by_mode[m].length, b = before.by_mode[m].length;
            const bool carried = h < 3 || h + 1 == b || (h == longest_copy_in(m) && b == h);
            after[m] = carried ? after[m] : static_cast<unsigned>(j);
            next[m][j] = static_cast<std::uint16_t>(after[m]);
        }
    }
    for (unsigned m = 0; m < 4; ++m)
        next[m][0] = 0;
}

// Row i is final: keeps it, and its cheapest full group (the state before a new group), for
// the way back.
unsigned full_group(optimal_parser& o, std::size_t i, unsigned open_tokens)
{
    const std::uint16_t* here = o.row(i);
    std::memcpy(o.cost + i * states, here, states * sizeof *here);
    unsigned h = (i == 0 && open_tokens == tokens_per_group) ? 0 : unreached, hm = 0;
    for (unsigned m = 0; m < 4; ++m)
        if (here[m * lanes + tokens_per_group - 1] < h) {
            h = here[m * lanes + tokens_per_group - 1];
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
    if (open_tokens < tokens_per_group)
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
    unsigned lengths[longest_copy];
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
    unsigned lengths[longest_copy];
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
        for (unsigned k = 0; k < tokens_per_group; ++k) {
            const unsigned c = cost[span * states + m * lanes + k];
            if (c >= unreached)
                continue;
            const unsigned worth = c * tokens_per_group - (last ? 0 : 4 * (tokens_per_group - 1 - k));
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
            for (unsigned l = 3; l <= std::min<std::size_t>(longest_copy, i); ++l)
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
            k = tokens_per_group - 1;
        }
    }
}

static_assert(optimal_cache_entries > window + 3 * group_reach);

}  // namespace

std::size_t pack_optimal(match_cache& matches, block_writer& w)
{
    const std::size_t size = matches.finder.size;
    optimal_parser o(matches);
    std::size_t lazy_at = matches.finder.start, lazy_size = 0;
    unsigned lazy_mode = 0;
    unsigned open_tokens = tokens_per_group, open_mode = 0;  // the state the last window left
    for (std::size_t s = matches.finder.start; s < size;) {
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

}  // namespace packing
