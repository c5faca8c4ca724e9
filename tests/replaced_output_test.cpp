// SPDX-License-Identifier: MIT
// A replaced file ends as the shell's `>` of the same name would leave it: the mode bits and
// attributes a write by this process leaves, no refusal where `>` works (a file-size limit, an
// unusable TMPDIR, few descriptors), and nothing written into a file that no name shows. Each
// case compares what is on disk afterwards, where it can with what `>` left on a twin file.
#include "output_file.h"
#include "packed_input.h"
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
#include <sys/syscall.h>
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
            if (o.linked) {
                ASSERT_EQ(link(path.c_str(), dir.file("other").c_str()), 0);
            }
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

// What happens to the name while the run writes the new file beside it, set off from the run
// itself: at its last moment (on_replacing) or half way through the input (block_read_call).
std::string watched;  // the output's path
void (*change)() = nullptr;

ssize_t changes_half_way(int fd, void* buffer, std::size_t length, off_t offset)
{
    if (offset == (off_t{1} << 20) && change != nullptr)
        change();
    return pread(fd, buffer, length, offset);
}

void move_away_and_make_anew()
{
    if (rename(watched.c_str(), (watched + ".moved").c_str()) != 0)
        _exit(124);
    const int fd = open(watched.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || write(fd, "mine\n", 5) != 5)
        _exit(124);
    close(fd);
}

void link_a_second_name()
{
    if (link(watched.c_str(), (watched + ".second").c_str()) != 0)
        _exit(124);
}

// Once the name leads elsewhere the run has nothing left to replace: the file now there and
// the old one both stay as they are, the new file goes, and the run fails (ESTALE). A name the
// run created itself keeps the same promise: the file there now is not the run's, and the run
// fails. A second name made meanwhile, up to the last moment, gets the new content, as it would
// from `>`.
TEST(name_changed_during_the_run, is_never_written_over_and_a_second_name_gets_the_bytes)
{
    temp_dir dir;
    const bytes data = text_of(std::size_t{3} << 20);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("a.txt"), data);
    struct when {
        const char* what;
        void (*change)();
        bool at_the_end;
        bool pack;
        bool created;  // the name did not exist before the run
    };
    for (const when w : {when{"moved at the end", move_away_and_make_anew, true, false, false},
                         when{"moved half way", move_away_and_make_anew, false, false, false},
                         when{"moved at the end, packing", move_away_and_make_anew, true, true, false},
                         when{"made, moved at the end", move_away_and_make_anew, true, false, true},
                         when{"made, moved half way", move_away_and_make_anew, false, false, true},
                         when{"made, moved at the end, packing", move_away_and_make_anew, true, true, true},
                         when{"linked at the end", link_a_second_name, true, false, false},
                         when{"linked half way", link_a_second_name, false, false, false},
                         when{"linked at the end, packing", link_a_second_name, true, true, false},
                         when{"made, linked at the end", link_a_second_name, true, false, true},
                         when{"made, linked at the end, packing", link_a_second_name, true, true, true}}) {
        if (!w.created && !linux_calls)
            continue;  // written in place: no new file that a changed name could leave unplaced
        for (const char* name : {"out", "out.moved", "out.second"})
            unlink(dir.file(name).c_str());
        if (!w.created)
            write_file(dir.file("out"), old_content);
        watched = dir.file("out");
        change = w.change;
        const process_result r = in_child([&] {
            if (w.at_the_end)
                on_replacing = change;
            else
                block_read_call = changes_half_way;
            return w.pack ? run_with(pack_run, {"trovik-pack", "/i:" + dir.file("a.txt"), "/o:" + watched})
                          : run_with(run, {"trovik", "/i:" + dir.file("a.pak"), "/o:" + watched});
        });
        if (w.change == move_away_and_make_anew) {
            EXPECT_EQ(r.status, 255) << w.what;
            EXPECT_EQ(r.err, "write failed on output file: Stale file handle\n") << w.what;
            EXPECT_EQ(read_file(watched), (bytes{'m', 'i', 'n', 'e', '\n'})) << w.what;
            // The file the run made was moved with its bytes by whoever moved it; that name is
            // theirs, and the run leaves it alone.
            if (!w.created) {
                EXPECT_EQ(read_file(watched + ".moved"), old_content) << w.what;
            } else if (!w.pack) {
                EXPECT_EQ(read_file(watched + ".moved"), data) << w.what;
            } else {
                EXPECT_TRUE(file_exists(watched + ".moved")) << w.what;
            }
        } else {
            EXPECT_EQ(r.status, 0) << w.what << ": " << r.err;
            const bytes got = read_file(watched);
            EXPECT_EQ(read_file(watched + ".second"), got) << w.what;
            // A second name found before the end leaves one file with two names, as `>` does;
            // one made in the moment of the rename can only get a copy of the bytes.
            struct stat first {}, second {};
            EXPECT_EQ(stat(watched.c_str(), &first), 0) << w.what;
            EXPECT_EQ(stat((watched + ".second").c_str(), &second), 0) << w.what;
            if (!w.at_the_end) {
                EXPECT_EQ(first.st_ino, second.st_ino) << w.what;
            }
            if (w.pack) {
                EXPECT_GT(got.size(), std::size_t{64}) << w.what;
            } else {
                EXPECT_EQ(got, data) << w.what;
            }
        }
        EXPECT_EQ(temp_files(dir), std::vector<std::string>{}) << w.what;
    }
    SKIP_WITHOUT_LINUX_CALLS("only the names the run made were changed: an old file is replaced by a new one only "
                             "where its extended attributes can be copied");
}

