// SPDX-License-Identifier: MIT
#include "compress/pack_stream.h"

#include "common/file_layout.h"
#include "compress/packer.h"

#include <algorithm>
#include <cstring>
#include <new>

using packing::segment_pool;

// The template's layout and the level. Without a template: block offset 0 and a zero trailer.
// With one: its leading bytes (lead of them), its block offset and trailer bytes 2 to 63.
int check_pack_params(const trovik_pack_params& params, std::size_t& lead)
{
    if (params.template_file == nullptr && params.template_size != 0)
        return TROVIK_BAD_ARGUMENT;
    const auto* tmpl = static_cast<const std::uint8_t*>(params.template_file);
    lead = 0;
    if (tmpl != nullptr) {
        if (params.template_size < trailer_size)
            return TROVIK_FILE_TOO_SHORT;
        lead = block_offset_of(tmpl + params.template_size - trailer_size);
        if (const int r = check_layout(params.template_size, lead); r != TROVIK_OK)
            return r;
    }
    if (params.level < fastest_level || params.level > best_level)
        return TROVIK_BAD_LEVEL;
    return TROVIK_OK;
}

int create_pack_stream(const trovik_pack_params* params, std::uint64_t unpacked_size, trovik_sink sink, void* context,
                       std::size_t segment, trovik_pack_stream** stream)
{
    if (stream == nullptr)
        return TROVIK_BAD_ARGUMENT;
    *stream = nullptr;
    if (params == nullptr || params->struct_size < sizeof(trovik_pack_params) || params->threads < 0 || sink == nullptr)
        return TROVIK_BAD_ARGUMENT;
    std::size_t lead = 0;
    if (const int r = check_pack_params(*params, lead); r != TROVIK_OK)
        return r;
    if (unpacked_size != TROVIK_SIZE_UNKNOWN && unpacked_size > largest_input)
        return TROVIK_INPUT_TOO_LARGE;
    const auto* tmpl = static_cast<const std::uint8_t*>(params->template_file);
    try {
        *stream = new trovik_pack_stream(*params, unpacked_size, tmpl, lead,
                                         tmpl == nullptr ? nullptr : tmpl + params->template_size - trailer_size, sink,
                                         context, segment);
    } catch (const std::bad_alloc&) {
        return TROVIK_OUT_OF_MEMORY;
    }
    return TROVIK_OK;
}

trovik_pack_stream::trovik_pack_stream(const trovik_pack_params& params, std::uint64_t unpacked_size,
                                       const std::uint8_t* lead, std::size_t lead_size, const std::uint8_t* trailer,
                                       trovik_sink sink, void* context, std::size_t segment)
    : level_(params.level), threads_(static_cast<unsigned>(params.threads)), progress_(params.progress),
      progress_context_(params.context), sink_(sink), sink_context_(context), declared_(unpacked_size),
      segment_(segment != 0 ? segment : segment_size(params.level)), lead_(lead, lead + lead_size),
      total_(unpacked_size)
{
    // The header: the size, or one that no reader takes until the caller writes the real one.
    for (unsigned i = 0; i < block_header_size; ++i)
        lead_.push_back(declared_ == TROVIK_SIZE_UNKNOWN ? 0xFF : static_cast<std::uint8_t>(declared_ >> (8 * i)));
    if (trailer != nullptr)
        std::memcpy(trailer_, trailer, trailer_size);
    else
        std::memset(trailer_, 0, trailer_size);
}

int trovik_pack_stream::fail(int result)
{
    failure_ = result;
    pool_.reset();  // the threads stop
    filling_ = nullptr;
    return result;
}

bool trovik_pack_stream::send(const std::uint8_t* bytes, std::size_t size)
{
    if (size == 0)
        return true;
    if (sent_ == 0) {
        // The leading bytes and the header go out before the first segment (or the trailer).
        const std::size_t n = lead_.size();
        sent_ = n;
        if (sink_(sink_context_, lead_.data(), n) != 0)
            return false;
    }
    sent_ += size;
    return sink_(sink_context_, bytes, size) == 0;
}

// The oldest packed segment to the sink, then the progress.
int trovik_pack_stream::send_oldest()
{
    const std::uint8_t* bytes = nullptr;
    std::size_t n = 0;
    if (pool_->oldest(bytes, n) != packing::pack_status::done)
        return fail(TROVIK_OUT_OF_MEMORY);
    if (!send(bytes, n))
        return fail(TROVIK_CANCELLED);
    pool_->take_back();
    // Every segment but the last holds segment_ bytes.
    sent_input_ = std::min<std::uint64_t>(sent_input_ + segment_, handed_);
    if (progress_ != nullptr && progress_(progress_context_, sent_input_, total_) != 0)
        return fail(TROVIK_CANCELLED);
    return TROVIK_OK;
}

