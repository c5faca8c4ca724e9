// SPDX-License-Identifier: MIT
// A packed file's block as a run reads it: found through the trailer, then read in pieces
// through a bounded window, so that memory stays the same whatever the file's size.
#pragma once

#include "big_buffer.h"
#include "file_io.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The call that reads the block; a test may give one that fails part way.
extern read_call block_read_call;

// Where a packed file's block lies.
struct block_layout {
    std::uint64_t file_length = 0;
    unsigned offset = 0;
    std::uint64_t length = 0;  // of the block, only as far as its unpacked size can use it
};

// Finds the block of the packed file open at fd. A regular file is read where its trailer and
// block lie, so a long or sparse file costs no more than its block. Anything else (a pipe, a
// device, a file that shows no size) is a stream whose trailer comes last: it goes first to an
// unnamed file in TMPDIR (else /tmp), held in spool, and fd becomes that file: as much of it as
// a block can use (65,535 + 2,433,880,280 bytes), with only the last 64 kept of what lies
// beyond, so an endless stream fills no disk.
failure find_block(int& fd, file_descriptor& spool, block_layout& layout);

// An unnamed file in TMPDIR (else /tmp), private to the run.
failure make_spool(file_descriptor& spool);

// Reads [offset, offset + length) of a file in pieces, in order, a few pieces ahead of the
// caller on a thread of its own (or, for a small block or where no thread can be had, each
// when asked for).
class block_reader {
public:
    struct piece {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        bool last = false;  // the block ends with this piece
    };

    block_reader(int fd, std::uint64_t offset, std::uint64_t length);  // fd is duplicated
    ~block_reader();
    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;

    // The next piece; the one handed out before is given back. After the last, an empty one.
    // Fails (read_input) where the read of this piece failed or the file ended first.
    failure next(piece& p);

    // Starts again at the block's first byte.
    void rewind();

    // Reads what is left of the block without handing it out: the failure of a read that lies
    // beyond a fault of the data, which is reported first.
    failure drain();

private:
    static constexpr std::size_t slot_count = 8;
    void start();
    void stop();
    void read_ahead();
    failure read_piece(std::size_t index, std::size_t slot);
    // The slots that may be filled: a slot is free once the piece in it is neither handed out
    // last nor waiting.
    std::size_t free_slots() const { return taken_ + slots_.size() - read_ - (taken_ == 0 ? 0 : 1); }
    // Once all slots are full and the reader sleeps, it is woken when this many are free, not
    // for each (see wait_for_main_thread): one wake a piece cost the run to a file 3.7 of 25 ms.
    std::size_t wake_at() const { return (slots_.size() + 1) / 2; }

    int fd_;
    int dup_error_;  // why fd_ could not be had, when it could not
    std::uint64_t offset_;
    std::uint64_t length_;
    std::size_t piece_size_;
    std::size_t piece_count_;
    std::vector<std::unique_ptr<held_buffer>> slots_;
    std::vector<std::size_t> sizes_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t read_ = 0;     // pieces read into their slots
    std::size_t taken_ = 0;    // pieces handed out; the last one handed out is still in use
    bool stopping_ = false;
    bool asleep_ = false;      // the reader sleeps until woken
    failure cause_;            // of the read of piece read_, once it failed
    bool failed_ = false;
    std::thread thread_;
    bool threaded_ = false;
};
