// SPDX-License-Identifier: MIT
// The output never gives any user more than the shell's `>` of the same name would, and never
// refuses where that open works: the kernel's protections, other users' files and directories,
// attributes, mounts, the process's own descriptors, signals, threads that cannot start and a
// full disk. Every case looks at what is on disk afterwards.
#include "file_io.h"
#include "output_file.h"
#include "packed_input.h"
#include "pack_run.h"
#include "run.h"
#include "signals.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <trovik/trovik.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <functional>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr uid_t other_uid = ordinary_uid;
constexpr gid_t other_gid = ordinary_gid;
constexpr uid_t nobody = 65534;
constexpr gid_t staff = 50;

const bytes old_content = {'o', 'l', 'd', '\n'};

process_result program(const char* binary, const temp_dir& dir, std::vector<std::string> args,
                       const process_options& options = {})
{
    args.insert(args.begin(), binary);
    return run_process(args, dir.path, options);
}

// A sysctl set for the length of a test and put back after it.
class sysctl_setting {
public:
    sysctl_setting(const char* name, const char* value) : path_(std::string("/proc/sys/fs/") + name)
    {
        std::ifstream in(path_);
        std::getline(in, old_);
        std::ofstream out(path_);
        out << value;
        out.close();
        std::ifstream check(path_);
        std::string now;
        std::getline(check, now);
        set_ = in.good() && now == value;
    }
    ~sysctl_setting()
    {
        if (!old_.empty())
            std::ofstream(path_) << old_;
    }
    bool set() const { return set_; }

private:
    std::string path_, old_;
    bool set_ = false;
};

struct ownership {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    ino_t ino;
};

ownership owner_of(const std::string& path)
{
    struct stat s {};
    EXPECT_EQ(lstat(path.c_str(), &s), 0) << path;
    return {s.st_uid, s.st_gid, s.st_mode & 07777, s.st_ino};
}

// A directory inside the test's own that other users may enter.
void open_to_all(const temp_dir& dir)
{
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
}

#define NEEDS_ROOT()                                                          \
    if (geteuid() != 0)                                                       \
        GTEST_SKIP() << "needs root to act as other users and set their files"

