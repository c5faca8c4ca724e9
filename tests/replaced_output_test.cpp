// SPDX-License-Identifier: MIT
// A replaced file ends as the shell's `>` of the same name would leave it: the mode bits and
// attributes a write by this process leaves, no refusal where `>` works (a file-size limit, an
// unusable TMPDIR, few descriptors), and nothing written into a file that no name shows. Each
// case compares what is on disk afterwards, where it can with what `>` left on a twin file.
#include "output_file.h"
#include "run.h"
#include "pack_run.h"
#include "signals.h"
#include "test_support.h"

#include <trovik/trovik.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

const bytes old_content = {'o', 'l', 'd', '\n'};

#define NEEDS_ROOT()                                                          \
    if (geteuid() != 0)                                                       \
        GTEST_SKIP() << "needs root to act as other users and set their files"

process_result program(const char* binary, const temp_dir& dir, std::vector<std::string> args,
                       const process_options& options = {})
{
    args.insert(args.begin(), binary);
    return run_process(args, dir.path, options);
}

process_result shell(const temp_dir& dir, const std::string& command, const process_options& options = {})
{
    return run_process({"/bin/sh", "-c", command}, dir.path, options);
}

mode_t mode_of(const std::string& path)
{
    struct stat s {};
    EXPECT_EQ(lstat(path.c_str(), &s), 0) << path;
    return s.st_mode & 07777;
}

ino_t inode_of(const std::string& path)
{
    struct stat s {};
    EXPECT_EQ(lstat(path.c_str(), &s), 0) << path;
    return s.st_ino;
}

bool has_capability(const std::string& path)
{
    return getxattr(path.c_str(), "security.capability", nullptr, 0) >= 0;
}

// Gives path a file capability with the system's own tool, as an administrator would.
bool set_capability(const temp_dir& dir, const std::string& path)
{
    for (const char* tool : {"/usr/sbin/setcap cap_net_raw+ep ", "/usr/bin/setfattr -n security.capability -v "
                                                                  "0x0100000200200000000000000000000000000000 "})
        if (shell(dir, std::string(tool) + path + " 2>/dev/null").status == 0 && has_capability(path))
            return true;
    return false;
}

// A run in this process, in a child: its status, the signal that ended it, its standard error.
process_result in_child(const std::function<int()>& body)
{
    temp_dir scratch;
    const std::string err = scratch.file("err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        _exit(body() & 0xFF);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    process_result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const bytes text = read_file(err);
    r.err.assign(text.begin(), text.end());
    return r;
}

int run_with(int (*entry)(int, char**), std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return entry(static_cast<int>(args.size()), argv.data());
}

// Root keeps set-ID bits on a write (CAP_FSETID), an ordinary owner does not, and nobody keeps
// a file capability: each run over a file must leave what `cat new > twin` left on its twin.
TEST(written_as_by_the_shell, capabilities_and_set_id_bits_go_as_a_write_takes_them)
{
    NEEDS_ROOT();
    temp_dir dir;
    ASSERT_EQ(chown(dir.path.c_str(), ordinary_uid, ordinary_gid), 0);
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("a.txt"), data);
    struct start {
        mode_t mode;
        gid_t gid;
        bool capability;
    };
    // 02745 keeps its set-group-ID bit for a writer in the group (it marks locking, not a
    // privilege); 50 is a group the ordinary user is not in.
    const start starts[] = {{04755, ordinary_gid, true}, {06755, ordinary_gid, false}, {02755, ordinary_gid, false},
                            {02745, ordinary_gid, false}, {02745, 50, false},           {0755, ordinary_gid, true}};
    bool capabilities = true;
    for (const bool as_root : {true, false}) {
        const process_options who = as_root ? process_options{} : process_options{as_user(ordinary_uid, ordinary_gid), {}};
        for (const start& s : starts) {
            for (const char* binary : {TROVIK_BINARY, TROVIK_PACK_BINARY}) {
                const bool unpack = binary == std::string(TROVIK_BINARY);
                for (const char* name : {"tool", "twin"}) {
                    const std::string path = dir.file(name);
                    unlink(path.c_str());
                    write_file(path, old_content);
                    ASSERT_EQ(chown(path.c_str(), ordinary_uid, s.gid), 0);
                    ASSERT_EQ(chmod(path.c_str(), s.mode), 0);
                    if (s.capability && !set_capability(dir, path))
                        capabilities = false;
                }
                const std::string what = std::string(as_root ? "root " : "user ") + binary + " " + std::to_string(s.mode) +
                                         " gid " + std::to_string(s.gid);
                const process_result r = program(binary, dir, {unpack ? "/i:a.pak" : "/i:a.txt", "/o:tool"}, who);
                ASSERT_EQ(r.status, 0) << what << ": " << r.err;
                ASSERT_EQ(shell(dir, "cat a.txt > twin", who).status, 0) << what;
                EXPECT_EQ(mode_of(dir.file("tool")), mode_of(dir.file("twin"))) << what;
                EXPECT_FALSE(has_capability(dir.file("tool"))) << what;
                EXPECT_FALSE(has_capability(dir.file("twin"))) << what;
                if (unpack) {
                    EXPECT_EQ(read_file(dir.file("tool")), data) << what;
                }
                EXPECT_EQ(temp_files(dir), std::vector<std::string>{}) << what;
            }
        }
    }
    // The twins show what the kernel does; these hold whatever it does.
    EXPECT_EQ(mode_of(dir.file("tool")), 0755u);
    if (!capabilities)
        GTEST_SKIP() << "neither setcap nor setfattr could give a file capability here";
}

}  // namespace

