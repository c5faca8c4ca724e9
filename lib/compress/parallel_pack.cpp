// SPDX-License-Identifier: MIT
#include "compress/parallel_pack.h"

#include "compress/packer.h"
#include "compress/segment_join.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace packing {

namespace {

bool report(const pack_request& r, std::size_t done)
{
    return r.progress == nullptr || r.progress(r.context, done, r.size) == 0;
}

// The calling thread alone: each segment straight into the block.
pack_status pack_here(const pack_request& r, std::size_t segment, std::uint8_t* out, std::size_t& length)
{
    // With size 70 and segment 30 the ranges are [0, 30), [30, 60) and [60, 70); only the one that
    // ends at size is packed as the last.
    for (std::size_t start = 0; start < r.size; start += segment) {
        const std::size_t end = std::min(r.size, start + segment);
        try {
            length += pack_segment(r.data, start, end, end == r.size, r.level, out + length);
        } catch (const std::bad_alloc&) {
            return pack_status::out_of_memory;
        }
        if (!report(r, end))
            return pack_status::cancelled;
    }
    return pack_status::done;
}

void pool_thread(void* pool)
{
    static_cast<segment_pool*>(pool)->work();
}

}  // namespace

segment_pool::segment_pool(int level, unsigned threads, std::size_t segment) : level_(level), segment_(segment)
{
    // Two slots a thread: one segment being packed, one waiting to be taken back; one slot when
    // the caller packs. They are made before the threads, which only shrink their number.
    slots_.resize(threads > 1 ? 2 * std::size_t{threads} : 1);
    if (threads <= 1)
        return;
    // Up to threads of them; fewer when the system will not give more.
    try {
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back();
            if (!threads_.back().start(pool_thread, this)) {
                threads_.pop_back();
                break;
            }
        }
    } catch (const std::bad_alloc&) {
    }
    // No segment is handed over yet, so no thread looks at the slots.
    const std::lock_guard<std::mutex> hold(lock_);
    // at() maps a segment to its slot modulo the slot count, so the count must be final before the
    // first hand_over. If 3 of 4 threads start, 8 slots become 6.
    slots_.resize(threads_.empty() ? 1 : 2 * threads_.size());
}

segment_pool::~segment_pool()
{
    {
        const std::lock_guard<std::mutex> hold(lock_);
        // Set under the lock, so that a thread cannot test the wait condition, miss the change and
        // then sleep through the notification.
        stop_ = true;
        handed_over_.notify_all();
    }
    // The lock is released by now: a thread needs it to wake from its wait and see stop_.
    for (system_thread& t : threads_)
        t.join();
    threads_.clear();
}

void segment_pool::work()
{
    for (;;) {
        slot* s;
        {
            std::unique_lock<std::mutex> hold(lock_);
            handed_over_.wait(hold, [&] { return stop_ || next_ < handed_; });
            if (stop_)
                return;
            // Advancing next_ under the lock gives each segment to one thread. The slot can then
            // be used without the lock, as the caller does not reuse it before it is ready and
            // taken back.
            s = &at(next_++);
        }
        const segment_job& j = s->job;
        try {
            if (!s->packed)
                s->packed = std::make_unique_for_overwrite<std::uint8_t[]>(literal_groups_size(segment_));
            s->length = pack_segment(j.data, j.start, j.end, j.last, level_, s->packed.get());
        } catch (const std::bad_alloc&) {
            const std::lock_guard<std::mutex> hold(lock_);
            // failed_ is never cleared: from here on oldest returns out_of_memory, even for
            // segments already packed.
            failed_ = true;
            packed_.notify_all();
            return;
        }
        const std::lock_guard<std::mutex> hold(lock_);
        // Set last and under the lock, so a caller that sees ready also sees the finished length
        // and bytes.
        s->ready = true;
        packed_.notify_all();
    }
}