// The kernel refuses these for `>` when the protections are on; so must both programs, and the
// file keeps its content, owner and mode.
TEST(kernel_protections, refuse_what_the_plain_open_refuses)
{
    NEEDS_ROOT();
    const sysctl_setting regular("protected_regular", "2"), fifos("protected_fifos", "1"),
        symlinks("protected_symlinks", "1");
    if (!regular.set() || !fifos.set() || !symlinks.set())
        GTEST_SKIP() << "the fs.protected_* sysctls cannot be set here";
    temp_dir dir;
    open_to_all(dir);
    const bytes data = text_of(3000);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("a.txt"), data);
    ASSERT_EQ(mkdir(dir.file("shared").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.file("shared").c_str(), 01777), 0);
    write_file(dir.file("shared/r"), old_content);
    ASSERT_EQ(chown(dir.file("shared/r").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(dir.file("shared/r").c_str(), 0666), 0);
    ASSERT_EQ(mkfifo(dir.file("shared/f").c_str(), 0666), 0);
    ASSERT_EQ(chown(dir.file("shared/f").c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(dir.file("shared/f").c_str(), 0666), 0);
    write_file(dir.file("secret"), old_content);
    ASSERT_EQ(chmod(dir.file("secret").c_str(), 0600), 0);
    ASSERT_EQ(symlink(dir.file("secret").c_str(), dir.file("shared/l").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("shared/l").c_str(), nobody, nobody), 0);
    // A reader, so that an open that is not refused does not wait for one.
    const int reader = open(dir.file("shared/f").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    for (const char* name : {"shared/r", "shared/f", "shared/l"}) {
        const std::string target = std::string("/o:") + name;
        const process_result shell = program("/bin/sh", dir, {"-c", std::string("echo x > ") + name});
        ASSERT_NE(shell.status, 0) << name << ": the kernel does not refuse `>` here";
        for (const process_result& r : {program(TROVIK_BINARY, dir, {"/i:a.pak", target}),
                                        program(TROVIK_PACK_BINARY, dir, {"/i:a.txt", target})}) {
            EXPECT_EQ(r.status, 255) << name;
            EXPECT_EQ(r.err, "open failed on output file: Permission denied\n") << name;
        }
    }
    EXPECT_EQ(read_file(dir.file("shared/r")), old_content);
    EXPECT_EQ(owner_of(dir.file("shared/r")).uid, nobody);
    EXPECT_EQ(owner_of(dir.file("shared/r")).mode, 0666u);
    EXPECT_EQ(read_file(dir.file("secret")), old_content);
    EXPECT_EQ(owner_of(dir.file("secret")).mode, 0600u);
    char got[16];
    EXPECT_EQ(read(reader, got, sizeof got), 0) << "the FIFO received bytes";
    close(reader);
    EXPECT_EQ(list_dir(dir.file("shared")), (std::vector<std::string>{"f", "l", "r"}));
}

// Where the new file cannot be given the old one's owner, or the directory does not let this
// user rename over the name, the bytes go into the file itself, which keeps its owner and mode.
TEST(other_users_files, are_written_in_place_and_keep_their_owner)
{
    NEEDS_ROOT();
    const sysctl_setting regular("protected_regular", "0");
    if (!regular.set())
        GTEST_SKIP() << "fs.protected_regular cannot be set here";
    temp_dir dir;
    open_to_all(dir);
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("a.txt"), data);
    struct place {
        const char* directory;
        mode_t directory_mode;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    };
    // A group-writable file of another user in an open directory, and another user's file in a
    // sticky one (where the rename would fail).
    for (const place& p : {place{"open", 0777, nobody, staff, 0660}, place{"sticky", 01777, nobody, nobody, 0666}}) {
        const std::string d = dir.file(p.directory);
        ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
        ASSERT_EQ(chmod(d.c_str(), p.directory_mode), 0);
        for (const char* binary : {TROVIK_BINARY, TROVIK_PACK_BINARY}) {
            const std::string out = d + "/out";
            write_file(out, old_content);
            ASSERT_EQ(chown(out.c_str(), p.uid, p.gid), 0);
            ASSERT_EQ(chmod(out.c_str(), p.mode), 0);
            const ownership before = owner_of(out);
            const bool unpack = binary == std::string(TROVIK_BINARY);
            const process_result r = program(binary, dir, {unpack ? "/i:a.pak" : "/i:a.txt", "/o:" + out},
                                             {as_user(other_uid, other_gid, {staff}), {}});
            ASSERT_EQ(r.status, 0) << p.directory << " " << binary << ": " << r.err;
            const ownership after = owner_of(out);
            EXPECT_EQ(after.uid, p.uid) << p.directory;
            EXPECT_EQ(after.gid, p.gid) << p.directory;
            EXPECT_EQ(after.mode, p.mode) << p.directory;
            EXPECT_EQ(after.ino, before.ino) << p.directory;
            if (unpack) {
                EXPECT_EQ(read_file(out), data) << p.directory;
            } else {
                EXPECT_GT(read_file(out).size(), std::size_t{64}) << p.directory;
            }
            EXPECT_EQ(list_dir(d), std::vector<std::string>{"out"}) << p.directory;
        }
    }
}

// A POSIX access ACL as the kernel stores it in system.posix_acl_access: a version, then
// entries of tag, permissions and id, sorted by tag and id.
bytes acl(std::vector<std::array<std::uint32_t, 3>> entries)
{
    bytes value = {2, 0, 0, 0};
    for (const auto& [tag, perm, id] : entries) {
        const std::uint8_t entry[8] = {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
                                       static_cast<std::uint8_t>(perm), 0,
                                       static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                                       static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
        value.insert(value.end(), entry, entry + 8);
    }
    return value;
}
constexpr std::uint32_t user_obj = 1, user = 2, group_obj = 4, mask = 0x10, other = 0x20, undefined = 0xFFFFFFFF;

std::vector<std::pair<std::string, bytes>> attributes_of(const std::string& path)
{
    std::vector<std::pair<std::string, bytes>> all;
    char names[4096];
    const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        bytes value(4096);
        const ssize_t size = lgetxattr(path.c_str(), names + at, value.data(), value.size());
        value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
        all.emplace_back(names + at, value);
    }
    std::sort(all.begin(), all.end());
    return all;
}

TEST(attributes, acls_and_extended_attributes_stay_as_they_were)
{
    NEEDS_ROOT();
    temp_dir dir;
    open_to_all(dir);
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    // The directory's default ACL would give a new file there an ACL of its own.
    const bytes grants_other = acl({{user_obj, 7, undefined}, {user, 6, other_uid}, {group_obj, 5, undefined},
                                    {mask, 7, undefined}, {other, 5, undefined}});
    if (setxattr(dir.path.c_str(), "system.posix_acl_default", grants_other.data(), grants_other.size(), 0) != 0)
        GTEST_SKIP() << "this file system keeps no ACLs: " << std::strerror(errno);
    const bytes denies_other = acl({{user_obj, 6, undefined}, {user, 0, other_uid}, {group_obj, 4, undefined},
                                    {mask, 4, undefined}, {other, 4, undefined}});
    write_file(dir.file("guarded"), old_content);
    ASSERT_EQ(setxattr(dir.file("guarded").c_str(), "system.posix_acl_access", denies_other.data(), denies_other.size(), 0), 0);
    ASSERT_EQ(setxattr(dir.file("guarded").c_str(), "user.note", "kept", 4, 0), 0);
    write_file(dir.file("plain"), old_content);
    ASSERT_EQ(removexattr(dir.file("plain").c_str(), "system.posix_acl_access"), 0);
    ASSERT_EQ(chmod(dir.file("plain").c_str(), 0640), 0);
    const auto guarded = attributes_of(dir.file("guarded"));
    const auto plain = attributes_of(dir.file("plain"));
    ASSERT_EQ(guarded.size(), 2u);
    ASSERT_EQ(plain.size(), 0u);

    for (const char* name : {"guarded", "plain"})
        ASSERT_EQ(program(TROVIK_BINARY, dir, {"/i:a.pak", std::string("/o:") + name}).status, 0) << name;
    EXPECT_EQ(read_file(dir.file("guarded")), data);
    EXPECT_EQ(attributes_of(dir.file("guarded")), guarded);
    EXPECT_EQ(attributes_of(dir.file("plain")), plain);
    EXPECT_EQ(owner_of(dir.file("plain")).mode, 0640u);
    // The user the ACL shuts out is still shut out.
    const process_result peek = program("/bin/cat", dir, {"guarded"}, {as_user(other_uid, other_gid), {}});
    EXPECT_NE(peek.status, 0);
    EXPECT_EQ(peek.out, "");
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// What stays of an existing output and what a new one gets, as root.
TEST(identity, owner_and_every_mode_bit_stay_and_a_new_file_follows_the_umask)
{
    NEEDS_ROOT();
    temp_dir dir;
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("a.txt"), data);
    write_file(dir.file("tool"), old_content);
    ASSERT_EQ(chown(dir.file("tool").c_str(), 1234, 2345), 0);
    ASSERT_EQ(chmod(dir.file("tool").c_str(), 06755), 0);
    const process_options umask_022{[] { umask(022); }, {}};
    for (const char* binary : {TROVIK_BINARY, TROVIK_PACK_BINARY}) {
        const bool unpack = binary == std::string(TROVIK_BINARY);
        const std::string in = unpack ? "/i:a.pak" : "/i:a.txt";
        ASSERT_EQ(program(binary, dir, {in, "/o:tool"}, umask_022).status, 0);
        const ownership tool = owner_of(dir.file("tool"));
        EXPECT_EQ(tool.uid, 1234u) << binary;
        EXPECT_EQ(tool.gid, 2345u) << binary;
        EXPECT_EQ(tool.mode, 06755u) << binary;
        unlink(dir.file("new").c_str());
        ASSERT_EQ(program(binary, dir, {in, "/o:new"}, umask_022).status, 0);
        EXPECT_EQ(owner_of(dir.file("new")).mode, 0644u) << binary;
    }
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// A file mounted over another (as container config files are) cannot be renamed over: the
// bytes go into it instead, as `>` would put them.
TEST(bind_mount, a_mounted_file_takes_the_bytes)
{
    NEEDS_ROOT();
    temp_dir dir;
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    // Longer than the new content, which must leave no old tail.
    write_file(dir.file("source"), text_of(20000));
    write_file(dir.file("mounted"), {'m', '\n'});
    // This test's process gets a mount namespace of its own, so the mount is seen by nothing else.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    ASSERT_EQ(mount(dir.file("source").c_str(), dir.file("mounted").c_str(), nullptr, MS_BIND, nullptr), 0);
    const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:mounted"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("mounted")), data);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
    ASSERT_EQ(umount(dir.file("mounted").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("source")), data);
    EXPECT_EQ(read_file(dir.file("mounted")), (bytes{'m', '\n'}));
}

// A name for one of the process's own descriptors is written as it stands, at its offset, as
// the shell's redirection left it.
TEST(own_descriptors, are_written_at_their_offset_without_truncating)
{
    temp_dir dir;
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    const std::string file = dir.file("f");
    ASSERT_EQ(symlink("/dev/stdout", dir.file("to-stdout").c_str()), 0);
    ASSERT_EQ(symlink("/dev/fd/5", dir.file("to-five").c_str()), 0);
    for (const std::string& name :
         std::vector<std::string>{"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/dev/fd/5", "/dev//stdout",
                                  "/proc/thread-self/fd/1", "/dev/./stdout", "/dev/fd/./5", dir.file("to-stdout"),
                                  dir.file("to-five")}) {
        const process_options redirected{[file] {
                                             const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                                             if (write(fd, "header\n", 7) != 7)
                                                 _exit(123);
                                             dup2(fd, STDOUT_FILENO);
                                             dup2(fd, 5);
                                         },
                                         {}};
        running_process p = start_process({TROVIK_BINARY, "/i:a.pak", std::string("/o:") + name}, dir.path, redirected);
        const process_result r = finish_process(p);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        bytes expected = {'h', 'e', 'a', 'd', 'e', 'r', '\n'};
        expected.insert(expected.end(), data.begin(), data.end());
        EXPECT_EQ(read_file(file), expected) << name;
    }
    EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"a.pak", "f", "to-five", "to-stdout"}));
}

