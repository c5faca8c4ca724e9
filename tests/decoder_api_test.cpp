// SPDX-License-Identifier: MIT
// The edges of the block-level C API as an embedder meets them: faults that stay, a chunk too
// small to take the next group, what the counts hold after a fault, a stream that reads its
// whole reach, the largest size, and the most a block of n bytes can unpack to. Blocks and
// outputs lie in buffers that end at an inaccessible page, so one byte too far faults.
#include "corpus.h"
#include "guarded_buffer.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <trovik/trovik.h>

#include <algorithm>
#include <cstring>

namespace {

bytes joined(bytes a, const bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Without its last n bytes.
bytes cut(bytes a, std::size_t n)
{
    a.resize(a.size() - n);
    return a;
}

// Five literals, then a copy of distance 6: one byte before the start.
const bytes copy_too_far = make_block(9, {lit('a'), lit('b'), lit('c'), lit('d'), lit('e'), cp(0, 6, 3)});

struct sticky_case {
    const char* name;
    bytes block;
    int fault;
    std::uint64_t produced;  // before the token at fault
    bool first_by_chunk;     // the fault met by trovik_decode_chunk, else by trovik_decode_all
};

class sticky_faults : public testing::TestWithParam<sticky_case> {};

TEST_P(sticky_faults, every_later_call_returns_the_fault_and_stores_nothing)
{
    const sticky_case& c = GetParam();
    guarded_buffer block(c.block);
    trovik_decoder d;
    int r = trovik_decode_begin(&d, block.data(), block.size());
    guarded_buffer out(64);
    std::memset(out.data(), 0xAA, out.size());
    std::size_t written = 99;
    if (r == TROVIK_OK)
        r = c.first_by_chunk ? trovik_decode_chunk(&d, out.data(), out.size(), &written)
                             : trovik_decode_all(&d, out.data(), out.size());
    ASSERT_EQ(r, c.fault);
    EXPECT_EQ(d.fault, c.fault);
    EXPECT_EQ(d.produced, c.produced);
    const trovik_decoder after = d;
    const bytes stored(out.data(), out.data() + out.size());
    for (int again = 0; again < 3; ++again) {
        written = 99;
        EXPECT_EQ(trovik_decode_chunk(&d, out.data(), out.size(), &written), c.fault);
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(trovik_decode_all(&d, out.data(), out.size()), c.fault);
        EXPECT_EQ(trovik_decode_check(&d), c.fault);
    }
    EXPECT_EQ(d.produced, after.produced);
    EXPECT_EQ(d.cursor, after.cursor);
    EXPECT_EQ(d.consumed, after.consumed);
    EXPECT_EQ(bytes(out.data(), out.data() + out.size()), stored);

    // A new start forgets the fault.
    const bytes hello = make_block(2, {lit('h'), lit('i')});
    guarded_buffer fresh(hello);
    ASSERT_EQ(trovik_decode_begin(&d, fresh.data(), fresh.size()), TROVIK_OK);
    EXPECT_EQ(trovik_decode_all(&d, out.data() + 62, 2), TROVIK_OK);
    EXPECT_EQ(out.data()[62], 'h');
}

INSTANTIATE_TEST_SUITE_P(
    api, sticky_faults,
    testing::Values(sticky_case{"copy_before_start_by_chunk", copy_too_far, TROVIK_COPY_BEFORE_START, 5, true},
                    sticky_case{"copy_before_start_by_all", copy_too_far, TROVIK_COPY_BEFORE_START, 5, false},
                    sticky_case{"data_ends", make_block(20, {lit('a'), lit('b'), cp(0, 1, 6)}), TROVIK_DATA_ENDS, 8, true},
                    sticky_case{"block_too_short", hex("0500"), TROVIK_BLOCK_TOO_SHORT, 0, true},
                    sticky_case{"size_too_large", hex("00000080 00000000 41"), TROVIK_SIZE_TOO_LARGE, 0, false}),
    [](const testing::TestParamInfo<sticky_case>& info) { return std::string(info.param.name); });

// A literal, then copies of 34 bytes only: every group after the first stores exactly 1020.
bytes longest_copies(std::uint32_t size)
{
    std::vector<token> tokens = {lit(7)};
    for (std::uint64_t n = 1; n < size; n += 34)
        tokens.push_back(cp(3, 1, 34));
    return make_block(size, tokens, {3});
}

TEST(decoder_api, a_chunk_too_small_for_the_next_group_says_so)
{
    const bytes block_bytes = longest_copies(5000);
    guarded_buffer block(block_bytes);
    trovik_decoder d;
    ASSERT_EQ(trovik_decode_begin(&d, block.data(), block.size()), TROVIK_OK);
    guarded_buffer window(TROVIK_HISTORY_SIZE + TROVIK_MIN_CHUNK);
    std::uint8_t* const out = window.data() + TROVIK_HISTORY_SIZE;
    // The first group (987 bytes) fits in the least chunk; behind it only whole 1020s.
    std::size_t written = 99;
    ASSERT_EQ(trovik_decode_chunk(&d, out, TROVIK_MIN_CHUNK, &written), TROVIK_OK);
    EXPECT_EQ(written, 987u);
    for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{TROVIK_MIN_CHUNK - 1}}) {
        written = 99;
        EXPECT_EQ(trovik_decode_chunk(&d, out + TROVIK_MIN_CHUNK - capacity, capacity, &written), TROVIK_OUTPUT_TOO_SMALL)
            << capacity;
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(d.produced, 987u);
        EXPECT_EQ(d.fault, TROVIK_OK);
    }
    // Not a fault: with the least chunk, ending at the guard page, it goes on to the end.
    std::memset(window.data(), 7, TROVIK_HISTORY_SIZE);
    std::uint64_t seen = 987;
    while (d.produced < d.unpacked_size) {
        ASSERT_EQ(trovik_decode_chunk(&d, out, TROVIK_MIN_CHUNK, &written), TROVIK_OK);
        ASSERT_GT(written, 0u);
        EXPECT_TRUE(std::all_of(out, out + written, [](std::uint8_t b) { return b == 7; }));
        seen += written;
    }
    EXPECT_EQ(seen, 5000u);
    // The rest of a block always fits a chunk of its size, however small.
    const bytes three = make_block(3, {lit(1), lit(2), lit(3)});
    guarded_buffer small(three);
    guarded_buffer exact(3);
    ASSERT_EQ(trovik_decode_begin(&d, small.data(), small.size()), TROVIK_OK);
    ASSERT_EQ(trovik_decode_chunk(&d, exact.data(), 3, &written), TROVIK_OK);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(bytes(exact.data(), exact.data() + 3), bytes({1, 2, 3}));
}

