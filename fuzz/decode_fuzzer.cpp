// SPDX-License-Identifier: MIT
// Any bytes as a packed block, and as a whole packed file through the trailer and header checks:
// the fast decoder, whole and in chunks, and the reference must agree on the verdict, where
// decoding ended and every byte produced, and none may touch memory outside the buffers it is
// given, all of exactly the size asked for; an output of no room, given as a null pointer as the
// C API allows, changes nothing. The fast decoder and the check run the loops of
// each processor level the machine has (the portable ones among them); the C API, the level it
// chooses.
#include "decompress/block_decoder.h"
#include "reference_decoder.h"
#include "decompress/stream_decoder.h"

#include <trovik/trovik.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

// Larger sizes take the same paths (the tests cover them); bounding what an input may claim
// keeps each run cheap.
constexpr std::size_t largest_size = std::size_t{1} << 16;

// Unfilled, so that no run pays for zeroing a buffer.
std::unique_ptr<std::uint8_t[]> exact(std::size_t size)
{
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
}

void check(bool holds)
{
    if (!holds)
        __builtin_trap();
}

// Decodes in chunks whose sizes come from seed, each in a buffer of its own that holds the
// history a caller carries and the chunk, and compares every byte with the reference's output.
void check_chunks(const std::uint8_t* block, std::size_t length, const std::uint8_t* expected, reference_result r,
                  std::uint32_t seed, cpu_level level)
{
    block_stream s;
    check(start_block(s, block, length) == decode_verdict::ok);
    decode_verdict verdict = decode_verdict::ok;
    for (unsigned chunk = 0; verdict == decode_verdict::ok && s.produced < s.unpacked_size; ++chunk) {
        seed = seed * 1103515245u + 12345u;
        // First no output at all, as the C API allows (null, no room): nothing changes.
        std::size_t none = 99;
        const std::uint64_t produced = s.produced;
        const std::uint8_t* const cursor = s.cursor;
        check(decode_chunk(s, nullptr, 0, &none, level) == decode_verdict::output_too_small && none == 0 &&
              s.produced == produced && s.cursor == cursor);
        // A few chunks of up to 4 groups' room, then the rest at once: each chunk pays for
        // carrying up to 16 KiB of history.
        const std::size_t capacity = chunk < 4 ? (seed >> 8) % (4 * min_chunk) : s.unpacked_size - s.produced;
        const std::size_t history = std::min<std::size_t>(s.produced, history_size);
        const auto buffer = exact(history + capacity);
        std::memcpy(buffer.get(), expected + s.produced - history, history);
        const std::uint64_t before = s.produced;
        std::size_t written = 0;
        verdict = decode_chunk(s, buffer.get() + history, capacity, &written, level);
        check(written <= capacity && s.produced == before + written && s.produced <= r.produced);
        check(std::memcmp(buffer.get() + history, expected + before, written) == 0);
        // Only a chunk too small for the next group and for the rest takes nothing, and says so.
        if (verdict == decode_verdict::output_too_small) {
            check(written == 0 && capacity < min_chunk && capacity < s.unpacked_size - s.produced);
            verdict = decode_verdict::ok;
        } else {
            check(written != 0 || verdict != decode_verdict::ok);
        }
    }
    check(verdict == r.verdict && s.produced == r.produced && static_cast<std::size_t>(s.cursor - block) == r.consumed);
}

// Feeds the block in pieces whose sizes come from seed, each in a buffer of its own, into
// windows of varying room, and checks it again without output, piece by piece.
void check_streamed(const std::uint8_t* block, std::size_t length, const std::uint8_t* expected, reference_result r,
                    std::uint32_t seed, cpu_level level)
{
    for (const bool store : {true, false}) {
        block_stream s;
        start_stream(s);
        std::size_t at = 0;
        decode_verdict verdict = decode_verdict::ok;
        for (unsigned call = 0; verdict == decode_verdict::ok && !stream_finished(s); ++call) {
            seed = seed * 1103515245u + 12345u;
            // Small pieces and windows for a while, then the rest at once.
            const bool small = call < 64;
            const std::size_t piece = small ? std::min<std::size_t>(length - at, (seed >> 8) % 70) : length - at;
            // A quarter of the small windows have no room, and come as null as the C API allows.
            const std::size_t capacity = small ? (seed >> 30 == 0 ? 0 : (seed >> 16) % 1100) : s.unpacked_size - s.produced;
            const auto in = exact(piece);
            if (piece != 0)
                std::memcpy(in.get(), block + at, piece);
            const std::size_t history = std::min<std::size_t>(s.produced, history_size);
            const auto buffer = exact(history + capacity);
            std::memcpy(buffer.get(), expected + s.produced - history, history);
            const std::uint64_t before = s.produced;
            std::size_t used = 0, written = 0;
            const bool last = at + piece == length;
            if (store) {
                verdict = decode_stream(s, in.get(), piece, last, &used, capacity == 0 ? nullptr : buffer.get() + history,
                                        capacity, &written, level);
                check(written <= capacity && s.produced == before + written && s.produced <= r.produced);
                check(std::memcmp(buffer.get() + history, expected + before, written) == 0);
            } else {
                verdict = check_stream(s, in.get(), piece, last, &used, level);
            }
            check(used <= piece);
            at += used;
            if (verdict == decode_verdict::output_too_small) {
                check(used == 0 && written == 0 && capacity < longest_copy);
                verdict = decode_verdict::ok;
            }
        }
        check(verdict == r.verdict && s.produced == r.produced && s.consumed == r.consumed);
    }
}