// The same through a descriptor opened for appending (>>), and into a pipe, which keeps nothing
// and needs no room in TMPDIR; a plain name of the file that is standard output is the plain
// open's, which leaves exactly the output there (1<> does not empty it).
TEST(own_descriptors, appended_piped_and_named_plainly)
{
    temp_dir dir;
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    ASSERT_EQ(symlink("/dev/stdout", dir.file("to-stdout").c_str()), 0);
    const std::string file = dir.file("f");
    write_file(file, {'h', '\n'});
    const process_options appending{[file] {
                                        const int fd = open(file.c_str(), O_WRONLY | O_APPEND);
                                        dup2(fd, STDOUT_FILENO);
                                    },
                                    {}};
    for (const char* name : {"/dev/./stdout", "to-stdout"}) {
        const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", std::string("/o:") + name}, appending);
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    }
    bytes twice(2 + 2 * data.size());
    twice[0] = 'h';
    twice[1] = '\n';
    std::copy(data.begin(), data.end(), twice.begin() + 2);
    std::copy(data.begin(), data.end(), twice.begin() + 2 + static_cast<std::ptrdiff_t>(data.size()));
    EXPECT_EQ(read_file(file), twice);

    const process_result piped = program("/bin/bash", dir,
                                         {"-c", "set -o pipefail; TMPDIR=/nonexistent " + program_command(TROVIK_BINARY) +
                                                    " /i:a.pak /o:/dev/stdout | cat > piped"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(read_file(dir.file("piped")), data);

    const std::string g = dir.file("g");
    write_file(g, bytes(20000, 'o'));
    const process_result plain = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:g"}, {[g] {
                                             const int fd = open(g.c_str(), O_RDWR);
                                             dup2(fd, STDOUT_FILENO);
                                         },
                                         {}});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(read_file(g), data);
}

// A descriptor the caller did not give is refused as `>` refuses it, though the run has a file
// of its own there by then (its input): the input is never the output.
TEST(own_descriptors, one_the_caller_did_not_give_is_refused)
{
    temp_dir dir;
    const bytes packed = packed_literals(text_of(5000));
    write_file(dir.file("a.pak"), packed);
    const auto closed = [] {
        close(STDOUT_FILENO);
        close(3);
        close(4);
    };
    for (const char* name : {"/dev/fd/3", "/dev/fd/4", "/dev/stdout"}) {
        const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", std::string("/o:") + name}, {closed, {}});
        EXPECT_EQ(r.status, 255) << name;
        EXPECT_EQ(r.err, "open failed on output file: No such file or directory\n") << name;
    }
    EXPECT_EQ(read_file(dir.file("a.pak")), packed);
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"a.pak"});
}

// A signal that arrives once the old content is being replaced waits for the run to end: the
// run ends with the new content and status 0, never the new content and the signal's status.
TEST(signals, are_held_once_replacing_begins)
{
    temp_dir dir;
    const bytes data = text_of(200000);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("a.txt"), data);
    // By rename, and straight into a file with a second name.
    for (const bool linked : {false, true}) {
        for (const bool pack : {false, true}) {
            unlink(dir.file("out").c_str());
            unlink(dir.file("other").c_str());
            write_file(dir.file("out"), old_content);
            if (linked) {
                ASSERT_EQ(link(dir.file("out").c_str(), dir.file("other").c_str()), 0);
            }
            const std::string out = dir.file("out");
            const process_result r = in_child([&] {
                on_replacing = [] { kill(getpid(), SIGINT); };
                return pack ? run_with(pack_run, {"trovik-pack", "/i:" + dir.file("a.txt"), "/o:" + out})
                            : run_with(run, {"trovik", "/i:" + dir.file("a.pak"), "/o:" + out});
            });
            EXPECT_EQ(r.signal, 0) << linked << pack;
            EXPECT_EQ(r.status, 0) << linked << pack << r.err;
            if (pack) {
                EXPECT_NE(read_file(out), old_content);
            } else {
                EXPECT_EQ(read_file(out), data);
            }
            EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
        }
    }
}

