// SPDX-License-Identifier: MIT
// What both programs leave on disk when a run fails, is interrupted, or writes somewhere other
// than a plain new file: every existing file keeps its content, and no new file is left behind.
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

process_result trovik(const temp_dir& dir, std::vector<std::string> args, const process_options& options = {})
{
    args.insert(args.begin(), TROVIK_BINARY);
    return run_process(args, dir.path, options);
}

process_result trovik_pack(const temp_dir& dir, std::vector<std::string> args, const process_options& options = {})
{
    args.insert(args.begin(), TROVIK_PACK_BINARY);
    return run_process(args, dir.path, options);
}

void limit_file_size(rlim_t bytes)
{
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_FSIZE, &limit);
}

const bytes old_content = {'o', 'l', 'd', '\n'};
const std::size_t big = std::size_t{4} << 20;

// A write that fails part-way (a file-size limit, the default action for SIGXFSZ) leaves the
// file it would replace as it was.
struct failed_write_case {
    const char* name;
    bool pack;           // trovik-pack, else trovik
    const char* output;  // the output's name; "in" is the input itself
};

class failed_write : public testing::TestWithParam<failed_write_case> {};

TEST_P(failed_write, keeps_the_existing_file_and_leaves_no_new_one)
{
    const failed_write_case& c = GetParam();
    if (!c.pack && std::string(c.output) == "in")
        SKIP_WITHOUT_LINUX_CALLS("the input written in place is checked through a copy, which meets the limit first");
    temp_dir dir;
    const bytes input = c.pack ? noise_of(big) : packed_literals(text_of(big));
    write_file(dir.file("in"), input);
    if (std::string(c.output) != "in")
        write_file(dir.file(c.output), old_content);
    const process_options limited{[] { limit_file_size(1 << 20); }, {}};
    const std::vector<std::string> args = {"/i:in", std::string("/o:") + c.output, "/l:1"};
    const process_result r = c.pack ? trovik_pack(dir, args, limited) : trovik(dir, {args[0], args[1]}, limited);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "write failed on output file: File too large\n");
    EXPECT_EQ(read_file(dir.file("in")), input);
    if (std::string(c.output) != "in") {
        EXPECT_EQ(read_file(dir.file(c.output)), old_content);
    }
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(runs, failed_write,
                         testing::Values(failed_write_case{"unpack_over_a_file", false, "out"},
                                         failed_write_case{"unpack_in_place", false, "in"},
                                         failed_write_case{"pack_over_a_file", true, "out"},
                                         failed_write_case{"pack_in_place", true, "in"}),
                         [](const testing::TestParamInfo<failed_write_case>& info) { return std::string(info.param.name); });

TEST(interrupted_run, removes_its_new_file_and_keeps_the_old_one)
{
    SKIP_WITHOUT_LINUX_CALLS("an old file is replaced by a new one only where its extended attributes can be copied");
    temp_dir dir;
    write_file(dir.file("z.pak"), packed_zeros(std::size_t{1020} << 18));  // 255 MiB unpacked
    // Every signal that ends a process and can be caught, over an old file and on a new name.
    // A fault's signal sent by kill too; no core file is written.
    const process_options no_core{[] {
                                      const rlimit none{0, 0};
                                      setrlimit(RLIMIT_CORE, &none);
                                  },
                                  {}};
    std::vector<int> signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};
#ifndef UNDER_ASAN
    // Under the address sanitizer these are its own: it reports them and exits.
#ifndef TROVIK_TEST_EMULATOR
    // qemu-user does not hand these to the program reliably when kill sends them: the run may
    // end without its handler having run, as qemu takes them for faults of its own.
    signals.insert(signals.end(), {SIGSEGV, SIGBUS});
#endif
    signals.push_back(SIGABRT);
