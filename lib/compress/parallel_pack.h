// SPDX-License-Identifier: MIT
// A block packed in segments on several threads. Each segment is packed on its own, with the
// history_size bytes before it as history, and the segments are joined in order: the block is
// the same bytes for any number of threads.
#pragma once

#include "common/format.h"
#include "compress/system_threads.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

// Packs the block into out, which holds literal_block_size(size) bytes; length receives its
// length. Threads that cannot be started leave their share to the others, down to the calling
// thread alone. On out_of_memory or cancelled, out holds no block.
pack_status pack_block_threads(const pack_request& request, std::uint8_t* out, std::size_t& length);

// One segment to pack: data[start, end), with the bytes from start - min(start, history_size)
// as history; unless last, end - start is a multiple of tokens_per_group.
struct segment_job {
    const std::uint8_t* data = nullptr;
    std::size_t start = 0, end = 0;
    bool last = false;
};

// Packs the segments handed to it on threads of its own, in the order given, at most slots()
// ahead of the caller, who takes each back in that order from the calling thread. Where no
// thread is asked for or none can be started, the caller packs each segment as it asks for it.
// Each slot may also hold the input of its segment (input_room), so that a stream's pieces can
// be packed after the caller's buffer is gone. Memory: slots() times the segment's input and
// packed bytes, and each thread's packer tables.
class segment_pool {
public:
    // threads: 0 or 1 for none (the caller packs); segment: the most input bytes a segment.
    // Throws std::bad_alloc.
    segment_pool(int level, unsigned threads, std::size_t segment);
    ~segment_pool();  // stops the threads, dropping what they have not packed
    segment_pool(const segment_pool&) = delete;
    segment_pool& operator=(const segment_pool&) = delete;

    std::size_t slots() const { return slots_.size(); }
    // Whether another segment may be handed over: fewer than slots() wait to be taken back.
    bool has_room() const { return handed_ - taken_ < slots_.size(); }
    bool waiting() const { return taken_ < handed_; }

    // The input buffer of the slot that the next segment handed over goes to, made once (throws
    // std::bad_alloc): the segment's bytes go from input_lead on, its history just before them.
    // The slot's last segment must have been taken back (has_room); the buffer stays the
    // caller's until the next segment is handed over.
    std::uint8_t* input_room();
    // Before the history, a few bytes that no parse reads: position 0 of a segment's buffer is
    // then farther back than any copy reaches, as it is in a whole input past its first segment.
    static constexpr std::size_t input_lead = 64 + history_size;

    void hand_over(const segment_job& job);
    // Whether the oldest segment not taken back is packed (oldest would not wait).
    bool oldest_ready();

    // Waits for the oldest segment not taken back and gives its packed bytes, which stay valid
    // until take_back. out_of_memory when a packer's tables could not be had.
    pack_status oldest(const std::uint8_t*& bytes, std::size_t& length);
    void take_back();

    // A thread's loop: takes segments in order until the pool stops.
    void work();

private:
    struct slot {
        segment_job job;
        std::unique_ptr<std::uint8_t[]> input, packed;
        std::size_t length = 0;
        bool ready = false;
    };
    slot& at(std::size_t i) { return slots_[i % slots_.size()]; }

    int level_;
    std::size_t segment_;
    std::vector<slot> slots_;
    std::vector<system_thread> threads_;
    std::mutex lock_;
    std::condition_variable packed_, handed_over_;
    // Segments handed over, taken by a thread, and taken back by the caller: taken_ <= next_ <=
    // handed_ <= taken_ + slots(). handed_ and taken_ change on the calling thread only, under
    // the lock.
    std::size_t handed_ = 0, next_ = 0, taken_ = 0;
    bool stop_ = false, failed_ = false;
};

}  // namespace packing
