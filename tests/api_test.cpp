// SPDX-License-Identifier: MIT
// The C API as a caller sees it: whole files in and out, exact-size buffers, result codes and
// their texts, the block-level calls in chunks, and calls on two threads at once.
#include "corpus.h"
#include "guarded_buffer.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <trovik/trovik.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

// Calls the C library on small files built in memory and on generated corpora, and compares result
// codes, texts, sizes and bytes. The constant hello_file, three leading bytes before a block of
// five literals, serves both as input for unpacking and as a template for packing. The packing
// edge tests fill a guarded_buffer with a mark, make the call and then look for marks that were
// overwritten. Chunked decoding runs once alone and then on two threads over the same block.
const bytes hello_file = make_file(bytes(3, 0xEE), make_block(5, {lit('H'), lit('e'), lit('l'), lit('l'), lit('o')}));

struct file_case {
    const char* name;
    bytes file;
    int result;
    const char* text;
};

class api_files : public testing::TestWithParam<file_case> {};

TEST_P(api_files, give_trovik_results_and_texts)
{
    const file_case& c = GetParam();
    // The buffer exceeds the largest size an accepted header asks for in these cases, 100 in
    // tokens_run_out, so capacity does not decide a result.
    bytes out(128, 0xAA);
    std::size_t out_size = 99;
    EXPECT_EQ(trovik_unpack_file(c.file.data(), c.file.size(), out.data(), out.size(), &out_size), c.result);
    EXPECT_STREQ(trovik_result_text(c.result), c.text);
}

// In no_header the trailer starts at 100 - 64 = 36 and gives offset 98, which leaves 2 bytes for a
// 4-byte header. In size_bit_31 the header reads 0x80000000, one above the largest size accepted.
// In copy_before_start the control bits 0 and 1 announce a literal and a copy; 0x8001 means
// distance 2 when only one byte is out. The names become test name suffixes, so they must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    files, api_files,
    testing::Values(file_case{"whole", hello_file, TROVIK_OK, "ok"},
                    file_case{"short", bytes(63, 0), TROVIK_FILE_TOO_SHORT, "packed file too short for its 64-byte trailer"},
                    file_case{"no_header", [] { bytes f(100, 0); f[36] = 98; return f; }(), TROVIK_BLOCK_TOO_SHORT,
                              "packed block too short for its header"},
                    file_case{"size_bit_31", make_file({}, hex("00000080")), TROVIK_SIZE_TOO_LARGE, "unpacked size is too large"},
                    file_case{"tokens_run_out", make_file({}, make_block(100, {lit('a')})), TROVIK_DATA_ENDS,
                              "packed data ends before the unpacked size is reached"},
                    file_case{"copy_before_start", make_file({}, hex("05000000 40000000 41 8001")), TROVIK_COPY_BEFORE_START,
                              "copy reaches before the start of the unpacked data"}),
    [](const testing::TestParamInfo<file_case>& info) { return std::string(info.param.name); });

TEST(api, version_at_run_time_is_the_headers)
{
    // The function answers for the library that was linked, the macro for the header compiled
    // against, so a mismatched pair shows here.
    EXPECT_EQ(trovik_version_number(), unsigned{TROVIK_VERSION_NUMBER});
    // Two decimal digits each for minor and patch: 1.2.3 would give 10203.
    EXPECT_EQ(TROVIK_VERSION_NUMBER, TROVIK_VERSION_MAJOR * 10000 + TROVIK_VERSION_MINOR * 100 + TROVIK_VERSION_PATCH);
    EXPECT_STREQ(trovik_version_string(), TROVIK_VERSION_STRING);
    // One side is a std::string, so EXPECT_EQ compares characters; two plain C strings need
    // EXPECT_STREQ, as above.
    EXPECT_EQ(trovik_version_string(), std::to_string(TROVIK_VERSION_MAJOR) + "." + std::to_string(TROVIK_VERSION_MINOR) +
                                           "." + std::to_string(TROVIK_VERSION_PATCH));
    // What CMake (and so the soname's version and the package files) read from the header.
    EXPECT_STREQ(trovik_version_string(), TROVIK_PROJECT_VERSION);
}

