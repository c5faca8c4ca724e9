// SPDX-License-Identifier: MIT
// Any bytes packed at every level, into a buffer of exactly the all-literal block's size so that
// AddressSanitizer sees any store past it, unpack to themselves and check whole, with the loops of
// the processor level chosen and with the portable ones; level 9 is never larger than level 8.
#include "decompress/block_decoder.h"
#include "decompress/stream_decoder.h"
#include "compress/packer.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t level_8 = 0;
    for (int level = fastest_level; level <= best_level; ++level) {
        const std::size_t room = literal_block_size(size);
        const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(room);
        const std::size_t length = pack_block_into(data, size, level, block.get());
        if (length > room)
            __builtin_trap();
        if (level == best_level - 1)
            level_8 = length;
        if (level == best_level && length > level_8)
            __builtin_trap();
        // The block alone in a buffer of its length, for the decoder's bound checks.
        const auto packed = std::make_unique<std::uint8_t[]>(length);
        std::memcpy(packed.get(), block.get(), length);
        // The level this processor gets, and the portable loops, each decoding and checking.
        for (const cpu_level decoder_level : {chosen_level(), cpu_level::portable}) {
            block_stream s;
            if (start_block(s, packed.get(), length) != decode_verdict::ok || s.unpacked_size != size)
                __builtin_trap();
            const auto out = std::make_unique<std::uint8_t[]>(size);
            if (unpack_whole(s, out.get(), size, decoder_level) != decode_verdict::ok || s.cursor != packed.get() + length)
                __builtin_trap();
            if (size != 0 && std::memcmp(out.get(), data, size) != 0)
                __builtin_trap();
            block_stream c;
            start_block(c, packed.get(), length);
            if (check_block(c, decoder_level) != decode_verdict::ok || c.produced != size || c.consumed != length)
                __builtin_trap();
        }
    }
    return 0;
}