TEST(signals, one_ignored_at_start_stays_ignored)
{
    const process_result r = in_child([] {
        std::signal(SIGHUP, SIG_IGN);
        prepare_signals();
        struct sigaction hup {}, term {};
        sigaction(SIGHUP, nullptr, &hup);
        sigaction(SIGTERM, nullptr, &term);
        return hup.sa_handler == SIG_IGN && term.sa_handler != SIG_DFL && term.sa_handler != SIG_IGN ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
}

// The input truncated once its check is done, before its bytes are written straight over an
// old file: the bytes written are those checked.
TEST(input_changed, between_the_passes_is_not_read_again)
{
    temp_dir dir;
    const bytes data = text_of(std::size_t{3} << 20);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("out"), old_content);
    ASSERT_EQ(link(dir.file("out").c_str(), dir.file("other").c_str()), 0);
    static std::string input;
    input = dir.file("a.pak");
    const std::string out = dir.file("out");
    const process_result r = in_child([&] {
        on_replacing = [] {
            if (truncate(input.c_str(), 100) != 0)
                _exit(124);
        };
        return run_with(run, {"trovik", "/i:" + input, "/o:" + out});
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("other")), data);
}

// The old file's mode and owner as they are when it is replaced, not as they were at the start.
std::string changed_output;
ssize_t changes_the_output(int fd, void* buffer, std::size_t length, off_t offset)
{
    if (offset == (off_t{1} << 20)) {
        if (chmod(changed_output.c_str(), 0600) != 0 || chown(changed_output.c_str(), 1234, 2345) != 0)
            _exit(125);
    }
    return pread(fd, buffer, length, offset);
}

TEST(input_changed, a_chmod_during_the_run_stays)
{
    NEEDS_ROOT();
    temp_dir dir;
    const bytes data = text_of(std::size_t{3} << 20);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("out"), old_content);
    ASSERT_EQ(chmod(dir.file("out").c_str(), 0644), 0);
    changed_output = dir.file("out");
    const process_result r = in_child([&] {
        block_read_call = changes_the_output;
        return run_with(run, {"trovik", "/i:" + dir.file("a.pak"), "/o:" + changed_output});
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(changed_output), data);
    const ownership now = owner_of(changed_output);
    EXPECT_EQ(now.mode, 0600u);
    EXPECT_EQ(now.uid, 1234u);
    EXPECT_EQ(now.gid, 2345u);
}

// The input cut short while the run decodes: the background read ends early.
ssize_t ends_after_the_first_piece(int fd, void* buffer, std::size_t length, off_t offset)
{
    return offset >= (off_t{4} << 20) ? 0 : pread(fd, buffer, length, offset);
}

TEST(input_cut_short, while_decoding_ends_the_run_with_no_output)
{
    temp_dir dir;
    write_file(dir.file("a.pak"), packed_literals(text_of(std::size_t{12} << 20)));
    write_file(dir.file("old"), old_content);
    for (const char* name : {"new", "old"}) {
        const std::string out = dir.file(name);
        const process_result r = in_child([&] {
            block_read_call = ends_after_the_first_piece;
            return run_with(run, {"trovik", "/i:" + dir.file("a.pak"), "/o:" + out});
        });
        EXPECT_EQ(r.status, 255) << name;
        EXPECT_EQ(r.err, "read failed on input file: unexpected end of file\n") << name;
    }
    EXPECT_FALSE(file_exists(dir.file("new")));
    EXPECT_EQ(read_file(dir.file("old")), old_content);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// Threads the system will not give: the run does their work itself, or fails with a message,
// and leaves no new file and the old content.
TEST(thread_starts, refused_leave_the_work_to_the_run)
{
    SKIP_UNDER_EMULATOR("a limit of one process (RLIMIT_NPROC) refuses qemu's own threads, and qemu aborts");
    NEEDS_ROOT();
    temp_dir dir;
    open_to_all(dir);
    const bytes data = text_of(std::size_t{6} << 20);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("a.txt"), data);
    ASSERT_EQ(chown(dir.path.c_str(), other_uid, other_gid), 0);
    const auto one_process = [] {
        // The leak check at exit runs on a thread of its own, which this limit refuses too.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        as_user(other_uid, other_gid)();
        const rlimit limit{1, 1};
        setrlimit(RLIMIT_NPROC, &limit);
    };
    const process_result unpack = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:out"}, {one_process, {}});
    EXPECT_EQ(unpack.signal, 0);
    EXPECT_EQ(unpack.status, 0) << unpack.err;
    EXPECT_EQ(read_file(dir.file("out")), data);
    const process_result pack = program(TROVIK_PACK_BINARY, dir, {"/i:a.txt", "/o:a2.pak"}, {one_process, {}});
    EXPECT_EQ(pack.status, 0) << pack.err;
    EXPECT_EQ(program(TROVIK_BINARY, dir, {"/i:a2.pak", "/o:back"}).status, 0);
    EXPECT_EQ(read_file(dir.file("back")), data);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

TEST(thread_starts, under_small_address_limits_end_with_a_message_or_succeed)
{
#ifdef UNDER_ASAN
    GTEST_SKIP() << "the address sanitizer needs more address space than the limits leave";
#else
    temp_dir dir;
    const bytes data = text_of(std::size_t{6} << 20);
    write_file(dir.file("a.pak"), packed_literals(data));
    for (rlim_t mib = 8; mib <= 96; mib += 8) {
        write_file(dir.file("out"), old_content);
        const auto limited = [mib] {
            const rlimit limit{mib << 20, mib << 20};
            setrlimit(RLIMIT_AS, &limit);
        };
        const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:out"}, {limited, {}});
        EXPECT_EQ(r.signal, 0) << mib;
        if (r.status == 0) {
            EXPECT_EQ(read_file(dir.file("out")), data) << mib;
        } else {
            EXPECT_EQ(r.status, 255) << mib;
            EXPECT_EQ(r.err, "out of memory\n") << mib;
            EXPECT_EQ(read_file(dir.file("out")), old_content) << mib;
        }
        EXPECT_EQ(temp_files(dir), std::vector<std::string>{}) << mib;
    }
#endif
}

// A read call for an input that ends after its first 256 KiB.
ssize_t ends_after_256_kib(int fd, void* buffer, std::size_t length, off_t offset)
{
    return offset >= (off_t{256} << 10) ? 0 : pread(fd, buffer, length, offset);
}

// Confines the process to the processor it runs on.
void on_one_processor()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    sched_setaffinity(0, sizeof set, &set);
}

// On one processor the run starts no thread: it reads, decodes and writes itself, in one window
// that carries its own history from chunk to chunk. The same bytes, and the same failures, as
// with the threads.
TEST(thread_starts, on_one_processor_the_run_does_the_work_itself)
{
    temp_dir dir;
    // Noise, each 512 bytes of it twice: a packed file of 1.5 MiB whose copies reach back across
    // every chunk's start.
    const bytes noise = noise_of(std::size_t{3} << 19);
    bytes data;
    for (std::size_t at = 0; at < noise.size(); at += 512)
        for (int twice = 0; twice < 2; ++twice)
            data.insert(data.end(), noise.begin() + static_cast<long>(at), noise.begin() + static_cast<long>(at) + 512);
    write_file(dir.file("a.txt"), data);
    ASSERT_EQ(program(TROVIK_PACK_BINARY, dir, {"/i:a.txt", "/o:a.pak"}).status, 0);
    write_file(dir.file("old"), old_content);
    const process_options pinned{on_one_processor, {}};
    for (const char* name : {"new", "old"}) {
        const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", std::string("/o:") + name}, pinned);
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(read_file(dir.file(name)), data) << name;
    }
    // A write that fails part-way, and a read that ends early: the new name is removed.
    const process_options limited{[] {
                                      on_one_processor();
                                      const rlimit limit{1 << 20, 1 << 20};
                                      setrlimit(RLIMIT_FSIZE, &limit);
                                  },
                                  {}};
    const process_result cut = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:cut"}, limited);
    EXPECT_EQ(cut.status, 255);
    EXPECT_EQ(cut.err, "write failed on output file: File too large\n");
    const std::string input = dir.file("a.pak"), out = dir.file("short");
    const process_result r = in_child([&] {
        on_one_processor();
        block_read_call = ends_after_256_kib;
        return run_with(run, {"trovik", "/i:" + input, "/o:" + out});
    });
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "read failed on input file: unexpected end of file\n");
    EXPECT_FALSE(file_exists(dir.file("cut")));
    EXPECT_FALSE(file_exists(out));
    EXPECT_EQ(read_file(dir.file("old")), data);
    EXPECT_EQ(temp_files(dir), std::vector<std::string>{});
}

