// SPDX-License-Identifier: MIT
// What a file that replaces another must carry over besides owner and mode. Linux: extended
// attributes (ACLs among them), FS_IOC_* inode flags, statx's append-only and immutable
// attributes, and CAP_FSETID. The portable side can read none of these: it says the
// attributes cannot be copied, so that an existing file is written in place (an ACL the new
// file would lack cannot be lost), knows no inode flags to copy or to lock a folder (in an
// append-only folder the run's new file would then stay behind), and takes root for a process
// that keeps set-ID bits.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#if TROVIK_LINUX_CALLS
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

#if TROVIK_LINUX_CALLS
namespace {

// The extended attributes of fd by name; false where they cannot be read. A file system
// without them (ENOTSUP) has none.
bool attribute_names(int fd, std::vector<std::string>& names)
{
    names.clear();
    std::vector<char> list;
    for (;;) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP;
        list.resize(static_cast<std::size_t>(size) + 1);
        const ssize_t got = flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += names.back().size() + 1)
                names.emplace_back(list.data() + at);
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
}

bool attribute_value(int fd, const std::string& name, std::vector<char>& value)
{
    for (;;) {
        const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0)
            return false;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
}

// The file capability that a write to a file removes, whoever writes (the kernel drops it so
// that new content never runs with the privileges granted to the old).
constexpr char capability_attribute[] = "security.capability";

}  // namespace
#endif

bool copy_extended_attributes(int from, int to)
{
#if TROVIK_LINUX_CALLS
    std::vector<std::string> wanted, present;
    if (!attribute_names(from, wanted) || !attribute_names(to, present))
        return false;
    wanted.erase(std::remove(wanted.begin(), wanted.end(), capability_attribute), wanted.end());
    for (const std::string& name : present) {
        bool kept = false;
        for (const std::string& w : wanted)
            kept = kept || w == name;
        if (!kept && fremovexattr(to, name.c_str()) != 0)
            return false;
    }
    std::vector<char> value;
    for (const std::string& name : wanted)
        if (!attribute_value(from, name, value) || fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    return true;
#else
    (void)from;
    (void)to;
    return false;
#endif
}

bool copy_inode_flags(int from, int to)
{
#if TROVIK_LINUX_CALLS
    int wanted = 0, present = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &wanted) != 0)
        wanted = 0;
    if (ioctl(to, FS_IOC_GETFLAGS, &present) != 0)
        present = 0;
    return wanted == present || ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0;
#else
    (void)from;
    (void)to;
    return true;
#endif
}

bool folder_locked(int folder)
{
#if TROVIK_LINUX_CALLS
    // The flags come from the folder's own descriptor, which needs no right to read it; where
    // they cannot be had, the folder counts as locked.
    struct statx flags {};
    if (statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &flags) != 0)
        return true;
    const std::uint64_t locked = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return (flags.stx_attributes & flags.stx_attributes_mask & locked) != 0;
#else
    (void)folder;
    return false;
#endif
}

bool may_keep_set_id()
{
#if TROVIK_LINUX_CALLS
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    return (data[CAP_TO_INDEX(CAP_FSETID)].effective & CAP_TO_MASK(CAP_FSETID)) != 0;
#else
    return geteuid() == 0;
#endif
}