void replace_and_terminate()
{
    move_away_and_make_anew();
    kill(getpid(), SIGTERM);
}

// A signal removes only the file the run made: a name the run created, then replaced by
// another file, keeps that file; and a signal of the real-time range ends the run as the
// others do, with the new file gone.
TEST(name_changed_during_the_run, a_signal_removes_only_what_the_run_made)
{
    temp_dir dir;
    write_file(dir.file("a.pak"), packed_literals(text_of(std::size_t{3} << 20)));
    watched = dir.file("made");
    unlink(watched.c_str());
    change = replace_and_terminate;
    const process_result replaced = in_child([&] {
        block_read_call = changes_half_way;
        return run_with(run, {"trovik", "/i:" + dir.file("a.pak"), "/o:" + watched});
    });
    EXPECT_EQ(replaced.signal, SIGTERM);
    EXPECT_EQ(read_file(watched), (bytes{'m', 'i', 'n', 'e', '\n'}));
    EXPECT_TRUE(file_exists(watched + ".moved"));

    write_file(dir.file("old"), old_content);
    change = [] { kill(getpid(), SIGRTMIN); };
    const process_result realtime = in_child([&] {
        block_read_call = changes_half_way;
        return run_with(run, {"trovik", "/i:" + dir.file("a.pak"), "/o:" + dir.file("old")});
    });
    EXPECT_EQ(realtime.signal, SIGRTMIN);
    EXPECT_EQ(read_file(dir.file("old")), old_content);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// Whether the run has its output open now: any descriptor on a file of the directory but its
// input.
std::string output_directory;
bool output_seen = false;

ssize_t looks_for_the_output(int fd, void* buffer, std::size_t length, off_t offset)
{
    for (int own = 0; own < 64; ++own) {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(own);
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind(output_directory + "/", 0) == 0 && std::string(target).find(".pak") == std::string::npos)
            output_seen = true;
    }
    return pread(fd, buffer, length, offset);
}

// A 76-byte file that claims 2^31 - 1 bytes cannot produce them: the fault is found before
// the output is opened, so nothing is reserved for the claim, on a small file system too.
TEST(lying_size, is_refused_before_the_output_is_opened)
{
    temp_dir dir;
    const bytes lie = make_file({}, make_block(0x7FFFFFFF, {lit('a'), lit('b'), lit('c'), lit('d')}));
    ASSERT_EQ(lie.size(), 76u);
    output_directory = dir.file("small");
    ASSERT_EQ(mkdir(output_directory.c_str(), 0755), 0);
    bool mounted = false;
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        mounted = mount("tmpfs", output_directory.c_str(), "tmpfs", 0, "size=8m") == 0;
    write_file(dir.file("lie.pak"), lie);
    const bytes old = text_of(1 << 20);
    for (const char* name : {"plain", "linked", "new"}) {
        const std::string out = output_directory + "/" + name;
        if (std::string(name) != "new")
            write_file(out, old);
        if (std::string(name) == "linked") {
            ASSERT_EQ(link(out.c_str(), (out + "2").c_str()), 0);
        }
        const process_result r = in_child([&] {
            block_read_call = looks_for_the_output;
            const int status = run_with(run, {"trovik", "/i:" + dir.file("lie.pak"), "/o:" + out});
            return output_seen ? 99 : status;
        });
        EXPECT_EQ(r.status, 255) << name;
        EXPECT_EQ(r.err, "packed data ends before the unpacked size is reached at byte 76\n") << name;
        if (std::string(name) == "new") {
            EXPECT_FALSE(file_exists(out));
        } else {
            EXPECT_EQ(read_file(out), old) << name;
        }
    }
    EXPECT_EQ(list_dir(output_directory), (std::vector<std::string>{"linked", "linked2", "plain"}));
    if (mounted)
        umount(output_directory.c_str());
}

