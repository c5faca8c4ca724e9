// SPDX-License-Identifier: MIT
// The read and write loops with the system's transfers cut short, interrupted, or ended early:
// every byte lands once and in order, and an early end is reported as such.
#include "file_io.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

// A file in memory behind the fake calls, which move at most `step` bytes a call and fail the
// first call with EINTR.
bytes source;
bytes sink;
std::size_t step = 1;
bool interrupted = false;

ssize_t short_read(int, void* buffer, std::size_t length, off_t offset)
{
    if (!interrupted) {
        interrupted = true;
        errno = EINTR;
        return -1;
    }
    const auto at = static_cast<std::size_t>(offset);
    const std::size_t n = at >= source.size() ? 0 : std::min({length, step, source.size() - at});
    std::memcpy(buffer, source.data() + at, n);
    return static_cast<ssize_t>(n);
}

ssize_t short_write(int, const void* buffer, std::size_t length)
{
    if (!interrupted) {
        interrupted = true;
        errno = EINTR;
        return -1;
    }
    const std::size_t n = std::min(length, step);
    sink.insert(sink.end(), static_cast<const std::uint8_t*>(buffer), static_cast<const std::uint8_t*>(buffer) + n);
    return static_cast<ssize_t>(n);
}

TEST(file_io, short_and_interrupted_transfers_move_every_byte_once)
{
    source.resize(1000);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
    for (std::size_t s : {1, 3, 7, 4096}) {
        step = s;
        interrupted = false;
        bytes got(900);
        ASSERT_TRUE(!read_exactly(-1, got.data(), got.size(), 50, failed::read_input, short_read)) << s;
        EXPECT_EQ(got, bytes(source.begin() + 50, source.begin() + 950)) << s;

        interrupted = false;
        sink.clear();
        ASSERT_TRUE(!write_all(-1, source.data(), source.size(), failed::write_output, short_write)) << s;
        EXPECT_EQ(sink, source) << s;
    }
}

TEST(file_io, a_file_that_ends_early_is_reported_as_such)
{
    source.assign(10, 7);
    step = 4;
    interrupted = false;
    bytes got(20);
    errno = EBADF;
    const failure ended = read_exactly(-1, got.data(), got.size(), 0, failed::read_input, short_read);
    EXPECT_EQ(ended.what, failed::read_input);
    EXPECT_EQ(message_of(ended), "read failed on input file: unexpected end of file");
    failure io = ended;
    io.error = EIO;
    EXPECT_EQ(message_of(io), "read failed on input file: Input/output error");
}

ssize_t writes_nothing(int, const void*, std::size_t)
{
    return 0;
}

TEST(file_io, a_write_that_moves_nothing_is_a_full_disk)
{
    const std::uint8_t byte = 1;
    const failure f = write_all(-1, &byte, 1, failed::write_output, writes_nothing);
    EXPECT_EQ(f.what, failed::write_output);
    EXPECT_EQ(f.error, ENOSPC);
    EXPECT_EQ(message_of(f), "write failed on output file: No space left on device");
}

// A pipe is read to its end, in order, and one longer than what may be kept is refused.
TEST(file_io, a_pipe_is_read_whole_or_refused_past_what_is_kept)
{
    const bytes data = text_of(300000);
    // The refused stream may close its end before the writer is done.
    std::signal(SIGPIPE, SIG_IGN);
    for (const std::size_t keep : {std::size_t{300000}, std::size_t{299999}}) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        std::thread writer([&] {
            write_all(p[1], data.data(), data.size());
            close(p[1]);
        });
        stream_contents got;
        const failure f = read_stream(p[0], keep, 1000, got);
        close(p[0]);
        writer.join();
        if (keep == data.size()) {
            ASSERT_FALSE(f) << message_of(f);
            EXPECT_EQ(bytes(got.data, got.data + got.kept), data);
        } else {
            EXPECT_EQ(f.what, failed::input_too_large);
        }
    }
}

}  // namespace
