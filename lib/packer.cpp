// SPDX-License-Identifier: MIT
// The level dispatch: which parse packs a block, over which match finder.
#include "packer.h"

#include "block_writer.h"
#include "fast_parse.h"
#include "lazy_parse.h"
#include "match_finder.h"
#include "optimal_parse.h"
#include "progress_report.h"

#include <algorithm>
#include <memory>

using namespace packing;

namespace {

void pack_at_lazy_level(const std::uint8_t* data, std::size_t size, int level, block_writer& w, progress_report& report)
{
    chain_finder f{data, size, level};
    match_cache c{f, 4096};
    static_assert(4096 > 2 * group_reach);
    pack_lazy(c, w, report);
}

}  // namespace

// Counts 4 bytes for the size, one byte per literal and a 4-byte control word for each group
// begun. With 30 tokens a group, 61 bytes need (61 + 29) / 30 = 3 groups, so 4 + 61 + 12 = 77; an
// empty input gives 4.
std::size_t literal_block_size(std::size_t size)
{
    return 4 + size + 4 * ((size + tokens_per_group - 1) / tokens_per_group);
}

std::size_t pack_block_into(const std::uint8_t* data, std::size_t size, int level, std::uint8_t* out,
                            pack_progress progress, void* context)
{
    // A level out of range is clamped, not refused: 0 packs as 1 and 12 as 9.
    level = std::clamp(level, fastest_level, best_level);
    // Low byte first: a size of 300 is stored as 2C 01 00 00.
    for (unsigned i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(size >> (8 * i));
    block_writer w{out + 4};
    progress_report report{progress, context, size};
    if (level == fastest_level) {
        pack_greedy(data, size, w, out + literal_block_size(size), report);
    } else if (level < best_level) {
        pack_at_lazy_level(data, size, level, w, report);
    } else {
        // This scope frees the finder and the cache before the lazy parse below may build its own,
        // so the two sets of tables are not held at once.
        std::size_t lazy_size;
        {
            chain_finder f{data, size, best_level - 1};  // level 8's searches
            match_cache c{f, optimal_cache_entries};
            lazy_size = pack_optimal(c, w, report);
        }
        // The last group must be closed before w.out can give the finished length for the
        // comparison.
        close_group(w);
        if (lazy_size < static_cast<std::size_t>(w.out - out)) {
            // The windows' seams cost more than the lazy parse gained: write that one instead.
            w = block_writer{out + 4};
            // The first pass has already reported its progress, and a second series would run
            // backwards, so this one has no callback.
            progress_report quiet{nullptr, nullptr, size};
            pack_at_lazy_level(data, size, best_level - 1, w, quiet);
        }
    }
    close_group(w);
    // progress_report drops any call where done equals size, so the final report is made here, for
    // an empty input too.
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
