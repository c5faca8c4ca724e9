// SPDX-License-Identifier: MIT
// The packed size of every fixture at every level, against the table in packed_sizes.csv: a
// change that packs any entry larger fails, and one that packs it smaller fails too until the
// table is written afresh on purpose (build/testing/size_table . > tests/packed_sizes.csv), so
// that the table always holds the sizes a later change is held to.
// The table also holds each packed block's digest, written on x86-64: every machine packs the
// same bytes (a big-endian one too), and a change to the packer that keeps the sizes but not the
// bytes writes the table afresh the same way.
#include "decompress/block_decoder.h"
#include "compress/packer.h"
#include "size_fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace {

struct recorded {
    std::size_t input, packed;
    std::string digest;
};

std::map<std::pair<std::string, int>, recorded> read_table()
{
    std::map<std::pair<std::string, int>, recorded> table;
    std::ifstream in(TROVIK_SOURCE_DIR "/tests/packed_sizes.csv");
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, level, input, packed, digest;
        std::getline(fields, name, ',');
        std::getline(fields, level, ',');
        std::getline(fields, input, ',');
        std::getline(fields, packed, ',');
        std::getline(fields, digest, ',');
        table[{name, std::stoi(level)}] = {std::stoul(input), std::stoul(packed), digest};
    }
    return table;
}

const auto &table()
{
    static const auto t = read_table();
    return t;
}

// Whether the block unpacks to data: a smaller block that does not is no gain.
bool unpacks_to(const bytes &block, const bytes &data)
{
    const auto in = std::make_unique<std::uint8_t[]>(block.size());
    std::copy(block.begin(), block.end(), in.get());
    block_stream s;
    if (start_block(s, in.get(), block.size()) != decode_verdict::ok || s.unpacked_size != data.size())
        return false;
    bytes out(data.size());
    return unpack_whole(s, out.data(), out.size()) == decode_verdict::ok && s.cursor == in.get() + block.size() &&
           out == data;
}

class packed_sizes : public testing::TestWithParam<std::string> {};

TEST_P(packed_sizes, are_those_of_the_table_at_every_level)
{
    const std::string &name = GetParam();
    const bytes data = size_fixture(name, TROVIK_SOURCE_DIR);
    std::size_t size[best_level + 1] = {};
    for (int level = fastest_level; level <= best_level; ++level) {
        const bytes block = pack_block(data.data(), data.size(), level);
        size[level] = block.size();
        EXPECT_TRUE(unpacks_to(block, data)) << "level " << level;
        const auto entry = table().find({name, level});
        ASSERT_NE(entry, table().end()) << size_line(name, level, data.size(), block) << " is not in the table";
        ASSERT_EQ(entry->second.input, data.size()) << "the fixture changed";
        EXPECT_LE(block.size(), entry->second.packed)
            << "level " << level << " packs " << block.size() - entry->second.packed << " bytes larger than recorded";
        EXPECT_GE(block.size(), entry->second.packed)
            << "level " << level << " packs " << entry->second.packed - block.size()
            << " bytes smaller than recorded: write the table afresh";
        EXPECT_EQ(block_digest(block), entry->second.digest)
            << "level " << level << " packs other bytes than recorded: another machine than x86-64 that packs "
            << "differently, or a change to the packer (then write the table afresh)";
    }
    EXPECT_LE(size[best_level], size[best_level - 1]) << "level 9 must never pack larger than level 8";
}

INSTANTIATE_TEST_SUITE_P(fixtures, packed_sizes, testing::ValuesIn(size_fixture_names()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string n = info.param;
                             for (char &c : n)
                                 if (c == '.')
                                     c = '_';
                             return n;
                         });

TEST(packed_size_table, holds_every_fixture_at_every_level_and_nothing_else)
{
    std::size_t entries = 0;
    for (const std::string &name : size_fixture_names())
        for (int level = fastest_level; level <= best_level; ++level)
            entries += table().count({name, level});
    EXPECT_EQ(entries, size_fixture_names().size() * best_level);
    EXPECT_EQ(table().size(), entries);
}

TEST(packed_size_table, tells_levels_apart_where_their_settings_differ)
{
    // The levels are a ladder: each from 2 to 8 searches deeper, or weighs more window modes,
    // than the one before, and level 2 packs smaller than level 1's greedy parse, which shows
    // on text with many candidates a hash: the table must tell each pair apart, so a level
    // that fell back to its neighbour's settings would not pass.
    for (const char *name : {"prose", "source", "source_segments"})
        for (int level = fastest_level; level < best_level - 1; ++level) {
            const auto lower = table().at({name, level}).packed, higher = table().at({name, level + 1}).packed;
            EXPECT_GT(lower, higher) << name << " level " << level;
        }
}

} // namespace
