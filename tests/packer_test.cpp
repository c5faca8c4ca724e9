// SPDX-License-Identifier: MIT
#include "decompress/block_decoder.h"
#include "corpus.h"
#include "compress/packer.h"
#include "compress/parallel_pack.h"
#include "test_support.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <thread>

namespace {

// Unpacks a block the way trovik does; fails the test on any verdict but ok or on bytes left over.
bytes unpack(const bytes& block)
{
    // The copy is exactly as long as the block, so a read past its end leaves the allocation,
    // where a sanitizer build can notice it.
    const auto in = std::make_unique<std::uint8_t[]>(block.size());
    std::copy(block.begin(), block.end(), in.get());
    block_stream s;
    // EXPECT rather than ASSERT, because the fatal macros return without a value and cannot be
    // used in a function that returns one. After a failed start the run therefore goes on, with
    // the failure recorded.
    EXPECT_EQ(start_block(s, in.get(), block.size()), decode_verdict::ok);
    const std::size_t size = s.unpacked_size;
    // The output too is exactly the size the block states, so a copy that runs past that size
    // writes outside the allocation.
    const auto out = std::make_unique<std::uint8_t[]>(size);
    EXPECT_EQ(unpack_whole(s, out.get(), size), decode_verdict::ok);
    // The stream ends with the token that completes the size: nothing follows it.
    EXPECT_EQ(s.cursor, in.get() + block.size());
    return bytes(out.get(), out.get() + size);
}

// Gives the same bytes for the same seed, so a failing case can be repeated. The state wraps
// modulo 2^32 on purpose.
bytes random_bytes(std::size_t n, std::uint32_t seed)
{
    bytes out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator are poor: multiplier and
        // increment are both odd, so the lowest bit merely alternates.
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

// Not readable words but a drifting pattern. The 80 letters are visited in steps of 7, which
// reaches each of them once per 80 bytes, and i / 81 moves the walk on by one every 81 bytes:
// index 1 takes letter 7, index 81 takes letter 568 % 80 = 8. A shorter text is a prefix of a
// longer one.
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
    // A vector must not be given iterators into itself to insert, since growing it invalidates
    // them; hence the separate copy.
    const bytes again = out;
    out.insert(out.end(), again.begin(), again.end());
    return out;
}

// n bytes drawn evenly from an alphabet: long matches everywhere, of every length.
bytes letters(const char* alphabet, std::size_t n, std::uint32_t seed)
{
    const std::size_t k = std::strlen(alphabet);
    bytes out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        // The alphabet must not be empty, as k divides here. The shift passes over the weak low
        // bits: two letters are chosen by bit 16 of the state, four by bits 16 and 17.
        b = static_cast<std::uint8_t>(alphabet[(seed >> 16) % k]);
    }
    return out;
}

// The name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores.
struct input_case {
    const char* name;
    bytes data;
};

std::vector<input_case> inputs()
{
    // Each byte equals the one two before it and never its neighbour, so distance 1 gives no match
    // here.
    bytes alternating(5000);
    for (std::size_t i = 0; i < alternating.size(); ++i)
        alternating[i] = i % 2 ? 0xAB : 0x01;
    // Text, noise, then the same text again: text() starts from the same letter every time, so the
    // last 3000 bytes repeat the first 3000 from 5000 bytes back.
    bytes mixed = text(3000);
    const bytes noise = random_bytes(2000, 7);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    const bytes more = text(3000);
    mixed.insert(mixed.end(), more.begin(), more.end());
    // Braces list the content and parentheses give a count and a value: {0x42} is a single byte,
    // bytes(60, 'x') is sixty. The data pointer of the empty case may be null.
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
            {"two_letters", letters("ab", 40000, 3)},
            {"four_letters", letters("ACGT", 40000, 4)},
            {"text", text(50000)},
            {"text_noise_text", mixed}};
}

class packer_round_trip : public testing::TestWithParam<std::tuple<input_case, int>> {};

// Callers size their output buffer by literal_block_size, so the bound must hold for input that
// does not compress as well as for input that does.
TEST_P(packer_round_trip, unpacks_to_the_input_and_never_exceeds_the_literal_block)
{
    const auto& [input, level] = GetParam();
    const bytes block = pack_block(input.data.data(), input.data.size(), level);
    EXPECT_LE(block.size(), literal_block_size(input.data.size()));
    EXPECT_EQ(unpack(block), input.data);
}

// Range leaves out its end, so the levels are 1 to 9; with 19 inputs that makes 171 tests.
INSTANTIATE_TEST_SUITE_P(
    inputs, packer_round_trip, testing::Combine(testing::ValuesIn(inputs()), testing::Range(1, 10)),
    [](const testing::TestParamInfo<std::tuple<input_case, int>>& info) {
        // Gives names such as bytes_29_level_3.
        return std::string(std::get<0>(info.param).name) + "_level_" + std::to_string(std::get<1>(info.param));
    });