void check_input(const std::uint8_t* bytes, std::size_t length, bool one_block_layer)
{
    // Exact-size copies, so that the sanitizer sees a read one byte past the end.
    const auto block = exact(length);
    if (length != 0)
        std::memcpy(block.get(), bytes, length);

    const std::size_t size = reference_unpacked_size(block.get(), length);
    if (size > largest_size) {
        block_stream s;
        check(size <= 0x7FFFFFFF || start_block(s, block.get(), length) == decode_verdict::size_too_large);
        return;
    }
    const auto expected = exact(size);
    const reference_result r = reference_decode(block.get(), length, expected.get());

    for (const cpu_level level : every_level) {
        if (!level_runs_here(level))
            continue;
        block_stream s;
        decode_verdict verdict = start_block(s, block.get(), length);
        if (verdict == decode_verdict::ok) {
            const auto out = exact(size);
            verdict = unpack_whole(s, out.get(), size, level);
            check(s.produced == r.produced && std::memcmp(out.get(), expected.get(), r.produced) == 0);
            // Then no output (null, no room): the same verdict, nothing more.
            std::size_t none = 99;
            check(decode_chunk(s, nullptr, 0, &none, level) == verdict && none == 0 && s.produced == r.produced);
        }
        check(verdict == r.verdict && static_cast<std::size_t>(s.cursor - block.get()) == r.consumed);

        if (r.verdict != decode_verdict::block_too_short && r.verdict != decode_verdict::size_too_large) {
            // The chunk sizes follow from the input, so that a crash can be replayed.
            std::uint32_t seed = static_cast<std::uint32_t>(length);
            for (std::size_t i = 0; i < std::min<std::size_t>(length, 16); ++i)
                seed = seed * 31 + block[i];
            // In chunks and in pieces with the level chosen: the levels differ only in the
            // whole-group loops, which the whole block and the check run through with each.
            if (level == chosen_level()) {
                check_chunks(block.get(), length, expected.get(), r, seed, level);
                check_streamed(block.get(), length, expected.get(), r, seed, level);
            }

            // The check without output: the same verdict, counts and place.
            block_stream c;
            start_block(c, block.get(), length);
            check(check_block(c, level) == r.verdict && c.produced == r.produced && c.consumed == r.consumed &&
                  c.cursor == block.get() + r.consumed);
        }
    }

    if (one_block_layer && r.verdict != decode_verdict::block_too_short && r.verdict != decode_verdict::size_too_large) {
        // Through the C API, as programs see it, into an exact-size buffer.
        trovik_decoder d;
        trovik_decode_begin(&d, block.get(), length);
        const auto out = exact(size);
        check(trovik_decode_all(&d, out.get(), size) == result_of(r.verdict) && d.cursor == block.get() + r.consumed);
        check(r.verdict != decode_verdict::ok || std::memcmp(out.get(), expected.get(), size) == 0);
        std::size_t none = 99;
        check(trovik_decode_all(&d, nullptr, 0) == result_of(r.verdict) &&
              trovik_decode_chunk(&d, nullptr, 0, &none) == result_of(r.verdict) && none == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    check_input(data, size, false);
    if (size >= TROVIK_TRAILER_SIZE) {
        const unsigned offset = trovik_block_offset(data + size - TROVIK_TRAILER_SIZE);
        if (trovik_check_layout(size, offset) == TROVIK_OK)
            check_input(data + offset, size - offset, true);
    }
    return 0;
}