TEST(api, file_info_and_exact_capacity)
{
    trovik_info info{};
    ASSERT_EQ(trovik_file_info(hello_file.data(), hello_file.size(), &info), TROVIK_OK);
    EXPECT_EQ(info.block_offset, 3u);
    // The block is counted from its offset to the end of the file, so this size includes the
    // trailer.
    EXPECT_EQ(info.block_size, hello_file.size() - 3);
    EXPECT_EQ(info.unpacked_size, 5u);

    // Whatever the caller left in the struct, the reserved fields come back zero, on a fault too.
    const bytes offset_past_end = [] { bytes f(64, 0); f[0] = 65; return f; }();
    for (const bytes* file : {&hello_file, &offset_past_end}) {
        // A nonzero fill makes a reserved field that the call leaves alone visible.
        std::memset(&info, 0xA5, sizeof info);
        // The result is not looked at here: one file succeeds and the other is at fault, and the
        // zeroing must hold for both.
        trovik_file_info(file->data(), file->size(), &info);
        for (std::uint64_t field : info.reserved)
            EXPECT_EQ(field, 0u);
    }


    // Offset 65 in a file of 64 bytes is the smallest that lies beyond its end.
    EXPECT_EQ(trovik_file_info(offset_past_end.data(), 64, &info), TROVIK_OFFSET_PAST_END);
    EXPECT_STREQ(trovik_result_text(TROVIK_OFFSET_PAST_END), "block offset lies beyond the end of the packed file");

    // Exactly the unpacked size suffices; one byte less is refused before anything is stored.
    bytes out(6, 0xAA);
    std::size_t out_size = 0;
    // The buffer has 6 bytes but the call is told 5, so the sixth must keep its 0xAA.
    ASSERT_EQ(trovik_unpack_file(hello_file.data(), hello_file.size(), out.data(), 5, &out_size), TROVIK_OK);
    EXPECT_EQ(out_size, 5u);
    EXPECT_EQ(out, bytes({'H', 'e', 'l', 'l', 'o', 0xAA}));
    // The bytes of the successful call are wiped, or the check for an untouched buffer would fail
    // on them.
    out.assign(6, 0xAA);
    EXPECT_EQ(trovik_unpack_file(hello_file.data(), hello_file.size(), out.data(), 4, &out_size), TROVIK_OUTPUT_TOO_SMALL);
    EXPECT_EQ(out, bytes(6, 0xAA));
    EXPECT_EQ(trovik_unpack_file(nullptr, 10, out.data(), 4, &out_size), TROVIK_BAD_ARGUMENT);
}

TEST(api, check_file_gives_the_byte_at_fault)
{
    // The run prints "... at byte 11" for this file: two leading bytes, the copy at block offset 9.
    const bytes file = make_file(bytes(2, 0), hex("05000000 40000000 41 8001"));
    std::uint64_t at = 0;
    // The header, the control word and the literal take 4 + 4 + 1 = 9 bytes before the copy, and
    // the two leading bytes make it 11.
    EXPECT_EQ(trovik_check_file(file.data(), file.size(), &at), TROVIK_COPY_BEFORE_START);
    EXPECT_EQ(at, 11u);
    EXPECT_EQ(trovik_check_file(hello_file.data(), hello_file.size(), &at), TROVIK_OK);
}

TEST(api, pack_file_round_trips_with_and_without_a_template)
{
    const bytes data = make_corpus("source", 200000);
    for (int level : {1, 6, 9}) {
        bytes packed(trovik_pack_file_bound(data.size(), hello_file.size()));
        std::size_t packed_size = 0;
        ASSERT_EQ(trovik_pack_file(data.data(), data.size(), level, hello_file.data(), hello_file.size(), packed.data(),
                                   packed.size(), &packed_size),
                  TROVIK_OK);
        packed.resize(packed_size);
        // Guards against a packer that round-trips correctly but hardly compresses.
        EXPECT_LT(packed.size(), data.size() / 2);
        // The template's leading bytes and trailer, around a new block.
        EXPECT_EQ(bytes(packed.begin(), packed.begin() + 3), bytes(3, 0xEE));
        // The trailer can be taken over unchanged because the leading bytes keep their length, so
        // its block offset of 3 still fits.
        EXPECT_EQ(bytes(packed.end() - 64, packed.end()), bytes(hello_file.end() - 64, hello_file.end()));
        bytes out(data.size());
        std::size_t out_size = 0;
        ASSERT_EQ(trovik_unpack_file(packed.data(), packed.size(), out.data(), out.size(), &out_size), TROVIK_OK);
        EXPECT_EQ(out, data) << level;
    }
    // From here on there is no template, and packed has exactly the size of the bound, which the
    // call with one byte less relies on.
    bytes packed(trovik_pack_file_bound(5, 0));
    std::size_t size = 0;
    ASSERT_EQ(trovik_pack_file("Hello", 5, 6, nullptr, 0, packed.data(), packed.size(), &size), TROVIK_OK);
    EXPECT_EQ(bytes(packed.begin() + static_cast<long>(size) - 64, packed.begin() + static_cast<long>(size)), bytes(64, 0));
    EXPECT_EQ(trovik_pack_file("Hello", 5, 10, nullptr, 0, packed.data(), packed.size(), &size), TROVIK_BAD_LEVEL);
    EXPECT_EQ(trovik_pack_file("Hello", 5, 6, nullptr, 0, packed.data(), packed.size() - 1, &size), TROVIK_OUTPUT_TOO_SMALL);
    // The temporary template lives until the whole statement ends, so its pointer stays valid
    // during the call.
    EXPECT_EQ(trovik_pack_file("Hello", 5, 6, bytes(10).data(), 10, packed.data(), packed.size(), &size), TROVIK_FILE_TOO_SHORT);
}

