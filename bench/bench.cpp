// SPDX-License-Identifier: MIT
// Unpack speed of trovik_unpack_file (a whole packed file into an exact-size buffer) beside lz4's
// LZ4_decompress_safe on the same data packed by LZ4_compress_default, zstd's ZSTD_decompress
// (level 1) and memcpy of the same output, all in one run; with the check that stores nothing
// (trovik_check_file), the streamed decode (trovik_decode_stream fed 64 KiB pieces) and, on the
// generated inputs, the plain reference decoder. The decode and the check also run with each
// processor level's loops that this machine has (unpack_whole and check_block of that level:
// "trovik_sse2", "check_portable", ...); "trovik" and "check" are the C API's, on the level it
// chooses. Inputs: the machine's files (documentation, headers, executables, their
// mix: TROVIK_BENCH_MIB MiB each, 64 by default), the generated corpora (16 MiB) and the slowest
// stream the format allows. Run it pinned, with repetitions and interleaving, e.g.
//   taskset -c 3 build/bench/trovik_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
#include "decompress/block_decoder.h"
#include "corpus.h"
#include "machine_files.h"
#include "compress/packer.h"
#include "reference_decoder.h"
#include "decompress/stream_decoder.h"
#include "worst_stream.h"

#include <benchmark/benchmark.h>
#include <trovik/trovik.h>
#include <lz4.h>
#if defined(TROVIK_BENCH_ZSTD)
#include <zstd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t unpack_size = std::size_t{16} << 20;

std::size_t machine_size()
{
    const char* mib = std::getenv("TROVIK_BENCH_MIB");
    return (mib != nullptr && std::atoi(mib) > 0 ? static_cast<std::size_t>(std::atoi(mib)) : 64) << 20;
}

bool is_machine(const std::string& name)
{
    const auto& names = machine_corpus_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

struct packed_corpus {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> file;   // ours at the default level, a whole packed file
    std::size_t block_size = 0;       // its block, from its start
    std::vector<char> lz4;            // lz4's block
    std::vector<char> zstd;           // zstd's frame, level 1
};

// Each input packed once, the first time it is asked for. "worst" is the slowest stream: after
// seven literals, only copies of length 3 at distances 3 to 7, each reading bytes that the
// copies just before it stored.
const packed_corpus& corpus(const std::string& name)
{
    static std::map<std::string, packed_corpus> all;
    packed_corpus& c = all[name];
    if (!c.data.empty())
        return c;
    std::vector<std::uint8_t> block;
    if (name == "worst") {
        block = worst_block(unpack_size);
        c.data.resize(unpack_size);
        block_stream s;
        start_block(s, block.data(), block.size());
        unpack_whole(s, c.data.data(), c.data.size());
    } else {
        c.data = is_machine(name) ? machine_corpus(name, machine_size()) : make_corpus(name, unpack_size);
        block = pack_block(c.data.data(), c.data.size(), default_level);
    }
    c.block_size = block.size();
    c.file = block;
    c.file.resize(block.size() + TROVIK_TRAILER_SIZE, 0);  // block offset 0, a zero trailer
    c.lz4.resize(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(c.data.size()))));
    const int packed = LZ4_compress_default(reinterpret_cast<const char*>(c.data.data()), c.lz4.data(),
                                            static_cast<int>(c.data.size()), static_cast<int>(c.lz4.size()));
    c.lz4.resize(static_cast<std::size_t>(packed));
#if defined(TROVIK_BENCH_ZSTD)
    c.zstd.resize(ZSTD_compressBound(c.data.size()));
    c.zstd.resize(ZSTD_compress(c.zstd.data(), c.zstd.size(), c.data.data(), c.data.size(), 1));
#endif
    return c;
}

// An output buffer of exactly the unpacked size, faulted in before timing starts.
std::unique_ptr<std::uint8_t[]> output_for(std::size_t size)
{
    auto out = std::make_unique<std::uint8_t[]>(size);
    std::memset(out.get(), 0, size);
    return out;
}

enum class peer { trovik, check, stream, reference, lz4, zstd, memcpy, trovik_level, check_level };

// The block fed in pieces of 64 KiB, decoded straight into the whole output, whose history then
// stands before each window as the call needs.
bool unpack_streamed(const packed_corpus& c, std::uint8_t* out)
{
    constexpr std::size_t piece = std::size_t{64} << 10;
    trovik_decoder d;
    trovik_stream_begin(&d);
    std::size_t at = 0, done = 0;
    for (;;) {
        const std::size_t n = std::min(piece, c.block_size - at);
        std::size_t used = 0, written = 0;
        const int r = trovik_decode_stream(&d, c.file.data() + at, n, at + n == c.block_size, &used, out + done,
                                           c.data.size() - done, &written);
        at += used;
        done += written;
        if (r != TROVIK_OK)
            return r == TROVIK_STREAM_END && done == c.data.size();
    }
}

