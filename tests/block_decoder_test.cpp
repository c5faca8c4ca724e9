// SPDX-License-Identifier: MIT
#include "decompress/block_decoder.h"
#include "decompress/group_loops.h"
#include "corpus.h"
#include "compress/packer.h"
#include "reference_decoder.h"
#include "decompress/stream_decoder.h"
#include "test_support.h"
#include "worst_stream.h"

#include <gtest/gtest.h>
#include <trovik/trovik.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__x86_64__) && defined(__linux__)
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct decoded {
    decode_verdict verdict;
    bytes output;          // the unpacked data when ok; on a fault, the bytes produced before it
    std::size_t consumed;  // cursor - block: bytes read, or where the fault lies
    std::uint64_t produced = 0;  // the count the decoder gives (the checker stores nothing)
};

// The fast decoder whole into an exact-size buffer, the same in chunks of varying size with the
// history carried as a caller would, the one-block layer the run uses (with its old spare room),
// the block fed in pieces of varying size into windows of varying room, and the reference. The
// checker, which stores nothing, gives only the verdict and the counts.
enum class decoder { whole, chunked, one_block, streamed, reference, checked };
constexpr decoder all_decoders[] = {decoder::whole, decoder::chunked, decoder::one_block, decoder::streamed,
                                    decoder::reference};

const char* name_of(decoder which)
{
    static const char* const names[] = {"whole", "chunked", "one_block", "streamed", "reference", "checked"};
    return names[static_cast<int>(which)];
}

// Buffers of exactly the size given, left unfilled, so that a sanitizer sees any access outside.
std::unique_ptr<std::uint8_t[]> exact(std::size_t size)
{
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]);
}

// Chunk by chunk: each chunk in a buffer of its own holding just the history and the chunk.
decode_verdict decode_in_chunks(block_stream& s, bytes& output, std::uint32_t seed, cpu_level level)
{
    for (;;) {
        seed = seed * 1103515245u + 12345u;
        // Mostly around min_chunk, where it is decided whether the next group fits (below it a
        // chunk may take nothing), now and then far more.
        const std::size_t capacity = (seed >> 28 == 0 ? (seed >> 8) % 70000 : (seed >> 8) % (3 * min_chunk));
        const std::size_t history = std::min<std::size_t>(output.size(), history_size);
        const auto buffer = exact(history + capacity);
        std::copy(output.end() - static_cast<std::ptrdiff_t>(history), output.end(), buffer.get());
        const std::uint64_t before = s.produced;
        std::size_t written = 0;
        const decode_verdict verdict = decode_chunk(s, buffer.get() + history, capacity, &written, level);
        EXPECT_EQ(s.produced, before + written);
        EXPECT_LE(written, capacity);
        output.insert(output.end(), buffer.get() + history, buffer.get() + history + written);
        if (verdict == decode_verdict::output_too_small) {
            // Only a chunk below the least one, too small for the rest, may take nothing.
            EXPECT_EQ(written, 0u);
            if (capacity >= min_chunk || capacity >= s.unpacked_size - s.produced) {
                ADD_FAILURE() << "no progress with a chunk of " << capacity;
                return verdict;
            }
            continue;
        }
        if (verdict != decode_verdict::ok || s.produced == s.unpacked_size)
            return verdict;
        if (written == 0) {
            ADD_FAILURE() << "ok without progress with a chunk of " << capacity;
            return verdict;
        }
    }
}

// Piece by piece, each piece and each window in a buffer of its own, exactly its size: mostly
// pieces of a few bytes, so that headers, control words and copy tokens are cut everywhere.
decode_verdict decode_streamed(const std::uint8_t* block, std::size_t length, block_stream& s, bytes& output,
                               std::uint32_t seed, cpu_level level)
{
    start_stream(s);
    std::size_t at = 0;
    for (;;) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>(length - at, 1 + (seed >> 8) % (seed >> 29 == 0 ? 5000 : 9));
        const std::size_t capacity = (seed >> 27 == 0 ? (seed >> 4) % 40 : (seed >> 4) % 9000);
        const bool last = at + piece == length;
        const auto in = exact(piece);
        std::copy(block + at, block + at + piece, in.get());
        const std::size_t history = std::min<std::size_t>(output.size(), history_size);
        const auto buffer = exact(history + capacity);
        std::copy(output.end() - static_cast<std::ptrdiff_t>(history), output.end(), buffer.get());
        std::size_t used = 99, written = 99;
        const std::uint64_t before = s.produced;
        const decode_verdict verdict =
            decode_stream(s, in.get(), piece, last, &used, buffer.get() + history, capacity, &written, level);
        EXPECT_LE(used, piece);
        EXPECT_LE(written, capacity);
        EXPECT_EQ(s.produced, before + written);
        output.insert(output.end(), buffer.get() + history, buffer.get() + history + written);
        at += used;
        if (verdict == decode_verdict::output_too_small) {
            EXPECT_EQ(used + written, 0u);
            if (capacity >= longest_copy) {
                ADD_FAILURE() << "no progress with a window of " << capacity;
                return verdict;
            }
            continue;
        }
        if (verdict != decode_verdict::ok || stream_finished(s))
            return verdict;
        if (used + written == 0 && piece != 0) {
            ADD_FAILURE() << "ok without progress: piece " << piece << ", window " << capacity;
            return verdict;
        }
    }
}