// A file-size limit that the new content would pass is known before the first byte: the run is
// refused as on a full disk, and every output keeps its old content whole, however it is
// written (into a file with a second name, by a new file, into a claimed descriptor, or into a
// name the run creates, which it removes).
TEST(file_size_limit, below_the_new_size_refuses_before_the_first_write)
{
    temp_dir dir;
    constexpr std::size_t size = 1020 * 2941;  // 2,999,820 bytes, unpacked from a few KiB
    write_file(dir.file("zeros.pak"), packed_zeros(size));
    write_file(dir.file("noise"), noise_of(3000000));
    const bytes old = text_of(3000000);
    struct output {
        const char* name;
        bool linked;  // a second name, so written straight
        bool created;
        bool claimed;  // named /dev/stdout, with standard output opened on it (1<>)
    };
    const output outputs[] = {{"linked", true, false, false}, {"plain", false, false, false},
                              {"new", false, true, false}, {"stdout", false, false, true}};
    for (const bool pack : {false, true}) {
        const rlim_t limit = pack ? 2999999 : size - 1;
        for (const output& o : outputs) {
            const std::string path = dir.file(o.name);
            unlink(path.c_str());
            unlink(dir.file("other").c_str());
            if (!o.created)
                write_file(path, old);
            if (o.linked)
                ASSERT_EQ(link(path.c_str(), dir.file("other").c_str()), 0);
            const process_options limited{[limit, path, o] {
                                              if (o.claimed)
                                                  dup2(open(path.c_str(), O_RDWR), STDOUT_FILENO);
                                              const rlimit l{limit, limit};
                                              setrlimit(RLIMIT_FSIZE, &l);
                                          },
                                          {}};
            const std::string out = o.claimed ? "/o:/dev/stdout" : std::string("/o:") + o.name;
            const process_result r = pack ? program(TROVIK_PACK_BINARY, dir, {"/i:noise", out}, limited)
                                          : program(TROVIK_BINARY, dir, {"/i:zeros.pak", out}, limited);
            const std::string what = std::string(pack ? "pack " : "unpack ") + o.name;
            EXPECT_EQ(r.signal, 0) << what;
            EXPECT_EQ(r.status, 255) << what;
            EXPECT_EQ(r.err, "write failed on output file: File too large\n") << what;
            if (o.created) {
                EXPECT_FALSE(file_exists(path)) << what;
            } else {
                EXPECT_EQ(read_file(path), old) << what;
            }
            if (o.linked) {
                EXPECT_EQ(read_file(dir.file("other")), old) << what;
            }
            EXPECT_EQ(temp_files(dir), std::vector<std::string>{}) << what;
        }
    }
}
