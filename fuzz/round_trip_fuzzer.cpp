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
        if (read_block_header(block.get(), packed.size()) != decode_verdict::ok ||
            static_cast<std::size_t>(decoder_state.unpacked_size) != size)
            __builtin_trap();
        const auto out = std::make_unique<std::uint8_t[]>(size + output_slop);
        if (unpack_block(out.get()) != decode_verdict::ok || decoder_state.cursor != block.get() + packed.size())
            __builtin_trap();
        if (size != 0 && std::memcmp(out.get(), data, size) != 0)
            __builtin_trap();
    }
    return 0;
}