// A slot for the next segment, with the history_size bytes before it in place.
int trovik_pack_stream::begin_segment()
{
    if (!pool_) {
        // As trovik_pack does: no more threads than segments, where their number is known.
        unsigned wanted = threads_ != 0 ? threads_ : packing::usable_cpus();
        if (declared_ != TROVIK_SIZE_UNKNOWN)
            wanted = static_cast<unsigned>(std::min<std::uint64_t>(wanted, (declared_ + segment_ - 1) / segment_));
        pool_ = std::make_unique<segment_pool>(level_, wanted, segment_);
    }
    while (!pool_->has_room())
        if (const int r = send_oldest(); r != TROVIK_OK)
            return r;
    std::uint8_t* room = pool_->input_room();
    // With one slot the history moves within the same buffer, hence memmove.
    if (previous_ != nullptr)
        std::memmove(room + segment_pool::input_lead - history_size, previous_ + segment_pool::input_lead + segment_ - history_size,
                     history_size);
    filling_ = room;
    return TROVIK_OK;
}

void trovik_pack_stream::hand_over(bool last)
{
    // The first segment has no history; the others have history_size bytes before them.
    packing::segment_job job{filling_, segment_pool::input_lead, segment_pool::input_lead + filled_, last};
    if (handed_ == 0)
        job = {filling_ + segment_pool::input_lead, 0, filled_, last};
    pool_->hand_over(job);
    handed_ += filled_;
    previous_ = filling_;
    filling_ = nullptr;
    filled_ = 0;
}

int trovik_pack_stream::write(const std::uint8_t* in, std::size_t size)
{
    if (failure_ != TROVIK_OK)
        return failure_;
    if (finished_)
        return TROVIK_BAD_ARGUMENT;
    if (declared_ != TROVIK_SIZE_UNKNOWN ? size > declared_ - received_ : size > largest_input - received_)
        return fail(declared_ != TROVIK_SIZE_UNKNOWN ? TROVIK_BAD_ARGUMENT : TROVIK_INPUT_TOO_LARGE);
    try {
        while (size > 0) {
            // A full segment that more input follows: not the block's last.
            if (filling_ != nullptr && filled_ == segment_)
                hand_over(false);
            if (filling_ == nullptr)
                if (const int r = begin_segment(); r != TROVIK_OK)
                    return r;
            const std::size_t take = std::min(size, segment_ - filled_);
            std::memcpy(filling_ + segment_pool::input_lead + filled_, in, take);
            filled_ += take;
            received_ += take;
            in += take;
            size -= take;
            if (received_ == declared_)
                hand_over(true);
        }
        // What is packed already goes out now, without waiting for the rest.
        while (pool_ && pool_->waiting() && pool_->oldest_ready())
            if (const int r = send_oldest(); r != TROVIK_OK)
                return r;
    } catch (const std::bad_alloc&) {
        return fail(TROVIK_OUT_OF_MEMORY);
    }
    return TROVIK_OK;
}

int trovik_pack_stream::finish(std::uint64_t& file_size, std::uint64_t& header_offset, std::uint8_t header[4])
{
    if (failure_ != TROVIK_OK)
        return failure_;
    if (finished_)
        return TROVIK_BAD_ARGUMENT;
    if (declared_ != TROVIK_SIZE_UNKNOWN && received_ != declared_)
        return fail(TROVIK_BAD_ARGUMENT);
    total_ = received_;
    try {
        if (filling_ != nullptr)
            hand_over(true);
        while (pool_ && pool_->waiting())
            if (const int r = send_oldest(); r != TROVIK_OK)
                return r;
    } catch (const std::bad_alloc&) {
        return fail(TROVIK_OUT_OF_MEMORY);
    }
    // An empty input has no segment, and one progress call.
    if (received_ == 0 && progress_ != nullptr && progress_(progress_context_, 0, 0) != 0)
        return fail(TROVIK_CANCELLED);
    if (!send(trailer_, trailer_size))
        return fail(TROVIK_CANCELLED);
    pool_.reset();
    finished_ = true;
    file_size = sent_;
    header_offset = lead_.size() - block_header_size;
    for (unsigned i = 0; i < block_header_size; ++i)
        header[i] = static_cast<std::uint8_t>(received_ >> (8 * i));
    return TROVIK_OK;
}