// The decoder's verdict for a result of the C API.
decode_verdict verdict_of(int result)
{
    switch (result) {
    case TROVIK_OK:
        return decode_verdict::ok;
    case TROVIK_BLOCK_TOO_SHORT:
        return decode_verdict::block_too_short;
    case TROVIK_SIZE_TOO_LARGE:
        return decode_verdict::size_too_large;
    case TROVIK_DATA_ENDS:
        return decode_verdict::packed_data_ends;
    case TROVIK_COPY_BEFORE_START:
        return decode_verdict::copy_before_start;
    default:
        return decode_verdict::output_too_small;
    }
}

// The processor levels this machine runs: each decoder but the reference and the C API's runs
// each level's loops in turn, and all must give the same.
std::vector<cpu_level> levels_here()
{
    std::vector<cpu_level> levels;
    for (cpu_level level : every_level)
        if (level_runs_here(level))
            levels.push_back(level);
    return levels;
}

#if defined(__x86_64__)
// What the processor says of itself, asked here apart from the library: whether it runs the
// AVX2 level (AVX2, BMI1, BMI2, POPCNT and MOVBE, the system saving the 256-bit registers), and
// whether its PDEP and PEXT are slow (AMD and Hygon before family 19h).
struct processor_facts {
    bool avx2 = false, bmi1 = false, bmi2 = false, popcnt = false, movbe = false, ymm_saved = false;
    bool slow_pdep = false;
    std::string vendor;
    unsigned family = 0;
};

processor_facts ask_processor()
{
    processor_facts p;
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    const unsigned highest = a;
    const unsigned vendor_words[3] = {b, d, c};
    p.vendor.assign(reinterpret_cast<const char*>(vendor_words), 12);
    __cpuid(1, a, b, c, d);
    const unsigned base_family = a >> 8 & 0xF;
    p.family = base_family == 0xF ? base_family + (a >> 20 & 0xFF) : base_family;
    p.popcnt = (c >> 23 & 1) != 0;
    p.movbe = (c >> 22 & 1) != 0;
    if ((c >> 27 & 1) != 0 && (c >> 28 & 1) != 0) {  // OSXSAVE and AVX: XCR0 tells what is saved
        unsigned lo = 0, hi = 0;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        p.ymm_saved = (lo & 6) == 6;
    }
    if (highest >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        p.bmi1 = (b >> 3 & 1) != 0;
        p.avx2 = (b >> 5 & 1) != 0;
        p.bmi2 = (b >> 8 & 1) != 0;
    }
    p.slow_pdep = (p.vendor == "AuthenticAMD" || p.vendor == "HygonGenuine") && p.family < 0x19;
    return p;
}

TEST(cpu_level, the_chosen_level_is_the_fastest_this_processor_runs)
{
    const processor_facts p = ask_processor();
    const bool avx2 = p.avx2 && p.ymm_saved && p.bmi1 && p.bmi2 && p.popcnt && p.movbe && !p.slow_pdep;
    const std::string facts = p.vendor + " family " + std::to_string(p.family) + ": avx2 " + std::to_string(p.avx2) +
                              " ymm saved " + std::to_string(p.ymm_saved) + " bmi1 " + std::to_string(p.bmi1) +
                              " bmi2 " + std::to_string(p.bmi2) + " popcnt " + std::to_string(p.popcnt) + " movbe " +
                              std::to_string(p.movbe);
    EXPECT_TRUE(level_runs_here(cpu_level::portable));
    EXPECT_TRUE(level_runs_here(cpu_level::sse2));  // every x86-64 has SSE2
    EXPECT_EQ(level_runs_here(cpu_level::avx2), avx2) << facts;
    EXPECT_EQ(chosen_level(), avx2 ? cpu_level::avx2 : cpu_level::sse2) << facts;
    std::printf("the chosen level: %s (%s)\n", level_name(chosen_level()), facts.c_str());
}
#endif

#if defined(__x86_64__) && !defined(__linux__)
TEST(cpu_level, each_level_runs_its_own_loops_and_no_other)
{
    GTEST_SKIP() << "counts the loops' entries by hardware breakpoints (perf_event_open): Linux only";
}
#elif defined(__x86_64__)
// Counts the times this thread runs the instruction at an address, by a hardware breakpoint
// (perf_event_open); where the system gives none, valid() is false.
class entry_count {
public:
    explicit entry_count(const void* address)
    {
        perf_event_attr a{};
        a.type = PERF_TYPE_BREAKPOINT;
        a.size = sizeof a;
        a.bp_type = HW_BREAKPOINT_X;
        a.bp_addr = reinterpret_cast<std::uintptr_t>(address);
        a.bp_len = sizeof(long);
        a.disabled = 1;
        a.exclude_kernel = 1;
        a.exclude_hv = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
    }
    ~entry_count()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    entry_count(const entry_count&) = delete;
    entry_count& operator=(const entry_count&) = delete;
    bool valid() const { return fd_ >= 0; }
    void start() { ioctl(fd_, PERF_EVENT_IOC_RESET, 0), ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0); }
    long long stop()
    {
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        long long n = -1;
        return read(fd_, &n, sizeof n) == sizeof n ? n : -1;
    }

private:
    int fd_ = -1;
};

