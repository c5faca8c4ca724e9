// SPDX-License-Identifier: MIT
// trovik-pack on the streaming pack: every kind of input and output gives trovik_pack's bytes,
// a failed or interrupted run leaves the output as it was, and what a terminal is shown (through
// a pseudo-terminal).
#include "pack_display.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <trovik/trovik.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

namespace {

process_result pack(const temp_dir& dir, std::vector<std::string> args, const process_options& options = {})
{
    args.insert(args.begin(), TROVIK_PACK_BINARY);
    return run_process(args, dir.path, options);
}

bytes library_pack(const bytes& data, int level, const bytes& tmpl = {})
{
    trovik_pack_params p = TROVIK_PACK_PARAMS_INIT;
    p.level = level;
    p.threads = 1;
    if (!tmpl.empty()) {
        p.template_file = tmpl.data();
        p.template_size = tmpl.size();
    }
    bytes out(trovik_pack_file_bound(data.size(), tmpl.size()));
    std::size_t size = 0;
    EXPECT_EQ(trovik_pack(data.data(), data.size(), &p, out.data(), out.size(), &size), TROVIK_OK);
    out.resize(size);
    return out;
}

// Several segments at every level: text, then noise.
bytes sample()
{
    bytes data = text_of(2500000);
    const bytes noise = noise_of(300001);
    data.insert(data.end(), noise.begin(), noise.end());
    return data;
}

TEST(pack_stream_run, every_input_and_output_gives_the_librarys_bytes)
{
    temp_dir dir;
    const bytes data = sample();
    write_file(dir.file("in.txt"), data);
    const bytes tmpl = make_file(bytes(100, 'T'), packed_literals(bytes(5, 'x')), 0x77);
    write_file(dir.file("t.pak"), tmpl);
    process_options piped_input;
    piped_input.input = std::string(data.begin(), data.end());
    const process_options& piped = piped_input;
    for (int level : {1, 6})
        for (const char* threads : {"/j:1", "/j:3"}) {
            const std::string l = "-" + std::to_string(level), what = l + " " + threads;
            const bytes expected = library_pack(data, level);
            // A file and a pipe, each into a new name and over an existing file.
            for (const process_options* options : {static_cast<const process_options*>(nullptr), &piped}) {
                const std::string in = options == nullptr ? "/i:in.txt" : "/i:/dev/stdin";
                std::remove(dir.file("new.pak").c_str());
                write_file(dir.file("old.pak"), bytes(7000000, 'o'));
                for (const char* out : {"/o:new.pak", "/o:old.pak"}) {
                    const process_result r = pack(dir, {in, out, l, threads}, options ? *options : process_options{});
                    ASSERT_EQ(r.status, 0) << what << " " << in << " " << out << r.err;
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(read_file(dir.file(std::string(out + 3))), expected) << what << " " << in << " " << out;
                    // The room reserved beside the old file is given back.
                    struct stat s {};
                    ASSERT_EQ(stat(dir.file(std::string(out + 3)).c_str(), &s), 0);
                    EXPECT_LE(static_cast<std::uint64_t>(s.st_blocks) * 512, expected.size() + 65536) << what << out;
                }
                // Standard output, a file written straight (through the unnamed file).
                const process_result r = pack(dir, {in, "/o:/dev/stdout", l, threads}, options ? *options : process_options{});
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(bytes(r.out.begin(), r.out.end()), expected) << what << " " << in;
            }
            const process_result r = pack(dir, {"/i:/dev/stdin", "/o:kept.pak", "/t:t.pak", l, threads}, piped);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir.file("kept.pak")), library_pack(data, level, tmpl)) << what;
        }
    EXPECT_TRUE(temp_files(dir).empty());
}

TEST(pack_stream_run, a_failed_read_leaves_the_old_file_and_no_debris)
{
    temp_dir dir;
    const bytes old(5000, 'o');
    write_file(dir.file("old.pak"), old);
    const process_result r = pack(dir, {"/i:.", "/o:old.pak"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "read failed on input file: Is a directory\n");
    EXPECT_EQ(read_file(dir.file("old.pak")), old);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"old.pak"});
}

// A write of a packed segment that fails part-way (a file-size limit below the packed size)
// ends the run with the write's message, and the new name or the new file is gone.
TEST(pack_stream_run, a_failed_write_into_the_new_file_leaves_no_output)
{
    temp_dir dir;
    write_file(dir.file("in.txt"), sample());
    const bytes old(3000, 'o');
    write_file(dir.file("old.pak"), old);
    process_options limited;
    limited.in_child = [] {
        const rlimit limit{200000, 200000};
        setrlimit(RLIMIT_FSIZE, &limit);
    };
    for (const char* out : {"/o:new.pak", "/o:old.pak"}) {
        const process_result r = pack(dir, {"/i:in.txt", out, "-1", "/j:2"}, limited);
        EXPECT_EQ(r.status, 255) << out;
        EXPECT_EQ(r.err, "write failed on output file: File too large\n") << out;
        EXPECT_FALSE(file_exists(dir.file("new.pak")));
        EXPECT_EQ(read_file(dir.file("old.pak")), old);
        EXPECT_TRUE(temp_files(dir).empty());
    }
}

