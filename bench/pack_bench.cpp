// SPDX-License-Identifier: MIT
// Packing speed and size per level beside zlib (compress2 at level 6), lz4 (default) and lz4hc
// (level 9) on the same inputs in the same run: the benchmark corpora, two- and four-letter
// random data, zeros, and samples of real text and source gathered from this machine at run
// time. Every packed block is unpacked by the reference decoder and compared with its input.
#include "decompress/block_decoder.h"
#include "corpus.h"
#include "machine_files.h"
#include "compress/packer.h"
#include "reference_decoder.h"

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// Generated inputs are exactly 4 MiB each. Gathered samples are capped at 16 MiB and may come out
// shorter on a machine with few files. Both stay far below the int sizes that lz4's calls take.
constexpr std::size_t corpus_size = std::size_t{4} << 20;
constexpr std::size_t sample_size = std::size_t{16} << 20;

// Real English and manual text: the licences, the plain-text documents, then the compressed
// documents and manual pages.
bytes real_text()
{
    // The empty ending matches any file name, since the licence files have no common one. The
    // order of the lists matters: gather stops at sample_size, so the licences go in first and the
    // manual pages only fill what room is left.
    std::vector<std::filesystem::path> paths = files_under("/usr/share/common-licenses", {""});
    for (const auto& more : {files_under("/usr/share/doc", {".txt"}), files_under("/usr/share/doc", {".gz"}),
                             files_under("/usr/share/man", {".gz"})})
        paths.insert(paths.end(), more.begin(), more.end());
    return gather(paths, sample_size);
}

bytes real_source()
{
    return gather(files_under("/usr/include", {".h"}), sample_size);
}

// Draws n letters from alphabet, which must not be empty because its length is the divisor below.
bytes letters(const char* alphabet, std::size_t n)
{
    const std::size_t k = std::strlen(alphabet);
    bytes out(n);
    // A fixed xorshift state, so every run packs the same bytes. It must not be zero: the shifts
    // and xors would then yield zero for ever.
    std::uint64_t x = 0x2545F4914F6CDD1Dull;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The letter comes from the upper half of the state. With "ACGT", k is 4, so an upper half
        // of 6 picks index 2, 'G'.
        b = static_cast<std::uint8_t>(alphabet[(x >> 32) % k]);
    }
    return out;
}

const std::vector<std::string>& input_names()
{
    static const std::vector<std::string> names = {"prose", "source", "binary", "runs",      "random",
                                                   "two",   "four",   "zeros",  "real_text", "real_source"};
    return names;
}

// Builds each input on first use and keeps it for the whole run, so all packers of one input see
// the same bytes. References into a std::map survive later insertions, so a returned one stays
// valid while other inputs are added.
const bytes& input(const std::string& name)
{
    static std::map<std::string, bytes> all;
    bytes& data = all[name];
    // Empty stands for "not made yet", so a sample that gathers nothing is tried again at the next
    // call.
    if (data.empty()) {
        if (name == "two")
            data = letters("ab", corpus_size);
        else if (name == "four")
            data = letters("ACGT", corpus_size);
        else if (name == "zeros")
            data = bytes(corpus_size, 0);
        else if (name == "real_text")
            data = real_text();
        else if (name == "real_source")
            data = real_source();
        else
            data = make_corpus(name, corpus_size);
    }
    return data;
}

bool unpacks_to(const std::uint8_t* block, std::size_t length, const bytes& data)
{
    // reference_decode is given no output capacity, so the size the block claims must match the
    // buffer before any decoding starts.
    if (reference_unpacked_size(block, length) != data.size())
        return false;
    const auto out = std::make_unique<std::uint8_t[]>(data.size());
    const reference_result r = reference_decode(block, length, out.get());
    return r.verdict == decode_verdict::ok && r.produced == data.size() &&
           std::memcmp(out.get(), data.data(), data.size()) == 0;
}

void finish(benchmark::State& state, const bytes& data, std::size_t packed)
{
    // The rate counts input bytes, not packed ones, so packers with different output sizes compare
    // directly. For 4 MiB packed into 1 MiB, packed_percent is 25.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    state.counters["packed_percent"] = 100.0 * static_cast<double>(packed) / static_cast<double>(data.size());
    state.counters["packed_bytes"] = static_cast<double>(packed);
}

void pack(benchmark::State& state, const std::string& name, int level)
{
    const bytes& data = input(name);
    // pack_block_into takes no capacity either; the buffer is sized for the block by
    // literal_block_size.
    const std::size_t room = literal_block_size(data.size());
    const auto out = std::make_unique<std::uint8_t[]>(room);
    std::memset(out.get(), 0, room);  // faulted in before timing starts
    std::size_t packed = 0;
    for (auto _ : state) {
        packed = pack_block_into(data.data(), data.size(), level, out.get());
        benchmark::DoNotOptimize(packed);
        benchmark::ClobberMemory();
    }
    // Runs after the timed loop, on the block of the last iteration. The length is tested first,
    // so that the decoder is not sent past the end of out.
    if (packed > room || !unpacks_to(out.get(), packed, data))
        state.SkipWithError("the block does not unpack to the input");
    finish(state, data, packed);
}