[[gnu::noinline]] int calibrate(int x)
{
    __asm__ volatile("" : "+r"(x));
    return x + 1;
}

TEST(cpu_level, each_level_runs_its_own_loops_and_no_other)
{
    // The decoder's and the check's AVX2 loops run when their level is asked for (by default
    // where it is chosen), and never for the portable or SSE2 level, whatever this processor has.
    entry_count calls(reinterpret_cast<const void*>(&calibrate));
    if (!calls.valid())
        GTEST_SKIP() << "no hardware breakpoints here (perf_event_open: " << std::strerror(errno) << ")";
    calls.start();
    int sum = 0;
    for (int i = 0; i < 5; ++i)
        sum += calibrate(i);
    if (calls.stop() != 5 || sum != 15)
        GTEST_SKIP() << "hardware breakpoints that do not count here";
    entry_count decode_loops(reinterpret_cast<const void*>(&decode_fast_avx2));
    entry_count check_loops(reinterpret_cast<const void*>(&check_groups_avx2));
    ASSERT_TRUE(decode_loops.valid() && check_loops.valid());

    const bytes data = make_corpus("source", 300000);
    const bytes block = pack_block(data.data(), data.size(), default_level);
    const auto run = [&](const cpu_level* level) {
        block_stream s;
        EXPECT_EQ(start_block(s, block.data(), block.size()), decode_verdict::ok);
        bytes out(s.unpacked_size);
        decode_loops.start();
        EXPECT_EQ(level != nullptr ? unpack_whole(s, out.data(), out.size(), *level) : unpack_whole(s, out.data(), out.size()),
                  decode_verdict::ok);
        const long long decoded = decode_loops.stop();
        EXPECT_EQ(out, data);
        EXPECT_EQ(start_block(s, block.data(), block.size()), decode_verdict::ok);
        check_loops.start();
        EXPECT_EQ(level != nullptr ? check_block(s, *level) : check_block(s), decode_verdict::ok);
        const long long checked = check_loops.stop();
        EXPECT_EQ(s.produced, data.size());
        return std::pair{decoded, checked};
    };
    for (cpu_level level : levels_here()) {
        const auto [decoded, checked] = run(&level);
        EXPECT_EQ(decoded > 0, level == cpu_level::avx2) << level_name(level) << ": " << decoded << " calls";
        EXPECT_EQ(checked > 0, level == cpu_level::avx2) << level_name(level) << ": " << checked << " calls";
    }
    const auto [decoded, checked] = run(nullptr);
    EXPECT_EQ(decoded > 0, chosen_level() == cpu_level::avx2) << "the default level: " << decoded << " calls";
    EXPECT_EQ(checked > 0, chosen_level() == cpu_level::avx2) << "the default level: " << checked << " calls";
}
#endif

decoded decode(const bytes& block, decoder which = decoder::whole, std::size_t size_limit = 0x7FFFFFFF,
               std::uint32_t seed = 1, cpu_level level = chosen_level())
{
    const auto in = exact(block.size());
    std::copy(block.begin(), block.end(), in.get());
    if (which == decoder::reference) {
        const std::size_t size = reference_unpacked_size(in.get(), block.size());
        if (size <= 0x7FFFFFFF && size > size_limit)
            return {decode_verdict::ok, {}, 0};
        const auto out = exact(size <= 0x7FFFFFFF ? size : 0);
        const reference_result r = reference_decode(in.get(), block.size(), out.get());
        return {r.verdict, bytes(out.get(), out.get() + r.produced), r.consumed, r.produced};
    }
    if (which == decoder::streamed) {
        block_stream s;
        decoded result;
        result.verdict = decode_streamed(in.get(), block.size(), s, result.output, seed, level);
        result.consumed = static_cast<std::size_t>(s.consumed);
        result.produced = s.produced;
        EXPECT_EQ(s.produced, result.output.size());
        return result;
    }
    if (which == decoder::checked) {
        block_stream s;
        decode_verdict verdict = start_block(s, in.get(), block.size());
        if (verdict == decode_verdict::ok)
            verdict = check_block(s, level);
        EXPECT_EQ(s.consumed, static_cast<std::size_t>(s.cursor - in.get()));
        return {verdict, {}, static_cast<std::size_t>(s.cursor - in.get()), s.produced};
    }
    if (which == decoder::one_block) {
        // Through the C API, as programs see it: the same verdicts, cursor and bytes.
        trovik_decoder d;
        const decode_verdict verdict = verdict_of(trovik_decode_begin(&d, in.get(), block.size()));
        if (verdict != decode_verdict::ok || d.unpacked_size > size_limit)
            return {verdict, {}, static_cast<std::size_t>(d.cursor - in.get())};
        const auto out = exact(d.unpacked_size);
        decoded result{verdict_of(trovik_decode_all(&d, out.get(), d.unpacked_size)), {},
                       static_cast<std::size_t>(d.cursor - in.get())};
        result.output.assign(out.get(), out.get() + d.produced);
        result.produced = d.produced;
        return result;
    }
    block_stream s;
    decode_verdict verdict = start_block(s, in.get(), block.size());
    if (verdict != decode_verdict::ok || s.unpacked_size > size_limit)
        return {verdict, {}, static_cast<std::size_t>(s.cursor - in.get())};
    decoded result;
    if (which == decoder::whole) {
        const auto out = exact(s.unpacked_size);
        verdict = unpack_whole(s, out.get(), s.unpacked_size, level);
        result.output.assign(out.get(), out.get() + s.produced);
    } else {
        verdict = decode_in_chunks(s, result.output, seed, level);
    }
    EXPECT_EQ(s.produced, result.output.size());
    if (verdict == decode_verdict::ok) {
        EXPECT_EQ(s.produced, s.unpacked_size);
    }
    result.verdict = verdict;
    result.consumed = static_cast<std::size_t>(s.cursor - in.get());
    result.produced = s.produced;
    return result;
}

