// SPDX-License-Identifier: MIT
#include "descriptor_names.h"

#include "file_io.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

int descriptor_named(const char* name)
{
    std::string path;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p != '/' || path.empty() || path.back() != '/')
            path += *p;
    static constexpr struct {
        const char* name;
        int fd;
    } fixed[] = {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
    for (const auto& f : fixed)
        if (path == f.name)
            return f.fd;
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                      std::string("/proc/thread-self/fd/"), own}) {
        if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size())
            continue;
        const std::string digits = path.substr(prefix.size());
        // As the kernel names them: no sign, no leading zero.
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9 ||
            (digits.size() > 1 && digits[0] == '0'))
            return -1;
        return std::stoi(digits);
    }
    return -1;
}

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
    return descriptor_behind(AT_FDCWD, name, 0);
}