// The packing calls' edges, each in a buffer that ends at an inaccessible page and is filled
// with a mark first, so a byte stored past what the call reports, or one past the end, shows.
constexpr std::uint8_t mark = 0xAA;

void put_mark(guarded_buffer& b)
{
    std::memset(b.data(), mark, b.size());
}

// True for a size of 0, which the test with a zero capacity relies on.
bool all_marked(const std::uint8_t* p, std::size_t size)
{
    return std::all_of(p, p + size, [](std::uint8_t b) { return b == mark; });
}

// The buffer is exactly as long as the expected data: a file that unpacks to more has no room, and
// one that unpacks to less is caught by out_size.
bool unpacks_to(const std::uint8_t* file, std::size_t size, const bytes& data)
{
    bytes out(data.size());
    std::size_t out_size = 0;
    return trovik_unpack_file(file, size, out.data(), out.size(), &out_size) == TROVIK_OK && out_size == data.size() &&
           out == data;
}

TEST(api_pack_edges, file_bound_holds_a_template_at_block_offset_65535)
{
    // 65535 leading bytes, then a block that is only the trailer, whose first bytes say 65535.
    bytes tmpl(65535 + 64, 0x11);
    // The two bytes FF FF, low byte first, are the largest offset the trailer can hold.
    tmpl[65535] = 0xFF;
    tmpl[65536] = 0xFF;
    const bytes data = noise_of(3000);  // nothing to copy: the block is as long as the bound allows
    const std::size_t bound = trovik_pack_file_bound(data.size(), tmpl.size());
    guarded_buffer out(bound);
    put_mark(out);
    std::size_t size = 0;
    ASSERT_EQ(trovik_pack_file(data.data(), data.size(), 6, tmpl.data(), tmpl.size(), out.data(), bound, &size), TROVIK_OK);
    EXPECT_LE(size, bound);
    // The template's trailer must come through unchanged, still pointing at the new block behind
    // the same 65535 bytes.
    EXPECT_EQ(trovik_block_offset(out.data() + size - 64), 65535u);
    EXPECT_TRUE(std::equal(tmpl.begin(), tmpl.begin() + 65535, out.data()));
    EXPECT_TRUE(unpacks_to(out.data(), size, data));
    // One byte less cannot be promised to suffice, and nothing is stored then.
    guarded_buffer short_out(bound - 1);
    put_mark(short_out);
    EXPECT_EQ(trovik_pack_file(data.data(), data.size(), 6, tmpl.data(), tmpl.size(), short_out.data(), bound - 1, &size),
              TROVIK_OUTPUT_TOO_SMALL);
    // The successful call left a nonzero size here, so 0 shows that the refusal reset it.
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(all_marked(short_out.data(), bound - 1));
}