void unpack(benchmark::State& state, const std::string& name, peer who, cpu_level level)
{
    const packed_corpus& c = corpus(name);
    const auto out = output_for(c.data.size());
    bool ok = true;
    for (auto _ : state) {
        switch (who) {
        case peer::trovik_level: {
            block_stream s;
            ok &= start_block(s, c.file.data(), c.block_size) == decode_verdict::ok &&
                  unpack_whole(s, out.get(), c.data.size(), level) == decode_verdict::ok;
            break;
        }
        case peer::check_level: {
            block_stream s;
            ok &= start_block(s, c.file.data(), c.block_size) == decode_verdict::ok &&
                  check_block(s, level) == decode_verdict::ok && s.produced == c.data.size();
            break;
        }
        case peer::trovik: {
            std::size_t size = 0;
            ok &= trovik_unpack_file(c.file.data(), c.file.size(), out.get(), c.data.size(), &size) == TROVIK_OK &&
                  size == c.data.size();
            break;
        }
        case peer::check:
            ok &= trovik_check_file(c.file.data(), c.file.size(), nullptr) == TROVIK_OK;
            break;
        case peer::stream:
            ok &= unpack_streamed(c, out.get());
            break;
        case peer::reference:
            ok &= reference_decode(c.file.data(), c.block_size, out.get()).verdict == decode_verdict::ok;
            break;
        case peer::lz4:
            ok &= LZ4_decompress_safe(c.lz4.data(), reinterpret_cast<char*>(out.get()), static_cast<int>(c.lz4.size()),
                                      static_cast<int>(c.data.size())) == static_cast<int>(c.data.size());
            break;
        case peer::zstd:
#if defined(TROVIK_BENCH_ZSTD)
            ok &= ZSTD_decompress(out.get(), c.data.size(), c.zstd.data(), c.zstd.size()) == c.data.size();
#endif
            break;
        case peer::memcpy:
            std::memcpy(out.get(), c.data.data(), c.data.size());
            break;
        }
        benchmark::ClobberMemory();
    }
    // The check stores nothing; the output left is memset's zeros.
    if (!ok || (who != peer::check && who != peer::check_level && std::memcmp(out.get(), c.data.data(), c.data.size()) != 0))
        state.SkipWithError("unpacked bytes differ from the input");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.data.size()));
    state.counters["packed_percent"] =
        100.0 * static_cast<double>(who == peer::lz4 ? c.lz4.size() : who == peer::zstd ? c.zstd.size() : c.block_size) / static_cast<double>(c.data.size());
}

// Keeps each benchmark's rate (the median, with repetitions) for the tables at the end.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;  // MB/s by benchmark name
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median"))
                continue;
            const auto bytes = r.counters.find("bytes_per_second");
            if (bytes != r.counters.end())
                rate[r.run_name.function_name] = bytes->second.value / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

const char* peer_name(peer who)
{
    static const char* const names[] = {"trovik", "check", "stream", "reference", "lz4", "zstd", "memcpy", "trovik", "check"};
    return names[static_cast<int>(who)];
}

std::string benchmark_name(peer who, const std::string& name, cpu_level level = cpu_level::portable)
{
    // Appended piece by piece: g++ 12 takes "literal" + string for an overlapping copy (-Wrestrict).
    std::string n = "unpack/";
    n += peer_name(who);
    if (who == peer::trovik_level || who == peer::check_level) {
        n += '_';
        n += level_name(level);
    }
    n += '/';
    n += name;
    return n;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> inputs = machine_corpus_names();
    for (const std::string& name : corpus_names())
        inputs.push_back(name);
    inputs.push_back("worst");
    std::vector<cpu_level> levels;
    for (cpu_level level : every_level)
        if (level_runs_here(level))
            levels.push_back(level);
    for (const std::string& name : inputs) {
        for (peer who : {peer::trovik, peer::check, peer::stream, peer::reference, peer::lz4, peer::zstd, peer::memcpy}) {
#if !defined(TROVIK_BENCH_ZSTD)
            if (who == peer::zstd)
                continue;  // not built with zstd
#endif
            if (who == peer::reference && is_machine(name))
                continue;  // a few hundred MB/s on 64 MiB: seconds a repetition for no new figure
            benchmark::RegisterBenchmark(benchmark_name(who, name).c_str(), unpack, name, who, chosen_level())
                ->Unit(benchmark::kMillisecond);
        }
        for (cpu_level level : levels)
            for (peer who : {peer::trovik_level, peer::check_level})
                benchmark::RegisterBenchmark(benchmark_name(who, name, level).c_str(), unpack, name, who, level)
                    ->Unit(benchmark::kMillisecond);
    }
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& rate = reporter.rate;
    const auto of = [&rate](peer who, const std::string& name, cpu_level level = cpu_level::portable) {
        return rate[benchmark_name(who, name, level)];
    };
    std::printf("\nMB/s of unpacked data (medians), and ratios to lz4 (and memcpy); trovik and check are the C API's\n"
                "%-8s %8s %8s %8s %8s %8s %8s %9s %9s %9s %9s\n",
                "input", "trovik", "check", "stream", "lz4", "zstd", "memcpy", "trovik/lz4", "check/lz4", "zstd/lz4", "tk/memcpy");
    for (const std::string& name : inputs) {
        const double t = of(peer::trovik, name), l = of(peer::lz4, name), m = of(peer::memcpy, name),
                     c = of(peer::check, name), s = of(peer::stream, name), z = of(peer::zstd, name);
        if (t > 0 && l > 0 && m > 0)
            std::printf("%-8s %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %9.2f %9.2f %9.2f %9.2f\n", name.c_str(), t, c, s, l, z, m,
                        t / l, c / l, z / l, t / m);
    }
    std::printf("\nEach level's loops: decode / lz4 and check / lz4\n%-8s", "input");
    for (cpu_level level : levels)
        std::printf("  dec %-8s chk %-8s", level_name(level), level_name(level));
    std::printf("\n");
    for (const std::string& name : inputs) {
        const double l = of(peer::lz4, name);
        if (l <= 0)
            continue;
        std::printf("%-8s", name.c_str());
        for (cpu_level level : levels)
            std::printf("  %12.2f %12.2f", of(peer::trovik_level, name, level) / l, of(peer::check_level, name, level) / l);
        std::printf("\n");
    }
    const double worst = of(peer::trovik, "worst");
    if (worst > 0) {
        std::printf("\nworst stream / input, trovik:");
        for (const std::string& name : inputs)
            if (name != "worst" && of(peer::trovik, name) > 0)
                std::printf(" %s %.2f", name.c_str(), worst / of(peer::trovik, name));
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