// Every write but the last is of one whole 512 KiB chunk; the bytes decoded past a chunk's end
// go out with the next. Outputs that end just before, on and just past a chunk's end, with the
// threads and without.
TEST(thread_starts, outputs_ending_near_a_chunk_end_are_exact)
{
    temp_dir dir;
    constexpr std::size_t chunk = std::size_t{512} << 10;
    const process_options pinned{on_one_processor, {}};
    for (const std::size_t size : {chunk - 1, chunk, chunk + 1, chunk + 40, 2 * chunk - 20, 2 * chunk, 3 * chunk + 33}) {
        const bytes data = text_of(size);
        write_file(dir.file("a.txt"), data);
        ASSERT_EQ(program(TROVIK_PACK_BINARY, dir, {"/i:a.txt", "/o:a.pak"}).status, 0);
        for (const bool one : {false, true}) {
            const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:out"}, one ? pinned : process_options{});
            EXPECT_EQ(r.status, 0) << size << r.err;
            EXPECT_EQ(read_file(dir.file("out")), data) << size << (one ? " on one processor" : "");
        }
    }
}

// A file with a second name is written in place; on a full disk its room is found missing
// before the first old byte is overwritten.
TEST(full_disk, a_hard_linked_output_keeps_its_content)
{
    SKIP_WITHOUT_LINUX_CALLS("room is reserved before the first byte only with fallocate");
    NEEDS_ROOT();
    temp_dir dir;
    const bytes data = noise_of(std::size_t{3} << 20);
    write_file(dir.file("a.pak"), packed_literals(data));
    ASSERT_EQ(mkdir(dir.file("small").c_str(), 0755), 0);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=2m"), 0);
    const bytes old = text_of(std::size_t{1} << 20);
    write_file(dir.file("small/one"), old);
    ASSERT_EQ(link(dir.file("small/one").c_str(), dir.file("small/two").c_str()), 0);
    const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:small/one"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "write failed on output file: No space left on device\n");
    EXPECT_EQ(read_file(dir.file("small/one")), old);
    EXPECT_EQ(list_dir(dir.file("small")), (std::vector<std::string>{"one", "two"}));
    umount(dir.file("small").c_str());
}

// A pipe's packed size is known only at its end: where the new file then finds no room beside
// the old one, the run goes on writing straight, as it does where the size tells so at the start.
TEST(full_disk, a_piped_input_packs_straight_over_a_file_with_room_for_one_copy)
{
    SKIP_WITHOUT_LINUX_CALLS("room is reserved before the first byte only with fallocate");
    NEEDS_ROOT();
    temp_dir dir;
    const bytes data = noise_of(std::size_t{3} << 19);  // 1.5 MiB, which packs to a little more
    ASSERT_EQ(mkdir(dir.file("small").c_str(), 0755), 0);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=2m"), 0);
    const std::string one = dir.file("small/one");
    for (const bool fits : {true, false}) {
        write_file(one, text_of(fits ? std::size_t{3} << 19 : std::size_t{7} << 18));
        const ino_t before = owner_of(one).ino;
        const bytes old = read_file(one);
        // Without room for even one copy, the old content stays: the reservation finds it first.
        const bytes input = fits ? data : noise_of(std::size_t{5} << 19);
        const process_result r = program(TROVIK_PACK_BINARY, dir, {"/i:/dev/stdin", "/o:small/one", "/l:1", "/j:2"},
                                         {{}, std::string(input.begin(), input.end())});
        EXPECT_EQ(list_dir(dir.file("small")), std::vector<std::string>{"one"}) << fits;
        EXPECT_EQ(owner_of(one).ino, before) << fits;
        if (!fits) {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, "write failed on output file: No space left on device\n");
            EXPECT_EQ(read_file(one), old);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        const bytes packed = read_file(one);
        bytes back(data.size());
        std::size_t size = 0;
        EXPECT_EQ(trovik_unpack_file(packed.data(), packed.size(), back.data(), back.size(), &size), TROVIK_OK);
        EXPECT_EQ(back, data);
    }
    umount(dir.file("small").c_str());
}

// trovik-info's report that cannot be written is a failed run.
TEST(info_report, that_cannot_be_written_is_a_failure)
{
    temp_dir dir;
    write_file(dir.file("a.pak"), packed_literals(text_of(1000)));
    const auto full = [] {
        const int fd = open("/dev/full", O_WRONLY);
        dup2(fd, STDOUT_FILENO);
    };
    const process_result r = program(TROVIK_INFO_BINARY, dir, {"a.pak"}, {full, {}});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "write failed on standard output: No space left on device\n");
    const auto closed_pipe = [] {
        int p[2];
        if (pipe(p) == 0) {
            close(p[0]);
            dup2(p[1], STDOUT_FILENO);
        }
    };
    const process_result piped = program(TROVIK_INFO_BINARY, dir, {"a.pak"}, {closed_pipe, {}});
    EXPECT_EQ(piped.signal, 0);
    EXPECT_EQ(piped.status, 255);
    EXPECT_EQ(piped.err, "write failed on standard output: Broken pipe\n");
}