// A template shorter than a trailer is refused before its trailer's place, which lies before the
// template, is read: each is a heap buffer of exactly its length, so that AddressSanitizer
// catches a read of the byte in front; nothing is stored either.
TEST(api_pack_edges, a_template_shorter_than_a_trailer_is_refused_unread)
{
    const bytes data = make_corpus("prose", 2000);
    // 63 is one byte short of a trailer; 0 is a template that is present but empty.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{63}}) {
        // Even for size 0 this pointer is not null, which sets the case apart from the calls that
        // pass nullptr to have no template.
        const std::unique_ptr<std::uint8_t[]> tmpl(new std::uint8_t[size]());
        const std::size_t bound = trovik_pack_file_bound(data.size(), size);
        guarded_buffer out(bound);
        put_mark(out);
        // 99 is a value the call has to replace; starting from 0 would hide an out_size left
        // alone.
        std::size_t out_size = 99;
        EXPECT_EQ(trovik_pack_file(data.data(), data.size(), 6, tmpl.get(), size, out.data(), bound, &out_size),
                  TROVIK_FILE_TOO_SHORT)
            << size;
        EXPECT_EQ(out_size, 0u) << size;
        // The same refusal is expected when the template arrives through the parameter struct.
        trovik_pack_params p = TROVIK_PACK_PARAMS_INIT;
        p.template_file = tmpl.get();
        p.template_size = size;
        out_size = 99;
        EXPECT_EQ(trovik_pack(data.data(), data.size(), &p, out.data(), bound, &out_size), TROVIK_FILE_TOO_SHORT) << size;
        EXPECT_EQ(out_size, 0u) << size;
        // One look serves both calls, since the marks are not renewed between them.
        EXPECT_TRUE(all_marked(out.data(), bound)) << size;
    }
}

TEST(api_pack_edges, file_into_a_buffer_shorter_than_the_file_is_refused_untouched)
{
    const bytes data = noise_of(5000);
    const std::size_t bound = trovik_pack_file_bound(data.size(), 0);
    // The capacities are nothing, room for just a trailer, room for the raw data alone, and one
    // byte below the bound.
    for (std::size_t capacity : {std::size_t{0}, std::size_t{64}, data.size(), bound - 1}) {
        // The buffer is as long as the capacity passed, so a store past it hits the guard page.
        guarded_buffer out(capacity);
    put_mark(out);
        std::size_t size = 99;
        // A zero-sized buffer still has an address, the guard page's.
        EXPECT_EQ(trovik_pack_file(data.data(), data.size(), 6, nullptr, 0, out.data(), capacity, &size),
                  TROVIK_OUTPUT_TOO_SMALL)
            << capacity;
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(all_marked(out.data(), capacity)) << capacity;
    }
}

TEST(api_pack_edges, block_at_its_bound_and_one_below)
{
    const bytes data = noise_of(4000);
    const std::size_t bound = trovik_pack_block_bound(data.size());
    for (int level : {1, 6, 9}) {
        guarded_buffer out(bound);
    put_mark(out);
        std::size_t size = 0;
        ASSERT_EQ(trovik_pack_block(data.data(), data.size(), level, out.data(), bound, &size, nullptr, nullptr), TROVIK_OK);
        EXPECT_LE(size, bound);
        // The bytes between the reported size and the bound must still be marks, so the call may
        // not use the spare room as scratch space and leave traces.
        EXPECT_TRUE(all_marked(out.data() + size, bound - size));
        trovik_decoder d;
        bytes back(data.size());
        // The decoder is given the reported size, not the bound, so a size reported too short
        // would show up as a fault here.
        ASSERT_EQ(trovik_decode_begin(&d, out.data(), size), TROVIK_OK);
        EXPECT_EQ(trovik_decode_all(&d, back.data(), back.size()), TROVIK_OK);
        EXPECT_EQ(back, data) << level;

        guarded_buffer short_out(bound - 1);
    put_mark(short_out);
        // Set again because the successful call above has changed it.
        size = 99;
        EXPECT_EQ(trovik_pack_block(data.data(), data.size(), level, short_out.data(), bound - 1, &size, nullptr, nullptr),
                  TROVIK_OUTPUT_TOO_SMALL);
        EXPECT_EQ(size, 0u);
        EXPECT_TRUE(all_marked(short_out.data(), bound - 1));
    }
}

