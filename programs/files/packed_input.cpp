// SPDX-License-Identifier: MIT
#include "packed_input.h"

#include "platform.h"
#include "threads.h"

#include <trovik/trovik.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>

#include "system_calls.h"

read_call block_read_call = nullptr;

namespace {

// Pieces small enough that the window (8 of them, 512 KiB) stays in the processor's second-level
// cache between the read that fills it and the decoder that takes it: against 1 MiB pieces the
// run's system time to /dev/null fell from 41 to 18 ms for 23 MiB packed. A block of one piece
// is read without a thread.
constexpr std::size_t largest_piece = std::size_t{64} << 10;

std::uint32_t load_le32(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}

// How much of the block to use, given the bytes from the block offset to the end of the file
// and, when there are 4, its header.
std::uint64_t usable_length(std::uint64_t available, const std::uint8_t* header)
{
    if (available < 4)
        return available;
    return std::min(available, trovik_block_reach(load_le32(header)));
}

}  // namespace

#if !defined(_WIN32)  // Windows: platform/windows/temporary_files.cpp
failure make_spool(file_descriptor& spool)
{
    const char* directory = std::getenv("TMPDIR");
    if (directory == nullptr || directory[0] == '\0')
        directory = "/tmp";
    const int made = make_unnamed_file(AT_FDCWD, directory, ".trovik-spool-");
    if (made < 0)
        return system_failure(failed::open_spool);
    spool.reset(made);
    return {};
}
#endif

namespace {

// How much of a stream a block can use, from its first bytes: the block starts at one of the
// first 65,536 offsets and reads at most block_reach of the size its header there gives (an
// offset whose header claims 2^31 or more leaves only that header to read).
std::uint64_t stream_keep(const std::vector<std::uint8_t>& head)
{
    std::uint64_t keep = head.size();
    for (std::size_t o = 0; o + 4 <= head.size() && o <= 65535; ++o) {
        const std::uint32_t size = load_le32(head.data() + o);
        keep = std::max(keep, o + (size > TROVIK_LARGEST_SIZE ? 4 : trovik_block_reach(size)));
    }
    return keep;
}

// The rest of the stream at fd into spool, as far as a block can use it; its whole length, and
// its last TROVIK_TRAILER_SIZE bytes in tail. An endless stream (/dev/zero) is read forever, as
// any reader to its end would, but fills no disk.
failure spool_stream(int fd, file_descriptor& spool, std::uint64_t& length, std::uint8_t (&tail)[TROVIK_TRAILER_SIZE])
{
    if (failure f = make_spool(spool))
        return f;
    constexpr std::size_t head_size = 65535 + 4;
    std::vector<std::uint8_t> head;
    std::vector<std::uint8_t> piece(std::size_t{1} << 20);
    std::uint64_t keep = UINT64_MAX;  // known once the head is in
    length = 0;
    for (;;) {
        std::size_t got = 0;
        if (failure f = read_some(fd, piece.data(), piece.size(), got))
            return f;
        if (got == 0)
            return {};
        if (head.size() < head_size) {
            const std::size_t more = std::min(got, head_size - head.size());
            head.insert(head.end(), piece.data(), piece.data() + more);
            if (head.size() == head_size)
                keep = stream_keep(head);
        }
        if (length < keep) {
            const auto kept = static_cast<std::size_t>(std::min<std::uint64_t>(got, keep - length));
            if (failure f = write_all(spool.get(), piece.data(), kept, failed::write_spool))
                return f;
        }
        // The tail: the last bytes seen, the newest at its end.
        const std::size_t fresh = std::min(got, sizeof tail);
        std::memmove(tail, tail + fresh, sizeof tail - fresh);
        std::memcpy(tail + sizeof tail - fresh, piece.data() + got - fresh, fresh);
        length += got;
    }
}

}  // namespace