// With few descriptors to spare a run either succeeds or fails with a message; a name it
// created is gone after a failure, and an existing file keeps its old content.
TEST(few_descriptors, a_failed_run_leaves_no_name_it_made)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own, which these limits leave none of";
#else
    temp_dir dir;
    const bytes data = noise_of(std::size_t{3} << 20);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("a.txt"), data);
    int failures = 0;
    for (rlim_t limit = 4; limit <= 12; ++limit) {
        const process_options limited{[limit] {
                                          const rlimit l{limit, limit};
                                          setrlimit(RLIMIT_NOFILE, &l);
                                      },
                                      {}};
        for (const bool pack : {false, true}) {
            for (const bool existing : {false, true}) {
                unlink(dir.file("out").c_str());
                if (existing)
                    write_file(dir.file("out"), old_content);
                const process_result r = pack ? program(TROVIK_PACK_BINARY, dir, {"/i:a.txt", "/o:out"}, limited)
                                              : program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:out"}, limited);
                const std::string what = std::to_string(limit) + (pack ? " pack" : " unpack") + (existing ? " existing" : " new");
                EXPECT_EQ(r.signal, 0) << what;
                if (r.status == 127)
                    continue;  // the loader could not open the libraries: no run began
                if (r.status == 0) {
                    if (!pack) {
                        EXPECT_EQ(read_file(dir.file("out")), data) << what;
                    }
                } else {
                    ++failures;
                    EXPECT_EQ(r.status, 255) << what;
                    EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << what << ": " << r.err;
                    if (existing) {
                        EXPECT_EQ(read_file(dir.file("out")), old_content) << what;
                    } else {
                        EXPECT_FALSE(file_exists(dir.file("out"))) << what;
                    }
                }
                EXPECT_EQ(temp_files(dir), std::vector<std::string>{}) << what;
            }
        }
    }
    EXPECT_GT(failures, 0) << "no limit was low enough to make a run fail";
#endif
}

// /proc/self/cwd and /proc/self/root lead to a folder, in which the rest is an ordinary name:
// opened as `>` opens it, though the caller holds that file open for writing (fd 7, also for
// appending), and the input's own name there replaces the input.
TEST(descriptor_names, only_names_that_lead_to_a_descriptor_are_descriptor_names)
{
    temp_dir dir;
    const bytes data = text_of(100);
    write_file(dir.file("a.pak"), packed_literals(data));
    const std::string out = dir.file("out.txt");
    for (const int flags : {O_WRONLY, O_WRONLY | O_APPEND}) {
        for (const std::string& name : {std::string("/proc/self/cwd/out.txt"), "/proc/self/root" + out,
                                        std::string("/proc/thread-self/cwd/./out.txt")}) {
            write_file(out, text_of(601));
            const process_options holding{[out, flags] {
                                              const int fd = open(out.c_str(), flags);
                                              if (fd < 0 || lseek(fd, 300, SEEK_SET) < 0 || dup2(fd, 7) != 7)
                                                  _exit(123);
                                          },
                                          {}};
            const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:" + name}, holding);
            EXPECT_EQ(r.status, 0) << name << ": " << r.err;
            EXPECT_EQ(read_file(out), data) << name << " " << flags;
        }
    }
    write_file(dir.file("x.pak"), packed_literals(data));
    const process_result itself = program(TROVIK_BINARY, dir, {"/i:x.pak", "/o:/proc/self/cwd/x.pak"});
    EXPECT_EQ(itself.status, 0) << itself.err;
    EXPECT_EQ(read_file(dir.file("x.pak")), data);

    // A link to a descriptor the caller left closed is refused, though the run has its input
    // there: the input is not written over with its own bytes. /dev/fd/01 is no descriptor's
    // name, so it fails as the plain open of it does, and standard output gets nothing.
    write_file(dir.file("a.pak"), packed_literals(data));
    ASSERT_EQ(symlink("/proc/self/fd/3", dir.file("link").c_str()), 0);
    write_file(dir.file("stdout"), old_content);
    const std::string stdout_file = dir.file("stdout");
    const process_options closed_3{[stdout_file] {
                                       dup2(open(stdout_file.c_str(), O_WRONLY), STDOUT_FILENO);
                                       for (int fd = 3; fd < 64; ++fd)
                                           close(fd);
                                   },
                                   {}};
    for (const char* name : {"link", "/dev/fd/01"}) {
        const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", std::string("/o:") + name}, closed_3);
        EXPECT_EQ(r.status, 255) << name;
        EXPECT_EQ(r.err, "open failed on output file: No such file or directory\n") << name;
    }
    EXPECT_EQ(read_file(dir.file("a.pak")), packed_literals(data));
    EXPECT_EQ(read_file(stdout_file), old_content);
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.pak", "link", "out.txt", "stdout", "x.pak"}));
}

