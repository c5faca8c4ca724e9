// SPDX-License-Identifier: MIT
// The level dispatch: which parse packs a segment, over which match finder.
#include "compress/packer.h"

#include "compress/block_writer.h"
#include "compress/fast_parse.h"
#include "compress/lazy_parse.h"
#include "compress/match_finder.h"
#include "compress/optimal_parse.h"
#include "compress/parallel_pack.h"
#include "compress/segment_join.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace packing;

namespace {

void pack_at_lazy_level(const std::uint8_t* data, std::size_t start, std::size_t end, int level, block_writer& w)
{
    chain_finder f{data, start, end, level};
    match_cache c{f, 4096};
    static_assert(4096 > 2 * group_reach);
    pack_lazy(c, w);
}

// Closes the parse's last group and, in a segment that another follows, fills it.
std::size_t finish(const std::uint8_t* data, std::size_t start, std::size_t end, bool last, std::uint8_t* out,
                   block_writer& w)
{
    close_group(w);
    const std::uint8_t* stop = last || w.out == out ? w.out : fill_last_group(data, start, end, out, w.out);
    return static_cast<std::size_t>(stop - out);
}

}  // namespace

std::size_t literal_block_size(std::size_t size)
{
    return block_header_size + literal_groups_size(size);
}

std::size_t segment_size(int level)
{
    // About 1 MiB at every level: level 9 is held to level 8's groups on the same segments,
    // which only equal boundaries make a bound on the whole block.
    static_cast<void>(level);
    return tokens_per_group * 34953;
}

std::size_t pack_segment(const std::uint8_t* data, std::size_t start, std::size_t end, bool last, int level,
                         std::uint8_t* out)
{
    level = std::clamp(level, fastest_level, best_level);
    block_writer w{out};
    if (level == fastest_level) {
        pack_greedy(data, start, end, w, out + literal_groups_size(end - start));
        return finish(data, start, end, last, out, w);
    }
    if (level < best_level) {
        pack_at_lazy_level(data, start, end, level, w);
        return finish(data, start, end, last, out, w);
    }
    std::size_t lazy_size;
    {
        chain_finder f{data, start, end, best_level - 1};  // level 8's searches
        match_cache c{f, optimal_cache_entries};
        lazy_size = pack_optimal(c, w);
    }
    const std::size_t length = finish(data, start, end, last, out, w);
    if (lazy_size >= length)
        return length;
    // The windows' seams cost more than the lazy parse gained: level 8's groups, if they are
    // still smaller once filled, so that this level never packs larger than level 8.
    const auto other = std::make_unique_for_overwrite<std::uint8_t[]>(literal_groups_size(end - start));
    block_writer l{other.get()};
    pack_at_lazy_level(data, start, end, best_level - 1, l);
    const std::size_t lazy_length = finish(data, start, end, last, other.get(), l);
    if (lazy_length >= length)
        return length;
    std::memcpy(out, other.get(), lazy_length);
    return lazy_length;
}

std::size_t pack_block_into(const std::uint8_t* data, std::size_t size, int level, std::uint8_t* out,
                            pack_progress progress, void* context)
{
    struct old_progress {
        pack_progress call;
        void* context;
    } caller{progress, context};
    pack_request r{data, size, std::clamp(level, fastest_level, best_level), 1};
    if (progress != nullptr) {
        r.progress = [](void* c, std::uint64_t done, std::uint64_t total) {
            const auto* p = static_cast<old_progress*>(c);
            p->call(p->context, static_cast<std::size_t>(done), static_cast<std::size_t>(total));
            return 0;
        };
        r.context = &caller;
    }
    std::size_t length = 0;
    if (pack_block_threads(r, out, length) == pack_status::out_of_memory)
        throw std::bad_alloc();
    return length;
}

std::vector<std::uint8_t> pack_block(const std::uint8_t* data, std::size_t size, int level)
{
    const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(literal_block_size(size));
    const std::size_t length = pack_block_into(data, size, level, block.get());
    return std::vector<std::uint8_t>(block.get(), block.get() + length);
}
