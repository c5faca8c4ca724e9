// SPDX-License-Identifier: MIT
#include "compress/segment_join.h"

#include "compress/block_writer.h"

#include <vector>

namespace packing {

namespace {

struct group_token {
    unsigned length;  // 1: a literal
    unsigned distance;
};

struct read_group {
    unsigned mode = 0, count = 0;
    std::size_t covered = 0;  // input bytes
    group_token tokens[tokens_per_group];
};

std::uint32_t load_big_endian(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The tokens of the group at g, up to 30 or the end of the stream.
read_group read(const std::uint8_t* g, const std::uint8_t* stream_end)
{
    read_group r;
    const std::uint32_t word = load_big_endian(g);
    r.mode = word & 3;
    const std::uint8_t* p = g + control_word_size;
    for (; r.count < tokens_per_group && p < stream_end; ++r.count) {
        group_token& t = r.tokens[r.count];
        if (word >> (31 - r.count) & 1) {
            const unsigned value = unsigned{p[0]} << 8 | p[1];
            t = {(value >> (14 - r.mode)) + shortest_copy, (value & (0x3FFFu >> r.mode)) + 1};
            p += 2;
        } else {
            t = {1, 0};
            ++p;
        }
        r.covered += t.length;
    }
    return r;
}

}  // namespace

std::uint8_t* fill_last_group(const std::uint8_t* data, std::size_t start, std::size_t end, std::uint8_t* groups,
                              std::uint8_t* groups_end)
{
    // Where each group starts: a full group's length follows from its control word alone.
    std::vector<std::uint8_t*> starts;
    starts.reserve((end - start) / tokens_per_group + 1);
    for (std::uint8_t* g = groups; g < groups_end;) {
        starts.push_back(g);
        const std::uint32_t flags = load_big_endian(g) & ~3u;
        g += control_word_size + tokens_per_group + static_cast<unsigned>(__builtin_popcount(flags));
    }
    const read_group last = read(starts.back(), groups_end);
    if (last.count == tokens_per_group)
        return groups_end;

    // Going back from the last copy, each copy is either split wholly into literals or, at the
    // copy where the deficit is made up, split by as many literals as are still missing.
    // Splitting a copy of L by k literals adds k tokens for k up to L - 3, or L - 1 when it
    // turns into literals; L - 2 cannot be had from that copy alone, so it turns into literals
    // and the group after the last is filled instead (29 more). The whole segment in literals
    // fills its last group (its length is a multiple of 30), so some copy always ends the walk.
    unsigned need = static_cast<unsigned>(tokens_per_group) - last.count;
    std::size_t group_end = end;  // input position where the group read ends
    for (std::size_t g = starts.size(); g-- > 0;) {
        const read_group r = g + 1 == starts.size() ? last : read(starts[g], groups_end);
        const std::size_t group_start = group_end - r.covered;
        for (unsigned t = r.count; t-- > 0;) {
            const unsigned length = r.tokens[t].length;
            if (length == 1)
                continue;
            unsigned split;  // literals taken off the copy's front; length: all of it
            if (need <= length - 3) {
                split = need;
            } else if (need == length - 1) {
                split = length;
            } else {
                need = need >= length ? need - (length - 1) : static_cast<unsigned>(tokens_per_group) - 1;
                continue;
            }
            // From this group on: its tokens before the copy as they were, the copy split, and
            // literals to the segment's end, in groups of this group's mode. The tokens that move
            // on into later groups are literals or this group's, so the mode holds for them all.
            block_writer w{starts[g]};
            const auto room = [&] {
                if (w.count == tokens_per_group)
                    open_group(w, r.mode);
            };
            std::size_t p = group_start;
            for (unsigned k = 0; k < t; ++k) {
                room();
                if (r.tokens[k].length == 1)
                    put_literal(w, data[p]);
                else
                    put_copy(w, r.tokens[k].distance, r.tokens[k].length);
                p += r.tokens[k].length;
            }
            const std::size_t copy_end = p + length;
            for (const std::size_t split_end = p + split; p < split_end; ++p) {
                room();
                put_literal(w, data[p]);
            }
            if (split < length) {
                room();
                put_copy(w, r.tokens[t].distance, length - split);
                p = copy_end;
            }
            for (; p < end; ++p) {
                room();
                put_literal(w, data[p]);
            }
            close_group(w);
            if (w.count != tokens_per_group)
                __builtin_trap();  // the counting above is wrong
            return w.out;
        }
        group_end = group_start;
    }
    __builtin_trap();  // unreachable: see above
}

}  // namespace packing