#endif
    for (const int signal : signals) {
        for (const bool existing : {true, false}) {
            unlink(dir.file("out").c_str());
            if (existing)
                write_file(dir.file("out"), old_content);
            running_process p = start_process({TROVIK_BINARY, "/i:z.pak", "/o:out"}, dir.path, no_core);
            // The signal goes once the new file exists, while the output is being written.
            while (existing ? temp_files(dir).empty() : !file_exists(dir.file("out")))
                ASSERT_EQ(waitpid(p.pid, nullptr, WNOHANG), 0) << "the run ended before its new file appeared";
            kill(p.pid, signal);
            const process_result r = finish_process(p);
            EXPECT_EQ(r.signal, signal);
            if (existing) {
                EXPECT_EQ(read_file(dir.file("out")), old_content) << signal;
            } else {
                EXPECT_FALSE(file_exists(dir.file("out"))) << signal;
            }
            EXPECT_EQ(temp_files(dir), std::vector<std::string>{}) << signal;
        }
    }
}

TEST(broken_pipe, is_a_failed_write)
{
    temp_dir dir;
    write_file(dir.file("a.pak"), packed_literals(text_of(1 << 20)));
    write_file(dir.file("a.txt"), text_of(1 << 20));
    // Standard output is a pipe whose reader is gone.
    const auto broken_stdout = [] {
        int p[2];
        if (pipe(p) == 0) {
            close(p[0]);
            dup2(p[1], STDOUT_FILENO);
        }
    };
    const process_result unpack = trovik(dir, {"/i:a.pak", "/o:/dev/stdout"}, {broken_stdout, {}});
    EXPECT_EQ(unpack.signal, 0);
    EXPECT_EQ(unpack.status, 255);
    EXPECT_EQ(unpack.err, "write failed on output file: Broken pipe\n");
    const process_result pack = trovik_pack(dir, {"/i:a.txt", "/o:/dev/stdout"}, {broken_stdout, {}});
    EXPECT_EQ(pack.signal, 0);
    EXPECT_EQ(pack.status, 255);
    EXPECT_EQ(pack.err, "write failed on output file: Broken pipe\n");
}

TEST(pipe_input, is_read_to_its_end_by_both_programs)
{
    temp_dir dir;
    const bytes data = text_of(300000);
    const process_result pack = trovik_pack(dir, {"/i:/dev/stdin", "/o:p.pak"}, {{}, std::string(data.begin(), data.end())});
    ASSERT_EQ(pack.status, 0) << pack.err;
    const bytes packed = read_file(dir.file("p.pak"));
    EXPECT_LT(packed.size(), data.size());

    const process_result unpack =
        trovik(dir, {"/i:/dev/stdin", "/o:back"}, {{}, std::string(packed.begin(), packed.end())});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
    EXPECT_EQ(read_file(dir.file("back")), data);

    // The stream went to an unnamed file in TMPDIR, which leaves nothing there; one that cannot
    // be written there is a failure of its own, and no output is made.
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    const std::string tmp = dir.file("tmp");
    const std::string packed_text(packed.begin(), packed.end());
    const process_result spooled = trovik(dir, {"/i:/dev/stdin", "/o:again"}, {[tmp] { setenv("TMPDIR", tmp.c_str(), 1); }, packed_text});
    ASSERT_EQ(spooled.status, 0) << spooled.err;
    EXPECT_EQ(read_file(dir.file("again")), data);
    EXPECT_EQ(list_dir(tmp), std::vector<std::string>{});
    const process_result limited = trovik(dir, {"/i:/dev/stdin", "/o:limited"}, {[tmp] {
                                              setenv("TMPDIR", tmp.c_str(), 1);
                                              limit_file_size(4096);
                                          },
                                          packed_text});
    EXPECT_EQ(limited.status, 255);
    EXPECT_EQ(limited.err, "write failed on temporary file: File too large\n");
    EXPECT_FALSE(file_exists(dir.file("limited")));

    // A stream too short for the trailer is refused for what it is.
    const process_result short_stream = trovik(dir, {"/i:/dev/stdin", "/o:short"}, {{}, std::string(10, 'x')});
    EXPECT_EQ(short_stream.status, 255);
    EXPECT_EQ(short_stream.err, "packed file too short for its 64-byte trailer\n");
    EXPECT_FALSE(file_exists(dir.file("short")));
}

