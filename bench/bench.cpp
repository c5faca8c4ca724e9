// SPDX-License-Identifier: MIT
// Unpack speed of trovik_unpack_file (a whole packed file into an exact-size buffer) beside lz4's
// LZ4_decompress_safe on the same data packed by LZ4_compress_default and memcpy of the same
// output, all in one run; with the check that stores nothing (trovik_check_file), the streamed
// decode (trovik_decode_stream fed 64 KiB pieces) and, on the generated inputs, the plain
// reference decoder. Inputs: the machine's files (documentation, headers, executables, their
// mix: TROVIK_BENCH_MIB MiB each, 64 by default), the generated corpora (16 MiB) and the slowest
// stream the format allows. Run it pinned, with repetitions and interleaving, e.g.
//   taskset -c 3 build/bench/trovik_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
#include "block_decoder.h"
#include "corpus.h"
#include "machine_files.h"
#include "packer.h"
#include "reference_decoder.h"
#include "worst_stream.h"

#include <benchmark/benchmark.h>
#include <trovik/trovik.h>
#include <lz4.h>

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
    return c;
}

// An output buffer of exactly the unpacked size, faulted in before timing starts.
std::unique_ptr<std::uint8_t[]> output_for(std::size_t size)
{
    auto out = std::make_unique<std::uint8_t[]>(size);
    std::memset(out.get(), 0, size);
    return out;
}

enum class peer { trovik, check, stream, reference, lz4, memcpy };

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

void unpack(benchmark::State& state, const std::string& name, peer who)
{
    const packed_corpus& c = corpus(name);
    const auto out = output_for(c.data.size());
    bool ok = true;
    for (auto _ : state) {
        switch (who) {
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
        case peer::memcpy:
            std::memcpy(out.get(), c.data.data(), c.data.size());
            break;
        }
        benchmark::ClobberMemory();
    }
    // The check stores nothing; the output left is memset's zeros.
    if (!ok || (who != peer::check && std::memcmp(out.get(), c.data.data(), c.data.size()) != 0))
        state.SkipWithError("unpacked bytes differ from the input");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.data.size()));
    state.counters["packed_percent"] =
        100.0 * static_cast<double>(who == peer::lz4 ? c.lz4.size() : c.block_size) / static_cast<double>(c.data.size());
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
    static const char* const names[] = {"trovik", "check", "stream", "reference", "lz4", "memcpy"};
    return names[static_cast<int>(who)];
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> inputs = machine_corpus_names();
    for (const std::string& name : corpus_names())
        inputs.push_back(name);
    inputs.push_back("worst");
    for (const std::string& name : inputs)
        for (peer who : {peer::trovik, peer::check, peer::stream, peer::reference, peer::lz4, peer::memcpy}) {
            if (who == peer::reference && is_machine(name))
                continue;  // a few hundred MB/s on 64 MiB: seconds a repetition for no new figure
            benchmark::RegisterBenchmark(("unpack/" + std::string(peer_name(who)) + "/" + name).c_str(), unpack, name, who)
                ->Unit(benchmark::kMillisecond);
        }
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& rate = reporter.rate;
    const auto of = [&rate](peer who, const std::string& name) { return rate["unpack/" + std::string(peer_name(who)) + "/" + name]; };
    std::printf("\nMB/s of unpacked data (medians); check and stream as shares of trovik's speed\n"
                "%-8s %8s %8s %8s %8s %8s %11s %12s %10s %10s\n",
                "input", "trovik", "lz4", "memcpy", "check", "stream", "trovik/lz4", "trovik/mcpy", "check/tk", "stream/tk");
    for (const std::string& name : inputs) {
        const double t = of(peer::trovik, name), l = of(peer::lz4, name), m = of(peer::memcpy, name),
                     c = of(peer::check, name), s = of(peer::stream, name);
        if (t > 0 && l > 0 && m > 0)
            std::printf("%-8s %8.0f %8.0f %8.0f %8.0f %8.0f %11.2f %12.2f %10.2f %10.2f\n", name.c_str(), t, l, m, c, s,
                        t / l, t / m, c / t, s / t);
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