// Names that only look like descriptor names are opened as `>` opens them: /dev/fd/ alone is a
// folder, ten digits are no descriptor, and another process's /proc/PID/fd/3 is the file that
// process has open. Chains of symlinks, absolute or relative to the link's own folder, lead to
// standard output, which gets the bytes as `>>` opened it.
TEST(descriptor_names, odd_numbers_link_chains_and_other_processes)
{
    temp_dir dir;
    const bytes data = text_of(100);
    write_file(dir.file("a.pak"), packed_literals(data));
    const std::string stdout_file = dir.file("stdout");
    write_file(stdout_file, old_content);
    const process_options appending{[stdout_file] { dup2(open(stdout_file.c_str(), O_WRONLY | O_APPEND), STDOUT_FILENO); },
                                    {}};
    struct refused {
        const char* name;
        const char* err;
    };
    for (const refused& c : {refused{"/dev/fd/", "open failed on output file: Is a directory\n"},
                             refused{"/proc/self/fd/", "open failed on output file: Is a directory\n"},
                             refused{"/dev/fd/9999999999", "open failed on output file: No such file or directory\n"},
                             refused{"/dev/fd/1234567890", "open failed on output file: No such file or directory\n"}}) {
        const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", std::string("/o:") + c.name}, appending);
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    EXPECT_EQ(read_file(stdout_file), old_content);

    ASSERT_EQ(symlink("l2", dir.file("l1").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("l3").c_str(), dir.file("l2").c_str()), 0);
    ASSERT_EQ(symlink("/dev/stdout", dir.file("l3").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("r2", dir.file("sub/r1").c_str()), 0);
    ASSERT_EQ(symlink("../l3", dir.file("sub/r2").c_str()), 0);
    bytes expected = old_content;
    for (const char* name : {"l1", "sub/r1"}) {
        const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", std::string("/o:") + name}, appending);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(read_file(stdout_file), expected) << name;
    }

    const std::string theirs = dir.file("theirs");
    write_file(theirs, old_content);
    running_process other = start_process({"/bin/sleep", "30"}, dir.path, {[theirs] {
                                              const int fd = open(theirs.c_str(), O_WRONLY);
                                              if (fd < 0 || dup2(fd, 3) != 3)
                                                  _exit(123);
                                          },
                                          {}});
    const std::string name = "/proc/" + std::to_string(other.pid) + "/fd/3";
    // The other process holds the file at 3 only once its child side has run: until then its 3
    // is whatever this process's 3 was when it forked.
    const auto holds_theirs = [&] {
        struct stat held {}, file {};
        return stat(name.c_str(), &held) == 0 && stat(theirs.c_str(), &file) == 0 && held.st_ino == file.st_ino &&
               held.st_dev == file.st_dev;
    };
    for (int tries = 0; tries < 1000 && !holds_theirs(); ++tries)
        usleep(10000);
    ASSERT_TRUE(holds_theirs());
    const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:" + name});
    kill(other.pid, SIGTERM);
    finish_process(other);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(theirs), data);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// A standard output open for reading only is no descriptor to write into: its name (or a link
// to it) is reopened for writing, as the shell's `>` of that name reopens it; the file ends as
// `>` leaves its twin.
// Without openat2 the links are followed by name: a link to a descriptor the caller left closed
// is still refused (the run's input took that number: it must not be written over), and a link
// to standard output still writes at its offset.
TEST(descriptor_names, are_told_apart_without_openat2)
{
    SKIP_UNDER_EMULATOR("qemu-user refuses seccomp filters; it has no openat2 for its programs anyway, which "
                        "the other descriptor tests meet there");
    temp_dir dir;
    const bytes data = text_of(1000);
    write_file(dir.file("a.pak"), packed_literals(data));
    ASSERT_EQ(symlink("/proc/self/fd/3", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("/dev/stdout", dir.file("to-stdout").c_str()), 0);
    const std::string out = dir.file("out");
    const process_options closed_3{[out] {
                                       const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                                       if (write(fd, "header\n", 7) != 7 || dup2(fd, STDOUT_FILENO) < 0)
                                           _exit(123);
                                       for (int n = 3; n < 64; ++n)
                                           close(n);
                                       failing_calls({SYS_openat2}, ENOSYS)();  // as on Linux before 5.6
                                   },
                                   {}};
    const process_result refused = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:link"}, closed_3);
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(refused.err, "open failed on output file: No such file or directory\n");
    EXPECT_EQ(read_file(dir.file("a.pak")), packed_literals(data));
    EXPECT_EQ(read_file(out), (bytes{'h', 'e', 'a', 'd', 'e', 'r', '\n'}));

    const process_result written = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:to-stdout"}, closed_3);
    EXPECT_EQ(written.status, 0) << written.err;
    bytes expected = {'h', 'e', 'a', 'd', 'e', 'r', '\n'};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(read_file(out), expected);
    EXPECT_EQ(read_file(dir.file("a.pak")), packed_literals(data));
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.pak", "link", "out", "to-stdout"}));
}

TEST(descriptor_names, a_read_only_standard_output_is_reopened_as_by_the_shell)
{
    temp_dir dir;
    const bytes data = text_of(3000);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("a.txt"), data);
    ASSERT_EQ(symlink("/dev/stdout", dir.file("to-stdout").c_str()), 0);
    for (const char* name : {"/dev/stdout", "to-stdout"}) {
        for (const char* file : {"ro", "twin"})
            write_file(dir.file(file), text_of(5000));
        const auto read_only = [](std::string path) {
            return process_options{[path] { dup2(open(path.c_str(), O_RDONLY), STDOUT_FILENO); }, {}};
        };
        const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", std::string("/o:") + name}, read_only(dir.file("ro")));
        const process_result sh = shell(dir, std::string("cat a.txt > ") + name, read_only(dir.file("twin")));
        EXPECT_EQ(r.status == 0, sh.status == 0) << name << ": " << r.err;
        EXPECT_EQ(read_file(dir.file("ro")), read_file(dir.file("twin"))) << name;
    }
}

// A name for a descriptor that the caller closed fails as the shell's open of it fails, in
// all three programs, never reading the /dev/null put there; a report for a closed standard
// output fails as a write there fails.
TEST(closed_descriptors, are_refused_as_the_shell_refuses_them)
{
    temp_dir dir;
    const bytes data = text_of(1000);
    write_file(dir.file("a.pak"), packed_literals(data));
    ASSERT_EQ(symlink("/dev/fd/0", dir.file("to-stdin").c_str()), 0);
    const process_options no_stdin{[] { close(STDIN_FILENO); }, {}};
    for (const char* name : {"/dev/stdin", "to-stdin"}) {
        const std::string in = std::string("/i:") + name;
        for (const process_result& r : {program(TROVIK_BINARY, dir, {in, "/o:out"}, no_stdin),
                                        program(TROVIK_PACK_BINARY, dir, {in, "/o:out"}, no_stdin)}) {
            EXPECT_EQ(r.status, 255) << name;
            EXPECT_EQ(r.err, "open failed on input file: No such file or directory\n") << name;
        }
        const process_result info = program(TROVIK_INFO_BINARY, dir, {"--json", name}, no_stdin);
        EXPECT_EQ(info.status, 1) << name;
        EXPECT_NE(info.out.find("\"message\":\"open failed on input file: No such file or directory\""), std::string::npos)
            << info.out;
    }
    const process_result sh = shell(dir, "cat /dev/stdin", no_stdin);
    EXPECT_NE(sh.err.find("No such file or directory"), std::string::npos) << sh.err;

    const process_options no_stdout{[] { close(STDOUT_FILENO); }, {}};
    for (const std::vector<std::string>& args : {std::vector<std::string>{"a.pak"}, {"--json", "a.pak"}, {"-V"}, {"--help"}}) {
        const process_result r = program(TROVIK_INFO_BINARY, dir, args, no_stdout);
        EXPECT_EQ(r.status, 255) << args[0];
        EXPECT_EQ(r.err, "write failed on standard output: Bad file descriptor\n") << args[0];
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.pak", "to-stdin"}));
}

// A straight write keeps the checked bytes in TMPDIR; where TMPDIR cannot take them they go
// beside the output, and where that cannot either, the input is read again when it is a file
// that cannot change meanwhile. The run succeeds wherever `>` would, as an ordinary user.
TEST(unusable_tmpdir, is_no_reason_to_refuse)
{
    NEEDS_ROOT();
    temp_dir dir;
    ASSERT_EQ(chown(dir.path.c_str(), ordinary_uid, ordinary_gid), 0);
    const bytes data = text_of(300000);
    const bytes packed = packed_literals(data);
    ASSERT_GT(packed.size(), data.size());
    write_file(dir.file("a.pak"), packed);
    write_file(dir.file("not-a-folder"), old_content);
    ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0555), 0);
    ASSERT_EQ(mkdir(dir.file("full").c_str(), 0777), 0);
    const bool mounted = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount("tmpfs", dir.file("full").c_str(), "tmpfs", 0, "size=64k,mode=0777") == 0;
    struct tmpdir {
        const char* what;
        std::string path;
        rlim_t file_size_limit;
    };
    std::vector<tmpdir> tmpdirs = {{"missing", dir.file("missing"), RLIM_INFINITY},
                                   {"not a folder", dir.file("not-a-folder"), RLIM_INFINITY},
                                   {"not writable", dir.file("locked"), RLIM_INFINITY},
                                   {"file-size limit", dir.path, data.size()}};
    if (mounted)
        tmpdirs.push_back({"full", dir.file("full"), RLIM_INFINITY});
    for (const tmpdir& t : tmpdirs) {
        for (const bool claimed : {false, true}) {
            const std::string what = std::string(t.what) + (claimed ? ", /dev/stdout" : ", a second name");
            const std::string out = dir.file("out");
            unlink(out.c_str());
            unlink(dir.file("other").c_str());
            write_file(out, old_content);
            ASSERT_EQ(chown(out.c_str(), ordinary_uid, ordinary_gid), 0);
            if (!claimed) {
                ASSERT_EQ(link(out.c_str(), dir.file("other").c_str()), 0);
            }
            const std::string tmp = t.path;
            const rlim_t limit = t.file_size_limit;
            const process_options options{[=] {
                                              setenv("TMPDIR", tmp.c_str(), 1);
                                              if (claimed)
                                                  dup2(open(out.c_str(), O_WRONLY | O_TRUNC), STDOUT_FILENO);
                                              as_user(ordinary_uid, ordinary_gid)();
                                              const rlimit l{limit, limit};
                                              setrlimit(RLIMIT_FSIZE, &l);
                                          },
                                          {}};
            const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", claimed ? "/o:/dev/stdout" : "/o:out"}, options);
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            EXPECT_EQ(read_file(out), data) << what;
            if (!claimed) {
                EXPECT_EQ(read_file(dir.file("other")), data) << what;
            }
            EXPECT_EQ(temp_files(dir), std::vector<std::string>{}) << what;
        }
    }
    if (mounted) {
        EXPECT_EQ(list_dir(dir.file("full")), std::vector<std::string>{});
        umount(dir.file("full").c_str());
    }

    // The input that is the output itself, under a second name, is never read again: with no
    // place for the copy the run fails, and both names keep the old bytes.
    write_file(dir.file("x.pak"), packed);
    ASSERT_EQ(link(dir.file("x.pak").c_str(), dir.file("x2.pak").c_str()), 0);
    const rlim_t limit = data.size();
    const process_result itself = program(TROVIK_BINARY, dir, {"/i:x.pak", "/o:x.pak"}, {[limit] {
                                              setenv("TMPDIR", "/nonexistent", 1);
                                              const rlimit l{limit, limit};
                                              setrlimit(RLIMIT_FSIZE, &l);
                                          },
                                          {}});
    EXPECT_EQ(itself.status, 255);
    EXPECT_EQ(itself.err, "open failed on temporary file: No such file or directory\n");
    EXPECT_EQ(read_file(dir.file("x2.pak")), packed);
}

// Where TMPDIR cannot hold the copy that the check makes of the input, a file of its own beside
// the output can: an output that is a second name of the input is unpacked whole, into both
// names. Where the file system has no unnamed files, the copy in TMPDIR is a named one, removed
// at once: TMPDIR is left as it was.
TEST(unusable_tmpdir, the_copy_goes_beside_the_output_and_no_named_copy_stays)
{
    SKIP_UNDER_EMULATOR("qemu-user refuses seccomp filters, with which the test makes the calls fail");
    temp_dir dir;
    const bytes data = text_of(300000);
    const bytes packed = packed_literals(data);
    write_file(dir.file("x.pak"), packed);
    ASSERT_EQ(link(dir.file("x.pak").c_str(), dir.file("out").c_str()), 0);
    const process_result beside = program(TROVIK_BINARY, dir, {"/i:x.pak", "/o:out"},
                                          {[] { setenv("TMPDIR", "/nonexistent", 1); }, {}});
    EXPECT_EQ(beside.status, 0) << beside.err;
    EXPECT_EQ(read_file(dir.file("out")), data);
    EXPECT_EQ(read_file(dir.file("x.pak")), data);

    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0755), 0);
    const std::string tmp = dir.file("tmp");
    write_file(dir.file("a.pak"), packed);
    write_file(dir.file("a.txt"), data);
    write_file(dir.file("one"), old_content);
    ASSERT_EQ(link(dir.file("one").c_str(), dir.file("two").c_str()), 0);
    const auto no_unnamed_files = failing_opens(__O_TMPFILE, EOPNOTSUPP);
    const process_options named_spool{[=] {
                                          setenv("TMPDIR", tmp.c_str(), 1);
                                          no_unnamed_files();
                                      },
                                      {}};
    struct spooled {
        const char* what;
        std::vector<std::string> args;
        bool piped;
    };
    for (const spooled& c : {spooled{"piped input", {TROVIK_BINARY, "/i:/dev/stdin", "/o:piped"}, true},
                             spooled{"checked copy", {TROVIK_BINARY, "/i:a.pak", "/o:one"}, false},
                             spooled{"packed into a second name", {TROVIK_PACK_BINARY, "/i:a.txt", "/o:two"}, false}}) {
        process_options options = named_spool;
        if (c.piped)
            options.input = std::string(packed.begin(), packed.end());
        const process_result r = run_process(c.args, dir.path, options);
        EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
        EXPECT_EQ(list_dir(tmp), std::vector<std::string>{}) << c.what;
    }
    EXPECT_EQ(read_file(dir.file("piped")), data);
    EXPECT_EQ(read_file(dir.file("one")), read_file(dir.file("two")));
    EXPECT_GT(read_file(dir.file("one")).size(), std::size_t{64});
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

