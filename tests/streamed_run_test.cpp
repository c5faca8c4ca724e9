// SPDX-License-Identifier: MIT
// trovik writes its output a chunk at a time as it decodes: the bytes are exact across chunks,
// memory stays bounded whatever the output's size, and a fault found late in the stream still
// changes no file and is the one reported.
#include "corpus.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <trovik/trovik.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

process_result trovik(const temp_dir& dir, std::vector<std::string> args, const process_options& options = {})
{
    args.insert(args.begin(), TROVIK_BINARY);
    return run_process(args, dir.path, options);
}

const bytes old_content = {'o', 'l', 'd', '\n'};

// 8 MiB wanted, but the tokens (and the trailer read as tokens) run out after about 6 MiB, in
// the fourth chunk of output: the fault is found long after the first bytes were decoded.
struct late_fault {
    bytes file;
    std::string err;
    late_fault()
    {
        std::vector<token> tokens;
        for (std::uint8_t b : text_of(6 << 20))
            tokens.push_back(lit(b));
        file = make_file({}, make_block(8 << 20, tokens));
        err = "packed data ends before the unpacked size is reached at byte " + std::to_string(file.size()) + "\n";
    }
};

TEST(streamed_run, a_late_fault_changes_no_file)
{
    const late_fault bad;
    temp_dir dir;
    write_file(dir.file("bad.pak"), bad.file);
    write_file(dir.file("plain"), old_content);
    write_file(dir.file("linked"), old_content);
    ASSERT_EQ(link(dir.file("linked").c_str(), dir.file("other_name").c_str()), 0);
    // A new file renamed into place, a file written straight (two names), and the input itself.
    for (const char* output : {"plain", "linked", "bad.pak"}) {
        const process_result r = trovik(dir, {"/i:bad.pak", std::string("/o:") + output});
        EXPECT_EQ(r.status, 255) << output;
        EXPECT_EQ(r.err, bad.err) << output;
    }
    EXPECT_EQ(read_file(dir.file("plain")), old_content);
    EXPECT_EQ(read_file(dir.file("linked")), old_content);
    EXPECT_EQ(read_file(dir.file("other_name")), old_content);
    EXPECT_EQ(read_file(dir.file("bad.pak")), bad.file);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

TEST(streamed_run, a_fault_of_the_data_is_reported_before_a_failed_open_or_write)
{
    const late_fault bad;
    temp_dir dir;
    write_file(dir.file("bad.pak"), bad.file);
    const process_result no_folder = trovik(dir, {"/i:bad.pak", "/o:missing/out"});
    EXPECT_EQ(no_folder.status, 255);
    EXPECT_EQ(no_folder.err, bad.err);

    // The file-size limit stops the writes in the first chunk; the decoding goes on to the fault.
    write_file(dir.file("out"), old_content);
    const process_result limited = trovik(dir, {"/i:bad.pak", "/o:out"}, {[] {
                                              const rlimit limit{1 << 20, 1 << 20};
                                              setrlimit(RLIMIT_FSIZE, &limit);
                                          },
                                          {}});
    EXPECT_EQ(limited.status, 255);
    EXPECT_EQ(limited.err, bad.err);
    EXPECT_EQ(read_file(dir.file("out")), old_content);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

TEST(streamed_run, outputs_of_many_chunks_are_exact)
{
    temp_dir dir;
    const bytes data = make_corpus("prose", 9 << 20);
    write_file(dir.file("data"), data);
    ASSERT_EQ(run_process({TROVIK_PACK_BINARY, "/i:data", "/o:data.pak"}, dir.path).status, 0);
    write_file(dir.file("linked"), old_content);
    ASSERT_EQ(link(dir.file("linked").c_str(), dir.file("other_name").c_str()), 0);
    for (const char* output : {"new", "linked"}) {
        const process_result r = trovik(dir, {"/i:data.pak", std::string("/o:") + output});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(read_file(dir.file("new")), data);
    EXPECT_EQ(read_file(dir.file("other_name")), data);
    // In place, also where the packed file has a second name and so is written straight: the
    // block is read whole before the file is emptied.
    ASSERT_EQ(link(dir.file("data.pak").c_str(), dir.file("second.pak").c_str()), 0);
    ASSERT_EQ(trovik(dir, {"/i:second.pak", "/o:second.pak"}).status, 0);
    EXPECT_EQ(read_file(dir.file("data.pak")), data);
    ASSERT_EQ(run_process({TROVIK_PACK_BINARY, "/i:data", "/o:data.pak"}, dir.path).status, 0);
    ASSERT_EQ(trovik(dir, {"/i:data.pak", "/o:data.pak"}).status, 0);
    EXPECT_EQ(read_file(dir.file("data.pak")), data);
}

// The block is read through a bounded window and the output written through two: memory stays
// the same whatever the sizes, for a large packed file and for a sparse one whose block claims
// the largest size.
TEST(streamed_run, memory_stays_the_same_whatever_the_size)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer's own memory hides the run's";
#else
    temp_dir dir;
    const std::size_t size = std::size_t{1020} << 19;  // 510 MiB of zeros from a 32 MiB file
    write_file(dir.file("z.pak"), packed_zeros(size));
    const process_result r = trovik(dir, {"/i:z.pak", "/o:z"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat status {};
    ASSERT_EQ(stat(dir.file("z").c_str(), &status), 0);
    EXPECT_EQ(static_cast<std::size_t>(status.st_size), size);
    EXPECT_EQ(read_file(dir.file("z")), bytes(size, 0));
    EXPECT_LT(r.peak_kib, 40 << 10);

    // 3 GiB, nearly all a hole: a header claiming 2^31 - 1 bytes, then zeros, which are
    // control words of literals and zero literals, then the trailer. Its output goes to
    // /dev/null, which keeps nothing: the checking pass alone.
    const int fd = open(dir.file("sparse.pak").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::uint64_t length = std::uint64_t{3} << 30;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    const std::uint8_t header[4] = {0xFF, 0xFF, 0xFF, 0x7F};
    ASSERT_EQ(pwrite(fd, header, 4, 0), 4);
    close(fd);
    const process_result sparse = trovik(dir, {"/i:sparse.pak", "/o:/dev/null"});
    EXPECT_EQ(sparse.status, 0) << sparse.err;
    EXPECT_LT(sparse.peak_kib, 40 << 10);
    // One pass over what the block can use, and its first piece once more for the header.
    EXPECT_LT(sparse.bytes_read, trovik_block_reach(TROVIK_LARGEST_SIZE) + (4 << 20));
#endif
}

// A stream (a pipe) is kept in TMPDIR only as far as its block can reach, whatever its length
// and however its reads fall across that bound: under a file-size limit of 256 KiB, 8 MiB of
// stream with the block at its start unpack whole. A block at the last offset a trailer can
// give is found too (what its leading bytes claim as headers is kept there).
TEST(piped_input, is_kept_only_as_far_as_its_block_reaches)
{
    temp_dir dir;
    // Zeros read as a header claim nothing, so none widens what is kept but the real header.
    const bytes data(1000, 0);
    const bytes block = make_block(1000, std::vector<token>(1000, lit(0)));
    bytes at_start = block;
    at_start.resize(at_start.size() + (std::size_t{8} << 20), 0);
    at_start.resize(at_start.size() + 64, 0);  // a trailer: the block at offset 0
    bytes at_end = make_file(bytes(65535, 0), block);
    at_end.insert(at_end.end() - 64, std::size_t{8} << 20, 0);
    const process_options limited{[] {
                                      const rlimit l{256 << 10, 256 << 10};
                                      setrlimit(RLIMIT_FSIZE, &l);
                                  },
                                  {}};
    for (const bytes* stream : {&at_start, &at_end}) {
        unlink(dir.file("out").c_str());
        // A pipe of 1 MiB, full before the run reads it: its first read takes 1 MiB at once,
        // far across what is kept.
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
        ASSERT_EQ(write(p[1], stream->data(), 1 << 20), 1 << 20);
        running_process run = start_process({TROVIK_BINARY, "/i:/dev/stdin", "/o:out"}, dir.path,
                                            stream == &at_start ? limited : process_options{}, p[0]);
        close(p[0]);
        // A run that ended early closes the pipe: the write fails (EPIPE) and the feed stops.
        const auto old_action = std::signal(SIGPIPE, SIG_IGN);
        for (std::size_t at = 1 << 20; at < stream->size();) {
            const ssize_t n = write(p[1], stream->data() + at, stream->size() - at);
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        std::signal(SIGPIPE, old_action);
        close(p[1]);
        const process_result r = finish_process(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.file("out")), data);
    }
}

// The unnamed file for a stream is made in TMPDIR when it is set, and a stream's last piece
// that comes late is waited for.
TEST(piped_input, goes_to_tmpdir_and_waits_for_its_end)
{
    temp_dir dir;
    const bytes data = text_of(200000);
    const bytes packed = packed_literals(data);
    process_options nowhere{[] { setenv("TMPDIR", "/nonexistent", 1); }, std::string(packed.begin(), packed.end())};
    const process_result refused = trovik(dir, {"/i:/dev/stdin", "/o:out"}, nowhere);
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, "open failed on temporary file: No such file or directory\n");
    EXPECT_FALSE(file_exists(dir.file("out")));

    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    running_process run = start_process({TROVIK_BINARY, "/i:/dev/stdin", "/o:out"}, dir.path, {}, p[0]);
    close(p[0]);
    ASSERT_EQ(write(p[1], packed.data(), packed.size() - 10), static_cast<ssize_t>(packed.size() - 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(write(p[1], packed.data() + packed.size() - 10, 10), 10);
    close(p[1]);
    const process_result late = finish_process(run);
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(read_file(dir.file("out")), data);
}

// A block too short for its header is refused before the output is opened: a FIFO with no
// reader is never waited on.
TEST(piped_input, a_block_too_short_never_opens_a_fifo)
{
    temp_dir dir;
    bytes file(64, 0);
    file[0] = 61;  // the block: the last 3 bytes
    write_file(dir.file("short.pak"), file);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const process_result r = trovik(dir, {"/i:short.pak", "/o:fifo"}, {[] { alarm(10); }, {}});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "packed block too short for its header\n");
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"fifo", "short.pak"}));
}

// A file that shows size 0 but has content (/proc/self/environ) is read to its end.
TEST(piped_input, a_file_of_size_zero_is_read_to_its_end)
{
    temp_dir dir;
    const std::string big(100000, 'x');
    const process_options with_big{[big] { setenv("BIG", big.c_str(), 1); }, {}};
    const process_result pack = run_process({TROVIK_PACK_BINARY, "/i:/proc/self/environ", "/o:env.pak"}, dir.path, with_big);
    ASSERT_EQ(pack.status, 0) << pack.err;
    ASSERT_EQ(trovik(dir, {"/i:env.pak", "/o:env"}).status, 0);
    const bytes env = read_file(dir.file("env"));
    const std::string text(env.begin(), env.end());
    EXPECT_NE(text.find(std::string("BIG=") + big + '\0'), std::string::npos);
    EXPECT_EQ(env.back(), 0);
}

// A 2 GiB sparse file whose block is at fault at byte 9 is answered from its first bytes.
TEST(piped_input, a_large_sparse_file_with_an_early_fault_answers_at_once)
{
    temp_dir dir;
    const std::string name = dir.file("sparse.pak");
    write_file(name, make_block(100, {lit('a'), cp(0, 5, 3)}));
    ASSERT_EQ(truncate(name.c_str(), std::int64_t{2} << 30), 0);  // the trailer: zeros, offset 0
    const process_result r = trovik(dir, {"/i:sparse.pak", "/o:out"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "copy reaches before the start of the unpacked data at byte 9\n");
    EXPECT_LT(r.bytes_read, std::uint64_t{1} << 20);
    EXPECT_FALSE(file_exists(dir.file("out")));
}

}  // namespace

namespace {

// A block at the last offset a trailer can give (65,535) is kept whole from a pipe, however
// large it is: the headers that its leading bytes and its own first bytes make at the offsets
// just before it claim sizes past the largest, which keep nothing.
TEST(piped_input, a_block_at_the_last_offset_is_kept_whole)
{
    temp_dir dir;
    constexpr std::size_t size = 1020 * 8257;  // 0x8082fc: each of its three low bytes 0x80 or more
    const bytes zeros = packed_zeros(size);
    const bytes stream = make_file(bytes(65535, 0), bytes(zeros.begin(), zeros.end() - 64));
    const process_result r =
        trovik(dir, {"/i:/dev/stdin", "/o:out"}, {{}, std::string(stream.begin(), stream.end())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("out")), bytes(size, 0));
}

// A file that shows size 0 but has content, another process's /proc/PID/environ here (its
// environment made to be a packed file), is read to its end by trovik and trovik-info.
TEST(piped_input, a_proc_file_of_size_zero_is_unpacked_and_checked)
{
    temp_dir dir;
    const bytes data = text_of(3000);
    const bytes packed = packed_literals(data);  // its trailer ends in a zero byte, as environ does
    ASSERT_EQ(packed.back(), 0);
    // The environment's strings are the packed bytes between their zeros.
    std::vector<std::string> strings(1);
    for (std::size_t i = 0; i + 1 < packed.size(); ++i) {
        if (packed[i] == 0)
            strings.emplace_back();
        else
            strings.back() += static_cast<char>(packed[i]);
    }
    std::vector<char*> environment;
    for (std::string& s : strings)
        environment.push_back(s.data());
    environment.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        char sleep_name[] = "sleep", seconds[] = "30";
        char* const argv[] = {sleep_name, seconds, nullptr};
        execve("/bin/sleep", argv, environment.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string name = "/proc/" + std::to_string(pid) + "/environ";
    // The environment is there once the new program runs; the file is read to its end, as its
    // size says nothing.
    const auto environ_of = [&name] {
        std::ifstream in(name, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (int i = 0; i < 200 && environ_of() != packed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(environ_of(), packed);
    struct stat status {};
    EXPECT_EQ(stat(name.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    const process_result r = trovik(dir, {"/i:" + name, "/o:out"});
    const process_result info = run_process({TROVIK_INFO_BINARY, "--json", name}, dir.path);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("out")), data);
    EXPECT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("\"status\":\"ok\""), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"unpacked_size\":3000,"), std::string::npos) << info.out;
}

}  // namespace
