// SPDX-License-Identifier: MIT
// Where descriptors lead. Linux: /proc/self/fd and O_PATH. The portable side knows no path for
// a descriptor (the caller goes by the name it was given, which a rename during the run can
// make wrong: the run then finds the name no longer leads to its file and fails, ESTALE),
// tries descriptors 0 to 1023 for the ones the caller gave, and opens a folder for reading,
// which a folder the user may only search refuses.
#include "platform.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#if TROVIK_LINUX_CALLS
#include <dirent.h>
#endif

bool path_of_descriptor(int fd, std::string& path)
{
#if TROVIK_LINUX_CALLS
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::vector<char> target(PATH_MAX);
    const ssize_t n = readlink(link, target.data(), target.size());
    if (n > 0 && static_cast<std::size_t>(n) < target.size() && target[0] == '/') {
        path.assign(target.data(), static_cast<std::size_t>(n));
        return true;
    }
#else
    (void)fd;
    (void)path;
#endif
    return false;
}

std::vector<int> candidate_descriptors()
{
    std::vector<int> fds;
#if TROVIK_LINUX_CALLS
    // The ones /proc lists: a thousand fcntl calls to find them were a tenth of a small file's run.
    if (DIR* listing = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(listing))
            if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && std::atoi(entry->d_name) != dirfd(listing))
                fds.push_back(std::atoi(entry->d_name));
        closedir(listing);
        return fds;
    }
#endif
    for (int fd = 0; fd < 1024; ++fd)
        fds.push_back(fd);
    return fds;
}

int open_folder(const char* path)
{
#if TROVIK_LINUX_CALLS
    return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
#elif defined(O_SEARCH)
    return open(path, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#else
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}
