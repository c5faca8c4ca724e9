// SPDX-License-Identifier: MIT
// Any bytes packed at every level and unpacked give the input back, and no block is larger than
// the all-literal one.
#include "block_decoder.h"
#include "packer.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (int level = fastest_level; level <= best_level; ++level) {
        const std::vector<std::uint8_t> packed = pack_block(data, size, level);
        if (packed.size() > literal_block_size(size))
            __builtin_trap();
        const auto block = std::make_unique<std::uint8_t[]>(packed.size());
        std::memcpy(block.get(), packed.data(), packed.size());
        block_stream s;
        if (start_block(s, block.get(), packed.size()) != decode_verdict::ok || s.unpacked_size != size)
            __builtin_trap();
        const auto out = std::make_unique<std::uint8_t[]>(size);
        if (unpack_whole(s, out.get(), size) != decode_verdict::ok || s.cursor != block.get() + packed.size())
            __builtin_trap();
        if (size != 0 && std::memcmp(out.get(), data, size) != 0)
            __builtin_trap();
    }
    return 0;
}