// Outputs that are not a plain file of one name: the bytes reach the file the name leads to,
// and what else is there stays.
TEST(output_kinds, symlink_hard_link_and_mode_are_kept)
{
    temp_dir dir;
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("target"), old_content);
    ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    // A relative link in a subdirectory leads from the link's own directory.
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    write_file(dir.file("sub/near"), old_content);
    write_file(dir.file("near"), old_content);
    ASSERT_EQ(symlink("near", dir.file("sub/link").c_str()), 0);
    write_file(dir.file("one"), old_content);
    ASSERT_EQ(link(dir.file("one").c_str(), dir.file("two").c_str()), 0);
    write_file(dir.file("private"), old_content);
    ASSERT_EQ(chmod(dir.file("private").c_str(), 0600), 0);

    for (const char* name : {"link", "one", "private", "sub/link"})
        ASSERT_EQ(trovik(dir, {"/i:a.pak", std::string("/o:") + name}).status, 0) << name;

    struct stat status {};
    ASSERT_EQ(lstat(dir.file("link").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(read_file(dir.file("target")), data);
    EXPECT_EQ(read_file(dir.file("sub/near")), data);
    EXPECT_EQ(read_file(dir.file("near")), old_content);
    EXPECT_EQ(list_dir(dir.file("sub")), (std::vector<std::string>{"link", "near"}));
    EXPECT_EQ(read_file(dir.file("one")), data);
    EXPECT_EQ(read_file(dir.file("two")), data);
    struct stat one {}, two {};
    ASSERT_EQ(stat(dir.file("one").c_str(), &one), 0);
    ASSERT_EQ(stat(dir.file("two").c_str(), &two), 0);
    EXPECT_EQ(one.st_ino, two.st_ino);
    ASSERT_EQ(stat(dir.file("private").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(dir.file("private")), data);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

TEST(output_kinds, a_directory_that_cannot_take_a_new_file_gets_the_bytes_in_place)
{
    temp_dir dir;
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    mkdir(dir.file("locked").c_str(), 0755);
    write_file(dir.file("locked/out"), old_content);
    chmod(dir.file("locked").c_str(), 0555);
    // Root may create files in any directory: as root, the runs are an ordinary user's.
    process_options options;
    if (geteuid() == 0) {
        chmod(dir.path.c_str(), 0755);
        ASSERT_EQ(chown(dir.file("locked/out").c_str(), ordinary_uid, ordinary_gid), 0);
        options.in_child = as_user(ordinary_uid, ordinary_gid);
    }
    EXPECT_EQ(trovik(dir, {"/i:a.pak", "/o:locked/out"}, options).status, 0);
    EXPECT_EQ(read_file(dir.file("locked/out")), data);
    // A new name there fails as the open of any new file would.
    const process_result r = trovik(dir, {"/i:a.pak", "/o:locked/new"}, options);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "open failed on output file: Permission denied\n");
    EXPECT_EQ(list_dir(dir.file("locked")), std::vector<std::string>{"out"});
}

TEST(sparse_input, reads_only_what_the_block_can_use)
{
    temp_dir dir;
    // "HELLOWORLD" as a 19-byte block at offset 0, then zeros to 8 GiB, the last 64 the trailer.
    const bytes block = make_block(10, {lit('H'), lit('E'), lit('L'), lit('L'), lit('O'), lit('W'), lit('O'),
                                        lit('R'), lit('L'), lit('D')});
    write_file(dir.file("s.pak"), block);
    ASSERT_EQ(truncate(dir.file("s.pak").c_str(), std::int64_t{8} << 30), 0);
    const process_result r = trovik(dir, {"/i:s.pak", "/o:s.out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("s.out")), bytes({'H', 'E', 'L', 'L', 'O', 'W', 'O', 'R', 'L', 'D'}));
    // The trailer, the header and the block's 20 usable bytes, beside what loading the program
    // reads; the file's 8 GiB never pass.
    EXPECT_LT(r.bytes_read, 1u << 20);
    EXPECT_LT(r.peak_kib, 64 << 10);
}

TEST(out_of_memory, is_a_message)
{
    SKIP_UNDER_EMULATOR("an address-space limit (RLIMIT_AS) bounds qemu's own mappings, not the program's");
#ifdef UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
    // trovik-pack's memory no longer grows with the input, so no one limit is sure to be too
    // small for it and large enough to start it: at every limit from just above what starting it
    // takes, a run ends packed, or with the message and the old content whole.
    temp_dir dir;
    write_file(dir.file("in"), text_of(std::size_t{3} << 20));
    int refused = 0;
    for (std::size_t mib = 4; mib <= 40; mib += 2) {
        write_file(dir.file("in.pak"), old_content);
        const auto small_memory = [mib] {
            const rlimit limit{mib << 20, mib << 20};
            setrlimit(RLIMIT_AS, &limit);
        };
        const process_result r = trovik_pack(dir, {"/i:in", "/o:in.pak", "-1", "/j:4"}, {small_memory, {}});
        EXPECT_EQ(r.signal, 0) << mib;
        EXPECT_TRUE(temp_files(dir).empty()) << mib;
        if (r.status == 0) {
            EXPECT_GT(read_file(dir.file("in.pak")).size(), 1000u) << mib;
            continue;
        }
        ++refused;
        EXPECT_EQ(r.status, 255) << mib;
        EXPECT_EQ(r.err, "out of memory\n") << mib;
        EXPECT_EQ(read_file(dir.file("in.pak")), old_content) << mib;
    }
    EXPECT_GT(refused, 0);
#endif
}

TEST(pack_default_name, sits_beside_the_input_and_never_replaces_it)
{
    temp_dir dir;
    mkdir(dir.file("my.dir").c_str(), 0755);
    write_file(dir.file("my.dir/game.txt"), text_of(1000));
    ASSERT_EQ(trovik_pack(dir, {"/i:my.dir/game.txt"}).status, 0);
    EXPECT_EQ(list_dir(dir.file("my.dir")), (std::vector<std::string>{"game.pak", "game.txt"}));
    EXPECT_FALSE(file_exists(dir.file("my.pak")));

    // x.pak would pack to x.pak: refused, unless /o: asks for it.
    write_file(dir.file("x.pak"), text_of(1000));
    const process_result r = trovik_pack(dir, {"/i:x.pak"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "output file would replace the input file: x.pak\n");
    EXPECT_EQ(read_file(dir.file("x.pak")), text_of(1000));
    EXPECT_EQ(trovik_pack(dir, {"/i:x.pak", "/o:x.pak"}).status, 0);
    EXPECT_EQ(trovik(dir, {"/i:x.pak", "/o:back"}).status, 0);
    EXPECT_EQ(read_file(dir.file("back")), text_of(1000));
}

TEST(closed_standard_descriptors, are_never_taken_by_a_file)
{
    temp_dir dir;
    const bytes data = text_of(1 << 20);
    write_file(dir.file("a.pak"), packed_literals(data));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const process_options closed{[] {
                                     close(STDIN_FILENO);
                                     close(STDOUT_FILENO);
                                     close(STDERR_FILENO);
                                 },
                                 {}};
    running_process p = start_process({TROVIK_BINARY, "/i:a.pak", "/o:fifo"}, dir.path, closed);
    // The open meets the program's; while the program writes, its descriptors 0 to 2 are seen.
    const int fifo = open(dir.file("fifo").c_str(), O_RDONLY);
    ASSERT_GE(fifo, 0);
    for (int fd = 0; fd <= 2; ++fd) {
        char target[256] = {};
        const std::string path = "/proc/" + std::to_string(p.pid) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(path.c_str(), target, sizeof target - 1), 0) << fd;
        EXPECT_STREQ(target, "/dev/null") << fd;
    }
    bytes got;
    std::uint8_t chunk[65536];
    for (ssize_t n; (n = read(fifo, chunk, sizeof chunk)) > 0;)
        got.insert(got.end(), chunk, chunk + n);
    close(fifo);
    const process_result r = finish_process(p);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(got, data);
}

}  // namespace