TEST(api_pack_edges, without_a_template_the_trailer_is_zero_and_nothing_follows)
{
    const bytes data = make_corpus("prose", 20000);
    const std::size_t bound = trovik_pack_file_bound(data.size(), 0);
    guarded_buffer out(bound);
    put_mark(out);
    std::size_t size = 0;
    ASSERT_EQ(trovik_pack_file(data.data(), data.size(), 6, nullptr, 0, out.data(), bound, &size), TROVIK_OK);
    // Fatal on purpose: the check for marks behind the file means something only if there is room
    // left behind it.
    ASSERT_LT(size, bound);
    EXPECT_TRUE(std::all_of(out.data() + size - 64, out.data() + size, [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(all_marked(out.data() + size, bound - size));
    EXPECT_TRUE(unpacks_to(out.data(), size, data));
}

TEST(api_pack_edges, a_null_out_size_is_refused_before_anything_is_stored)
{
    const bytes data = make_corpus("prose", 2000);
    const std::size_t bound = trovik_pack_file_bound(data.size(), hello_file.size());
    // Each entry passes null where the size would be returned and takes the buffer as its
    // parameter, so the loop can hand it a freshly marked one. The lambdas refer to data and
    // bound, which outlive them.
    const std::function<int(std::uint8_t*)> calls[] = {
        [&](std::uint8_t* out) { return trovik_pack_file(data.data(), data.size(), 6, nullptr, 0, out, bound, nullptr); },
        [&](std::uint8_t* out) {
            return trovik_pack_file(data.data(), data.size(), 6, hello_file.data(), hello_file.size(), out, bound, nullptr);
        },
        [&](std::uint8_t* out) {
            return trovik_pack_file_progress(data.data(), data.size(), 6, nullptr, 0, out, bound, nullptr, nullptr, nullptr);
        },
        [&](std::uint8_t* out) {
            return trovik_pack_block(data.data(), data.size(), 6, out, bound, nullptr, nullptr, nullptr);
        },
        [&](std::uint8_t* out) { return trovik_unpack_file(hello_file.data(), hello_file.size(), out, bound, nullptr); },
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        guarded_buffer out(bound);
    put_mark(out);
        EXPECT_EQ(calls[i](out.data()), TROVIK_BAD_ARGUMENT) << i;
        EXPECT_TRUE(all_marked(out.data(), bound)) << i;
    }
}

// Decodes a whole block in chunks of the least capacity, carrying the history as a caller does.
bytes decode_in_chunks(const bytes& block)
{
    trovik_decoder d;
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns bytes.
    EXPECT_EQ(trovik_decode_begin(&d, block.data(), block.size()), TROVIK_OK);
    // The history lies in front and the chunk directly behind it, so copies in a chunk can reach
    // back into earlier output.
    bytes window(TROVIK_HISTORY_SIZE + TROVIK_MIN_CHUNK), out;
    while (d.produced < d.unpacked_size) {
        std::size_t written = 0;
        EXPECT_EQ(trovik_decode_chunk(&d, window.data() + TROVIK_HISTORY_SIZE, TROVIK_MIN_CHUNK, &written), TROVIK_OK);
        // A failed EXPECT does not leave the loop, so without this exit a call that makes no
        // progress would repeat for ever.
        if (written == 0)
            break;
        out.insert(out.end(), window.begin() + TROVIK_HISTORY_SIZE, window.begin() + TROVIK_HISTORY_SIZE + static_cast<long>(written));
        // Moves the newest TROVIK_HISTORY_SIZE bytes back to the front, where the next chunk
        // expects them. With a history of 8 and 3 bytes written, bytes 3 to 10 go to 0 to 7; the
        // ranges overlap, hence memmove.
        std::memmove(window.data(), window.data() + written, TROVIK_HISTORY_SIZE);
    }
    return out;
}

TEST(api, chunked_decoding_and_two_threads_give_the_same_bytes)
{
    const bytes data = make_corpus("prose", 1 << 20);
    bytes block(trovik_pack_block_bound(data.size()));
    std::size_t size = 0;
    ASSERT_EQ(trovik_pack_block(data.data(), data.size(), 6, block.data(), block.size(), &size, nullptr, nullptr), TROVIK_OK);
    // Drops the unused room up to the bound, so that the decoder sees only the block.
    block.resize(size);
    EXPECT_EQ(decode_in_chunks(block), data);

    bytes first, second;
    // The threads share only the block, which they read; each call has its own decoder and window
    // and fills its own result.
    std::thread a([&] { first = decode_in_chunks(block); });
    std::thread b([&] { second = decode_in_chunks(block); });
    // Both threads must be joined before their results are read.
    a.join();
    b.join();
    EXPECT_EQ(first, data);
    EXPECT_EQ(second, data);
}

}  // namespace