failure find_block(int& fd, file_descriptor& spool, block_layout& layout)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return system_failure(failed::read_input);
    std::uint64_t file_length = static_cast<std::uint64_t>(status.st_size);
    std::uint8_t trailer[TROVIK_TRAILER_SIZE] = {};
    const bool stream = !S_ISREG(status.st_mode) || status.st_size <= 0;
    if (stream) {
        if (failure f = spool_stream(fd, spool, file_length, trailer))
            return f;
        fd = spool.get();
    } else if (file_length >= TROVIK_TRAILER_SIZE) {
        if (failure f = read_exactly(fd, trailer, 2, file_length - TROVIK_TRAILER_SIZE, failed::read_input))
            return f;
    }
    layout.file_length = file_length;
    // A file shorter than the trailer is refused for that, whatever its first bytes say.
    layout.offset = trovik_block_offset(trailer);
    if (const int r = trovik_check_layout(file_length, layout.offset); r != TROVIK_OK)
        return data_failure(r, layout.offset, 0, 0);
    const std::uint64_t available = file_length - layout.offset;
    std::uint8_t header[4] = {};
    if (available >= 4)
        if (failure f = read_exactly(fd, header, 4, layout.offset, failed::read_input))
            return f;
    layout.length = usable_length(available, header);
    return {};
}

block_reader::block_reader(int fd, std::uint64_t offset, std::uint64_t length)
    : fd_(duplicate_descriptor(fd)), dup_error_(fd_ < 0 ? errno : 0), offset_(offset), length_(length),
      piece_size_(static_cast<std::size_t>(std::min<std::uint64_t>(largest_piece, std::max<std::uint64_t>(length, 1)))),
      piece_count_(static_cast<std::size_t>((length + piece_size_ - 1) / piece_size_))
{
    // One slot serves a block of one piece, read when asked for; more keep the thread ahead.
    const std::size_t slots = piece_count_ > 1 ? slot_count : 1;
    for (std::size_t i = 0; i < slots; ++i)
        slots_.push_back(std::make_unique<held_buffer>(piece_size_));
    sizes_.assign(slots, 0);
    for (const auto& slot : slots_)
        if (slot->data == nullptr) {
            if (fd_ >= 0)
                close(fd_);
            throw std::bad_alloc();
        }
    start();
}

block_reader::~block_reader()
{
    stop();
    if (fd_ >= 0)
        close(fd_);
}

void block_reader::start()
{
    read_ = 0;
    taken_ = 0;
    stopping_ = false;
    failed_ = false;
    cause_ = {};
    threaded_ = piece_count_ > 1 && more_than_one_processor() && start_thread(thread_, [this] { read_ahead(); });
}

void block_reader::stop()
{
    if (!threaded_)
        return;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    threaded_ = false;
}

failure block_reader::read_piece(std::size_t index, std::size_t slot)
{
    const std::uint64_t at = static_cast<std::uint64_t>(index) * piece_size_;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size_, length_ - at));
    sizes_[slot] = size;
    if (fd_ < 0) {
        errno = dup_error_;
        return system_failure(failed::read_input);
    }
    return read_exactly(fd_, slots_[slot]->data, size, offset_ + at, failed::read_input, block_read_call);
}

void block_reader::read_ahead()
{
    std::unique_lock lock(mutex_);
    while (read_ < piece_count_ && !failed_) {
        wait_for_main_thread(lock, changed_, asleep_, [this] { return stopping_ || free_slots() > 0; });
        if (stopping_)
            return;
        const std::size_t index = read_;
        lock.unlock();
        failure f = read_piece(index, index % slots_.size());
        lock.lock();
        if (f) {
            cause_ = std::move(f);
            failed_ = true;
        } else {
            ++read_;
        }
        changed_.notify_all();
    }
}

failure block_reader::next(piece& p)
{
    const std::size_t index = taken_;
    if (index >= piece_count_) {
        p = {};
        p.last = true;
        return {};
    }
    const std::size_t slot = index % slots_.size();
    if (threaded_) {
        std::unique_lock lock(mutex_);
        // Handing out piece index gives back piece index - 1, which frees its slot.
        taken_ = index + 1;
        if (asleep_ && free_slots() == wake_at())
            changed_.notify_all();
        changed_.wait(lock, [&] { return read_ > index || failed_; });
        if (read_ <= index)
            return cause_;
    } else {
        taken_ = index + 1;
        if (failure f = read_piece(index, slot))
            return f;
    }
    p.data = slots_[slot]->data;
    p.size = sizes_[slot];
    p.last = index + 1 == piece_count_;
    return {};
}

void block_reader::rewind()
{
    // Where only the first piece was handed out (the header was read), every piece read so far
    // is still in its slot, the first among them: no thread need start again, no piece be read
    // again.
    {
        const std::lock_guard lock(mutex_);
        if (taken_ <= 1 && !failed_) {
            taken_ = 0;
            return;
        }
    }
    stop();
    start();
}

failure block_reader::drain()
{
    piece p;
    do {
        if (failure f = next(p))
            return f;
    } while (!p.last);
    return {};
}