void zlib6(benchmark::State& state, const std::string& name)
{
    const bytes& data = input(name);
    const uLong room = compressBound(data.size());
    bytes out(room);
    uLongf packed = 0;
    for (auto _ : state) {
        // compress2 reads packed as the capacity and overwrites it with the length produced.
        // Without this reset the second iteration would offer only as much room as the first one
        // used.
        packed = room;
        if (compress2(out.data(), &packed, data.data(), data.size(), 6) != Z_OK)
            state.SkipWithError("compress2 failed");
        benchmark::ClobberMemory();
    }
    finish(state, data, packed);
}

// An hc_level of 0 selects lz4's default packer; any other value goes to LZ4_compress_HC as its
// level.
void lz4(benchmark::State& state, const std::string& name, int hc_level)
{
    const bytes& data = input(name);
    const int room = LZ4_compressBound(static_cast<int>(data.size()));
    std::vector<char> out(static_cast<std::size_t>(room));
    const auto src = reinterpret_cast<const char*>(data.data());
    const auto size = static_cast<int>(data.size());
    int packed = 0;
    for (auto _ : state) {
        packed = hc_level == 0 ? LZ4_compress_default(src, out.data(), size, room)
                               : LZ4_compress_HC(src, out.data(), size, room, hc_level);
        // Both lz4 calls return 0 when they fail.
        if (packed <= 0)
            state.SkipWithError("lz4 failed");
        benchmark::ClobberMemory();
    }
    finish(state, data, static_cast<std::size_t>(packed));
}

// Keeps each benchmark's rate and size so that the table and the ratios can be printed at the end.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;  // MB/s by benchmark name
    std::map<std::string, double> packed;
    std::map<std::string, double> percent;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With --benchmark_repetitions the median comes after the single runs and wins.
        for (const Run& r : runs) {
            // Drops failed runs and the aggregates other than the median, so a benchmark that
            // failed gets no entry and no table row.
            if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median"))
                continue;
            // The registered name alone. The full run name also carries suffixes such as the
            // minimum time, and the lookups in main would miss it.
            const std::string& name = r.run_name.function_name;
            if (const auto it = r.counters.find("bytes_per_second"); it != r.counters.end())
                rate[name] = it->second.value / 1e6;
            if (const auto it = r.counters.find("packed_bytes"); it != r.counters.end())
                packed[name] = it->second.value;
            if (const auto it = r.counters.find("packed_percent"); it != r.counters.end())
                percent[name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // Interleaved by input: each input's peers run next to its levels.
    for (const std::string& name : input_names()) {
        // Registers one benchmark under "pack/input/packer", the key by which the table finds its
        // results. The arguments are copied into the benchmark, which runs only after this loop
        // has ended.
        const auto add = [&](const std::string& what, auto&&... args) {
            benchmark::RegisterBenchmark(("pack/" + name + "/" + what).c_str(), args...)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.2);
        };
        add("zlib6", zlib6, name);
        add("lz4", lz4, name, 0);
        add("lz4hc9", lz4, name, 9);
        for (int level = fastest_level; level <= best_level; ++level)
            add(std::to_string(level), pack, name, level);
    }
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // Per input: each level's MB/s and packed share, its speed over zlib 6's and lz4's, its size
    // over level 6's and over level 8's.
    auto& rate = reporter.rate;
    std::printf("\n%-12s %-7s %9s %12s %9s %9s %9s %9s\n", "input", "packer", "MB/s", "bytes", "packed%", "/zlib6",
                "/lz4", "size/L6");
    for (const std::string& name : input_names()) {
        const std::string key = "pack/" + name + "/";
        // Looks up without inserting, so a benchmark that was filtered out or failed reads as 0.
        const auto get = [](const std::map<std::string, double>& m, const std::string& k) {
            const auto it = m.find(k);
            return it == m.end() ? 0.0 : it->second;
        };
        const double zlib_rate = get(rate, key + "zlib6"), lz4_rate = get(rate, key + "lz4");
        const double level6 = get(reporter.packed, key + "6");
        // These names must match the ones registered above, with levels as plain decimals; a
        // packer not listed here runs but gets no row.
        for (const std::string what : {"zlib6", "lz4", "lz4hc9", "1", "2", "3", "4", "5", "6", "7", "8", "9"}) {
            if (rate.count(key + what) == 0)
                continue;
            const double r = rate[key + what];
            // At 120 MB/s against 40 for zlib, the /zlib6 column shows 3.00; a size/L6 of 1.05
            // means 5% larger than level 6. A ratio whose base is absent prints as 0 instead of
            // dividing by zero.
            std::printf("%-12s %-7s %9.1f %12.0f %9.2f %9.2f %9.3f %9.4f\n", name.c_str(), what.c_str(), r,
                        reporter.packed[key + what], reporter.percent[key + what], zlib_rate > 0 ? r / zlib_rate : 0,
                        lz4_rate > 0 ? r / lz4_rate : 0, level6 > 0 ? reporter.packed[key + what] / level6 : 0);
        }
    }
    benchmark::Shutdown();
    return 0;
}