// Root is not refused a rename in another user's sticky folder, but it writes another user's
// file there in place, as docs/trovik.md says: the file keeps its inode.
TEST(other_users_files, root_writes_in_place_in_another_users_sticky_folder)
{
    NEEDS_ROOT();
    const sysctl_setting regular("protected_regular", "0");
    if (!regular.set())
        GTEST_SKIP() << "fs.protected_regular cannot be set here";
    temp_dir dir;
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    const std::string d = dir.file("sticky");
    ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
    ASSERT_EQ(chmod(d.c_str(), 01777), 0);
    ASSERT_EQ(chown(d.c_str(), other_uid, other_gid), 0);
    write_file(d + "/out", old_content);
    ASSERT_EQ(chown((d + "/out").c_str(), nobody, nobody), 0);
    const ownership before = owner_of(d + "/out");
    const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:sticky/out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(d + "/out"), data);
    EXPECT_EQ(owner_of(d + "/out").ino, before.ino);
    EXPECT_EQ(owner_of(d + "/out").uid, nobody);
    EXPECT_EQ(list_dir(d), std::vector<std::string>{"out"});
}

int flags_of(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    int flags = -1;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        flags = -1;
    if (fd >= 0)
        close(fd);
    return flags;
}

bool set_flags(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    const bool set = fd >= 0 && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0)
        close(fd);
    return set;
}

// The inode flags go with the file: no-dump stays on a replaced file; in an append-only
// folder, where a new file could never be removed again, the file is written in place and no
// new file is left there.
TEST(attributes, inode_flags_stay_and_an_append_only_folder_gets_no_new_file)
{
    SKIP_WITHOUT_LINUX_CALLS("inode flags and append-only folders are seen through FS_IOC_* and statx");
    NEEDS_ROOT();
    temp_dir dir;
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("nodump"), old_content);
    if (!set_flags(dir.file("nodump"), FS_NODUMP_FL))
        GTEST_SKIP() << "this file system keeps no inode flags: " << std::strerror(errno);
    ASSERT_EQ(program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:nodump"}).status, 0);
    EXPECT_EQ(read_file(dir.file("nodump")), data);
    EXPECT_NE(flags_of(dir.file("nodump")) & FS_NODUMP_FL, 0);

    const std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    write_file(locked + "/out", old_content);
    const ino_t before = owner_of(locked + "/out").ino;
    if (!set_flags(locked, FS_APPEND_FL))
        GTEST_SKIP() << "no append-only folders here";
    const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:locked/out"});
    const std::vector<std::string> left = list_dir(locked);
    set_flags(locked, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(locked + "/out"), data);
    EXPECT_EQ(owner_of(locked + "/out").ino, before);
    EXPECT_EQ(left, std::vector<std::string>{"out"});
}

// A disk with room for one copy only takes the new content in the file itself, as `>` would;
// standard output opened on a file (1<>) gets the same reservation, so a disk without room
// for it fails before the first byte, and a signal once writing began waits for the end.
TEST(full_disk, room_for_one_copy_is_written_straight_and_a_claimed_file_is_reserved)
{
    SKIP_WITHOUT_LINUX_CALLS("room is reserved before the first byte only with fallocate");
    NEEDS_ROOT();
    temp_dir dir;
    const bytes data = noise_of(std::size_t{3} << 19);  // 1.5 MiB
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("big.pak"), packed_literals(noise_of(std::size_t{3} << 20)));
    ASSERT_EQ(mkdir(dir.file("small").c_str(), 0755), 0);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=2m"), 0);
    const bytes old = text_of(std::size_t{3} << 19);
    write_file(dir.file("small/one"), old);
    const ino_t before = owner_of(dir.file("small/one")).ino;
    const process_result r = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:small/one"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("small/one")), data);
    EXPECT_EQ(owner_of(dir.file("small/one")).ino, before);
    EXPECT_EQ(list_dir(dir.file("small")), std::vector<std::string>{"one"});

    const std::string one = dir.file("small/one");
    const process_options on_stdout{[one] { dup2(open(one.c_str(), O_RDWR), STDOUT_FILENO); }, {}};
    const process_result full = program(TROVIK_BINARY, dir, {"/i:big.pak", "/o:/dev/stdout"}, on_stdout);
    EXPECT_EQ(full.status, 255);
    EXPECT_EQ(full.err, "write failed on output file: No space left on device\n");
    EXPECT_EQ(read_file(one), data);

    write_file(one, old);
    const std::string input = dir.file("a.pak");
    const process_result held = in_child([&] {
        const int fd = open(one.c_str(), O_RDWR);
        dup2(fd, STDOUT_FILENO);
        close(fd);
        on_replacing = [] { kill(getpid(), SIGTERM); };
        return run_with(run, {"trovik", "/i:" + input, "/o:/dev/stdout"});
    });
    EXPECT_EQ(held.signal, 0);
    EXPECT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(read_file(one), data);
    umount(dir.file("small").c_str());
}

}  // namespace

namespace {

// A spool in TMPDIR on the same nearly full disk as the output fills part-way, and so does one
// beside the output: the packer packs a regular input twice instead, once to count the bytes
// and once into the output, where `cat input > output` fits. Only where even that cannot fit
// does it fail, and then the old content stays.
TEST(full_disk, a_spool_that_fills_part_way_makes_the_packer_pack_twice)
{
    NEEDS_ROOT();
    temp_dir dir;
    const bytes data = noise_of(std::size_t{3} << 19);  // 1.5 MiB, which packs to a little more
    write_file(dir.file("in"), data);
    write_file(dir.file("big"), noise_of(std::size_t{9} << 18));  // 2.25 MiB: no room on the disk
    ASSERT_EQ(mkdir(dir.file("small").c_str(), 0755), 0);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", dir.file("small").c_str(), "tmpfs", 0, "size=2m"), 0);
    ASSERT_EQ(mkdir(dir.file("small/tmp").c_str(), 0755), 0);
    const std::string one = dir.file("small/one");
    const std::string tmpdir = dir.file("small/tmp");
    const process_options in_small_tmpdir{[tmpdir] { setenv("TMPDIR", tmpdir.c_str(), 1); }, {}};
    for (const bool fits : {true, false}) {
        if (!fits && !linux_calls)
            continue;  // the room the second pass needs is found missing first only by fallocate
        const bytes old = text_of(std::size_t{3} << 19);
        write_file(one, old);
        const ino_t before = owner_of(one).ino;
        const process_result r =
            program(TROVIK_PACK_BINARY, dir, {fits ? "/i:in" : "/i:big", "/o:small/one", "/l:1", "/j:2"}, in_small_tmpdir);
        EXPECT_EQ(list_dir(dir.file("small")), (std::vector<std::string>{"one", "tmp"})) << fits;
        EXPECT_EQ(list_dir(tmpdir), std::vector<std::string>{}) << fits;
        EXPECT_EQ(owner_of(one).ino, before) << fits;
        if (!fits) {
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, "write failed on output file: No space left on device\n");
            EXPECT_EQ(read_file(one), old);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        const bytes packed = read_file(one);
        bytes back(data.size());
        std::size_t size = 0;
        EXPECT_EQ(trovik_unpack_file(packed.data(), packed.size(), back.data(), back.size(), &size), TROVIK_OK);
        EXPECT_EQ(back, data);
    }
    umount(dir.file("small").c_str());
    SKIP_WITHOUT_LINUX_CALLS("the input that cannot fit was left out: only fallocate finds that before the first byte");
}

}  // namespace