std::vector<token> literals(std::size_t count, std::uint8_t first = 0)
{
    std::vector<token> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(lit(static_cast<std::uint8_t>(first + i)));
    return out;
}

bytes counting(std::size_t count, std::uint8_t first = 0)
{
    bytes out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(static_cast<std::uint8_t>(first + i));
    return out;
}

template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct block_case {
    const char* name;
    bytes block;
    decode_verdict verdict;
    bytes output;
    std::size_t consumed;
};

std::vector<block_case> block_cases()
{
    using v = decode_verdict;
    std::vector<block_case> cases = {
        {"five_literals_read_whole_block", hex("05000000 00000000 48454C4C4F"), v::ok, hex("48454C4C4F"), 13},
        {"size_little_endian_control_word_big_endian", hex("03000000 40000003 41 F800"), v::ok, hex("414141"), 11},
        {"mode0_copy_length_5", hex("06000000 40000000 5A 8000"), v::ok, bytes(6, 0x5A), 11},
        {"mode1_copy_length_7", hex("08000000 40000001 5A 8000"), v::ok, bytes(8, 0x5A), 11},
        {"mode2_copy_length_11", hex("0C000000 40000002 5A 8000"), v::ok, bytes(12, 0x5A), 11},
        {"mode3_copy_length_19", hex("14000000 40000003 5A 8000"), v::ok, bytes(20, 0x5A), 11},
        {"overlapping_copy_repeats_pattern", hex("08000000 20000000 4142 C001"), v::ok, hex("4142414241424142"), 12},
        {"longest_copy", hex("23000000 40000003 41 F800"), v::ok, bytes(35, 0x41), 11},
        {"surplus_tokens_not_read", hex("01000000 00000000 4142"), v::ok, hex("41"), 9},
        {"last_copy_past_size", hex("0A000000 40000003 41 F800 9999"), v::ok, bytes(10, 0x41), 11},
        {"last_copy_cut_to_size", hex("06000000 04000000 4142434445 0004"), v::ok, hex("414243444541"), 15},
        {"size_zero_reads_nothing", hex("00000000 FFFFFFFF"), v::ok, {}, 4},
        {"size_bit_31", hex("00000080 00000000 41"), v::size_too_large, {}, 4},
        {"block_shorter_than_header", hex("050000"), v::block_too_short, {}, 0},
        {"control_word_cut", hex("05000000 0000"), v::packed_data_ends, {}, 4},
        {"literal_missing", hex("05000000 00000000 4142"), v::packed_data_ends, {}, 10},
        {"copy_token_cut", hex("05000000 40000000 41 80"), v::packed_data_ends, {}, 9},
        {"copy_before_first_byte", hex("05000000 80000000 0000"), v::copy_before_start, {}, 8},
        {"copy_one_past_produced", hex("05000000 40000000 41 8001"), v::copy_before_start, {}, 9},
    };

    // 130 literals 00..81, then copy token 00 80 (high byte first): distance 129, length 3.
    cases.push_back({"copy_token_high_byte_first", make_block(133, literals(130) + std::vector{cp(0x0080)}), v::ok,
                     counting(130) + hex("010203"), 4 + 5 * 4 + 130 + 2});

    // The second control word is read between the 30th and 31st literal, at block offset 38.
    const bytes two_groups = make_block(31, literals(31));
    cases.push_back({"group_boundary", two_groups, v::ok, counting(31), 43});
    cases.push_back({"second_control_word_missing", bytes(two_groups.begin(), two_groups.begin() + 34),
                     v::packed_data_ends, {}, 34});

    // A full last group has no control word behind it, and its mode bits are not flags.
    cases.push_back({"no_control_word_behind_full_group", make_block(30, literals(30), {3}) + hex("FFFFFFFF"), v::ok,
                     counting(30), 38});

    // Flags from bit 31 down: 24 92 49 24 makes tokens 3, 6, ... 30 copies.
    std::vector<token> every_third;
    bytes every_third_out;
    for (int i = 0; i < 10; ++i) {
        const auto a = static_cast<std::uint8_t>(2 * i), b = static_cast<std::uint8_t>(2 * i + 1);
        every_third.insert(every_third.end(), {lit(a), lit(b), cp(0, 1, 3)});
        every_third_out.insert(every_third_out.end(), {a, b, b, b, b});
    }
    const bytes every_third_block = make_block(50, every_third);
    EXPECT_EQ(bytes(every_third_block.begin() + 4, every_third_block.begin() + 8), hex("24924924"));
    cases.push_back({"flag_order", every_third_block, v::ok, every_third_out, 4 + 4 + 40});

    // 00 00 00 06: only token 30 is a copy, in window mode 2 (value 3001: distance 2, length 6).
    cases.push_back({"only_token_30_copy_mode2", make_block(35, literals(29) + std::vector{cp(0x3001)}, {2}), v::ok,
                     counting(29) + hex("1B1C1B1C1B1C"), 4 + 4 + 29 + 2});

    // Each group's copies take its own mode: token 80 00 is distance 1, length 5 in mode 0 and
    // length 19 in mode 3.
    cases.push_back({"window_mode_per_group",
                     make_block(29 + 5 + 19, literals(29) + std::vector{cp(0x8000), cp(0x8000)}, {0, 3}), v::ok,
                     counting(29) + bytes(5 + 19, 28), 4 + 4 + 29 + 2 + 4 + 2});

    // The farthest distance of each window mode, right after exactly that many literals.
    for (unsigned mode = 0; mode < 4; ++mode) {
        const std::size_t far = 16384 >> mode;
        std::vector<token> tokens;
        for (std::size_t i = 0; i < far; ++i)
            tokens.push_back(lit(static_cast<std::uint8_t>(i * 7 + 1)));
        bytes expected;
        for (const token& t : tokens)
            expected.push_back(static_cast<std::uint8_t>(t.value));
        expected.insert(expected.end(), expected.begin(), expected.begin() + 3);
        tokens.push_back(cp(mode, static_cast<unsigned>(far), 3));
        static const char* names[] = {"farthest_distance_mode0", "farthest_distance_mode1", "farthest_distance_mode2",
                                      "farthest_distance_mode3"};
        const bytes block = make_block(static_cast<std::uint32_t>(far + 3), tokens, {mode});
        cases.push_back({names[mode], block, v::ok, expected, block.size()});
        if (mode == 3) {
            // One literal fewer and the same token reaches before the first byte.
            std::vector<token> short_by_one(tokens.begin() + 1, tokens.end());
            const bytes bad = make_block(static_cast<std::uint32_t>(far + 2), short_by_one, {mode});
            cases.push_back({"farthest_distance_one_too_far", bad, v::copy_before_start, {}, bad.size() - 2});
        }
    }

    // Where the whole-group loop stops testing distances: a copy of distance 16384 after 16383
    // bytes, in a group that starts below 16 KiB with a long stream after it, reaches before the
    // start; after 16384 bytes it is the farthest copy that still reaches the first byte.
    for (const std::size_t before : {std::size_t{16383}, std::size_t{16384}}) {
        std::vector<token> tokens;
        bytes expected;
        for (std::size_t i = 0; i < before; ++i) {
            tokens.push_back(lit(static_cast<std::uint8_t>(i * 13 + 5)));
            expected.push_back(static_cast<std::uint8_t>(i * 13 + 5));
        }
        tokens.push_back(cp(0, 16384, 3));
        expected.insert(expected.end(), expected.begin(), expected.begin() + 3);
        for (std::size_t i = 0; i < 3000; ++i) {
            tokens.push_back(lit(static_cast<std::uint8_t>(i)));
            expected.push_back(static_cast<std::uint8_t>(i));
        }
        const bytes block = make_block(static_cast<std::uint32_t>(expected.size()), tokens) + bytes(64, 0xEE);
        if (before == 16383)
            cases.push_back({"copy_before_start_in_the_whole_group_loop", block, v::copy_before_start, {},
                             4 + 34 * (before / 30) + 4 + before % 30});
        else
            cases.push_back({"farthest_copy_past_16k", block, v::ok, expected, block.size() - 64});
    }

    // In the whole-group loop, a group of copies only (the loops' own path for such groups)
    // whose fifth copy reaches one byte before the start: 30 literals and 4 copies of 3 are out.
    {
        std::vector<token> tokens = literals(30);
        for (int i = 0; i < 4; ++i)
            tokens.push_back(cp(0, 1, 3));
        tokens.push_back(cp(0, 43, 3));
        while (tokens.size() < 60)
            tokens.push_back(cp(0, 1, 3));
        tokens = tokens + literals(3000);
        const bytes block = make_block(30 + 30 * 3 + 3000, tokens) + bytes(64, 0xEE);
        cases.push_back({"copy_before_start_in_a_group_of_copies_only", block, v::copy_before_start, {}, 4 + 34 + 4 + 4 * 2});
    }

    // A control word that begins in the block and runs past its end, after a long stream.
    const bytes long_literals = make_block(30 * 600, literals(30 * 600));
    cases.push_back({"control_word_hangs_past_end", bytes(long_literals.begin(), long_literals.begin() + 4 + 34 * 500 + 3),
                     v::packed_data_ends, {}, 4 + 34 * 500});

    // In window mode 3 the distance has 11 bits: token 08 00 is distance 1 and length 4, not a
    // distance of 2049 (out of the mode's reach), nor refused.
    {
        std::vector<token> tokens;
        bytes expected;
        for (std::size_t i = 0; i < 2049; ++i) {
            tokens.push_back(lit(static_cast<std::uint8_t>(i * 7 + 1)));
            expected.push_back(static_cast<std::uint8_t>(i * 7 + 1));
        }
        tokens.push_back(cp(0x0800));
        expected.insert(expected.end(), 4, expected.back());
        const bytes block = make_block(2049 + 4, tokens, {3}) + hex("FFFF");
        cases.push_back({"mode3_distance_2049_is_not_expressible", block, v::ok, expected, block.size() - 2});
    }
    return cases;
}

