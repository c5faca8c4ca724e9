// SPDX-License-Identifier: MIT
// Writes chunks to a descriptor on a thread of its own, one at a time, while the caller fills
// the next one; where no thread can be had, submit writes the chunk itself.
#pragma once

#include "messages.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

class chunk_writer {
public:
    // threaded: whether a thread of its own is worth it (more than one chunk to write).
    chunk_writer(int fd, bool threaded);
    ~chunk_writer();  // waits for the last write
    chunk_writer(const chunk_writer&) = delete;
    chunk_writer& operator=(const chunk_writer&) = delete;

    // Waits until the chunk handed over before has been written, then hands over this one; the
    // caller leaves it alone until the next call to submit or finish. False once a write has
    // failed (the chunk is not taken).
    bool submit(const std::uint8_t* data, std::size_t size);

    // Waits for the last write. Returns the first write that failed, if one did.
    failure finish();

private:
    void write_chunks();

    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::uint8_t* pending_ = nullptr;
    std::size_t pending_size_ = 0;
    bool busy_ = false;     // a chunk is handed over and not yet written
    bool closing_ = false;  // no chunk follows
    failure error_;
    std::thread thread_;
    bool threaded_ = false;
};
