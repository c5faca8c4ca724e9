#include "block_decoder.h"
#include "corpus.h"
#include "packer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Unpacks a block the way trovik does; fails the test on any verdict but ok or on bytes left over.
bytes unpack(const bytes& block)
{
    const auto in = std::make_unique<std::uint8_t[]>(block.size());
    std::copy(block.begin(), block.end(), in.get());
    block_stream s;
    EXPECT_EQ(start_block(s, in.get(), block.size()), decode_verdict::ok);
    const std::size_t size = s.unpacked_size;
    const auto out = std::make_unique<std::uint8_t[]>(size);
    EXPECT_EQ(unpack_whole(s, out.get(), size), decode_verdict::ok);
    // The stream ends with the token that completes the size: nothing follows it.
    EXPECT_EQ(s.cursor, in.get() + block.size());
    return bytes(out.get(), out.get() + size);
}

bytes random_bytes(std::size_t n, std::uint32_t seed)
{
    bytes out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

bytes text(std::size_t n)
{
    const std::string words = "the quick brown fox jumps over the lazy dog while packers pack and readers read ";
    bytes out;
    for (std::size_t i = 0; out.size() < n; ++i)
        out.push_back(static_cast<std::uint8_t>(words[(i * 7 + i / 81) % words.size()]));
    return out;
}

// A random stretch of `far` bytes and then the same bytes again: every match lies exactly `far` back.
bytes repeated_at(std::size_t far)
{
    bytes out = random_bytes(far, static_cast<std::uint32_t>(far));
    const bytes again = out;
    out.insert(out.end(), again.begin(), again.end());
    return out;
}

struct input_case {
    const char* name;
    bytes data;
};

std::vector<input_case> inputs()
{
    bytes alternating(5000);
    for (std::size_t i = 0; i < alternating.size(); ++i)
        alternating[i] = i % 2 ? 0xAB : 0x01;
    bytes mixed = text(3000);
    const bytes noise = random_bytes(2000, 7);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    const bytes more = text(3000);
    mixed.insert(mixed.end(), more.begin(), more.end());
    return {{"empty", {}},
            {"one_byte", {0x42}},
            {"bytes_29", text(29)},
            {"bytes_30", text(30)},
            {"bytes_31", text(31)},
            {"bytes_60", bytes(60, 'x')},
            {"bytes_61", bytes(61, 'x')},
            {"run_distance_1", bytes(100000, 0)},
            {"run_distance_2", alternating},
            {"repeat_at_16384", repeated_at(16384)},
            {"repeat_at_8192", repeated_at(8192)},
            {"repeat_at_4096", repeated_at(4096)},
            {"repeat_at_2048", repeated_at(2048)},
            {"repeat_beyond_reach", repeated_at(16385)},
            {"random", random_bytes(70000, 1)},
            {"text", text(50000)},
            {"text_noise_text", mixed}};
}

class packer_round_trip : public testing::TestWithParam<std::tuple<input_case, int>> {};

TEST_P(packer_round_trip, unpacks_to_the_input_and_never_exceeds_the_literal_block)
{
    const auto& [input, level] = GetParam();
    const bytes block = pack_block(input.data.data(), input.data.size(), level);
    EXPECT_LE(block.size(), literal_block_size(input.data.size()));
    EXPECT_EQ(unpack(block), input.data);
}

INSTANTIATE_TEST_SUITE_P(
    inputs, packer_round_trip, testing::Combine(testing::ValuesIn(inputs()), testing::Range(1, 10)),
    [](const testing::TestParamInfo<std::tuple<input_case, int>>& info) {
        return std::string(std::get<0>(info.param).name) + "_level_" + std::to_string(std::get<1>(info.param));
    });

TEST(packer, empty_input_is_the_bare_size)
{
    EXPECT_EQ(pack_block(nullptr, 0, default_level), bytes(4, 0));
}

TEST(packer, repeats_within_reach_pack_small)
{
    // The second copy of each stretch is all matches: about 2 bytes a copy token and a control
    // word a group, far below the literal block. The fastest level thins its probes out over the
    // random first stretch, so it is only held to gaining something.
    for (std::size_t far : {2048u, 4096u, 8192u, 16384u}) {
        const bytes data = repeated_at(far);
        for (int level = fastest_level; level <= best_level; ++level) {
            const std::size_t limit = level == fastest_level ? literal_block_size(2 * far) - far / 8
                                                             : literal_block_size(far) + far / 2;
            EXPECT_LT(pack_block(data.data(), data.size(), level).size(), limit) << far << " level " << level;
        }
    }
}

TEST(packer, higher_levels_pack_smaller)
{
    for (const char* name : {"prose", "source"}) {
        const bytes data = make_corpus(name, 1 << 20);
        const std::size_t fast = pack_block(data.data(), data.size(), fastest_level).size();
        const std::size_t normal = pack_block(data.data(), data.size(), default_level).size();
        const std::size_t best = pack_block(data.data(), data.size(), best_level).size();
        EXPECT_LE(normal * 100, fast * 95) << name;
        EXPECT_LE(best, normal) << name;
    }
}

}  // namespace