class block_decoder_table : public testing::TestWithParam<block_case> {};

TEST_P(block_decoder_table, decodes_to_the_expected_bytes_and_verdict)
{
    const block_case& c = GetParam();
    for (cpu_level level : levels_here()) {
        for (decoder which : all_decoders) {
            const decoded d = decode(c.block, which, 0x7FFFFFFF, 1, level);
            EXPECT_EQ(d.verdict, c.verdict) << name_of(which) << " " << level_name(level);
            EXPECT_EQ(d.consumed, c.consumed) << name_of(which) << " " << level_name(level);
            if (c.verdict == decode_verdict::ok) {
                EXPECT_EQ(d.output, c.output) << name_of(which) << " " << level_name(level);
            }
        }
        const decoded checked = decode(c.block, decoder::checked, 0x7FFFFFFF, 1, level);
        EXPECT_EQ(checked.verdict, c.verdict) << level_name(level);
        EXPECT_EQ(checked.consumed, c.consumed) << level_name(level);
        EXPECT_EQ(checked.produced, decode(c.block, decoder::reference).produced) << level_name(level);
    }
}

INSTANTIATE_TEST_SUITE_P(blocks, block_decoder_table, testing::ValuesIn(block_cases()),
                         [](const testing::TestParamInfo<block_case>& info) { return std::string(info.param.name); });

