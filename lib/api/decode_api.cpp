// SPDX-License-Identifier: MIT
// The C API over the decoder: a block in memory, decoded in chunks, whole or only checked, and a
// block that arrives in pieces.
#include "trovik/trovik.h"

#include "decompress/block_decoder.h"
#include "decompress/stream_decoder.h"

#include <cstddef>
#include <cstdint>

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

extern "C" {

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