TEST(decoder_api, unpack_file_counts_the_bytes_before_a_fault)
{
    struct fault_case {
        bytes block;
        int result;
        std::size_t out_size;
    };
    const fault_case cases[] = {
        {copy_too_far, TROVIK_COPY_BEFORE_START, 5},
        // The zero trailer gives the group's other 27 tokens, literals, then a group of 30
        // literals, then 3 bytes of a control word: 8 + 57 bytes.
        {make_block(100, {lit('a'), lit('b'), cp(0, 2, 6)}), TROVIK_DATA_ENDS, 65},
        {hex("00000080 00000000 41"), TROVIK_SIZE_TOO_LARGE, 0},
        {make_block(3, {lit('a'), lit('b'), lit('c')}), TROVIK_OUTPUT_TOO_SMALL, 0},  // capacity 2 below
    };
    for (const fault_case& c : cases) {
        const bytes file_bytes = make_file({}, c.block);
        guarded_buffer file(file_bytes);
        const std::size_t capacity = c.result == TROVIK_OUTPUT_TOO_SMALL ? 2 : 128;
        guarded_buffer out(capacity);
        std::size_t out_size = 99;
        EXPECT_EQ(trovik_unpack_file(file.data(), file.size(), out.data(), capacity, &out_size), c.result);
        EXPECT_EQ(out_size, c.out_size);
        if (c.result == TROVIK_DATA_ENDS) {
            EXPECT_EQ(bytes(out.data(), out.data() + 8), bytes({'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b'}));
            EXPECT_EQ(bytes(out.data() + 8, out.data() + 65), bytes(57, 0));
        }
        if (c.result == TROVIK_OUTPUT_TOO_SMALL) {
            EXPECT_EQ(bytes(out.data(), out.data() + 2), bytes(2, 0));
        }
    }
    // No place for the size: refused before anything is stored.
    const bytes file_bytes = make_file({}, make_block(2, {lit('h'), lit('i')}));
    guarded_buffer file(file_bytes);
    guarded_buffer out(2);
    EXPECT_EQ(trovik_unpack_file(file.data(), file.size(), out.data(), 2, nullptr), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(bytes(out.data(), out.data() + 2), bytes(2, 0));
}

TEST(decoder_api, a_stream_may_read_its_whole_reach)
{
    // n - 1 literals, then one copy: every byte of trovik_block_reach(n) is read, and the copy is
    // cut at the size, into an output of exactly n bytes.
    for (std::uint32_t n : {2u, 3u, 29u, 30u, 31u, 60u, 61u, 1000u}) {
        std::vector<token> tokens;
        for (std::uint32_t i = 0; i + 1 < n; ++i)
            tokens.push_back(lit(static_cast<std::uint8_t>(i * 7 + 1)));
        tokens.push_back(cp(3, 1, 34));
        const bytes block_bytes = make_block(n, tokens, {3});
        ASSERT_EQ(block_bytes.size(), trovik_block_reach(n)) << n;
        guarded_buffer block(block_bytes);
        guarded_buffer out(n);
        trovik_decoder d;
        ASSERT_EQ(trovik_decode_begin(&d, block.data(), block.size()), TROVIK_OK);
        ASSERT_EQ(trovik_decode_all(&d, out.data(), n), TROVIK_OK) << n;
        EXPECT_EQ(d.cursor, block.data() + block.size());
        EXPECT_EQ(d.consumed, block.size());
        EXPECT_EQ(out.data()[n - 1], out.data()[n - 2]);
        ASSERT_EQ(trovik_decode_begin(&d, block.data(), block.size()), TROVIK_OK);
        EXPECT_EQ(trovik_decode_check(&d), TROVIK_OK);
        EXPECT_EQ(d.produced, n);
        EXPECT_EQ(d.cursor, block.data() + block.size());

        // One byte short, the copy hangs past the end.
        guarded_buffer cut(bytes(block_bytes.begin(), block_bytes.end() - 1));
        ASSERT_EQ(trovik_decode_begin(&d, cut.data(), cut.size()), TROVIK_OK);
        EXPECT_EQ(trovik_decode_all(&d, out.data(), n), TROVIK_DATA_ENDS) << n;
        EXPECT_EQ(d.produced, n - 1);
        EXPECT_EQ(d.consumed, cut.size() - 1);
    }
}

TEST(decoder_api, the_largest_size_decodes_to_its_last_byte)
{
    constexpr std::uint32_t largest = TROVIK_LARGEST_SIZE;
    guarded_buffer header(hex("FFFFFF7F"));
    trovik_decoder d;
    EXPECT_EQ(trovik_decode_begin(&d, header.data(), header.size()), TROVIK_OK);
    EXPECT_EQ(d.unpacked_size, largest);
    guarded_buffer over(hex("00000080"));
    EXPECT_EQ(trovik_decode_begin(&d, over.data(), over.size()), TROVIK_SIZE_TOO_LARGE);

    // A literal, then copies of 34: 2^31 - 1 bytes from 134 MB, the last copy cut at the size.
    // Written straight into the mapped buffer (twice: once to count), so that the test leaves
    // no large heap behind for the tests after it.
    const auto write_block = [](std::uint8_t* to) {
        std::size_t at = 0;
        const auto put = [&](std::initializer_list<std::uint8_t> b) {
            if (to != nullptr)
                std::copy(b.begin(), b.end(), to + at);
            at += b.size();
        };
        put({0xFF, 0xFF, 0xFF, 0x7F});
        for (std::uint64_t produced = 0; produced < largest;) {
            put({produced == 0 ? std::uint8_t{0x7F} : std::uint8_t{0xFF}, 0xFF, 0xFF, 0xFF});
            for (unsigned t = 0; t < 30 && produced < largest; ++t) {
                if (produced == 0) {
                    put({0x5A});
                    produced = 1;
                } else {
                    put({0xF8, 0x00});
                    produced += 34;
                }
            }
        }
        return at;
    };
    guarded_buffer block(write_block(nullptr));
    write_block(block.data());
    EXPECT_EQ(trovik_unpack_bound(block.size()), largest);
    ASSERT_EQ(trovik_decode_begin(&d, block.data(), block.size()), TROVIK_OK);
    constexpr std::size_t chunk = std::size_t{8} << 20;
    guarded_buffer window(TROVIK_HISTORY_SIZE + chunk);
    std::uint8_t* const out = window.data() + TROVIK_HISTORY_SIZE;
    std::size_t written = 0;
    const std::uint8_t* history = nullptr;  // the last bytes produced, carried before each chunk
    while (d.produced < d.unpacked_size) {
        // Whole chunks, then the rest ending at the guard page.
        const std::uint64_t rest = d.unpacked_size - d.produced;
        const std::size_t capacity = rest < chunk ? static_cast<std::size_t>(rest) : chunk;
        std::uint8_t* const start = out + chunk - capacity;
        if (history != nullptr)
            std::memmove(start - TROVIK_HISTORY_SIZE, history, TROVIK_HISTORY_SIZE);
        ASSERT_EQ(trovik_decode_chunk(&d, start, capacity, &written), TROVIK_OK);
        ASSERT_GT(written, 0u);
        history = start + written - TROVIK_HISTORY_SIZE;
    }
    EXPECT_EQ(d.produced, largest);
    EXPECT_EQ(d.cursor, block.data() + block.size());
    EXPECT_EQ(out[chunk - 1], 0x5A);
    ASSERT_EQ(trovik_decode_begin(&d, block.data(), block.size()), TROVIK_OK);
    EXPECT_EQ(trovik_decode_check(&d), TROVIK_OK);
    EXPECT_EQ(d.produced, largest);
    EXPECT_EQ(d.cursor, block.data() + block.size());
}

// Feeds a block in pieces of piece bytes (the last one ends at a guard page) through a window of
// window bytes behind the history, as a program reading through a bounded input window does;
// with check, nothing is stored. Returns the bytes produced; used receives the bytes taken.
bytes stream_through(const bytes& block, std::size_t piece, std::size_t window, bool check, int& result,
                     std::uint64_t& used_in_all, trovik_decoder& d)
{
    EXPECT_EQ(trovik_stream_begin(&d), TROVIK_OK);
    guarded_buffer out(TROVIK_HISTORY_SIZE + window);
    std::uint8_t* const to = out.data() + TROVIK_HISTORY_SIZE;
    bytes produced;
    used_in_all = 0;
    std::size_t at = 0;
    for (;;) {
        const std::size_t n = std::min(piece, block.size() - at);
        guarded_buffer in(bytes(block.begin() + static_cast<long>(at), block.begin() + static_cast<long>(at + n)));
        std::size_t offset = 0;  // the piece is fed until it is taken whole
        do {
            std::size_t used = 0, written = 0;
            const bool last = at + n == block.size();
            result = check ? trovik_check_stream(&d, in.data() + offset, n - offset, last, &used)
                           : trovik_decode_stream(&d, in.data() + offset, n - offset, last, &used, to, window, &written);
            produced.insert(produced.end(), to, to + written);
            const std::size_t history = std::min<std::size_t>(produced.size(), TROVIK_HISTORY_SIZE);
            std::copy(produced.end() - static_cast<long>(history), produced.end(), to - history);
            offset += used;
            used_in_all += used;
            if (result != TROVIK_OK)
                return produced;
            if (used + written == 0 && n != 0) {
                ADD_FAILURE() << "no progress";
                return produced;
            }
        } while (offset < n);
        at += n;
    }
}

TEST(decoder_api, a_block_streams_through_small_pieces_and_a_small_window)
{
    const bytes data = make_corpus("source", 80000);
    bytes block(trovik_pack_block_bound(data.size()));
    std::size_t size = 0;
    ASSERT_EQ(trovik_pack_block(data.data(), data.size(), 6, block.data(), block.size(), &size, nullptr, nullptr), TROVIK_OK);
    block.resize(size);
    const std::size_t stream_length = block.size();
    block.insert(block.end(), 64, 0xEE);  // a trailer behind the stream, never taken
    for (std::size_t piece : {1u, 3u, 97u, 65536u})
        for (std::size_t window : {34u, 1000u, 1u << 20}) {
            for (bool check : {false, true}) {
                trovik_decoder d;
                int result = 0;
                std::uint64_t used = 0;
                const bytes out = stream_through(block, piece, window, check, result, used, d);
                ASSERT_EQ(result, TROVIK_STREAM_END) << piece << " " << window << " " << check;
                EXPECT_EQ(used, stream_length) << piece << " " << window;
                EXPECT_EQ(d.consumed, stream_length);
                EXPECT_EQ(d.produced, data.size());
                if (!check) {
                    EXPECT_TRUE(out == data) << piece << " " << window;
                }
                // Done is done: nothing more is taken.
                std::size_t n = 99, written = 99;
                std::uint8_t one = 0;
                EXPECT_EQ(trovik_decode_stream(&d, &one, 1, 1, &n, &one, 1, &written), TROVIK_STREAM_END);
                EXPECT_EQ(n + written, 0u);
            }
            if (piece < 97)
                break;  // a large window changes nothing more for pieces of a few bytes
        }
}

TEST(decoder_api, a_streamed_block_gives_the_same_faults_and_counts)
{
    struct stream_case {
        const char* name;
        bytes block;
        int result;
        std::uint64_t produced, consumed;
    };
    const stream_case cases[] = {
        {"header_cut", hex("050000"), TROVIK_BLOCK_TOO_SHORT, 0, 0},
        {"size_too_large", hex("00000080 00000000 41"), TROVIK_SIZE_TOO_LARGE, 0, 4},
        {"copy_before_start", copy_too_far, TROVIK_COPY_BEFORE_START, 5, 13},
        {"control_word_cut", joined(make_block(31, std::vector<token>(30, lit('x'))), hex("000000")), TROVIK_DATA_ENDS, 30, 38},
        {"copy_token_cut", cut(make_block(9, {lit('a'), cp(0, 1, 3)}), 1), TROVIK_DATA_ENDS, 1, 9},
        {"size_zero_reads_no_token", hex("00000000"), TROVIK_STREAM_END, 0, 4},
    };
    for (const stream_case& c : cases) {
        const bytes& block = c.block;
        const int expected = c.result;
        const std::uint64_t consumed = c.consumed;
        for (std::size_t piece : {1u, 2u, 1000u})
            for (bool check : {false, true}) {
                trovik_decoder d;
                int result = 0;
                std::uint64_t used = 0;
                stream_through(block, piece, 64, check, result, used, d);
                EXPECT_EQ(result, expected) << c.name << " " << piece << " " << check;
                EXPECT_EQ(d.produced, c.produced) << c.name;
                EXPECT_EQ(d.consumed, consumed) << c.name;
                if (result < 0) {
                    std::size_t n = 99, written = 99;
                    std::uint8_t one = 0;
                    EXPECT_EQ(trovik_decode_stream(&d, &one, 1, 1, &n, &one, 1, &written), result) << c.name;
                    EXPECT_EQ(n + written, 0u);
                }
            }
    }
}

TEST(decoder_api, a_stream_window_too_small_for_the_next_token_says_so)
{
    const bytes block = make_block(40, {lit('a'), cp(3, 1, 34), lit('b'), lit('c'), lit('d'), lit('e'), lit('f')}, {3});
    guarded_buffer in(block);
    guarded_buffer out(TROVIK_HISTORY_SIZE + 40);
    std::uint8_t* const to = out.data() + TROVIK_HISTORY_SIZE;
    trovik_decoder d;
    ASSERT_EQ(trovik_stream_begin(&d), TROVIK_OK);
    std::size_t used = 0, written = 0;
    // No room at all: the header is taken (a caller may learn the size so), then nothing more.
    EXPECT_EQ(trovik_decode_stream(&d, in.data(), in.size(), 1, &used, to, 0, &written), TROVIK_OK);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(d.unpacked_size, 40u);
    EXPECT_EQ(trovik_decode_stream(&d, in.data() + 4, in.size() - 4, 1, &used, to, 0, &written), TROVIK_OUTPUT_TOO_SMALL);
    EXPECT_EQ(used + written, 0u);
    // The literal fits in 33 bytes, the copy of 34 behind it does not.
    EXPECT_EQ(trovik_decode_stream(&d, in.data() + 4, in.size() - 4, 1, &used, to + 7, 33, &written), TROVIK_OK);
    EXPECT_EQ(used, 5u);
    EXPECT_EQ(written, 1u);
    to[-1] = 'a';
    EXPECT_EQ(trovik_decode_stream(&d, in.data() + 9, in.size() - 9, 1, &used, to, 33, &written), TROVIK_OUTPUT_TOO_SMALL);
    EXPECT_EQ(d.fault, TROVIK_OK);
    EXPECT_EQ(trovik_decode_stream(&d, in.data() + 9, in.size() - 9, 1, &used, to, TROVIK_LONGEST_COPY, &written), TROVIK_OK);
    EXPECT_EQ(written, 34u);
    EXPECT_TRUE(std::all_of(to, to + 34, [](std::uint8_t b) { return b == 'a'; }));

    // An empty piece may be null: nothing to take; as the last, the stream ends short.
    trovik_decoder e;
    ASSERT_EQ(trovik_stream_begin(&e), TROVIK_OK);
    EXPECT_EQ(trovik_decode_stream(&e, nullptr, 0, 0, &used, to, 40, &written), TROVIK_OK);
    EXPECT_EQ(used + written, 0u);
    EXPECT_EQ(trovik_decode_stream(&e, in.data(), 2, 0, &used, to, 40, &written), TROVIK_OK);
    EXPECT_EQ(used, 2u);
    EXPECT_EQ(trovik_check_stream(&e, nullptr, 0, 1, &used), TROVIK_BLOCK_TOO_SHORT);
    EXPECT_EQ(e.consumed, 0u);

    // A null piece that claims bytes is refused, and the decoder goes on as if it had not come.
    trovik_decoder n;
    ASSERT_EQ(trovik_stream_begin(&n), TROVIK_OK);
    EXPECT_EQ(trovik_decode_stream(&n, nullptr, 4, 0, &used, to, 40, &written), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(trovik_check_stream(&n, nullptr, 4, 1, &used), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(n.consumed, 0u);
    EXPECT_EQ(n.fault, TROVIK_OK);
    EXPECT_EQ(trovik_decode_stream(&n, in.data(), 9, 0, &used, to, 40, &written), TROVIK_OK);
    EXPECT_EQ(used, 9u);
    EXPECT_EQ(written, 1u);

    // The calls of one kind of decoder refuse the other.
    EXPECT_EQ(trovik_decode_chunk(&d, to, 40, &written), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(trovik_decode_check(&d), TROVIK_BAD_ARGUMENT);
    ASSERT_EQ(trovik_decode_begin(&d, in.data(), in.size()), TROVIK_OK);
    EXPECT_EQ(trovik_decode_stream(&d, in.data(), in.size(), 1, &used, to, 40, &written), TROVIK_BAD_ARGUMENT);
    EXPECT_EQ(trovik_check_stream(&d, in.data(), in.size(), 1, &used), TROVIK_BAD_ARGUMENT);
}

// A call with no output (null, capacity 0, as the header allows) after 1 to 16,383 bytes came
// out, where the history before out would be read: mid-stream at a group boundary, and at the
// end. Nothing is stored or taken, the decoder goes on as before, and the rest decodes whole.
struct null_output_case {
    const char* name;
    enum { chunk, all, stream } call;
    std::size_t before;  // bytes produced before the call without output
    std::uint32_t size;  // of a block of literals
    int result;
};

class null_output : public testing::TestWithParam<null_output_case> {};

TEST_P(null_output, is_taken_without_a_store_and_the_rest_decodes)
{
    const null_output_case& c = GetParam();
    bytes expected;
    std::vector<token> tokens;
    for (std::uint32_t i = 0; i < c.size; ++i) {
        expected.push_back(static_cast<std::uint8_t>(i * 7 + i / 251));
        tokens.push_back(lit(expected.back()));
    }
    const bytes block_bytes = make_block(c.size, tokens);
    ASSERT_TRUE(c.before % 30 == 0 || c.before == c.size);
    guarded_buffer block(block_bytes);
    // The header and the groups before.
    const std::size_t before_in = c.before == c.size ? block.size() : 4 + c.before / 30 * 34;
    guarded_buffer out(c.size);
    trovik_decoder d;
    std::size_t written = 99, used = 99;
    if (c.call == null_output_case::stream) {
        ASSERT_EQ(trovik_stream_begin(&d), TROVIK_OK);
        ASSERT_EQ(trovik_decode_stream(&d, block.data(), before_in, 0, &used, out.data(), c.before, &written),
                  c.before == c.size ? TROVIK_STREAM_END : TROVIK_OK);
    } else {
        ASSERT_EQ(trovik_decode_begin(&d, block.data(), block.size()), TROVIK_OK);
        // Whole groups while the least chunk's room is left: exactly c.before bytes.
        const std::size_t capacity = c.before == c.size ? c.before : c.before + TROVIK_MIN_CHUNK - 30;
        ASSERT_EQ(trovik_decode_chunk(&d, out.data(), capacity, &written), TROVIK_OK);
    }
    ASSERT_EQ(written, c.before);
    ASSERT_EQ(d.produced, c.before);

    written = 99;
    used = 99;
    const std::uint8_t* const rest = block.data() + before_in;
    const std::size_t rest_size = block.size() - before_in;
    switch (c.call) {
    case null_output_case::chunk:
        EXPECT_EQ(trovik_decode_chunk(&d, nullptr, 0, &written), c.result);
        EXPECT_EQ(written, 0u);
        break;
    case null_output_case::all:
        EXPECT_EQ(trovik_decode_all(&d, nullptr, 0), c.result);
        break;
    case null_output_case::stream:
        EXPECT_EQ(trovik_decode_stream(&d, rest, rest_size, 1, &used, nullptr, 0, &written), c.result);
        EXPECT_EQ(used + written, 0u);
        break;
    }
    EXPECT_EQ(d.produced, c.before);
    EXPECT_EQ(d.fault, TROVIK_OK);

    // The rest, behind the bytes before it.
    if (c.call == null_output_case::stream) {
        if (c.before < c.size) {
            ASSERT_EQ(trovik_decode_stream(&d, rest, rest_size, 1, &used, out.data() + c.before, c.size - c.before, &written),
                      TROVIK_STREAM_END);
            EXPECT_EQ(used, rest_size);
        }
    } else {
        ASSERT_EQ(trovik_decode_all(&d, out.data() + c.before, c.size - c.before), TROVIK_OK);
        EXPECT_EQ(d.cursor, block.data() + block.size());
    }
    EXPECT_EQ(d.produced, c.size);
    EXPECT_EQ(bytes(out.data(), out.data() + c.size), expected);
}

INSTANTIATE_TEST_SUITE_P(
    api, null_output,
    testing::Values(null_output_case{"chunk_after_one_byte_at_the_end", null_output_case::chunk, 1, 1, TROVIK_OK},
                    null_output_case{"chunk_after_one_group", null_output_case::chunk, 30, 20000, TROVIK_OUTPUT_TOO_SMALL},
                    null_output_case{"chunk_after_16380", null_output_case::chunk, 16380, 20000, TROVIK_OUTPUT_TOO_SMALL},
                    null_output_case{"chunk_after_16383_at_the_end", null_output_case::chunk, 16383, 16383, TROVIK_OK},
                    null_output_case{"all_after_one_byte_at_the_end", null_output_case::all, 1, 1, TROVIK_OK},
                    null_output_case{"all_after_16383_at_the_end", null_output_case::all, 16383, 16383, TROVIK_OK},
                    null_output_case{"all_mid_stream", null_output_case::all, 30, 20000, TROVIK_OUTPUT_TOO_SMALL},
                    null_output_case{"stream_after_one_group", null_output_case::stream, 30, 20000, TROVIK_OUTPUT_TOO_SMALL},
                    null_output_case{"stream_after_16380", null_output_case::stream, 16380, 20000, TROVIK_OUTPUT_TOO_SMALL},
                    null_output_case{"stream_at_the_end", null_output_case::stream, 16383, 16383, TROVIK_STREAM_END}),
    [](const testing::TestParamInfo<null_output_case>& info) { return std::string(info.param.name); });

// The most that n bytes of block can unpack to, by trying every count of groups, copies and
// literals that fits: the first token a literal, every group but the last full.
std::uint64_t most_by_search(std::size_t n)
{
    std::uint64_t most = 0;
    if (n < 4)
        return 0;
    for (std::size_t groups = 1; 4 + 4 * groups + 1 <= n; ++groups)
        for (std::size_t copies = 0; copies < 30 * groups; ++copies) {
            // Literals: at least one, filling the rest of the bytes and of the tokens.
            const std::size_t used = 4 + 4 * groups + 2 * copies;
            if (used + 1 > n)
                break;
            const std::size_t literals = std::min(n - used, 30 * groups - copies);
            if (copies + literals <= 30 * (groups - 1))
                continue;  // an empty last group
            most = std::max<std::uint64_t>(most, 34 * copies + literals);
        }
    return most;
}

TEST(decoder_api, unpack_bound_is_the_most_a_block_can_give)
{
    for (std::size_t n = 0; n < 700; ++n)
        ASSERT_EQ(trovik_unpack_bound(n), most_by_search(n)) << n;
    EXPECT_EQ(trovik_unpack_bound(8), 0u);
    EXPECT_EQ(trovik_unpack_bound(9), 1u);
    EXPECT_EQ(trovik_unpack_bound(static_cast<std::size_t>(-1)), std::size_t{TROVIK_LARGEST_SIZE});

    // Reached: a block of n bytes built the best way decodes to the bound, and exactly fills n.
    for (std::size_t n : {9u, 10u, 11u, 66u, 67u, 68u, 71u, 72u, 130u, 131u, 5000u, 65535u}) {
        const std::size_t most = trovik_unpack_bound(n);
        std::vector<token> tokens = {lit(1)};
        std::size_t produced = 1;
        while (produced + 34 <= most) {
            tokens.push_back(cp(3, 1, 34));
            produced += 34;
        }
        if (produced < most)
            tokens.push_back(lit(2));
        const bytes block_bytes = make_block(static_cast<std::uint32_t>(most), tokens, {3});
        ASSERT_LE(block_bytes.size(), n) << n;
        bytes padded = block_bytes;
        padded.resize(n, 0xEE);
        guarded_buffer block(padded);
        guarded_buffer out(most);
        trovik_decoder d;
        ASSERT_EQ(trovik_decode_begin(&d, block.data(), block.size()), TROVIK_OK);
        EXPECT_EQ(trovik_decode_all(&d, out.data(), most), TROVIK_OK) << n;
        // Tight: the same stream claiming one byte more runs out of data.
        for (unsigned i = 0; i < 4; ++i)
            padded[i] = static_cast<std::uint8_t>((most + 1) >> (8 * i));
        guarded_buffer more(bytes(padded.begin(), padded.begin() + static_cast<long>(block_bytes.size())));
        guarded_buffer out_more(most + 1);
        ASSERT_EQ(trovik_decode_begin(&d, more.data(), more.size()), TROVIK_OK);
        EXPECT_EQ(trovik_decode_all(&d, out_more.data(), most + 1), TROVIK_DATA_ENDS) << n;
    }
}

}  // namespace
