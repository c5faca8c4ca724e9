// SPDX-License-Identifier: MIT
// Peak memory of packing one file at one level, beside what the packer must hold anyway: the
// input and the packed block. Prints the peak resident size, the input, the block and the
// margin left under input + block + 32 MiB; exits 1 when the peak lies above that bound.
//   pack_memory FILE LEVEL
#include "packer.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pack_memory FILE LEVEL\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr || std::fseek(f, 0, SEEK_END) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    const long length = std::ftell(f);
    std::rewind(f);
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
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peak = static_cast<double>(usage.ru_maxrss) * 1024.0, mib = 1024.0 * 1024.0;
    const double bound = static_cast<double>(size + packed) + 32 * mib;
    std::printf("level %s: peak %.1f MiB, input %.1f MiB, block %.1f MiB, bound %.1f MiB, margin %.1f MiB\n", argv[2],
                peak / mib, static_cast<double>(size) / mib, static_cast<double>(packed) / mib, bound / mib,
                (bound - peak) / mib);
    return peak <= bound ? 0 : 1;
}
