// SPDX-License-Identifier: MIT
// The C API over the decoder, the packer and the file layout.
#include "trovik/trovik.h"

#include "block_decoder.h"
#include "file_layout.h"
#include "packer.h"
#include "pack_stream.h"
#include "parallel_pack.h"
#include "stream_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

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

const char* trovik_result_text(int result)
{
    switch (result) {
    case TROVIK_OK:
        return "ok";
    case TROVIK_FILE_TOO_SHORT:
        return "packed file too short for its 64-byte trailer";
    case TROVIK_OFFSET_PAST_END:
        return "block offset lies beyond the end of the packed file";
    case TROVIK_BLOCK_TOO_SHORT:
        return "packed block too short for its header";
    case TROVIK_SIZE_TOO_LARGE:
        return "unpacked size is too large";
    case TROVIK_DATA_ENDS:
        return "packed data ends before the unpacked size is reached";
    case TROVIK_COPY_BEFORE_START:
        return "copy reaches before the start of the unpacked data";
    case TROVIK_OUTPUT_TOO_SMALL:
        return "output buffer too small";
    case TROVIK_BAD_LEVEL:
        return "level must be 1 to 9";
    case TROVIK_INPUT_TOO_LARGE:
        return "input file too large";
    case TROVIK_OUT_OF_MEMORY:
        return "out of memory";
    case TROVIK_BAD_ARGUMENT:
        return "invalid argument";
    case TROVIK_STREAM_END:
        return "end of the packed stream";
    case TROVIK_CANCELLED:
        return "cancelled";
    default:
        return "unknown result";
    }
}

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

int trovik_decode_begin(trovik_decoder* d, const void* block, size_t block_size)
{
    if (d == nullptr || (block == nullptr && block_size != 0))
        return TROVIK_BAD_ARGUMENT;
    return result_of(start_block(*d, static_cast<const std::uint8_t*>(block), block_size));
}

int trovik_decode_chunk(trovik_decoder* d, void* out, size_t capacity, size_t* written)
{
    if (d == nullptr || (out == nullptr && capacity != 0) || written == nullptr || d->stream_state > in_memory)
        return TROVIK_BAD_ARGUMENT;
    return result_of(decode_chunk(*d, static_cast<std::uint8_t*>(out), capacity, written));
}

int trovik_decode_all(trovik_decoder* d, void* out, size_t capacity)
{
    if (d == nullptr || (out == nullptr && capacity != 0) || d->stream_state > in_memory)
        return TROVIK_BAD_ARGUMENT;
    return result_of(unpack_whole(*d, static_cast<std::uint8_t*>(out), capacity));
}

unsigned trovik_version_number(void)
{
    return TROVIK_VERSION_NUMBER;
}

const char* trovik_version_string(void)
{
    return TROVIK_VERSION_STRING;
}

int trovik_decode_check(trovik_decoder* d)
{
    if (d == nullptr || d->stream_state != in_memory)
        return TROVIK_BAD_ARGUMENT;
    return result_of(check_block(*d));
}

int trovik_stream_begin(trovik_decoder* d)
{
    if (d == nullptr)
        return TROVIK_BAD_ARGUMENT;
    start_stream(*d);
    return TROVIK_OK;
}

namespace {

// A streamed call's result: the end of the stream told apart from more to come.
int stream_result(const trovik_decoder& d, decode_verdict verdict)
{
    const int r = result_of(verdict);
    return r == TROVIK_OK && stream_finished(d) ? TROVIK_STREAM_END : r;
}

// An empty piece may come as a null pointer, which the decoder's byte copies may not be given
// even for no bytes: it gets a pointer to nothing instead.
const std::uint8_t* piece_start(const void* in, size_t in_size)
{
    static constexpr std::uint8_t nothing = 0;
    return in_size == 0 ? &nothing : static_cast<const std::uint8_t*>(in);
}

bool is_stream(const trovik_decoder* d)
{
    return d != nullptr && (d->stream_state == streamed_header || d->stream_state == streamed);
}

}  // namespace

int trovik_decode_stream(trovik_decoder* d, const void* in, size_t in_size, int in_is_last, size_t* in_used,
                         void* out, size_t out_capacity, size_t* written)
{
    if (!is_stream(d) || (in == nullptr && in_size != 0) || in_used == nullptr || (out == nullptr && out_capacity != 0) ||
        written == nullptr)
        return TROVIK_BAD_ARGUMENT;
    return stream_result(*d, decode_stream(*d, piece_start(in, in_size), in_size, in_is_last != 0, in_used,
                                           static_cast<std::uint8_t*>(out), out_capacity, written));
}

int trovik_check_stream(trovik_decoder* d, const void* in, size_t in_size, int in_is_last, size_t* in_used)
{
    if (!is_stream(d) || (in == nullptr && in_size != 0) || in_used == nullptr)
        return TROVIK_BAD_ARGUMENT;
    return stream_result(*d, check_stream(*d, piece_start(in, in_size), in_size, in_is_last != 0, in_used));
}

}  // extern "C"