TEST(block_decoder, overlapping_copies_of_every_distance_and_length_match_bytewise_copy)
{
    // A prefix of 40 distinct bytes, then one copy of each (distance, length) the modes allow
    // up to distance 40, each checked against a copy done one byte at a time.
    for (unsigned mode = 0; mode < 4; ++mode)
        for (unsigned distance = 1; distance <= 40; ++distance)
            for (unsigned length = 3; length <= (4u << mode) + 2; ++length) {
                bytes expected = counting(40, 0x30);
                for (unsigned i = 0; i < length; ++i)
                    expected.push_back(expected[expected.size() - distance]);
                const bytes block = make_block(40 + length, literals(40, 0x30) + std::vector{cp(mode, distance, length)},
                                               {mode, mode});
                for (cpu_level level : levels_here())
                    for (decoder which : all_decoders) {
                        const decoded d = decode(block, which, 0x7FFFFFFF, 1, level);
                        ASSERT_EQ(d.verdict, decode_verdict::ok) << mode << " " << distance << " " << length;
                        ASSERT_EQ(d.output, expected)
                            << name_of(which) << " " << level_name(level) << " " << mode << " " << distance << " " << length;
                    }
            }
}

TEST(block_decoder, long_blocks_take_the_fast_path_and_agree_with_the_reference)
{
    // Packed corpora run mostly through the whole-group loop; every copy distance and literal
    // run the packer makes passes through it.
    for (const std::string& name : corpus_names()) {
        const bytes data = make_corpus(name, 300000);
        const bytes block = pack_block(data.data(), data.size(), default_level);
        for (cpu_level level : levels_here())
            for (decoder which : {decoder::whole, decoder::chunked, decoder::streamed, decoder::checked}) {
                const decoded d = decode(block, which, 0x7FFFFFFF, 1, level);
                const std::string where = name + " " + name_of(which) + " " + level_name(level);
                ASSERT_EQ(d.verdict, decode_verdict::ok) << where;
                if (which != decoder::checked) {
                    EXPECT_EQ(d.output, data) << where;
                }
                EXPECT_EQ(d.produced, data.size()) << where;
                EXPECT_EQ(d.consumed, block.size()) << where;
            }
    }
}

TEST(block_decoder, long_stream_ending_inside_a_group_stops_at_its_last_token)
{
    // As in every packed file, bytes follow the stream (the trailer), so the block's end does not
    // stop the whole-group loop: only the room left before the unpacked size does. The stream is
    // all long copies, and the last group ends the stream at its 20th token, 680 bytes after
    // its start, with its unused flags set: a group let in with less room than its most would
    // read the trailer as tokens and store past the unpacked size.
    std::vector<token> tokens = {lit('x')};
    bytes expected = {'x'};
    for (unsigned i = 0; tokens.size() < 30 * 40 + 20; ++i) {
        const unsigned distance = 1 + i * 37 % std::min<std::size_t>(expected.size(), 2048);
        // The last group's 20 tokens produce 680 bytes, all of length 34.
        const unsigned length = i % 3 == 0 || tokens.size() >= 30 * 40 ? 34 : 3 + i % 32;
        tokens.push_back(cp(3, distance, length));
        for (unsigned k = 0; k < length; ++k)
            expected.push_back(expected[expected.size() - distance]);
    }
    bytes block = make_block(static_cast<std::uint32_t>(expected.size()), tokens, {3});
    const std::size_t stream_length = block.size();
    const std::size_t last_word = stream_length - 4 - 20 * 2;
    block[last_word + 2] |= 0x0F;  // flags of tokens 21 to 30
    block[last_word + 3] |= 0xFC;
    for (unsigned i = 0; i < 64; ++i)
        block.push_back(static_cast<std::uint8_t>(0xC0 + i));
    for (cpu_level level : levels_here())
        for (decoder which : all_decoders) {
            const decoded d = decode(block, which, 0x7FFFFFFF, 1, level);
            ASSERT_EQ(d.verdict, decode_verdict::ok) << name_of(which) << " " << level_name(level);
            EXPECT_EQ(d.consumed, stream_length) << name_of(which) << " " << level_name(level);
            EXPECT_EQ(d.output, expected) << name_of(which) << " " << level_name(level);
        }
}

