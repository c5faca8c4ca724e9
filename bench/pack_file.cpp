// SPDX-License-Identifier: MIT
// One whole packing run through the library, for timing beside other packers' programs: reads
// a file, packs it with trovik_pack on a number of threads and writes the packed file. With
// --memory it prints the peak resident size beside the bound it must stay under (input +
// output + 16 MiB a thread + 32 MiB) and exits 1 when it does not.
//   pack_file [--memory] IN OUT LEVEL THREADS
#include <trovik/trovik.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

int main(int argc, char** argv)
{
    const bool memory = argc > 1 && std::strcmp(argv[1], "--memory") == 0;
    if (argc != 5 + memory) {
        std::fprintf(stderr, "usage: pack_file [--memory] IN OUT LEVEL THREADS\n");
        return 2;
    }
    char** a = argv + memory;
    std::FILE* f = std::fopen(a[1], "rb");
    if (f == nullptr || std::fseek(f, 0, SEEK_END) != 0) {
        std::perror(a[1]);
        return 2;
    }
    const auto size = static_cast<std::size_t>(std::ftell(f));
    std::rewind(f);
    // Uninitialised buffers: only the pages written count.
    const auto data = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    if (std::fread(data.get(), 1, size, f) != size) {
        std::perror(a[1]);
        return 2;
    }
    std::fclose(f);
    const std::size_t room = trovik_pack_file_bound(size, 0);
    const auto out = std::make_unique_for_overwrite<std::uint8_t[]>(room);
    trovik_pack_params params = TROVIK_PACK_PARAMS_INIT;
    params.level = std::atoi(a[3]);
    params.threads = std::atoi(a[4]);
    std::size_t packed = 0;
    if (const int r = trovik_pack(data.get(), size, &params, out.get(), room, &packed); r != TROVIK_OK) {
        std::fprintf(stderr, "%s\n", trovik_result_text(r));
        return 1;
    }
    std::FILE* o = std::fopen(a[2], "wb");
    if (o == nullptr || std::fwrite(out.get(), 1, packed, o) != packed || std::fclose(o) != 0) {
        std::perror(a[2]);
        return 2;
    }
    if (!memory)
        return 0;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double mib = 1024.0 * 1024.0, peak = static_cast<double>(usage.ru_maxrss) * 1024.0;
    const unsigned threads = params.threads > 0 ? static_cast<unsigned>(params.threads) : std::thread::hardware_concurrency();
    const double bound = static_cast<double>(size + packed) + (16.0 * threads + 32.0) * mib;
    std::printf("level %d, %d threads: peak %.1f MiB, input %.1f MiB, output %.1f MiB, bound %.1f MiB\n", params.level,
                params.threads, peak / mib, static_cast<double>(size) / mib, static_cast<double>(packed) / mib,
                bound / mib);
    return peak <= bound ? 0 : 1;
}
