// SPDX-License-Identifier: MIT
// Packing in segments on several threads: segments joined on full groups, the same block for
// every thread count.
#include "block_decoder.h"
#include "corpus.h"
#include "packer.h"
#include "parallel_pack.h"
#include "segment_join.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

// Unpacks a block and checks that nothing follows the token that completes it.
bytes unpack_block(const bytes& block)
{
    block_stream s;
    EXPECT_EQ(start_block(s, block.data(), block.size()), decode_verdict::ok);
    bytes out(s.unpacked_size);
    EXPECT_EQ(unpack_whole(s, out.data(), out.size()), decode_verdict::ok);
    EXPECT_EQ(s.cursor, block.data() + block.size());
    return out;
}

TEST(pack_threads, small_segments_join_at_every_level)
{
    // Segments of 1110 bytes put a seam every few groups: each must end on a full group, in
    // every kind of data, whatever mode its last groups are in.
    const std::vector<bytes> inputs = {make_corpus("prose", 60000), make_corpus("binary", 40000),
                                       make_corpus("random", 20000), make_corpus("runs", 60000),
                                       bytes(50000, 0),              make_corpus("source", 60011)};
    for (const bytes& data : inputs)
        for (int level = fastest_level; level <= best_level; ++level) {
            std::vector<bytes> blocks;
            for (unsigned threads : {1u, 3u}) {
                bytes block(literal_block_size(data.size()));
                packing::pack_request r{data.data(), data.size(), level, threads};
                r.segment = 1110;
                std::size_t length = 0;
                ASSERT_EQ(packing::pack_block_threads(r, block.data(), length), packing::pack_status::done);
                block.resize(length);
                blocks.push_back(block);
            }
            EXPECT_EQ(blocks[0], blocks[1]) << level;
            EXPECT_EQ(unpack_block(blocks[0]), data) << level;
        }
}

// The groups of a block (its size header taken off).
bytes groups_of(const bytes& block)
{
    return bytes(block.begin() + 4, block.end());
}

bytes fill(const bytes& data, const bytes& groups)
{
    bytes out(packing::literal_groups_size(data.size()));
    std::copy(groups.begin(), groups.end(), out.begin());
    const std::uint8_t* end = packing::fill_last_group(data.data(), 0, data.size(), out.data(), out.data() + groups.size());
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

TEST(segment_join, last_group_filled_by_splitting_copies)
{
    const auto with_size = [](std::size_t n, const bytes& groups) {
        bytes block(4 + groups.size(), 0);
        block[0] = static_cast<std::uint8_t>(n);
        block[1] = static_cast<std::uint8_t>(n >> 8);
        std::copy(groups.begin(), groups.end(), block.begin() + 4);
        return block;
    };
    // 60 bytes in 19 literals and copies of 5 and 6: 26 tokens. The 4 missing cannot come from
    // the last copy (6 gives 1 to 3, or 5 as literals), so the walk fills a group more: 60
    // literals in the end.
    {
        const bytes data(60, 'x');
        std::vector<token> tokens(19, lit('x'));
        tokens.push_back(cp(0, 1, 5));
        for (int i = 0; i < 6; ++i)
            tokens.push_back(cp(0, 1, 6));
        const bytes out = fill(data, groups_of(make_block(60, tokens)));
        EXPECT_EQ(out, groups_of(make_block(60, std::vector<token>(60, lit('x')))));
    }
    // A full group of copies of 34 in mode 3, then a group of 3 literals in mode 0: the 27
    // missing come off the last copy, and what moves into the second group (a copy of 7) is
    // only valid in mode 3, which that group takes.
    {
        const bytes data(990, 'x');
        std::vector<token> tokens = {lit('x')};
        for (int i = 0; i < 29; ++i)
            tokens.push_back(cp(3, 1, 34));
        tokens.insert(tokens.end(), 3, lit('x'));
        const bytes out = fill(data, groups_of(make_block(990, tokens, {3, 0})));
        std::vector<token> expected = {lit('x')};
        for (int i = 0; i < 28; ++i)
            expected.push_back(cp(3, 1, 34));
        expected.insert(expected.end(), 27, lit('x'));
        expected.push_back(cp(3, 1, 7));
        expected.insert(expected.end(), 3, lit('x'));
        EXPECT_EQ(out, groups_of(make_block(990, expected, {3})));
        EXPECT_EQ(unpack_block(with_size(990, out)), data);
    }
    // A full last group is left as it is.
    {
        const bytes data(30, 'y');
        const bytes groups = groups_of(make_block(30, std::vector<token>(30, lit('y'))));
        EXPECT_EQ(fill(data, groups), groups);
    }
}

}  // namespace
