// SPDX-License-Identifier: MIT
// Following a name's symlinks to one of the process's descriptor links. Linux: each step is
// opened with openat2 and RESOLVE_NO_MAGICLINKS, and a link of /proc counts only where it is a
// number in this process's own fd folder, so that /proc/self/cwd/x and /proc/PID/fd/3 of
// another process stay ordinary names. The portable side follows the symlinks by name
// (readlink), and a link counts where its text is a descriptor name (/dev/stdout, /dev/fd/N,
// ...); a link to one of those written another way (through a symlinked folder of its own) is
// then an ordinary name, opened as the shell's `>` would open it. The Linux side takes the
// portable way too where openat2 is missing (Linux before 5.6, a seccomp filter, qemu-user):
// taking every name for an ordinary one there would open a link to a descriptor the caller
// left closed, which may by then be the run's own input.
#include "descriptor_names.h"

#include "file_io.h"
#include "platform.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The portable way: symlinks followed by name, a link counting where its text is a
// descriptor name.
int descriptor_behind_by_name(const std::string& name, int depth)
{
    struct stat status {};
    if (depth > 40 || name.empty() || lstat(name.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return -1;
    char target[4096];
    const ssize_t n = readlink(name.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
        return -1;
    std::string next(target, static_cast<std::size_t>(n));
    if (const int fd = descriptor_named(next.c_str()); fd >= 0)
        return fd;
    // A relative link leads on from its own folder.
    const std::size_t slash = name.find_last_of('/');
    if (next[0] != '/' && slash != std::string::npos)
        next = name.substr(0, slash + 1) + next;
    return descriptor_behind_by_name(next, depth + 1);
}

}  // namespace

#if TROVIK_LINUX_CALLS
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/statfs.h>
#include <sys/syscall.h>

namespace {

// An O_PATH descriptor of name from directory, resolved without crossing any of /proc's magic
// links; with O_NOFOLLOW the last part itself is not followed.
int open_plainly(int directory, const std::string& name, int flags)
{
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(O_PATH | O_CLOEXEC | flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, directory, name.c_str(), &how, sizeof how));
}

bool same_file(int fd, const char* path)
{
    struct stat a {}, b {};
    return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name's last part is followed by hand only as far as ordinary symlinks go (40 at most, as
// the kernel allows); everything before the last part is the kernel's to resolve, and a magic
// link there (/proc/self/cwd/x) makes the name an ordinary one.
int descriptor_behind(int directory, const std::string& name, int depth)
{
    if (depth > 40 || name.empty())
        return -1;
    const file_descriptor last(open_plainly(directory, name, O_NOFOLLOW));
    struct stat status {};
    if (last.get() < 0 || fstat(last.get(), &status) != 0 || !S_ISLNK(status.st_mode))
        return -1;
    const std::size_t slash = name.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    struct statfs fs {};
    if (fstatfs(last.get(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) {
        // A link of /proc: a descriptor link when it is a number in this process's fd folder.
        const file_descriptor folder(open_plainly(directory, parent, O_DIRECTORY));
        if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos || base.size() > 9 ||
            (base.size() > 1 && base[0] == '0') || folder.get() < 0 ||
            !(same_file(folder.get(), "/proc/self/fd") || same_file(folder.get(), "/proc/thread-self/fd")))
            return -1;
        return std::stoi(base);
    }
    // An ordinary symlink: where it leads, from its own folder.
    char target[4096];
    const ssize_t n = readlinkat(last.get(), "", target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target)
        return -1;
    const std::string next(target, static_cast<std::size_t>(n));
    if (next[0] == '/')
        return descriptor_behind(AT_FDCWD, next, depth + 1);
    const file_descriptor folder(open_plainly(directory, parent, O_DIRECTORY));
    return folder.get() < 0 ? -1 : descriptor_behind(folder.get(), next, depth + 1);
}

}  // namespace

int descriptor_behind(const char* name)
{
    // openat2 of / fails only where the call itself is missing or refused.
    const file_descriptor root(open_plainly(AT_FDCWD, "/", O_DIRECTORY));
    if (root.get() < 0 && (errno == ENOSYS || errno == EPERM))
        return descriptor_behind_by_name(std::string(name), 0);
    return descriptor_behind(AT_FDCWD, name, 0);
}

#else

int descriptor_behind(const char* name)
{
    return descriptor_behind_by_name(std::string(name), 0);
}

#endif
