// SPDX-License-Identifier: MIT
#include "packed_input.h"

#include "threads.h"

#include <trovik/trovik.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {

std::uint32_t load_le32(const std::uint8_t* p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}

// How much of the block to use, given the bytes from the block offset to the end of the file
// and, when there are 4, its header.
std::size_t usable_length(std::uint64_t available, const std::uint8_t* header)
{
    if (available < 4)
        return static_cast<std::size_t>(available);
    return static_cast<std::size_t>(std::min(available, trovik_block_reach(load_le32(header))));
}

// An unlinked file in TMPDIR (else /tmp) holding the rest of the stream at fd.
failure spool_stream(int fd, file_descriptor& spool)
{
    const char* directory = std::getenv("TMPDIR");
    if (directory == nullptr || directory[0] == '\0')
        directory = "/tmp";
    int made = open(directory, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (made < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string name = std::string(directory) + "/.trovik-spool-XXXXXX";
        made = mkostemp(name.data(), O_CLOEXEC);
        if (made >= 0)
            unlink(name.c_str());
    }
    if (made < 0)
        return system_failure(failed::open_spool);
    spool.reset(made);
    std::vector<std::uint8_t> piece(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return system_failure(failed::read_input);
        if (n == 0)
            return {};
        if (failure f = write_all(made, piece.data(), static_cast<std::size_t>(n), failed::write_spool))
            return f;
    }
}

}  // namespace

read_call block_read_call = nullptr;

background_read::background_read(int fd, std::uint8_t* data, std::size_t length, std::uint64_t offset)
    : fd_(fcntl(fd, F_DUPFD_CLOEXEC, 3)), data_(data), length_(length), offset_(offset)
{
    if (!start_thread(thread_, [this] { read_all(); }))
        read_all();
}

background_read::~background_read()
{
    if (thread_.joinable())
        thread_.join();
}

void background_read::read_all()
{
    // Pieces small enough that decoding starts early, large enough that the calls cost nothing.
    constexpr std::size_t piece = std::size_t{4} << 20;
    std::size_t done = 0;
    while (done < length_) {
        const std::size_t n = std::min(piece, length_ - done);
        if (fd_ < 0) {
            cause_ = system_failure(failed::read_input);
            break;
        }
        if (failure f = read_exactly(fd_, data_ + done, n, offset_ + done, failed::read_input, block_read_call)) {
            cause_ = f;
            break;
        }
        done += n;
        state_.store(done, std::memory_order_release);
        state_.notify_all();
    }
    if (fd_ >= 0)
        close(fd_);
    state_.store(done | ended, std::memory_order_release);
    state_.notify_all();
}

failure background_read::wait_for(std::size_t need)
{
    need = std::min(need, length_);
    for (;;) {
        const std::uint64_t state = state_.load(std::memory_order_acquire);
        if ((state & ~ended) >= need)
            return {};
        if (state & ended)
            return cause_;
        state_.wait(state, std::memory_order_acquire);
    }
}

// Loads the block of the regular file of file_length bytes open at fd.
failure load_from_file(int fd, std::uint64_t file_length, loaded_block& block, bool in_background)
{
    block.file_length = file_length;
    std::uint8_t trailer[2] = {};
    if (file_length >= TROVIK_TRAILER_SIZE)
        if (failure f = read_exactly(fd, trailer, 2, file_length - TROVIK_TRAILER_SIZE, failed::read_input))
            return f;
    block.offset = trovik_block_offset(trailer);
    if (const int r = trovik_check_layout(file_length, block.offset); r != TROVIK_OK)
        return data_failure(r, block.offset, 0, 0);
    const std::uint64_t available = file_length - block.offset;
    std::uint8_t header[4] = {};
    if (available >= 4)
        if (failure f = read_exactly(fd, header, 4, block.offset, failed::read_input))
            return f;
    block.length = usable_length(available, header);
    block.held = std::make_unique<held_buffer>(block.length);
    if (block.held->data == nullptr)
        return failure_of(failed::out_of_memory);
    block.data = block.held->data;
    if (in_background) {
        block.read = std::make_unique<background_read>(fd, block.held->data, block.length, block.offset);
        return {};
    }
    return read_exactly(fd, block.held->data, block.length, block.offset, failed::read_input, block_read_call);
}

failure load_block(int fd, loaded_block& block, bool in_background)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return system_failure(failed::read_input);
    // A regular file is read where the trailer and the block lie, so a long or sparse file
    // costs no more than its block. Anything else (a pipe, a device, a file that shows no size)
    // is a stream whose trailer comes last: it goes to an unlinked file and is read from there
    // the same way, so no stream is held in memory whatever its length.
    if (S_ISREG(status.st_mode) && status.st_size > 0)
        return load_from_file(fd, static_cast<std::uint64_t>(status.st_size), block, in_background);
    file_descriptor spool(-1);
    if (failure f = spool_stream(fd, spool))
        return f;
    if (fstat(spool.get(), &status) != 0)
        return system_failure(failed::read_input);
    return load_from_file(spool.get(), static_cast<std::uint64_t>(status.st_size), block, in_background);
}