namespace {

// The last n bytes of the file at path.
bytes tail_of(const std::string& path, std::size_t n)
{
    bytes got(n);
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat s {};
    EXPECT_EQ(fstat(fd, &s), 0) << path;
    EXPECT_EQ(pread(fd, got.data(), n, s.st_size - static_cast<off_t>(n)), static_cast<ssize_t>(n)) << path;
    close(fd);
    return got;
}

off_t size_of(const std::string& path)
{
    struct stat s {};
    EXPECT_EQ(stat(path.c_str(), &s), 0) << path;
    return s.st_size;
}

// Appending (>>) to a file past 2 GiB on tmpfs works as the shell's append does; a file-size
// limit below the new end refuses it before the first byte (none of them written), the file as it
// was.
TEST(own_descriptors, appended_past_2_gib_on_tmpfs_as_the_shell_appends)
{
    NEEDS_ROOT();
    temp_dir dir;
    const bytes data = text_of(5000);
    write_file(dir.file("a.pak"), packed_literals(data));
    write_file(dir.file("a.txt"), data);
    ASSERT_EQ(mkdir(dir.file("shm").c_str(), 0755), 0);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", dir.file("shm").c_str(), "tmpfs", 0, "size=16m"), 0);
    constexpr off_t three_gib = off_t{3} << 30;
    for (const bool pack : {false, true}) {
        for (const bool limited : {false, true}) {
            const std::string what = std::string(pack ? "pack" : "unpack") + (limited ? ", limited" : "");
            // The limit on the test's own disk, where no reservation comes first that tmpfs
            // would refuse for the limit too.
            const std::string f = limited ? dir.file("limited") : dir.file("shm/f");
            write_file(f, {});
            ASSERT_EQ(truncate(f.c_str(), three_gib), 0);
            const process_options appending{[f, limited] {
                                                const int fd = open(f.c_str(), O_WRONLY | O_APPEND);
                                                dup2(fd, STDOUT_FILENO);
                                                const rlimit l{(rlim_t{3} << 30) + 100, (rlim_t{3} << 30) + 100};
                                                if (limited)
                                                    setrlimit(RLIMIT_FSIZE, &l);
                                            },
                                            {}};
            const process_result r = pack ? program(TROVIK_PACK_BINARY, dir, {"/i:a.txt", "/o:/dev/stdout"}, appending)
                                          : program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:/dev/stdout"}, appending);
            EXPECT_EQ(r.signal, 0) << what;
            if (limited) {
                EXPECT_EQ(r.status, 255) << what;
                EXPECT_EQ(r.err, "write failed on output file: File too large\n") << what;
                EXPECT_EQ(size_of(f), three_gib) << what;
                continue;
            }
            EXPECT_EQ(r.status, 0) << what << ": " << r.err;
            if (!pack) {
                EXPECT_EQ(size_of(f), three_gib + static_cast<off_t>(data.size())) << what;
                EXPECT_EQ(tail_of(f, data.size()), data) << what;
                continue;
            }
            const auto packed_size = static_cast<std::size_t>(size_of(f) - three_gib);
            const bytes packed = tail_of(f, packed_size);
            bytes back(data.size());
            std::size_t size = 0;
            EXPECT_EQ(trovik_unpack_file(packed.data(), packed.size(), back.data(), back.size(), &size), TROVIK_OK) << what;
            EXPECT_EQ(back, data) << what;
        }
    }
    umount(dir.file("shm").c_str());

    // Next to the largest file that the test's own file system holds (found by cutting a file
    // to ever larger sizes), an append that would pass it is refused before its first byte.
    const std::string near = dir.file("near");
    write_file(near, {});
    std::uint64_t low = 0, high = std::uint64_t{1} << 63;  // low can be had, high cannot
    while (high - low > 1) {
        const std::uint64_t mid = low + (high - low) / 2;
        (truncate(near.c_str(), static_cast<off_t>(mid)) == 0 ? low : high) = mid;
    }
    ASSERT_EQ(truncate(near.c_str(), static_cast<off_t>(low - 100)), 0);
    const process_result past = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:/dev/stdout"},
                                        {[near] { dup2(open(near.c_str(), O_WRONLY | O_APPEND), STDOUT_FILENO); }, {}});
    EXPECT_EQ(past.status, 255) << "largest " << low;
    EXPECT_EQ(past.err, "write failed on output file: File too large\n") << "largest " << low;
    EXPECT_EQ(size_of(near), static_cast<off_t>(low - 100));
}

}  // namespace

