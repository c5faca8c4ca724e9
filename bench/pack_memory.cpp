// SPDX-License-Identifier: MIT
// Peak memory of packing one file at one level.
//   pack_memory FILE LEVEL           the whole input in memory: beside what the packer must hold
//                                    anyway (the input and the packed block), prints the peak
//                                    resident size, the input, the block and the margin left
//                                    under input + block + 32 MiB
//   pack_memory FILE LEVEL THREADS   through the streaming pack in 1 MiB pieces, the packed
//                                    bytes counted and dropped: the peak against 64 MiB + 16 MiB
//                                    a thread, whatever the input's size
// Exits 1 when the peak lies above the bound.
#include "compress/packer.h"

#include <trovik/trovik.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr double mib = 1024.0 * 1024.0;

double peak_bytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

int count_bytes(void* context, const void*, std::size_t size)
{
    *static_cast<std::uint64_t*>(context) += size;
    return 0;
}

int streamed(std::FILE* f, int level, int threads)
{
    trovik_pack_params params = TROVIK_PACK_PARAMS_INIT;
    params.level = level;
    params.threads = threads;
    std::uint64_t packed = 0, read = 0;
    trovik_pack_stream* s = nullptr;
    int r = trovik_pack_stream_create(&params, TROVIK_SIZE_UNKNOWN, count_bytes, &packed, &s);
    const auto piece = std::make_unique<std::uint8_t[]>(std::size_t{1} << 20);
    for (std::size_t n; r == TROVIK_OK && (n = std::fread(piece.get(), 1, std::size_t{1} << 20, f)) > 0; read += n)
        r = trovik_pack_stream_write(s, piece.get(), n);
    if (r == TROVIK_OK)
        r = trovik_pack_stream_finish(s, nullptr, nullptr, nullptr);
    trovik_pack_stream_free(s);
    if (r != TROVIK_OK) {
        std::fprintf(stderr, "%s\n", trovik_result_text(r));
        return 2;
    }
    const double peak = peak_bytes(), bound = (64.0 + 16.0 * threads) * mib;
    std::printf("level %d, %d threads, streamed: peak %.1f MiB, input %.1f MiB, packed %.1f MiB, bound %.1f MiB, "
                "margin %.1f MiB\n",
                level, threads, peak / mib, static_cast<double>(read) / mib, static_cast<double>(packed) / mib,
                bound / mib, (bound - peak) / mib);
    return peak <= bound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: pack_memory FILE LEVEL [THREADS]\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr || std::fseek(f, 0, SEEK_END) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    const long length = std::ftell(f);
    std::rewind(f);
    if (argc == 4)
        return streamed(f, std::atoi(argv[2]), std::atoi(argv[3]));
    const auto size = static_cast<std::size_t>(length);
    // Uninitialised buffers: only the pages written count, as in a run that reads the input
    // straight into its buffer.
    const auto data = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    if (std::fread(data.get(), 1, size, f) != size) {
        std::perror(argv[1]);
        return 2;
    }
    std::fclose(f);
    const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(literal_block_size(size));
    const std::size_t packed = pack_block_into(data.get(), size, std::atoi(argv[2]), out.get());
    const double peak = peak_bytes();
    const double bound = static_cast<double>(size + packed) + 32 * mib;
    std::printf("level %s: peak %.1f MiB, input %.1f MiB, block %.1f MiB, bound %.1f MiB, margin %.1f MiB\n", argv[2],
                peak / mib, static_cast<double>(size) / mib, static_cast<double>(packed) / mib, bound / mib,
                (bound - peak) / mib);
    return peak <= bound ? 0 : 1;
}
