// SPDX-License-Identifier: MIT
// Writes chunks to a descriptor on a thread of its own, in order, a few behind the caller that
// fills them; where no thread is worth it or can be had, submit writes the chunk itself.
#pragma once

#include "messages.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class chunk_writer {
public:
    static constexpr std::size_t most_pending = 16;

    // Whether the writer thread gives back the cache lines of each chunk it has written, so that
    // the caller's stores into them later wait for no other processor (see write_chunks).
#if defined(__x86_64__)
    static constexpr bool gives_back_lines = true;
#else
    static constexpr bool gives_back_lines = false;
#endif

    // threaded: whether a thread of its own is worth it. depth: how many chunks may be handed
    // over and not yet written (1 to most_pending).
    chunk_writer(int fd, bool threaded, std::size_t depth = 1);
    ~chunk_writer();  // waits for the last write
    chunk_writer(const chunk_writer&) = delete;
    chunk_writer& operator=(const chunk_writer&) = delete;

    // Waits until fewer than depth chunks handed over are still to be written, then hands over
    // this one: once it returns, every chunk but the last depth handed over (this one among
    // them) is written, and the caller may fill those again. False once a write has failed
    // (the chunk is not taken).
    bool submit(const std::uint8_t* data, std::size_t size);

    // Waits for the last write. Returns the first write that failed, if one did.
    failure finish();

private:
    struct chunk {
        const std::uint8_t* data;
        std::size_t size;
    };
    void write_chunks();

    int fd_;
    std::size_t depth_;
    // A sleeping thread is woken once this many chunks wait, not for each (see
    // wait_for_main_thread).
    std::size_t wake_at_;
    bool asleep_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    chunk queue_[most_pending] = {};
    std::size_t first_ = 0;    // the oldest chunk handed over and not yet written
    std::size_t pending_ = 0;  // chunks handed over and not yet written, the one being written among them
    bool closing_ = false;     // no chunk follows
    failure error_;
    std::thread thread_;
    bool threaded_ = false;
};