void touch_the_input()
{
    const timespec times[2] = {{1, 0}, {1, 0}};
    if (utimensat(AT_FDCWD, watched.c_str(), times, 0) != 0)
        _exit(124);
}

// With no place for a copy at all (TMPDIR missing, no unnamed files beside the output), an
// input other than the output is checked and then read again, which holds only while it stays
// as it was: one touched during the check fails the run, the output as it was.
TEST(unusable_tmpdir, an_input_touched_during_the_check_with_no_copy_fails_the_run)
{
    SKIP_UNDER_EMULATOR("qemu-user refuses seccomp filters, with which the test makes the calls fail");
    temp_dir dir;
    const bytes data = text_of(std::size_t{3} << 20);
    write_file(dir.file("a.pak"), packed_literals(data));
    for (const bool touched : {false, true}) {
        write_file(dir.file("one"), old_content);
        unlink(dir.file("two").c_str());
        ASSERT_EQ(link(dir.file("one").c_str(), dir.file("two").c_str()), 0);
        watched = dir.file("a.pak");
        change = touch_the_input;
        const process_result r = in_child([&] {
            setenv("TMPDIR", "/nonexistent", 1);
            failing_opens(__O_TMPFILE, EOPNOTSUPP)();
            if (touched)
                block_read_call = changes_half_way;
            return run_with(run, {"trovik", "/i:" + dir.file("a.pak"), "/o:" + dir.file("one")});
        });
        if (!touched) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(dir.file("two")), data);
            continue;
        }
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "open failed on temporary file: No such file or directory\n");
        EXPECT_EQ(read_file(dir.file("two")), old_content);
    }
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// trovik-pack keeps a file it writes straight in TMPDIR until the whole file is packed; where
// TMPDIR cannot hold it (missing, not a folder, not writable, or full part-way), the output's own
// folder does, and the run ends as `>` would, as an ordinary user.
TEST(unusable_tmpdir, is_no_reason_for_the_packer_to_refuse)
{
    NEEDS_ROOT();
    temp_dir dir;
    ASSERT_EQ(chown(dir.path.c_str(), ordinary_uid, ordinary_gid), 0);
    const bytes data = noise_of(300000);
    write_file(dir.file("a.txt"), data);
    write_file(dir.file("not-a-folder"), old_content);
    ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0555), 0);
    ASSERT_EQ(mkdir(dir.file("full").c_str(), 0777), 0);
    const bool mounted = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount("tmpfs", dir.file("full").c_str(), "tmpfs", 0, "size=64k,mode=0777") == 0;
    std::vector<std::string> tmpdirs = {dir.file("missing"), dir.file("not-a-folder"), dir.file("locked")};
    if (mounted)
        tmpdirs.push_back(dir.file("full"));
    for (const std::string& tmp : tmpdirs) {
        for (const bool claimed : {false, true}) {
            const std::string what = tmp + (claimed ? ", /dev/stdout" : ", a second name");
            const std::string out = dir.file("out");
            unlink(out.c_str());
            unlink(dir.file("other").c_str());
            write_file(out, old_content);
            ASSERT_EQ(chown(out.c_str(), ordinary_uid, ordinary_gid), 0);
            if (!claimed) {
                ASSERT_EQ(link(out.c_str(), dir.file("other").c_str()), 0);
            }
            const process_options options{[=] {
                                              setenv("TMPDIR", tmp.c_str(), 1);
                                              if (claimed)
                                                  dup2(open(out.c_str(), O_WRONLY | O_TRUNC), STDOUT_FILENO);
                                              as_user(ordinary_uid, ordinary_gid)();
                                          },
                                          {}};
            const process_result r =
                program(TROVIK_PACK_BINARY, dir, {"/i:a.txt", claimed ? "/o:/dev/stdout" : "/o:out", "/l:1"}, options);
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            const bytes packed = read_file(out);
            ASSERT_GT(packed.size(), std::size_t{64} << 10) << what;  // more than the full TMPDIR holds
            bytes back(data.size());
            std::size_t size = 0;
            EXPECT_EQ(trovik_unpack_file(packed.data(), packed.size(), back.data(), back.size(), &size), TROVIK_OK)
                << what;
            EXPECT_EQ(back, data) << what;
            if (!claimed) {
                EXPECT_EQ(read_file(dir.file("other")), packed) << what;
            }
            EXPECT_EQ(temp_files(dir), std::vector<std::string>{}) << what;
        }
    }
    if (mounted) {
        EXPECT_EQ(list_dir(dir.file("full")), std::vector<std::string>{});
        umount(dir.file("full").c_str());
    }
}