TEST(packer, packs_into_a_buffer_of_the_literal_block_size_and_no_further)
{
    // The buffer is left uninitialised but for a guard behind it; the block must be the same as
    // pack_block's and the guard untouched.
    constexpr std::size_t guard = 64;
    for (const auto& input : {text(50000), random_bytes(9000, 5), bytes(3000, 7), bytes{}}) {
        const std::size_t room = literal_block_size(input.size());
        for (int level = fastest_level; level <= best_level; ++level) {
            auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(room + guard);
            std::memset(buffer.get() + room, 0xA5, guard);
            const std::size_t length = pack_block_into(input.data(), input.size(), level, buffer.get());
            // Fatal, because the comparison below copies length bytes out of the buffer and would
            // read past it if the length were wrong.
            ASSERT_LE(length, room);
            EXPECT_EQ(bytes(buffer.get(), buffer.get() + length), pack_block(input.data(), input.size(), level));
            EXPECT_EQ(bytes(buffer.get() + room, buffer.get() + room + guard), bytes(guard, 0xA5)) << level;
        }
    }
}

TEST(packer, reports_progress_rising_to_the_size)
{
    const bytes data = make_corpus("prose", 3 << 20);
    for (int level : {fastest_level, default_level, best_level}) {
        std::vector<std::pair<std::size_t, std::size_t>> calls;
        // The lambda captures nothing and gets its list through the context pointer, so it can
        // stand in for a plain function.
        const auto note = [](void* context, std::size_t done, std::size_t size) {
            static_cast<std::vector<std::pair<std::size_t, std::size_t>>*>(context)->push_back({done, size});
        };
        const bytes block = pack_block(data.data(), data.size(), level);
        auto out = std::make_unique_for_overwrite<std::uint8_t[]>(literal_block_size(data.size()));
        const std::size_t length = pack_block_into(data.data(), data.size(), level, out.get(), note, &calls);
        EXPECT_EQ(bytes(out.get(), out.get() + length), block) << level;
        // Fatal also because calls.back() below needs a list that is not empty.
        ASSERT_GE(calls.size(), 3u) << level;  // now and then, not only at the end
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].second, data.size());
            if (i > 0) {
                // Strictly rising: the same position reported twice fails, so the full size may
                // come only once, as the last call.
                EXPECT_LT(calls[i - 1].first, calls[i].first) << level;
            }
        }
        EXPECT_EQ(calls.back().first, data.size());
    }
}

TEST(packer, threads_packing_at_once_get_the_blocks_of_one_thread)
{
    const std::vector<bytes> data = {make_corpus("source", 300000), make_corpus("binary", 200000), letters("ACGT", 100000, 9)};
    std::vector<bytes> alone;
    for (const bytes& d : data)
        for (int level = fastest_level; level <= best_level; ++level)
            alone.push_back(pack_block(d.data(), d.size(), level));
    // All four lists exist before the first thread starts, so the references the threads hold stay
    // valid. Each thread appends to its own list and only reads the shared data, so no lock is
    // needed.
    std::vector<std::vector<bytes>> together(4);
    std::vector<std::thread> threads;
    for (auto& result : together)
        threads.emplace_back([&data, &result] {
            // The loops must run in the same order as those that filled alone, since the lists are
            // compared element by element: with nine levels, the second input at level 1 is
            // element 9.
            for (const bytes& d : data)
                for (int level = fastest_level; level <= best_level; ++level)
                    result.push_back(pack_block(d.data(), d.size(), level));
        });
    // The threads refer to local variables, so they must all be joined before the results are read
    // or the function returns.
    for (auto& t : threads)
        t.join();
    for (const auto& result : together)
        EXPECT_EQ(result, alone);
}

TEST(packer, the_best_level_is_never_larger_than_level_8)
{
    const std::vector<input_case> hard = {
        {"two_letters", letters("ab", 300000, 11)}, {"four_letters", letters("ACGT", 300000, 12)},
        {"zeros", bytes(300000, 0)},                {"runs", make_corpus("runs", 300000)},
        {"random", make_corpus("random", 100000)},  {"prose", make_corpus("prose", 300000)},
        {"source", make_corpus("source", 300000)},  {"binary", make_corpus("binary", 300000)}};
    // Whole, and in the least segments: a segment that another follows has its last group
    // filled, which can make the optimal parse's segment larger than level 8's (as in "runs",
    // whose first segment is a byte larger), and level 8's groups are then taken.
    const auto in_segments = [](const bytes& data, int level) {
        bytes block(literal_block_size(data.size()));
        packing::pack_request r{data.data(), data.size(), level, 1};
        r.segment = tokens_per_group * 547;  // 16,410: the least multiple of 30 that holds the history
        std::size_t length = 0;
        EXPECT_EQ(packing::pack_block_threads(r, block.data(), length), packing::pack_status::done);
        block.resize(length);
        return block;
    };
    for (const auto& c : hard) {
        const bytes best = pack_block(c.data.data(), c.data.size(), best_level);
        EXPECT_LE(best.size(), pack_block(c.data.data(), c.data.size(), best_level - 1).size()) << c.name;
        EXPECT_EQ(unpack(best), c.data) << c.name;
        const bytes cut = in_segments(c.data, best_level);
        EXPECT_LE(cut.size(), in_segments(c.data, best_level - 1).size()) << c.name << " in segments";
        EXPECT_EQ(unpack(cut), c.data) << c.name << " in segments";
    }
}