TEST(block_decoder, a_run_of_full_groups_cut_by_the_size_ends_at_the_size)
{
    // A literal, then only copies of 34: every group after the first gives 1020 bytes, the most,
    // so the check's loop counts whole groups right up to the size, and the size cuts the last
    // group anywhere in it (or at its end). Behind the stream, its last group's unused flags are
    // set and copy tokens follow: a group counted or decoded past the size would take them.
    for (const std::size_t tail : {0u, 1u, 33u, 34u, 35u, 680u, 1019u}) {
        const std::size_t size = 987 + 1020 * 30 + tail;
        std::vector<token> tokens = {lit(7)};
        while (1 + 34 * (tokens.size() - 1) < size)
            tokens.push_back(cp(3, 1, 34));
        bytes block = make_block(static_cast<std::uint32_t>(size), tokens, {3});
        const std::size_t stream_length = block.size();
        if (const std::size_t in_last = tokens.size() % 30; in_last != 0) {
            const std::size_t last_word = stream_length - 4 - 2 * in_last;
            for (std::size_t k = in_last; k < 30; ++k)
                block[last_word + k / 8] |= static_cast<std::uint8_t>(0x80 >> (k % 8));
        }
        for (unsigned i = 0; i < 40; ++i)
            block = block + hex("F800");
        const bytes expected(size, 7);
        for (cpu_level level : levels_here()) {
            const std::string where = std::to_string(tail) + " " + level_name(level);
            const decoded checked = decode(block, decoder::checked, 0x7FFFFFFF, 1, level);
            EXPECT_EQ(checked.verdict, decode_verdict::ok) << where;
            EXPECT_EQ(checked.produced, size) << where;
            EXPECT_EQ(checked.consumed, stream_length) << where;
            for (decoder which : all_decoders) {
                const decoded d = decode(block, which, 0x7FFFFFFF, 1, level);
                ASSERT_EQ(d.verdict, decode_verdict::ok) << name_of(which) << " " << where;
                EXPECT_EQ(d.consumed, stream_length) << name_of(which) << " " << where;
                EXPECT_EQ(d.output, expected) << name_of(which) << " " << where;
            }
        }
    }
}

TEST(stream_decoder, an_exact_size_output_ends_on_a_last_copy_that_overhangs_it)
{
    // The last copy runs past the unpacked size and is cut there: an output of exactly the rest
    // takes it, in one piece or in two (the second holding the last copy token alone).
    struct overhang_case {
        bytes block;
        bytes expected;
    };
    std::vector<token> long_tokens = {lit(9)};
    while (long_tokens.size() < 30 * 20)
        long_tokens.push_back(cp(3, 1, 34));
    const std::size_t long_size = 1 + 34 * (long_tokens.size() - 1) - 33;  // the last copy gives 1 byte
    const overhang_case cases[] = {
        {hex("0A000000 40000003 41 F800"), bytes(10, 0x41)},  // a copy of 19 after 1 byte, for 9
        {make_block(static_cast<std::uint32_t>(long_size), long_tokens, {3}) + bytes(64, 0xEE), bytes(long_size, 9)},
    };
    for (const overhang_case& c : cases)
        for (cpu_level level : levels_here())
            for (const std::size_t second : {std::size_t{0}, std::size_t{2}}) {
                const std::string where = std::to_string(c.expected.size()) + " " + level_name(level) + " " +
                                          std::to_string(second);
                const std::size_t length = c.block.size() - (c.expected.size() > 10 ? 64 : 0);
                const auto in = exact(length);
                std::copy(c.block.begin(), c.block.begin() + static_cast<std::ptrdiff_t>(length), in.get());
                const auto out = exact(c.expected.size());
                block_stream s;
                start_stream(s);
                std::size_t used = 0, written = 0, at = 0, out_at = 0;
                for (const std::size_t piece : {length - second, second}) {
                    if (piece == 0)
                        continue;
                    const decode_verdict verdict = decode_stream(s, in.get() + at, piece, at + piece == length, &used,
                                                                 out.get() + out_at, c.expected.size() - out_at,
                                                                 &written, level);
                    ASSERT_EQ(verdict, decode_verdict::ok) << where;
                    EXPECT_EQ(used, piece) << where;
                    at += used;
                    out_at += written;
                }
                EXPECT_TRUE(stream_finished(s)) << where;
                EXPECT_EQ(s.consumed, length) << where;
                EXPECT_EQ(bytes(out.get(), out.get() + out_at), c.expected) << where;
            }
}

