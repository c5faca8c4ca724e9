// SPDX-License-Identifier: MIT
// A block packed in segments on several threads. Each segment is packed on its own, with the
// history_size bytes before it as history, and the segments are joined in order: the block is
// the same bytes for any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace packing {

enum class pack_status { done, cancelled, out_of_memory };

struct pack_request {
    const std::uint8_t* data;
    std::size_t size;  // at most largest_input
    int level;         // fastest_level to best_level
    unsigned threads;  // threads that pack; 0: one per CPU the process may run on
    // Called on the calling thread after each segment with the input bytes packed so far (and
    // once with 0 of 0 for an empty input); a non-zero result cancels the packing.
    int (*progress)(void* context, std::uint64_t done, std::uint64_t total) = nullptr;
    void* context = nullptr;
    std::size_t segment = 0;  // input bytes a segment, a multiple of tokens_per_group; 0: the level's
};

// The CPUs this process may run on (at least 1).
unsigned usable_cpus();

// Packs the block into out, which holds literal_block_size(size) bytes; length receives its
// length. Threads that cannot be started leave their share to the others, down to the calling
// thread alone. They start with every signal blocked, so that signals go to the program's own
// threads. On out_of_memory or cancelled, out holds no block.
pack_status pack_block_threads(const pack_request& request, std::uint8_t* out, std::size_t& length);

}  // namespace packing
