// SPDX-License-Identifier: MIT
// A packed file's block, loaded as far as its unpacked size can use it.
#pragma once

#include "big_buffer.h"
#include "file_io.h"

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <memory>
#include <thread>

// The call that reads a regular file's block; a test may give one that fails part way.
extern read_call block_read_call;

// Reads length bytes at offset of a file into data on a thread of its own, from the first
// byte on, so that decoding can begin on what has arrived. Where no thread can be had, the
// constructor reads it all before it returns.
class background_read {
public:
    background_read(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset);  // fd is duplicated
    ~background_read();
    background_read(const background_read&) = delete;
    background_read& operator=(const background_read&) = delete;

    // Waits until the first need bytes are in. Fails (read_input) when the read ended before
    // them.
    failure wait_for(std::size_t need);

private:
    void read_all();

    static constexpr std::uint64_t ended = std::uint64_t{1} << 63;
    int fd_;
    std::uint8_t* data_;
    std::size_t length_;
    std::uint64_t offset_;
    failure cause_;                        // set before ended is
    std::atomic<std::uint64_t> state_{0};  // bytes in, with the ended bit once no more come
    std::thread thread_;
};

// The packed block as a program has it in memory: only the bytes its unpacked size can use.
struct loaded_block {
    std::uint64_t file_length = 0;
    unsigned offset = 0;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    std::unique_ptr<held_buffer> held;      // for a file read where it lies
    std::unique_ptr<background_read> read;  // while that read goes on

    // Waits until the block's first need bytes (at most length) are in; fails as read_exactly
    // does when the read ended before them.
    failure wait_for(std::size_t need) const { return read == nullptr ? failure{} : read->wait_for(need); }
};

// Loads the block of the packed file open at fd, or fails (a read, the memory, the layout, the
// unnamed file a stream goes to): a regular file is read where its trailer and block lie, anything else to its end.
// With in_background, a regular file's block is read on a thread: wait_for tells when its
// bytes are there.
failure load_block(int fd, loaded_block& block, bool in_background = false);
