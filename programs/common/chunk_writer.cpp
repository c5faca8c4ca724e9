// SPDX-License-Identifier: MIT
#include "chunk_writer.h"

#include "file_io.h"

#include <cerrno>

// Chunks are written to a descriptor on a second thread, one at a time, while the caller prepares
// the next. submit passes a pointer, not a copy, so the bytes must stay untouched until the next
// submit or finish returns. The first write error is kept, makes later submits fail and is
// returned by finish, after which nothing more may be submitted.
chunk_writer::chunk_writer(int fd) : fd_(fd), thread_(&chunk_writer::write_chunks, this) {}

chunk_writer::~chunk_writer()
{
    finish();
}

void chunk_writer::write_chunks()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || closing_; });
        // Closing ends the thread only when no chunk is waiting.
        if (!busy_)
            return;
        const std::uint8_t* data = pending_;
        const std::size_t size = pending_size_;
        const bool skip = error_ != 0;
        lock.unlock();
        const int cause = skip || write_all(fd_, data, size) ? 0 : errno;
        lock.lock();
        if (error_ == 0)
            error_ = cause;
        busy_ = false;
        changed_.notify_all();
    }
}

bool chunk_writer::submit(const std::uint8_t* data, std::size_t size)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (error_ != 0)
        return false;
    pending_ = data;
    pending_size_ = size;
    busy_ = true;
    changed_.notify_all();
    return true;
}

int chunk_writer::finish()
{
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        closing_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
    // No lock is needed once the thread has been joined.
    return error_;
}
