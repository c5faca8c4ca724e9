// SPDX-License-Identifier: MIT
// Unnamed files. Linux: O_TMPFILE. Portable side, and a Linux file system without unnamed
// files: a file of a random name, made exclusively and removed at once with the signals held in
// between, so that no run leaves it; only a crash of the machine in that moment could.
#include "platform.h"

#include "signals.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#if TROVIK_LINUX_CALLS
#include <sys/random.h>
#else
#include <exception>
#include <random>
#endif

bool random_letters(std::string& letters, std::size_t count)
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<unsigned char> noise(count);
#if TROVIK_LINUX_CALLS
    if (getrandom(noise.data(), count, 0) != static_cast<ssize_t>(count))
        return false;
#else
    // The standard library's source, which is the system's own where it has one.
    try {
        std::random_device device;
        for (unsigned char& c : noise)
            c = static_cast<unsigned char>(device());
    } catch (const std::exception&) {
        return false;
    }
#endif
    letters.clear();
    for (const unsigned char c : noise)
        letters += alphabet[c % (sizeof alphabet - 1)];
    return true;
}

namespace {

int named_then_removed(int folder, const char* path, const char* prefix)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string letters;
        if (!random_letters(letters, 8))
            return -1;
        const std::string name =
            (folder == AT_FDCWD ? std::string(path) + "/" : std::string()) + prefix + letters;
        const signals_deferred deferred;
        const int fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        if (unlinkat(folder, name.c_str(), 0) != 0) {
            // A folder that lets files be made but not removed (append-only): not a place for
            // a file that must not stay.
            const int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

int make_unnamed_file(int folder, const char* path, const char* prefix)
{
#if TROVIK_LINUX_CALLS
    const int fd = folder == AT_FDCWD ? open(path, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600)
                                      : openat(folder, ".", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    // EOPNOTSUPP: a file system without unnamed files; EISDIR, EINVAL: a kernel without them.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
#endif
    return named_then_removed(folder, path, prefix);
}
