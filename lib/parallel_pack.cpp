// SPDX-License-Identifier: MIT
#include "parallel_pack.h"

#include "format.h"
#include "packer.h"
#include "segment_join.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace packing {

namespace {

// One segment's result. The buffer has room for the all-literal worst case, and length tells how
// much of it is used. ready is read and set in the shared vector under the lock only.
struct packed_segment {
    std::unique_ptr<std::uint8_t[]> groups;
    std::size_t length = 0;
    bool ready = false;
};

// What the threads share: they take segments in order, pack each into a buffer of its own, and
// the calling thread copies them into the block in order. A thread takes a segment only while
// fewer than `ahead` segments wait to be copied, which bounds the buffers held.
struct shared_work {
    const pack_request& request;
    std::size_t segment, count, ahead;
    std::mutex lock;
    std::condition_variable packed, copied;
    std::vector<packed_segment> segments;
    // next is the segment to be taken next, placed the number already copied into the block. Under
    // the lock, placed <= next <= placed + ahead holds, and next never passes count.
    std::size_t next = 0, placed = 0;
    bool stop = false, failed = false;

    shared_work(const pack_request& r, std::size_t s, std::size_t n, std::size_t a)
        : request(r), segment(s), count(n), ahead(a), segments(n)
    {
    }
};

// Body of each started thread: take an index under the lock, pack without it, then hand the buffer
// over under the lock again. It returns when no segments are left or stop is set.
void pack_segments(shared_work& work)
{
    const pack_request& r = work.request;
    for (;;) {
        std::size_t i;
        {
            std::unique_lock<std::mutex> hold(work.lock);
            // With ahead at 8 and nothing copied yet, segments 0 to 7 can be taken, and the taker
            // of segment 8 sleeps until placed becomes 1. The tests for stop and for the end of
            // the work keep a thread from sleeping on when no more copies will come.
            work.copied.wait(hold, [&] { return work.stop || work.next >= work.count || work.next < work.placed + work.ahead; });
            if (work.stop || work.next >= work.count)
                return;
            i = work.next++;
        }
        // The last segment may be shorter, so its end is cut to the input's size.
        const std::size_t start = i * work.segment, end = std::min(r.size, start + work.segment);
        packed_segment done;
        try {
            done.groups = std::make_unique_for_overwrite<std::uint8_t[]>(literal_groups_size(end - start));
            done.length = pack_segment(r.data, start, end, end == r.size, r.level, done.groups.get());
        } catch (const std::bad_alloc&) {
            const std::lock_guard<std::mutex> hold(work.lock);
            // Setting stop as well makes the other threads leave at their next look. Both
            // conditions are signalled because the calling thread waits on packed and the packing
            // threads on copied.
            work.failed = work.stop = true;
            work.packed.notify_all();
            work.copied.notify_all();
            return;
        }
        const std::lock_guard<std::mutex> hold(work.lock);
        done.ready = true;
        // Buffer, length and ready flag move in together under the lock, so whoever sees ready
        // also sees the finished bytes.
        work.segments[i] = std::move(done);
        work.packed.notify_all();
    }
}

// Starts up to n threads on the work, with every signal blocked in them; fewer when the system
// will not give more.
std::vector<std::thread> start_threads(shared_work& work, unsigned n)
{
    std::vector<std::thread> threads;
    sigset_t all, before;
    sigfillset(&all);
    // A new thread inherits the mask of the thread that creates it, so the signals are blocked
    // before the first start and the caller's mask is put back after the last.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        // If this throws, the list comes back empty and the caller packs alone. If a later start
        // fails, the threads already running stay in the list and share all the segments.
        threads.reserve(n);
        for (unsigned i = 0; i < n; ++i)
            threads.emplace_back(pack_segments, std::ref(work));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return threads;
}

// True means go on: either there is no callback or it returned 0.
bool report(const pack_request& r, std::size_t done)
{
    return r.progress == nullptr || r.progress(r.context, done, r.size) == 0;
}

// The calling thread alone: each segment straight into the block.
pack_status pack_here(const pack_request& r, std::size_t segment, std::uint8_t* out, std::size_t& length)
{
    // Needs no buffers for whole segments, as each is written where the one before it ended;
    // length must already count the header on entry.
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

}  // namespace

unsigned usable_cpus()
{
    // The affinity mask counts only the CPUs this thread is allowed on, which may be fewer than
    // the machine has. If the call fails, the library's count is used, and since that may be 0, it
    // is raised to 1.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

pack_status pack_block_threads(const pack_request& r, std::uint8_t* out, std::size_t& length)
{
    for (unsigned i = 0; i < block_header_size; ++i)
        out[i] = static_cast<std::uint8_t>(r.size >> (8 * i));
    length = block_header_size;
    // There are no segments here, so the loops below would never call the callback; the block is
    // the header alone.
    if (r.size == 0)
        return report(r, 0) ? pack_status::done : pack_status::cancelled;
    const std::size_t segment = r.segment != 0 ? r.segment : segment_size(r.level);
    // Rounds up: 100 bytes in segments of 30 give 129 / 30 = 4, the last holding 10 bytes. More
    // threads than segments would have nothing to do, so the count also caps wanted.
    const std::size_t count = (r.size + segment - 1) / segment;
    const unsigned wanted = static_cast<unsigned>(std::min<std::size_t>(r.threads != 0 ? r.threads : usable_cpus(), count));
    if (wanted <= 1)
        return pack_here(r, segment, out, length);

    // Two segments per wanted thread may be taken beyond those copied, so a thread can go on while
    // an earlier segment is still being packed.
    shared_work work(r, segment, count, 2 * std::size_t{wanted});
    std::vector<std::thread> threads = start_threads(work, wanted);
    if (threads.empty())
        return pack_here(r, segment, out, length);
    pack_status status = pack_status::done;
    for (std::size_t i = 0; i < count; ++i) {
        packed_segment done;
        {
            std::unique_lock<std::mutex> hold(work.lock);
            // Waits for segment i itself, even when later ones are ready, since its place in the
            // block depends on the lengths of all before it.
            work.packed.wait(hold, [&] { return work.failed || work.segments[i].ready; });
            if (work.failed) {
                status = pack_status::out_of_memory;
                break;
            }
            done = std::move(work.segments[i]);
        }
        // The copy runs without the lock, as the buffer now belongs to this thread alone.
        std::memcpy(out + length, done.groups.get(), done.length);
        length += done.length;
        // Freed before placed moves on, because that step lets another thread allocate a buffer.
        done.groups.reset();
        {
            const std::lock_guard<std::mutex> hold(work.lock);
            work.placed = i + 1;
            work.copied.notify_all();
        }
        if (!report(r, std::min(r.size, (i + 1) * segment))) {
            status = pack_status::cancelled;
            break;
        }
    }
    {
        const std::lock_guard<std::mutex> hold(work.lock);
        // Reached after success, failure and cancelling alike. A thread in the middle of a segment
        // finishes it before it sees stop, so cancelling can take as long as one segment.
        work.stop = true;
        work.copied.notify_all();
    }
    // The threads hold references to work and, through it, to the request, so they must all have
    // ended before this function returns.
    for (std::thread& t : threads)
        t.join();
    return status;
}

}  // namespace packing