// A file written straight whose folder this user cannot write, with TMPDIR missing: no spool can
// be had anywhere, so a regular input is packed twice, the first time only to count the bytes
// whose room is reserved, the second into the file. The output that is the input itself is
// never so written: that run fails with both names as they were.
TEST(unusable_tmpdir, is_no_reason_for_the_packer_to_refuse_a_locked_folder)
{
    NEEDS_ROOT();
    temp_dir dir;
    const bytes data = text_of(3000000);
    write_file(dir.file("a.txt"), data);
    ASSERT_EQ(program(TROVIK_PACK_BINARY, dir, {"/i:a.txt", "/o:ref.pak"}).status, 0);
    const bytes packed = read_file(dir.file("ref.pak"));
    ASSERT_EQ(chown(dir.path.c_str(), ordinary_uid, ordinary_gid), 0);
    ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0755), 0);
    write_file(dir.file("locked/out"), old_content);
    write_file(dir.file("locked/self"), data);
    for (const char* name : {"locked/out", "locked/self"}) {
        ASSERT_EQ(chown(dir.file(name).c_str(), ordinary_uid, ordinary_gid), 0);
        ASSERT_EQ(link(dir.file(name).c_str(), (dir.file(name) + "2").c_str()), 0);
    }
    const process_options as_ordinary_user{[] {
                                               setenv("TMPDIR", "/nonexistent", 1);
                                               as_user(ordinary_uid, ordinary_gid)();
                                           },
                                           {}};
    const process_result r = program(TROVIK_PACK_BINARY, dir, {"/i:a.txt", "/o:locked/out"}, as_ordinary_user);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("locked/out")), packed);
    EXPECT_EQ(read_file(dir.file("locked/out2")), packed);
    const process_result itself = program(TROVIK_PACK_BINARY, dir, {"/i:locked/self", "/o:locked/self"}, as_ordinary_user);
    EXPECT_EQ(itself.status, 255);
    EXPECT_EQ(itself.err, "open failed on temporary file: No such file or directory\n");
    EXPECT_EQ(read_file(dir.file("locked/self2")), data);
    EXPECT_EQ(list_dir(dir.file("locked")), (std::vector<std::string>{"out", "out2", "self", "self2"}));
}