namespace {

// Where the new content can have everything the old file had, it goes into a new file renamed
// over the old one (a new inode), so that a run that fails keeps the old content: through a
// symlink (the file it leads to is replaced, the link stays), for root over another user's
// set-ID file (its owner set before the mode, which a change of owner would clear), and on a
// file system that has no extended attributes to list (ENOTSUP).
TEST(replaced_by_a_new_file, through_a_symlink_over_set_id_files_and_without_attributes)
{
    SKIP_WITHOUT_LINUX_CALLS("an old file is replaced by a new one only where its extended attributes can be copied");
    NEEDS_ROOT();
    struct replace_case {
        const char* what;
        bool symlinked;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool no_attributes;
    };
    const replace_case cases[] = {
        {"plain", false, 0, 0, 0644, false},
        {"through a symlink", true, 0, 0, 0640, false},
        {"another's set-user-ID file", false, other_uid, other_gid, 04755, false},
        {"another's set-user-and-group-ID file", false, other_uid, staff, 06750, false},
        {"no extended attributes", false, other_uid, other_gid, 0604, true},
    };
    const bytes data = text_of(5000);
    for (const replace_case& c : cases) {
        for (const char* binary : {TROVIK_BINARY, TROVIK_PACK_BINARY}) {
            const bool unpack = binary == std::string(TROVIK_BINARY);
            temp_dir dir;
            write_file(dir.file("a.pak"), packed_literals(data));
            write_file(dir.file("a.txt"), data);
            const std::string real = dir.file(c.symlinked ? "real" : "out");
            write_file(real, old_content);
            ASSERT_EQ(chown(real.c_str(), c.uid, c.gid), 0);
            ASSERT_EQ(chmod(real.c_str(), c.mode), 0);
            if (c.symlinked) {
                ASSERT_EQ(symlink("real", dir.file("out").c_str()), 0);
            }
            const ino_t before = owner_of(real).ino;
            if (c.no_attributes)
                SKIP_UNDER_EMULATOR("qemu-user refuses seccomp filters, with which the test makes the calls fail");  // the last case: the others have run
            const process_options options =
                c.no_attributes ? process_options{failing_calls({SYS_flistxattr}, ENOTSUP), {}} : process_options{};
            const std::string what = std::string(c.what) + (unpack ? "" : ", packing");
            const process_result r = program(binary, dir, {unpack ? "/i:a.pak" : "/i:a.txt", "/o:out"}, options);
            ASSERT_EQ(r.status, 0) << what << ": " << r.err;
            const ownership after = owner_of(real);
            EXPECT_NE(after.ino, before) << what;
            EXPECT_EQ(after.uid, c.uid) << what;
            EXPECT_EQ(after.gid, c.gid) << what;
            EXPECT_EQ(after.mode, c.mode) << what;
            if (unpack) {
                EXPECT_EQ(read_file(real), data) << what;
            } else {
                EXPECT_GT(read_file(real).size(), std::size_t{64}) << what;
            }
            struct stat link {};
            EXPECT_EQ(lstat(dir.file("out").c_str(), &link), 0) << what;
            EXPECT_EQ(S_ISLNK(link.st_mode), c.symlinked) << what;
            EXPECT_EQ(temp_files(dir), std::vector<std::string>{}) << what;
        }
    }
}

// A file system or kernel that cannot reserve room (EOPNOTSUPP, ENOSYS) is no reason to refuse:
// a file written straight (here one with a second name, and a descriptor given as standard
// output) gets its bytes without the reservation.
TEST(no_reservation, where_the_file_system_has_none_the_bytes_go_straight)
{
    SKIP_UNDER_EMULATOR("qemu-user refuses seccomp filters, with which the test makes the calls fail");
    const bytes data = text_of(std::size_t{3} << 20);
    for (const int error : {EOPNOTSUPP, ENOSYS}) {
        temp_dir dir;
        write_file(dir.file("a.pak"), packed_literals(data));
        write_file(dir.file("a.txt"), data);
        write_file(dir.file("one"), old_content);
        ASSERT_EQ(link(dir.file("one").c_str(), dir.file("two").c_str()), 0);
        const std::string std_out = dir.file("stdout");
        write_file(std_out, old_content);
        const auto no_fallocate = failing_calls({SYS_fallocate}, error);
        const process_result linked = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:one"}, {no_fallocate, {}});
        EXPECT_EQ(linked.status, 0) << error << ": " << linked.err;
        EXPECT_EQ(read_file(dir.file("two")), data) << error;
        const process_result packed = program(TROVIK_PACK_BINARY, dir, {"/i:a.txt", "/o:two"}, {no_fallocate, {}});
        EXPECT_EQ(packed.status, 0) << error << ": " << packed.err;
        EXPECT_EQ(read_file(dir.file("one")), read_file(dir.file("two"))) << error;
        EXPECT_GT(read_file(dir.file("one")).size(), std::size_t{64}) << error;
        const process_result given = program(TROVIK_BINARY, dir, {"/i:a.pak", "/o:/dev/stdout"}, {[=] {
                                                 dup2(open(std_out.c_str(), O_WRONLY), STDOUT_FILENO);
                                                 no_fallocate();
                                             },
                                             {}});
        EXPECT_EQ(given.status, 0) << error << ": " << given.err;
        EXPECT_EQ(read_file(std_out), data) << error;
        EXPECT_EQ(temp_files(dir), std::vector<std::string>{}) << error;
    }
}

// A reservation that runs out of room part-way gives back what it took: a file system such as
// ext4 keeps the blocks it allocated before the failure, past the file's end, where nothing
// would ever free them. The file and the disk's free room are as they were.
TEST(full_disk, a_reservation_that_fails_part_way_gives_its_room_back)
{
    SKIP_WITHOUT_LINUX_CALLS("room is reserved before the first byte only with fallocate");
    NEEDS_ROOT();
    temp_dir dir;
    write_file(dir.file("zeros.pak"), packed_zeros(1020 * 16448));  // 16 MiB
    const std::string image = dir.file("disk.img");
    write_file(image, {});
    ASSERT_EQ(truncate(image.c_str(), off_t{8} << 20), 0);
    if (run_process({"/bin/sh", "-c", "mkfs.ext4 -q -F " + image}, dir.path).status != 0)
        GTEST_SKIP() << "no mkfs.ext4";
    ASSERT_EQ(mkdir(dir.file("disk").c_str(), 0755), 0);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    if (run_process({"/bin/mount", "-o", "loop", image, dir.file("disk")}, dir.path).status != 0)
        GTEST_SKIP() << "no loop device to mount an ext4 image on";
    const std::string one = dir.file("disk/one");
    const bytes old = text_of(std::size_t{1} << 20);
    write_file(one, old);
    ASSERT_EQ(link(one.c_str(), dir.file("disk/two").c_str()), 0);
    sync();
    struct stat before {};
    ASSERT_EQ(stat(one.c_str(), &before), 0);
    struct statvfs free_before {};
    ASSERT_EQ(statvfs(one.c_str(), &free_before), 0);
    const process_result r = program(TROVIK_BINARY, dir, {"/i:zeros.pak", "/o:disk/one"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "write failed on output file: No space left on device\n");
    EXPECT_EQ(read_file(one), old);
    struct stat after {};
    ASSERT_EQ(stat(one.c_str(), &after), 0);
    EXPECT_EQ(after.st_blocks, before.st_blocks);
    sync();
    struct statvfs free_after {};
    ASSERT_EQ(statvfs(one.c_str(), &free_after), 0);
    EXPECT_EQ(free_after.f_bfree, free_before.f_bfree);
    EXPECT_EQ(list_dir(dir.file("disk")), (std::vector<std::string>{"lost+found", "one", "two"}));
    umount(dir.file("disk").c_str());
}

}  // namespace