// The output is open, and being written, while a FIFO's writer holds the input open: SIGTERM
// then removes the new name, or the new file beside an old one.
TEST(pack_stream_run, a_signal_while_the_input_comes_leaves_no_output)
{
    temp_dir dir;
    ASSERT_EQ(mkfifo(dir.file("in").c_str(), 0600), 0);
    const bytes old(3000, 'o');
    write_file(dir.file("old.pak"), old);
    const bytes data = sample();
    for (const char* out : {"/o:new.pak", "/o:old.pak"}) {
        running_process p = start_process({TROVIK_PACK_BINARY, "/i:in", out, "-1", "/j:2"}, dir.path);
        const int fifo = open(dir.file("in").c_str(), O_WRONLY);
        ASSERT_GE(fifo, 0);
        ASSERT_EQ(write(fifo, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // Packed segments have reached the output by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (std::string(out) == "/o:new.pak") {
            EXPECT_TRUE(file_exists(dir.file("new.pak")));
        } else if (linux_calls) {
            EXPECT_EQ(temp_files(dir).size(), 1u);  // the new file beside the old one
        }
        kill(p.pid, SIGTERM);
        const process_result r = finish_process(p);
        close(fifo);
        EXPECT_EQ(r.signal, SIGTERM) << out << r.err;
        EXPECT_FALSE(file_exists(dir.file("new.pak")));
        EXPECT_EQ(read_file(dir.file("old.pak")), old);
        EXPECT_TRUE(temp_files(dir).empty());
    }
    SKIP_WITHOUT_LINUX_CALLS("the new file beside the old one was not looked for: an old file is replaced by a new "
                             "one only where its extended attributes can be copied");
}

TEST(pack_display, the_lines_shown)
{
    const std::uint64_t mib = 1 << 20;
    const std::uint64_t done = 27 * mib + 53 * mib / 100;  // 43.02 %
    EXPECT_EQ(progress_text(done, 64 * mib, static_cast<double>(done) / 86.7e6), " 43%  27.5 of 64.0 MiB  86.7 MB/s");
    EXPECT_EQ(progress_text(700, 1000, 1.0), " 70%  700 of 1000 B  0.0 MB/s");
    EXPECT_EQ(progress_text(3 * mib, TROVIK_SIZE_UNKNOWN, 0.5), "3.0 MiB  6.3 MB/s");
    EXPECT_EQ(summary_text("a.txt", 64 * mib, 21915237, 0.74), "a.txt: 64.0 MiB => 20.9 MiB (32.7 %) in 0.74 s");
    EXPECT_EQ(summary_text("e", 0, 68, 0.001), "e: 0 B => 68 B in 0.00 s");
    EXPECT_EQ(size_text(1023), "1023 B");
    EXPECT_EQ(size_text(1024), "1.0 KiB");
    EXPECT_EQ(size_text(2147483647), "2.0 GiB");
}

// What a run writes on a terminal: the bytes read from a pseudo-terminal's master while the run
// has its standard error on the other side, and standard output in a file.
struct terminal_run {
    int status = -1;
    std::string seen, out;
};

terminal_run on_terminal(const temp_dir& dir, std::vector<std::string> args)
{
    args.insert(args.begin(), TROVIK_PACK_BINARY);
    terminal_run run;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        const int out = open((dir.path + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (chdir(dir.path.c_str()) != 0 || out < 0 || dup2(out, 1) < 0)
            _exit(121);
        exec_program(args);
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)  // EIO once the child's side is closed
            break;
        run.seen.append(buffer, static_cast<std::size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const bytes out = read_file(dir.path + "/stdout");
    run.out.assign(out.begin(), out.end());
    return run;
}

TEST(pack_display, a_terminal_sees_the_summary_and_q_silences_it)
{
    temp_dir dir;
    write_file(dir.file("a.txt"), text_of(300000));
    terminal_run run = on_terminal(dir, {"/i:a.txt"});
    EXPECT_EQ(run.status, 0);
    const std::regex summary(R"(a\.txt: 293\.0 KiB => [0-9]+\.[0-9] KiB \([0-9]+\.[0-9] %\) in [0-9]+\.[0-9][0-9] s\r\n)");
    EXPECT_TRUE(std::regex_match(run.seen, summary)) << run.seen;
    EXPECT_EQ(run.out, "");

    run = on_terminal(dir, {"/i:a.txt", "-q"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.seen, "");
    EXPECT_EQ(run.out, "");
    run = on_terminal(dir, {"/i:a.txt", "-v", "-q"});
    EXPECT_EQ(run.seen, "") << "the last of -q and -v counts";

    // Not on a terminal: nothing, but with -v.
    process_result r = pack(dir, {"/i:a.txt"});
    EXPECT_EQ(r.err, "");
    r = pack(dir, {"/i:a.txt", "-v"});
    EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(a\.txt: 293\.0 KiB => .* s\n)"))) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir.file("a.pak")), library_pack(text_of(300000), 6));
}

TEST(pack_display, a_run_of_more_than_a_second_shows_its_progress_and_clears_it)
{
    // Level 9 on one thread packs a few MB a second (less under the sanitizers).
#ifdef UNDER_ASAN
    constexpr std::size_t size = 4000000;
#else
    constexpr std::size_t size = 16000000;
#endif
    temp_dir dir;
    write_file(dir.file("long.txt"), text_of(size));
    const terminal_run run = on_terminal(dir, {"/i:long.txt", "-9", "/j:1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    const std::regex shown(R"((\r *[0-9]+%  [0-9]+\.[0-9] of [0-9]+\.[0-9] MiB  [0-9]+\.[0-9] MB/s\x1b\[K)+)"
                           R"(\r\x1b\[Klong\.txt: [0-9.]+ MiB => [0-9.]+ [KM]iB \([0-9.]+ %\) in [0-9.]+ s\r\n)");
    EXPECT_TRUE(std::regex_match(run.seen, shown)) << run.seen;
}

}  // namespace