// A pipe keeps no old content: where no spool can hold the packed file (TMPDIR missing and no
// folder beside a pipe, TMPDIR full part-way, a file-size limit, which a pipe does not have),
// the bytes go into it as they come, as `>` would send them. Only a size not known until the
// end, whose header comes last, needs the spool.
TEST(unusable_tmpdir, is_no_reason_to_refuse_a_pipe)
{
    temp_dir dir;
    write_file(dir.file("a.txt"), noise_of(300000));
    ASSERT_EQ(program(TROVIK_PACK_BINARY, dir, {"/i:a.txt", "/o:ref.pak", "/l:1"}).status, 0);
    const bytes packed = read_file(dir.file("ref.pak"));
    ASSERT_GT(packed.size(), std::size_t{100000});
    ASSERT_EQ(mkdir(dir.file("full").c_str(), 0777), 0);
    const bool mounted = geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount("tmpfs", dir.file("full").c_str(), "tmpfs", 0, "size=64k") == 0;
    const std::string pack = program_command(TROVIK_PACK_BINARY) + " /i:a.txt /o:/dev/stdout /l:1";
    std::vector<std::pair<std::string, std::string>> runs = {
        {"missing", "TMPDIR=missing " + pack},
        {"file-size limit", "prlimit --fsize=100000 " + pack},
    };
    if (mounted)
        runs.push_back({"full", "TMPDIR=full " + pack});
    for (const auto& [what, command] : runs) {
        unlink(dir.file("got").c_str());
        const process_result r = shell(dir, command + " | cat > got");
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(read_file(dir.file("got")), packed) << what;
    }
    const process_result unknown =
        shell(dir, "cat a.txt | TMPDIR=missing " + program_command(TROVIK_PACK_BINARY) + " /i:/dev/stdin /o:/dev/stdout | cat > got");
    EXPECT_EQ(unknown.err, "open failed on temporary file: No such file or directory\n");
    EXPECT_EQ(read_file(dir.file("got")), bytes{});
    if (mounted) {
        EXPECT_EQ(list_dir(dir.file("full")), std::vector<std::string>{});
        umount(dir.file("full").c_str());
    }
}

