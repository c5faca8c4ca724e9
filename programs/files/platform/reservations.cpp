// SPDX-License-Identifier: MIT
// Reserving room before the first byte is written. Linux: fallocate with FALLOC_FL_KEEP_SIZE.
// The portable side reserves nothing (posix_fallocate would change the file's size): a full
// disk is then found by the writes themselves, and a file written in place may be left part
// new, part old where the disk fills during the run.
#include "platform.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#if TROVIK_LINUX_CALLS
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#endif

int reserve_room(int fd, std::uint64_t offset, std::uint64_t size)
{
#if TROVIK_LINUX_CALLS
    if (size == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(size)) == 0)
        return 0;
    const int error = errno;
    if (error == EOPNOTSUPP || error == ENOSYS || error == EINVAL || error == ENODEV)
        return ENOTSUP;
    // What the file system allocated before it ran out is given back: the size never changed.
    struct stat now {};
    if (fstat(fd, &now) == 0 && ftruncate(fd, now.st_size) != 0) {
        // Only the room stays taken; the failure reported is the reservation's.
    }
    return error;
#else
    (void)fd;
    (void)offset;
    (void)size;
    return ENOTSUP;
#endif
}

bool reservation_pays(int fd)
{
#if TROVIK_LINUX_CALLS
    struct statfs fs {};
    return fstatfs(fd, &fs) == 0 && fs.f_type != TMPFS_MAGIC;
#else
    (void)fd;
    return false;
#endif
}
