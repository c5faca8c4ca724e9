// SPDX-License-Identifier: MIT
#include "chunk_writer.h"

#include "file_io.h"
#include "threads.h"

#include <algorithm>

chunk_writer::chunk_writer(int fd, bool threaded, std::size_t depth)
    : fd_(fd), depth_(std::clamp<std::size_t>(depth, 1, most_pending)), wake_at_((depth_ + 1) / 2)
{
    threaded_ = threaded && start_thread(thread_, [this] { write_chunks(); });
}

chunk_writer::~chunk_writer()
{
    finish();
}

namespace {

// Writes back and drops the lines of [data, data + size) from every processor's cache. The
// thread that fills the chunk next runs on another processor: where this one kept copies of
// the lines it read, each store of the filler's into them waited for the copies to be given
// up, and with the two threads on processors far apart (another die) that made the decoding of
// 64 MiB of executables take 35-50 ms in place of 19-20. Dropped, the lines come back from
// memory as the filler asks for them, in a stream it does not wait on: against the filler
// taking them back itself, one store a line before it fills a chunk, the whole run to a new file
// unpinned fell from 1.25 to 1.12 times cp's time (mix: 1.23 to 1.07).
void give_back_lines([[maybe_unused]] const std::uint8_t* data, [[maybe_unused]] std::size_t size)
{
#if defined(__x86_64__)
    for (std::size_t i = 0; i < size; i += 64)
        __builtin_ia32_clflush(data + i);
#endif
}

}  // namespace

void chunk_writer::write_chunks()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        wait_for_main_thread(lock, changed_, asleep_, [this] { return pending_ > 0 || closing_; });
        if (pending_ == 0)
            return;
        // Awake, the thread writes every chunk handed over, those that come meanwhile too, and
        // only then sleeps again.
        while (pending_ > 0) {
            const chunk c = queue_[first_];
            const bool skip = static_cast<bool>(error_);
            lock.unlock();
            failure cause = skip ? failure{} : write_all(fd_, c.data, c.size);
            give_back_lines(c.data, c.size);
            lock.lock();
            if (!error_)
                error_ = std::move(cause);
            first_ = (first_ + 1) % most_pending;
            --pending_;
            changed_.notify_all();
        }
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
    changed_.wait(lock, [this] { return pending_ < depth_ || error_; });
    if (error_)
        return false;
    queue_[(first_ + pending_) % most_pending] = {data, size};
    ++pending_;
    // The count rises one at a time, so a sleeping thread is woken as it reaches wake_at_.
    const bool wake = asleep_ && pending_ == wake_at_;
    lock.unlock();
    if (wake)
        changed_.notify_all();
    return true;
}

failure chunk_writer::finish()
{
    if (!threaded_)
        return error_;
    {
        // The thread writes what is left, then ends.
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    return error_;
}