// A read that fails further on in the block than a fault of the data is reported first, as
// when the whole block is read before it is decoded; no output is left.
ssize_t fails_past_the_first_piece(int fd, void* buffer, std::size_t length, off_t offset)
{
    if (offset >= (off_t{64} << 10)) {
        errno = EIO;
        return -1;
    }
    return pread(fd, buffer, length, offset);
}

TEST(read_failure, past_a_fault_of_the_data_is_reported_first)
{
    temp_dir dir;
    std::vector<token> tokens = {lit('a'), cp(0, 5, 3)};  // a copy from before the start, at byte 9
    for (std::uint8_t b : text_of(200000))
        tokens.push_back(lit(b));
    write_file(dir.file("bad.pak"), make_file({}, make_block(200002, tokens)));
    write_file(dir.file("old"), old_content);
    for (const char* name : {"new", "old"}) {
        const std::string out = dir.file(name);
        const process_result r = in_child([&] {
            block_read_call = fails_past_the_first_piece;
            return run_with(run, {"trovik", "/i:" + dir.file("bad.pak"), "/o:" + out});
        });
        EXPECT_EQ(r.status, 255) << name;
        EXPECT_EQ(r.err, "read failed on input file: Input/output error\n") << name;
    }
    const process_result plain = program(TROVIK_BINARY, dir, {"/i:bad.pak", "/o:new"});
    EXPECT_EQ(plain.err, "copy reaches before the start of the unpacked data at byte 9\n");
    EXPECT_FALSE(file_exists(dir.file("new")));
    EXPECT_EQ(read_file(dir.file("old")), old_content);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// Reads of the input that fail from the second time its second MiB is asked for: the first
// pass (the check) gets through, the decoding that writes the output does not.
int second_mib_reads = 0;
ssize_t fails_on_the_second_pass(int fd, void* buffer, std::size_t length, off_t offset)
{
    if (offset == (off_t{1} << 20) && ++second_mib_reads > 1) {
        errno = EIO;
        return -1;
    }
    return pread(fd, buffer, length, offset);
}

// An output written in place (a file with a second name) has its room reserved before the first
// byte; a run that fails after that gives back what lies past the file's end, where nothing
// would ever free it. What was written stays, as from `>`.
TEST(written_in_place, a_run_that_fails_after_its_reservation_gives_the_room_back)
{
    SKIP_WITHOUT_LINUX_CALLS("room is reserved before the first byte only with fallocate");
    temp_dir dir;
    const bytes data = text_of(std::size_t{8} << 20);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("out"), old_content);
    ASSERT_EQ(link(dir.file("out").c_str(), dir.file("second").c_str()), 0);
    const process_result r = in_child([&] {
        block_read_call = fails_on_the_second_pass;
        return run_with(run, {"trovik", "/i:" + dir.file("a.pak"), "/o:" + dir.file("out")});
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "read failed on input file: Input/output error\n");
    struct stat after {};
    ASSERT_EQ(stat(dir.file("second").c_str(), &after), 0);
    EXPECT_LT(static_cast<std::uint64_t>(after.st_size), data.size());
    // Blocks of 512 bytes: at most the file's own, rounded up to a page.
    EXPECT_LE(static_cast<std::uint64_t>(after.st_blocks) * 512, (static_cast<std::uint64_t>(after.st_size) | 4095) + 1);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}
