// SPDX-License-Identifier: MIT
// A packed file made from input given in pieces: the input is cut into the segments that a
// whole input is packed in, each copied with the history before it into a slot of the segment
// pool, and the packed segments go to the sink in order. A segment that fills up goes to the
// pool only when more input comes (or, with the size known, when it is the last): only then is
// it known whether it is the block's last.
#pragma once

#include "compress/parallel_pack.h"
#include "trovik/trovik.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct trovik_pack_stream {
    // Throws std::bad_alloc. params are checked by the caller; segment 0: the level's.
    trovik_pack_stream(const trovik_pack_params& params, std::uint64_t unpacked_size, const std::uint8_t* lead,
                       std::size_t lead_size, const std::uint8_t* trailer, trovik_sink sink, void* context,
                       std::size_t segment);

    int write(const std::uint8_t* in, std::size_t size);
    int finish(std::uint64_t& file_size, std::uint64_t& header_offset, std::uint8_t header[4]);

private:
    int fail(int result);
    bool send(const std::uint8_t* bytes, std::size_t size);
    int begin_segment();
    void hand_over(bool last);
    int send_oldest();

    int level_;
    unsigned threads_;
    int (*progress_)(void*, std::uint64_t, std::uint64_t);
    void* progress_context_;
    trovik_sink sink_;
    void* sink_context_;
    std::uint64_t declared_;  // TROVIK_SIZE_UNKNOWN or the unpacked size
    std::size_t segment_;
    std::vector<std::uint8_t> lead_;  // the template's leading bytes, then the block header
    std::uint8_t trailer_[TROVIK_TRAILER_SIZE];

    std::unique_ptr<packing::segment_pool> pool_;
    std::uint8_t* filling_ = nullptr;         // the input buffer of the segment being filled
    std::size_t filled_ = 0;                  // its bytes
    const std::uint8_t* previous_ = nullptr;  // the buffer of the segment handed over last
    std::uint64_t received_ = 0;              // input bytes given
    std::uint64_t handed_ = 0;                // input bytes in segments handed over
    std::uint64_t sent_input_ = 0;            // input bytes whose segments went to the sink
    std::uint64_t sent_ = 0;                  // bytes the sink got
    std::uint64_t total_;                     // for progress
    int failure_ = TROVIK_OK;
    bool finished_ = false;
};

// The template's layout and the level, as trovik_pack checks them; lead receives the template's
// leading bytes (0 without one).
int check_pack_params(const trovik_pack_params& params, std::size_t& lead);

// trovik_pack_stream_create with segments of segment input bytes (0: the level's; else a
// multiple of tokens_per_group, at least history_size).
int create_pack_stream(const trovik_pack_params* params, std::uint64_t unpacked_size, trovik_sink sink, void* context,
                       std::size_t segment, trovik_pack_stream** stream);
