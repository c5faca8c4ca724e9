// SPDX-License-Identifier: MIT
#include "checked_copy.h"

#include "packed_input.h"
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "system_calls.h"

#if !defined(_WIN32)  // Windows: platform/windows/temporary_files.cpp
failure spool_beside(file_descriptor& copy, const output_file& out)
{
    int folder = out.directory;
    file_descriptor opened(-1);
    if (folder < 0 || folder == AT_FDCWD) {
        // The output's folder as the system gives it for the descriptor, else as the name the
        // run was given says, unless that names a descriptor (whose file has no folder to go by:
        // /dev/stdout's is /dev).
        std::string name;
        if (!path_of_descriptor(out.fd, name)) {
            if (out.claimed) {
                errno = ENOENT;
                return system_failure(failed::open_spool);
            }
            name = out.name.find('/') == std::string::npos ? "./" + out.name : out.name;
        }
        name.erase(std::max<std::size_t>(name.rfind('/'), 1));
        opened.reset(open_folder(name.c_str()));
        folder = opened.get();
        if (folder < 0)
            return system_failure(failed::open_spool);
    }
    const int made = make_unnamed_file(folder, nullptr, ".trovik-spool-");
    if (made < 0)
        return system_failure(failed::open_spool);
    copy.reset(made);
    return {};
}
#endif

bool unchanged(const struct stat& a, const struct stat& b)
{
#if defined(_WIN32)
    // Windows' struct stat has no inode and times in whole seconds only.
    return a.st_dev == b.st_dev && a.st_size == b.st_size && a.st_mtime == b.st_mtime && a.st_ctime == b.st_ctime;
#else
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
#endif
}

failure check_with_copy(file_descriptor& copy, const output_file& out, int input,
                        const std::function<failure(int)>& check)
{
    failure first;
    for (int place = 0; place < 2; ++place) {
        copy.reset(-1);
        failure f = place == 0 ? make_spool(copy) : spool_beside(copy, out);
        if (!f) {
            f = check(copy.get());
            // Only the copy's own failures move on to the next place.
            if (!f || (f.what != failed::write_spool && f.what != failed::open_spool))
                return f;
        }
        if (!first)
            first = std::move(f);
    }
    copy.reset(-1);
    struct stat before {}, after {};
    if (fstat(input, &before) != 0 || !S_ISREG(before.st_mode) ||
        is_output_file(out, input))
        return first;
    if (failure f = check(-1))
        return f;
    if (fstat(input, &after) != 0 || !unchanged(before, after))
        return first;
    return {};
}
