// SPDX-License-Identifier: MIT
// Unpack speed of the fast decoder (through the C API, into an exact-size buffer) beside the plain
// reference decoder, lz4's LZ4_decompress_safe on the same data packed by LZ4_compress_default,
// and memcpy of the same output, all in one run; and the slowest stream the format allows.
// Run it pinned, with repetitions and interleaving, e.g.
//   taskset -c 3 build/trovik_bench --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
#include "block_decoder.h"
#include "corpus.h"
#include "packer.h"
#include "reference_decoder.h"
#include "worst_stream.h"

#include <benchmark/benchmark.h>
#include <trovik/trovik.h>
#include <lz4.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t unpack_size = std::size_t{16} << 20;

struct packed_corpus {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> block;  // ours, at the default level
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
    if (name == "worst") {
        c.block = worst_block(unpack_size);
        c.data.resize(unpack_size);
        block_stream s;
        start_block(s, c.block.data(), c.block.size());
        unpack_whole(s, c.data.data(), c.data.size());
    } else {
        c.data = make_corpus(name, unpack_size);
        c.block = pack_block(c.data.data(), c.data.size(), default_level);
    }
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

enum class peer { trovik, reference, lz4, memcpy };

void unpack(benchmark::State& state, const std::string& name, peer who)
{
    const packed_corpus& c = corpus(name);
    const auto out = output_for(c.data.size());
    bool ok = true;
    for (auto _ : state) {
        switch (who) {
        case peer::trovik: {
            trovik_decoder d;
            trovik_decode_begin(&d, c.block.data(), c.block.size());
            ok &= trovik_decode_all(&d, out.get(), c.data.size()) == TROVIK_OK;
            break;
        }
        case peer::reference:
            ok &= reference_decode(c.block.data(), c.block.size(), out.get()).verdict == decode_verdict::ok;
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
    if (!ok || std::memcmp(out.get(), c.data.data(), c.data.size()) != 0)
        state.SkipWithError("unpacked bytes differ from the input");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.data.size()));
    state.counters["packed_percent"] =
        100.0 * static_cast<double>(who == peer::lz4 ? c.lz4.size() : c.block.size()) / static_cast<double>(c.data.size());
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
    static const char* const names[] = {"trovik", "reference", "lz4", "memcpy"};
    return names[static_cast<int>(who)];
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> inputs = corpus_names();
    inputs.push_back("worst");
    for (const std::string& name : inputs)
        for (peer who : {peer::trovik, peer::reference, peer::lz4, peer::memcpy})
            benchmark::RegisterBenchmark(("unpack/" + std::string(peer_name(who)) + "/" + name).c_str(), unpack, name, who)
                ->Unit(benchmark::kMillisecond);
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& rate = reporter.rate;
    const auto of = [&rate](peer who, const std::string& name) { return rate["unpack/" + std::string(peer_name(who)) + "/" + name]; };
    std::printf("\nMB/s of unpacked data (medians)\n%-8s %9s %9s %9s %9s %12s %12s %12s\n", "input", "trovik", "lz4",
                "reference", "memcpy", "trovik/lz4", "trovik/mcpy", "trovik/ref");
    for (const std::string& name : inputs) {
        const double t = of(peer::trovik, name), l = of(peer::lz4, name), r = of(peer::reference, name),
                     m = of(peer::memcpy, name);
        if (t > 0 && l > 0 && r > 0 && m > 0)
            std::printf("%-8s %9.0f %9.0f %9.0f %9.0f %12.2f %12.2f %12.2f\n", name.c_str(), t, l, r, m, t / l, t / m, t / r);
    }
    const double worst = of(peer::trovik, "worst");
    if (worst > 0) {
        std::printf("\nworst stream / corpus, trovik:");
        for (const std::string& name : corpus_names())
            if (of(peer::trovik, name) > 0)
                std::printf(" %s %.2f", name.c_str(), worst / of(peer::trovik, name));
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