TEST(block_decoder, runs_of_short_pattern_copies_keep_their_phase)
{
    // Copy after copy of distance 1 or 2 with lengths of both parities, long enough for the
    // whole-group loop, broken now and then by a literal: the output must stay the pattern.
    std::vector<token> tokens = {lit('a'), lit('b')};
    bytes expected = {'a', 'b'};
    for (unsigned i = 0; expected.size() < 40000; ++i) {
        const unsigned distance = i / 97 % 2 + 1, length = 3 + i * 7 % 32;
        if (i % 13 == 12) {
            tokens.push_back(lit(static_cast<std::uint8_t>('c' + i % 5)));
            expected.push_back(static_cast<std::uint8_t>('c' + i % 5));
        }
        tokens.push_back(cp(3, distance, length));
        for (unsigned k = 0; k < length; ++k)
            expected.push_back(expected[expected.size() - distance]);
    }
    const bytes block = make_block(static_cast<std::uint32_t>(expected.size()), tokens, {3});
    for (cpu_level level : levels_here()) {
        const decoded d = decode(block, decoder::whole, 0x7FFFFFFF, 1, level);
        ASSERT_EQ(d.verdict, decode_verdict::ok) << level_name(level);
        EXPECT_EQ(d.output, expected) << level_name(level);
    }
}

TEST(block_decoder, groups_of_copies_only_match_bytewise_copy)
{
    // Whole groups of copies in every mode, many of short distance one after another, so that
    // each takes the bytes the one before left rather than loading them; and the slowest stream,
    // nothing but copies of length 3 at distances 3 to 7.
    std::vector<token> tokens;
    bytes expected;
    std::vector<unsigned> modes;
    for (unsigned i = 0; i < 9; ++i) {
        tokens.push_back(lit(static_cast<std::uint8_t>(0x61 + i)));
        expected.push_back(static_cast<std::uint8_t>(0x61 + i));
    }
    std::uint32_t seed = 99;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    while (tokens.size() < 30 * 1200) {
        if (tokens.size() % 30 == 0)
            modes.push_back(next() % 4);
        const unsigned mode = tokens.size() < 30 ? 0 : modes.back();
        const unsigned distance = next() % 8 == 0 ? 8 + next() % 60 : 1 + next() % 9;
        const unsigned length = 3 + next() % ((4u << mode) + 0);
        if (tokens.size() % 97 == 50) {  // now and then a literal breaks a run of short copies
            tokens.push_back(lit(static_cast<std::uint8_t>(next())));
            expected.push_back(static_cast<std::uint8_t>(tokens.back().value));
            continue;
        }
        tokens.push_back(cp(mode, distance, length));
        for (unsigned k = 0; k < length; ++k)
            expected.push_back(expected[expected.size() - distance]);
    }
    modes.insert(modes.begin(), 0);
    const bytes block = make_block(static_cast<std::uint32_t>(expected.size()), tokens, modes) + bytes(64, 0);
    const bytes worst = worst_block(100000);
    const decoded worst_reference = decode(worst, decoder::reference);
    ASSERT_EQ(worst_reference.verdict, decode_verdict::ok);
    for (cpu_level level : levels_here())
        for (decoder which : {decoder::whole, decoder::chunked, decoder::reference}) {
            const std::string where = std::string(name_of(which)) + " " + level_name(level);
            const decoded d = decode(block, which, 0x7FFFFFFF, 1, level);
            ASSERT_EQ(d.verdict, decode_verdict::ok) << where;
            EXPECT_EQ(d.output, expected) << where;
            EXPECT_EQ(d.consumed, block.size() - 64) << where;
            const decoded w = decode(worst, which, 0x7FFFFFFF, 1, level);
            ASSERT_EQ(w.verdict, decode_verdict::ok) << where;
            EXPECT_EQ(w.output, worst_reference.output) << where;
        }
}

TEST(block_decoder, damaged_blocks_give_the_references_verdict_and_bytes)
{
    // Packed data with bytes changed, the size changed, or cut short: both decoders must stop at
    // the same place with the same verdict and the same bytes before it.
    const bytes data = make_corpus("source", 40000);
    const bytes good = pack_block(data.data(), data.size(), default_level);
    std::uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int round = 0; round < 400; ++round) {
        bytes block = good;
        switch (round % 4) {
        case 0:  // a few bytes anywhere after the size
            for (int i = 0; i < 1 + round % 5; ++i)
                block[4 + next() % (block.size() - 4)] = static_cast<std::uint8_t>(next());
            break;
        case 1:  // cut short
            block.resize(4 + next() % (block.size() - 4));
            break;
        case 2:  // a larger size than the stream gives
            block[2] = static_cast<std::uint8_t>(block[2] + 1 + next() % 8);
            break;
        default:  // random bytes behind a plausible size
            for (std::size_t i = 4 + next() % 2000; i < block.size(); ++i)
                block[i] = static_cast<std::uint8_t>(next());
            break;
        }
        const decoded reference = decode(block, decoder::reference, 1 << 22);
        for (cpu_level level : levels_here())
            for (decoder which : {decoder::whole, decoder::chunked, decoder::streamed, decoder::checked}) {
                const decoded fast = decode(block, which, 1 << 22, static_cast<std::uint32_t>(round), level);
                const std::string where = std::to_string(round) + " " + name_of(which) + " " + level_name(level);
                ASSERT_EQ(fast.verdict, reference.verdict) << where;
                ASSERT_EQ(fast.consumed, reference.consumed) << where;
                ASSERT_EQ(fast.produced, reference.produced) << where;
                if (which != decoder::checked) {
                    ASSERT_EQ(fast.output, reference.output) << where;
                }
            }
    }
}

}  // namespace
