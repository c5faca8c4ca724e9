// Unpack speed of the fast decoder beside the plain reference decoder and memcpy of the same
// output, measured in one run on packed corpora; then packing speed and size per level.
#include "block_decoder.h"
#include "corpus.h"
#include "packer.h"
#include "reference_decoder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t unpack_size = std::size_t{32} << 20;
constexpr std::size_t pack_size = std::size_t{4} << 20;

struct packed_corpus {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> block;
};

// Each corpus packed once at the default level, the first time it is asked for.
const packed_corpus& corpus(const std::string& name)
{
    static std::map<std::string, packed_corpus> all;
    packed_corpus& c = all[name];
    if (c.data.empty()) {
        c.data = make_corpus(name, unpack_size);
        c.block = pack_block(c.data.data(), c.data.size(), default_level);
    }
    return c;
}

// An output buffer, faulted in before timing starts.
std::unique_ptr<std::uint8_t[]> output_for(std::size_t size)
{
    auto out = std::make_unique<std::uint8_t[]>(size + output_slop);
    std::memset(out.get(), 0, size + output_slop);
    return out;
}

void unpack(benchmark::State& state, const std::string& name, bool fast)
{
    const packed_corpus& c = corpus(name);
    const auto out = output_for(c.data.size());
    for (auto _ : state) {
        read_block_header(c.block.data(), c.block.size());
        std::size_t produced = 0;
        const decode_verdict v = fast ? unpack_block(out.get()) : reference_unpack_block(out.get(), &produced);
        benchmark::DoNotOptimize(v);
        benchmark::ClobberMemory();
    }
    if (std::memcmp(out.get(), c.data.data(), c.data.size()) != 0)
        state.SkipWithError("unpacked bytes differ from the corpus");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.data.size()));
}

void copy(benchmark::State& state, const std::string& name)
{
    const packed_corpus& c = corpus(name);
    const auto out = output_for(c.data.size());
    for (auto _ : state) {
        std::memcpy(out.get(), c.data.data(), c.data.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.data.size()));
}

void pack(benchmark::State& state, const std::string& name, int level)
{
    const packed_corpus& c = corpus(name);
    std::size_t packed = 0;
    for (auto _ : state) {
        packed = pack_block(c.data.data(), pack_size, level).size();
        benchmark::DoNotOptimize(packed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pack_size));
    state.counters["packed_percent"] = 100.0 * static_cast<double>(packed) / static_cast<double>(pack_size);
}

// Keeps each run's rate so the ratios can be printed at the end.
class collecting_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;  // MB/s by benchmark name
    std::map<std::string, double> packed_percent;
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // With --benchmark_repetitions the median comes after the single runs and wins.
        for (const Run& r : runs) {
            if (r.error_occurred || (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median"))
                continue;
            const auto bytes = r.counters.find("bytes_per_second");
            if (bytes != r.counters.end())
                rate[r.run_name.function_name] = bytes->second.value / 1e6;
            const auto percent = r.counters.find("packed_percent");
            if (percent != r.counters.end())
                packed_percent[r.run_name.function_name] = percent->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (const std::string& name : corpus_names()) {
        benchmark::RegisterBenchmark(("unpack/fast/" + name).c_str(), unpack, name, true)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("unpack/reference/" + name).c_str(), unpack, name, false)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("unpack/memcpy/" + name).c_str(), copy, name)->Unit(benchmark::kMillisecond);
    }
    for (const std::string& name : corpus_names())
        for (int level = fastest_level; level <= best_level; ++level)
            benchmark::RegisterBenchmark(("pack/" + name + "/" + std::to_string(level)).c_str(), pack, name, level)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(level >= 7 ? 1 : 3);
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto& rate = reporter.rate;
    std::printf("\n%-8s %10s %10s %10s %12s %12s\n", "corpus", "fast MB/s", "ref MB/s", "memcpy", "fast/ref", "fast/memcpy");
    for (const std::string& name : corpus_names()) {
        const double fast = rate["unpack/fast/" + name], ref = rate["unpack/reference/" + name],
                     mem = rate["unpack/memcpy/" + name];
        if (fast > 0 && ref > 0 && mem > 0)
            std::printf("%-8s %10.0f %10.0f %10.0f %12.2f %12.2f\n", name.c_str(), fast, ref, mem, fast / ref, fast / mem);
    }
    std::printf("\n%-8s %5s %10s %9s\n", "corpus", "level", "pack MB/s", "packed %");
    for (const std::string& name : corpus_names())
        for (int level = fastest_level; level <= best_level; ++level) {
            const std::string key = "pack/" + name + "/" + std::to_string(level);
            if (rate.count(key) != 0)
                std::printf("%-8s %5d %10.1f %9.2f\n", name.c_str(), level, rate[key], reporter.packed_percent[key]);
        }
    benchmark::Shutdown();
    return 0;
}
