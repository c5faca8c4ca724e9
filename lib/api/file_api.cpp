// SPDX-License-Identifier: MIT
// The C API over a whole packed file in memory and the file's layout: the trailer, the block
// offset and what the block's unpacked size can use.
#include "trovik/trovik.h"

#include "common/file_layout.h"
#include "decompress/block_decoder.h"
#include "decompress/stream_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

// The struct's size is part of the ABI of libtrovik.so.1; new fields take reserved ones.
static_assert(sizeof(trovik_info) == 64 && offsetof(trovik_info, reserved) == 24);

namespace {

// The block of a whole file, cut to what its unpacked size can use, and its header read.
int begin_file(const std::uint8_t* file, std::size_t file_size, trovik_decoder& d, trovik_info& info)
{
    info = {};
    if (file_size < trailer_size)
        return TROVIK_FILE_TOO_SHORT;
    const unsigned offset = block_offset_of(file + file_size - trailer_size);
    info.block_offset = offset;
    if (const int r = check_layout(file_size, offset); r != TROVIK_OK)
        return r;
    info.block_size = file_size - offset;
    const std::uint8_t* block = file + offset;
    const int r = result_of(start_block(d, block, info.block_size));
    info.unpacked_size = d.unpacked_size;
    if (r != TROVIK_OK)
        return r;
    d.end = block + std::min<std::uint64_t>(info.block_size, block_reach(d.unpacked_size));
    return TROVIK_OK;
}

}  // namespace

extern "C" {

int trovik_file_info(const void* file, size_t file_size, trovik_info* info)
{
    if ((file == nullptr && file_size != 0) || info == nullptr)
        return TROVIK_BAD_ARGUMENT;
    trovik_decoder d{};
    return begin_file(static_cast<const std::uint8_t*>(file), file_size, d, *info);
}

int trovik_unpack_file(const void* file, size_t file_size, void* out, size_t out_capacity, size_t* out_size)
{
    if ((file == nullptr && file_size != 0) || (out == nullptr && out_capacity != 0) || out_size == nullptr)
        return TROVIK_BAD_ARGUMENT;
    *out_size = 0;
    trovik_decoder d{};
    trovik_info info;
    if (const int r = begin_file(static_cast<const std::uint8_t*>(file), file_size, d, info); r != TROVIK_OK)
        return r;
    const int r = result_of(unpack_whole(d, static_cast<std::uint8_t*>(out), out_capacity));
    *out_size = static_cast<std::size_t>(d.produced);
    return r;
}

int trovik_check_file(const void* file, size_t file_size, uint64_t* fault_offset)
{
    if (file == nullptr && file_size != 0)
        return TROVIK_BAD_ARGUMENT;
    trovik_decoder d{};
    trovik_info info;
    if (const int r = begin_file(static_cast<const std::uint8_t*>(file), file_size, d, info); r != TROVIK_OK)
        return r;
    const int r = result_of(check_block(d));
    if (r != TROVIK_OK && fault_offset != nullptr)
        *fault_offset = info.block_offset + d.consumed;
    return r;
}

unsigned trovik_block_offset(const void* trailer)
{
    return block_offset_of(static_cast<const std::uint8_t*>(trailer));
}

int trovik_check_layout(uint64_t file_size, uint64_t block_offset)
{
    return check_layout(file_size, block_offset);
}

uint64_t trovik_block_reach(uint32_t unpacked_size)
{
    return block_reach(unpacked_size);
}

size_t trovik_unpack_bound(size_t block_size)
{
    return unpack_bound(block_size);
}

}  // extern "C"