std::uint8_t* segment_pool::input_room()
{
    slot& s = at(handed_);
    if (!s.input)
        s.input = std::make_unique_for_overwrite<std::uint8_t[]>(input_lead + segment_);
    return s.input.get();
}

void segment_pool::hand_over(const segment_job& job)
{
    const std::lock_guard<std::mutex> hold(lock_);
    slot& s = at(handed_);
    s.job = job;
    s.ready = false;
    ++handed_;
    handed_over_.notify_one();
}

bool segment_pool::oldest_ready()
{
    if (threads_.empty())
        return false;
    const std::lock_guard<std::mutex> hold(lock_);
    // A failure counts as ready because oldest would then return at once.
    return failed_ || at(taken_).ready;
}

pack_status segment_pool::oldest(const std::uint8_t*& bytes, std::size_t& length)
{
    slot& s = at(taken_);
    if (threads_.empty()) {
        // ready keeps a second call before take_back from packing the same segment again.
        if (!s.ready) {
            const segment_job& j = s.job;
            try {
                if (!s.packed)
                    s.packed = std::make_unique_for_overwrite<std::uint8_t[]>(literal_groups_size(segment_));
                s.length = pack_segment(j.data, j.start, j.end, j.last, level_, s.packed.get());
            } catch (const std::bad_alloc&) {
                return pack_status::out_of_memory;
            }
            s.ready = true;
        }
    } else {
        std::unique_lock<std::mutex> hold(lock_);
        // A segment must be waiting to be taken back; with none, nothing would end this wait.
        packed_.wait(hold, [&] { return failed_ || s.ready; });
        if (failed_)
            return pack_status::out_of_memory;
    }
    bytes = s.packed.get();
    length = s.length;
    return pack_status::done;
}

void segment_pool::take_back()
{
    const std::lock_guard<std::mutex> hold(lock_);
    // Without this, oldest_ready could report a slot's former segment as packed while no new one
    // is in it.
    at(taken_).ready = false;
    ++taken_;
}

pack_status pack_block_threads(const pack_request& r, std::uint8_t* out, std::size_t& length)
{
    // The size is stored lowest byte first: 1000 (0x3E8) begins E8 03.
    for (unsigned i = 0; i < block_header_size; ++i)
        out[i] = static_cast<std::uint8_t>(r.size >> (8 * i));
    length = block_header_size;
    if (r.size == 0)
        return report(r, 0) ? pack_status::done : pack_status::cancelled;
    const std::size_t segment = r.segment != 0 ? r.segment : segment_size(r.level);
    const std::size_t count = (r.size + segment - 1) / segment;
    // No more threads than segments are asked for, and the minimum is taken before the cast so
    // that a large count is not cut.
    const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(r.threads != 0 ? r.threads : usable_cpus(), count));
    if (wanted <= 1)
        return pack_here(r, segment, out, length);

    try {
        // Every way out of this block destroys the pool, which joins its threads before the
        // caller's input can go.
        segment_pool pool(r.level, wanted, segment);
        std::size_t handed = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // The segments lie in the caller's input, which outlives the pool.
            for (; handed < count && pool.has_room(); ++handed) {
                const std::size_t start = handed * segment, end = std::min(r.size, start + segment);
                pool.hand_over({r.data, start, end, end == r.size});
            }
            const std::uint8_t* bytes = nullptr;
            std::size_t n = 0;
            // The loop above has handed over segment i at least, since a pool with nothing waiting
            // has room, so oldest has something to give.
            if (pool.oldest(bytes, n) != pack_status::done)
                return pack_status::out_of_memory;
            // Copied before take_back, after which the slot may get a new segment and its buffer
            // be overwritten.
            std::memcpy(out + length, bytes, n);
            length += n;
            pool.take_back();
            if (!report(r, std::min(r.size, (i + 1) * segment)))
                return pack_status::cancelled;
        }
    } catch (const std::bad_alloc&) {
        return pack_status::out_of_memory;
    }
    return pack_status::done;
}

}  // namespace packing
