// SPDX-License-Identifier: MIT
// The C API over the packer: a block, a whole file between a template's leading bytes and its
// trailer, and a stream packed as it arrives.
#include "trovik/trovik.h"

#include "common/file_layout.h"
#include "compress/pack_stream.h"
#include "compress/packer.h"
#include "compress/parallel_pack.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace {

std::size_t saturated_add(std::size_t a, std::size_t b)
{
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The old progress callback, which cannot cancel, under the new one.
struct progress_without_cancel {
    trovik_progress call = nullptr;
    void* context = nullptr;
};

// A whole packed file: the block on params.threads threads between the template's leading
// bytes and its trailer (or none and a zero trailer).
int pack_file(const void* in, size_t in_size, const trovik_pack_params& params, progress_without_cancel old,
              void* out, size_t out_capacity, size_t* out_size)
{
    if ((in == nullptr && in_size != 0) || out == nullptr || out_size == nullptr ||
        (params.template_file == nullptr && params.template_size != 0))
        return TROVIK_BAD_ARGUMENT;
    *out_size = 0;
    std::size_t lead = 0;
    if (const int r = check_pack_params(params, lead); r != TROVIK_OK)
        return r;
    const auto* tmpl = static_cast<const std::uint8_t*>(params.template_file);
    const std::size_t template_size = params.template_size;
    if (in_size > largest_input)
        return TROVIK_INPUT_TOO_LARGE;
    if (out_capacity < literal_block_size(in_size) + lead + trailer_size)
        return TROVIK_OUTPUT_TOO_SMALL;
    auto* o = static_cast<std::uint8_t*>(out);
    packing::pack_request request{static_cast<const std::uint8_t*>(in), in_size, params.level,
                                  static_cast<unsigned>(params.threads), params.progress, params.context};
    if (old.call != nullptr) {
        request.progress = [](void* context, std::uint64_t done, std::uint64_t total) {
            const auto* p = static_cast<const progress_without_cancel*>(context);
            p->call(p->context, static_cast<std::size_t>(done), static_cast<std::size_t>(total));
            return 0;
        };
        request.context = &old;
    }
    std::size_t block = 0;
    switch (packing::pack_block_threads(request, o + lead, block)) {
    case packing::pack_status::done:
        break;
    case packing::pack_status::cancelled:
        return TROVIK_CANCELLED;
    case packing::pack_status::out_of_memory:
        return TROVIK_OUT_OF_MEMORY;
    }
    if (tmpl != nullptr) {
        std::memcpy(o, tmpl, lead);
        std::memcpy(o + lead + block, tmpl + template_size - trailer_size, trailer_size);
    } else {
        std::memset(o + block, 0, trailer_size);
    }
    *out_size = lead + block + trailer_size;
    return TROVIK_OK;
}

}  // namespace

extern "C" {

size_t trovik_pack_block_bound(size_t in_size)
{
    if (in_size > largest_input)
        return saturated_add(in_size, in_size);
    return literal_block_size(in_size);
}

size_t trovik_pack_file_bound(size_t in_size, size_t template_size)
{
    // The template's leading bytes end at its block offset, which is below 65,536.
    const std::size_t lead = std::min<std::size_t>(template_size, 65535);
    return saturated_add(saturated_add(trovik_pack_block_bound(in_size), lead), trailer_size);
}

int trovik_pack_block(const void* in, size_t in_size, int level, void* out, size_t out_capacity, size_t* out_size,
                      trovik_progress progress, void* context)
{
    if ((in == nullptr && in_size != 0) || out == nullptr || out_size == nullptr)
        return TROVIK_BAD_ARGUMENT;
    *out_size = 0;
    if (level < fastest_level || level > best_level)
        return TROVIK_BAD_LEVEL;
    if (in_size > largest_input)
        return TROVIK_INPUT_TOO_LARGE;
    if (out_capacity < literal_block_size(in_size))
        return TROVIK_OUTPUT_TOO_SMALL;
    try {
        *out_size = pack_block_into(static_cast<const std::uint8_t*>(in), in_size, level,
                                    static_cast<std::uint8_t*>(out), progress, context);
    } catch (const std::bad_alloc&) {
        return TROVIK_OUT_OF_MEMORY;
    }
    return TROVIK_OK;
}

int trovik_pack_file_progress(const void* in, size_t in_size, int level, const void* template_file,
                              size_t template_size, void* out, size_t out_capacity, size_t* out_size,
                              trovik_progress progress, void* context)
{
    const trovik_pack_params params{sizeof params, level, 1, template_file, template_size, nullptr, nullptr};
    return pack_file(in, in_size, params, progress_without_cancel{progress, context}, out, out_capacity, out_size);
}

int trovik_pack_file(const void* in, size_t in_size, int level, const void* template_file, size_t template_size,
                     void* out, size_t out_capacity, size_t* out_size)
{
    return trovik_pack_file_progress(in, in_size, level, template_file, template_size, out, out_capacity, out_size,
                                     nullptr, nullptr);
}

int trovik_pack(const void* in, size_t in_size, const trovik_pack_params* params, void* out, size_t out_capacity,
                size_t* out_size)
{
    if (params == nullptr || params->struct_size < sizeof(trovik_pack_params) || params->threads < 0) {
        if (out_size != nullptr)
            *out_size = 0;
        return TROVIK_BAD_ARGUMENT;
    }
    return pack_file(in, in_size, *params, {}, out, out_capacity, out_size);
}

int trovik_pack_stream_create(const trovik_pack_params* params, uint64_t unpacked_size, trovik_sink sink,
                              void* context, trovik_pack_stream** stream)
{
    return create_pack_stream(params, unpacked_size, sink, context, 0, stream);
}

int trovik_pack_stream_write(trovik_pack_stream* stream, const void* in, size_t in_size)
{
    if (stream == nullptr || (in == nullptr && in_size != 0))
        return TROVIK_BAD_ARGUMENT;
    return stream->write(static_cast<const std::uint8_t*>(in), in_size);
}

int trovik_pack_stream_finish(trovik_pack_stream* stream, uint64_t* file_size, uint64_t* header_offset,
                              uint8_t header[4])
{
    if (stream == nullptr)
        return TROVIK_BAD_ARGUMENT;
    std::uint64_t size = 0, offset = 0;
    std::uint8_t bytes[4] = {};
    const int r = stream->finish(size, offset, bytes);
    if (r == TROVIK_OK) {
        if (file_size != nullptr)
            *file_size = size;
        if (header_offset != nullptr)
            *header_offset = offset;
        if (header != nullptr)
            std::memcpy(header, bytes, sizeof bytes);
    }
    return r;
}

void trovik_pack_stream_free(trovik_pack_stream* stream)
{
    delete stream;
}

}  // extern "C"