#if defined(_WIN32)
// Both limit a forked child's address space (fork and RLIMIT_AS), which Windows lacks.
TEST(packer, tables_stay_bounded_whatever_the_input_size)
{
    GTEST_SKIP() << "Windows: no fork and no address-space limit";
}

TEST(packer, throws_bad_alloc_when_its_tables_cannot_be_had)
{
    GTEST_SKIP() << "Windows: no fork and no address-space limit";
}
#elif !defined(UNDER_ASAN)
// The address space in use now, from /proc/self/statm (pages).
std::size_t address_space_in_use()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs body in a child whose address space may grow by at most room bytes beyond what it
// holds at the start; returns the child's exit status.
template <class F>
int with_address_space_room(std::size_t room, F body)
{
    // A lowered hard limit cannot in general be raised again, so it is set in a child and the
    // later tests keep their room.
    const pid_t child = fork();
    if (child == 0) {
        const rlim_t limit = address_space_in_use() + room;
        const rlimit r{limit, limit};
        if (setrlimit(RLIMIT_AS, &r) != 0)
            _exit(90);
        // _exit skips the exit handlers and the flushing of stdio buffers inherited from the
        // parent, which would otherwise print the parent's pending output twice.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // 99 stands for a child that did not exit by itself, such as one killed by a signal; 90 means
    // that the limit could not be set. Bodies should return other values.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST(packer, tables_stay_bounded_whatever_the_input_size)
{
    // 40 MiB in and the whole block's room out, both held before the limit: every level must
    // then pack within 24 MiB more, far less than the input.
    const bytes data = make_corpus("runs", 40 << 20);
    auto out = std::make_unique<std::uint8_t[]>(literal_block_size(data.size()));
    std::memset(out.get(), 0, literal_block_size(data.size()));
    for (int level : {fastest_level, default_level, best_level})
        EXPECT_EQ(with_address_space_room(24 << 20,
                                          [&] {
                                              try {
                                                  // Status 0 is a block, 1 a length of zero and 2 a
                                                  // failed allocation, so the failure message tells
                                                  // them apart.
                                                  return pack_block_into(data.data(), data.size(), level, out.get()) != 0 ? 0 : 1;
                                              } catch (const std::bad_alloc&) {
                                                  // The exception has to be caught inside the body:
                                                  // let out, it would skip _exit and unwind into the
                                                  // test framework, which would carry on in the child.
                                                  return 2;
                                              }
                                          }),
                  0)
            << level;
}

TEST(packer, throws_bad_alloc_when_its_tables_cannot_be_had)
{
    SKIP_UNDER_EMULATOR("an address-space limit (RLIMIT_AS) bounds qemu's own mappings, not the program's");
    const bytes data = text(100000);
    auto out = std::make_unique<std::uint8_t[]>(literal_block_size(data.size()));
    std::memset(out.get(), 0, literal_block_size(data.size()));
    for (int level : {default_level, best_level})
        EXPECT_EQ(with_address_space_room(64 << 10,
                                          [&] {
                                              // Memory the earlier tests of this process freed
                                              // stays in the heap, inside the limit: take it
                                              // all (and the room), so no table can be had.
                                              for (std::size_t piece = 1 << 20; piece >= 64; piece /= 4)
                                                  for (;;) {
                                                      void* volatile held = std::malloc(piece);
                                                      if (held == nullptr)
                                                          break;
                                                  }
                                              try {
                                                  pack_block_into(data.data(), data.size(), level, out.get());
                                                  return 1;
                                              } catch (const std::bad_alloc&) {
                                                  return 0;
                                              }
                                          }),
                  0)
            << level;
}
#endif

TEST(packer, empty_input_is_the_bare_size)
{
    // With a size of 0 a null pointer is allowed, and the block is four zero bytes with no control
    // word after them.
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
            // For far = 2048 the fastest level must save more than 256 bytes on the literal block
            // of all 4096, while the others must stay under the literal block of the first 2048
            // plus 1024 for the repeat.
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
        // At least 5 percent smaller, in whole numbers to avoid rounding: if fast is 400000,
        // normal may be at most 380000. The best level need only be no larger than the default.
        EXPECT_LE(normal * 100, fast * 95) << name;
        EXPECT_LE(best, normal) << name;
    }
}

}  // namespace
