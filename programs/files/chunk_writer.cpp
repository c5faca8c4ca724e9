// SPDX-License-Identifier: MIT
#include "chunk_writer.h"

#include "file_io.h"
#include "threads.h"

chunk_writer::chunk_writer(int fd, bool threaded) : fd_(fd)
{
    threaded_ = threaded && start_thread(thread_, [this] { write_chunks(); });
}

chunk_writer::~chunk_writer()
{
    finish();
}

void chunk_writer::write_chunks()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || closing_; });
        if (!busy_)
            return;
        const std::uint8_t* data = pending_;
        const std::size_t size = pending_size_;
        const bool skip = static_cast<bool>(error_);
        lock.unlock();
        failure cause = skip ? failure{} : write_all(fd_, data, size);
        lock.lock();
        if (!error_)
            error_ = std::move(cause);
        busy_ = false;
        changed_.notify_all();
    }
}

bool chunk_writer::submit(const std::uint8_t* data, std::size_t size)
{
    if (!threaded_) {
        if (!error_)
            error_ = write_all(fd_, data, size);
        return !error_;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (error_)
        return false;
    pending_ = data;
    pending_size_ = size;
    busy_ = true;
    changed_.notify_all();
    return true;
}

failure chunk_writer::finish()
{
    if (!threaded_)
        return error_;
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !busy_; });
        closing_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
    return error_;
}
